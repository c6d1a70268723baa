#ifndef DVM_KIOSK_KIOSK_SERVER_H_
#define DVM_KIOSK_KIOSK_SERVER_H_

#include <memory>
#include <string>
#include <thread>

#include "kiosk/kiosk_api.h"

class KioskHttp;

// Where the kiosk page is served: a dotted IPv4 address and a port (0: any
// free port), and how long a connection may take to send its whole request
// once a worker has taken it.
struct KioskServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;
  int requestTimeoutMs = 1000;
};

// Serves the kiosk page and its JSON API over HTTP on a few threads of its
// own, one request per connection. Refuses requests whose Host is not this
// server's own address (or "localhost" on loopback), whose Origin is another
// site's, and posts that are not JSON or larger than a few kilobytes. Silent
// connections cannot take every worker: one client holds at most a few
// connections, and one worker is always kept free, by closing the oldest
// connection that has sent nothing yet. Does not own `api`.
class KioskServer {
 public:
  KioskServer(KioskApi* api, KioskServerOptions options);
  ~KioskServer();
  KioskServer(const KioskServer&) = delete;
  KioskServer& operator=(const KioskServer&) = delete;

  // Binds and starts serving; false, with the reason in `error`, when the
  // address cannot be bound. Once.
  bool start(std::string* error);
  // The port bound, once started.
  int port() const { return port_; }
  // Stops accepting, closes the connections still sending their request and
  // waits for the requests being answered. Idempotent.
  void stop();

  // True when a request naming `host` in its Host header is for this
  // server (after start).
  bool isOwnHost(const std::string& host) const;

 private:
  KioskApi* const api_;
  const KioskServerOptions options_;
  const std::unique_ptr<KioskHttp> server_;
  int port_ = 0;
  std::thread thread_;
};

#endif  // DVM_KIOSK_KIOSK_SERVER_H_
