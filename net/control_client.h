#ifndef DVM_NET_CONTROL_CLIENT_H_
#define DVM_NET_CONTROL_CLIENT_H_

#include <cstddef>
#include <string>

// The client side of the control channel (see net/control_server.h).

struct ControlExchange {
  enum class Status {
    kAnswered,  // `reply` holds the reply line, without its newline
    kNoNode,    // nothing accepts at the path; `failure` says why
    kNoReply,   // connected, but no complete reply in time; `failure` says why
  };
  Status status = Status::kNoReply;
  std::string reply;
  std::string failure;
};

// Largest reply the client reads.
constexpr std::size_t kMaxControlReplyBytes = 16 * 1024 * 1024;

// Connects to the socket at `path`, sends `request` and a newline, ends its
// writing and reads the reply up to its newline (or the end of the stream),
// the whole exchange within `timeoutMs`. A path that holds something other
// than a socket is named as what it is. Any thread; blocks the caller.
ControlExchange exchangeControl(const std::string& path,
                                const std::string& request, int timeoutMs);

#endif  // DVM_NET_CONTROL_CLIENT_H_
