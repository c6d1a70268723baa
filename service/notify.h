#ifndef DVM_SERVICE_NOTIFY_H_
#define DVM_SERVICE_NOTIFY_H_

#include <chrono>
#include <string>

// Tells the service manager how the node is doing, through the socket named
// by NOTIFY_SOCKET. Without that variable every call does nothing and
// returns false. Stateless; any thread.
namespace notify {

// READY=1, with STATUS=`status` when not empty. True when sent.
bool ready(const std::string& status = "");
// STOPPING=1, with STATUS=`status` when not empty. True when sent.
bool stopping(const std::string& status = "");
// STATUS=`status` alone. True when sent.
bool status(const std::string& status);
// How often the service manager wants WATCHDOG=1 (WATCHDOG_USEC, for this
// process); zero when it does not ask.
std::chrono::microseconds watchdogInterval();
// WATCHDOG=1. True when sent.
bool ping();

}  // namespace notify

#endif  // DVM_SERVICE_NOTIFY_H_
