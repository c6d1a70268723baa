#include "core/other_dvm.h"

#include <utility>

OtherDVM::OtherDVM(int dvmId, const Location& location)
    : OtherDVM(dvmId, location, "127.0.0.1", 9000) {}

OtherDVM::OtherDVM(int dvmId, const Location& location, std::string ip,
                   int port, int timeoutMs, std::string place)
    : dvmId(dvmId),
      location(location),
      ip(std::move(ip)),
      port(port),
      timeoutMs(timeoutMs),
      place(std::move(place)) {}

int OtherDVM::getDvmId() const { return dvmId; }

const Location& OtherDVM::getLocation() const { return location; }

const std::string& OtherDVM::getIp() const { return ip; }

int OtherDVM::getPort() const { return port; }

int OtherDVM::getTimeoutMs() const { return timeoutMs; }

const std::string& OtherDVM::getPlace() const { return place; }
