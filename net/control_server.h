#ifndef DVM_NET_CONTROL_SERVER_H_
#define DVM_NET_CONTROL_SERVER_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "net/server_loop.h"

// The operator's control channel: a Unix domain stream socket. One request
// per connection: the client sends one JSON document followed by a newline
// (or ends its write side after it); the server answers one JSON document on
// one line ending in a newline, then closes.

// Turns one request document into the reply document. Called on the loop's
// workers, possibly several at once; it may block briefly.
using ControlHandler = std::function<nlohmann::json(const nlohmann::json&)>;

// {"ok":false,"kind":KIND,"error":MESSAGE}, the shape of every error reply.
nlohmann::json controlErrorReply(const std::string& kind,
                                 const std::string& message);

struct ControlServerSettings {
  std::string path;
  // Unset: the socket is 0600 (this user only). Set: 0660 with this group.
  std::optional<gid_t> group;
  // Limit of reading a request, and again of writing its reply: a client that
  // does not take its reply in time is cut off and its buffers freed.
  int deadlineMs = 5000;
  std::size_t maxRequestBytes = 64 * 1024;
  // A larger reply is not sent: the client gets a "failed" error instead.
  // The listings' limits keep theirs well below it.
  std::size_t maxReplyBytes = 8 * 1024 * 1024;
  // Connections open at once; a client past it waits in the socket's queue
  // until one ends (within its own time limit).
  int maxConnections = 64;
};

// Owns the socket file at settings.path from start() until stop(). Its
// connections wait on `loop`, which must outlive it, and its handler runs
// on the loop's workers. Not copyable. start() and stop() are for the
// owner's thread, never the loop's or a worker's.
class ControlServer {
 public:
  ControlServer(ServerLoop& loop, ControlServerSettings settings,
                ControlHandler handler);
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket (replacing a stale one, that nobody accepts on) and
  // starts serving. False, with one line naming the path and the reason in
  // `*error`, when the path is taken by anything else or a live socket, or
  // the socket cannot be made.
  bool start(std::string* error);

  // Stops serving, closes the connections, waits for handler calls under
  // way (their replies are dropped), and removes the socket file if it is
  // still the one start() made. Idempotent.
  void stop();

 private:
  struct Running;

  ServerLoop& loop_;
  const ControlServerSettings settings_;
  const ControlHandler handler_;
  std::unique_ptr<Running> running_;
};

#endif  // DVM_NET_CONTROL_SERVER_H_
