/*
 * Each message is a block of newline-separated assignments that goes out through send, and the
 * return value tells only whether sd_notify reported a positive result.
 */
#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace notify {
namespace {

// One assignment per line: a status never carries a line break.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

bool send(std::string state, const std::string& status) {
  if (!status.empty()) state += "\nSTATUS=" + oneLine(status);
  // sd_notify gives 0 when there is no socket and a negative errno on failure, so both become
  // false. The first argument 0 leaves NOTIFY_SOCKET in the environment for the next call.
  return sd_notify(0, state.c_str()) > 0;
}

}  // namespace

bool ready(const std::string& status) { return send("READY=1", status); }

bool stopping(const std::string& status) { return send("STOPPING=1", status); }

bool status(const std::string& status) {
  return send("STATUS=" + oneLine(status), "");
}

std::chrono::microseconds watchdogInterval() {
  std::uint64_t usec = 0;
  // Zero (not asked) and negative (malformed setting) both become a zero interval.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

bool ping() { return send("WATCHDOG=1", ""); }

}  // namespace notify
