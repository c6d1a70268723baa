#ifndef DVM_KIOSK_KIOSK_SERVER_H_
#define DVM_KIOSK_KIOSK_SERVER_H_

#include <cstddef>
#include <string>

#include "kiosk/kiosk_api.h"
#include "net/http_server.h"
#include "net/server_loop.h"

// Where the kiosk page is served: a dotted IPv4 address and a port (0: any
// free port), and how long a connection has from its accept to send its
// whole request.
struct KioskServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;
  int requestTimeoutMs = 1000;
};

// Serves the kiosk page and its JSON API over HTTP on a ServerLoop, one
// request per connection; purchases and pick-ups are answered on the loop's
// workers, the rest on the loop. Refuses requests whose Host is not this
// server's own address (or "localhost" on loopback), whose Origin is another
// site's, and posts that are not JSON or larger than a few kilobytes. One
// client address holds at most a few connections: a new one closes its
// oldest that has not sent a request line, or is refused. Does not own
// `api`; `loop` must outlive the server.
class KioskServer {
 public:
  // Connections open at once, of every client.
  static constexpr std::size_t kMaxConnections = 512;

  KioskServer(ServerLoop& loop, KioskApi* api, KioskServerOptions options);
  ~KioskServer();
  KioskServer(const KioskServer&) = delete;
  KioskServer& operator=(const KioskServer&) = delete;

  // Binds and starts serving; false, with the reason in `error`, when the
  // address cannot be bound. Once.
  bool start(std::string* error);
  // The port bound, once started.
  int port() const { return http_.port(); }
  // Stops accepting, closes the connections still sending their request and
  // waits for the requests being answered. Idempotent.
  void stop();

  // True when a request naming `host` in its Host header is for this
  // server (after start).
  bool isOwnHost(const std::string& host) const;

 private:
  HttpAnswer answer(const HttpRequest& request) const;

  KioskApi* const api_;
  const KioskServerOptions options_;
  HttpServer http_;
};

#endif  // DVM_KIOSK_KIOSK_SERVER_H_
