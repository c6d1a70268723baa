#include "kiosk/kiosk_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <system_error>
#include <utility>

#include "domain/mutex.h"
#include "kiosk/web_assets.h"

using nlohmann::json;

namespace {

// A request body holds a code and a count; nothing the page sends is
// larger.
constexpr std::size_t kMaxBody = 4096;
// Workers, and the connections one client address may hold at once: fewer,
// so that one client never holds them all.
constexpr std::size_t kThreads = 16;
constexpr std::size_t kPerClient = 8;
// An answer that cannot be written for this long is given up.
constexpr std::chrono::milliseconds kWriteTimeout(2000);

using SteadyClock = std::chrono::steady_clock;

// Waits until `socket` is ready for `events` or `deadline` passes; true when
// ready (an end of stream or an error counts as ready: the call that follows
// reports it).
bool waitFor(int socket, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - SteadyClock::now());
    pollfd watched{socket, events, 0};
    const int ready = ::poll(
        &watched, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

std::string addressText(const sockaddr_storage& address, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  *port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    *port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    *port = ntohs(v6.sin6_port);
  }
  return text;
}

std::string peerOf(int socket, int* port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) !=
      0) {
    *port = 0;
    return "";
  }
  return addressText(address, port);
}

// One connection's socket as the library reads and writes it: every read
// of the request must come before one deadline, so a client that sends its
// request slowly, or nothing, holds a worker for that long at most.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int socket, SteadyClock::time_point deadline,
                   std::function<void()> heard)
      : socket_(socket), deadline_(deadline), heard_(std::move(heard)) {}

  bool is_readable() const override {
    return next_ < filled_ || waitFor(socket_, POLLIN, deadline_);
  }
  bool is_writable() const override {
    return waitFor(socket_, POLLOUT, SteadyClock::now() + kWriteTimeout);
  }
  ssize_t read(char* into, size_t size) override {
    if (next_ == filled_) {
      ssize_t got = -1;
      do {
        if (!waitFor(socket_, POLLIN, deadline_)) return -1;
        got = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      } while (got < 0 && retry());
      if (got <= 0) return got;
      if (heard_) {
        heard_();
        heard_ = nullptr;
      }
      next_ = 0;
      filled_ = static_cast<std::size_t>(got);
    }
    const std::size_t taken = std::min(size, filled_ - next_);
    std::memcpy(into, buffer_.data() + next_, taken);
    next_ += taken;
    return static_cast<ssize_t>(taken);
  }
  ssize_t write(const char* from, size_t size) override {
    ssize_t sent = -1;
    do {
      if (!is_writable()) return -1;
      sent = ::send(socket_, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && retry());
    return sent;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peerOf(socket_, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) !=
        0) {
      ip.clear();
      port = 0;
      return;
    }
    ip = addressText(address, &port);
  }
  socket_t socket() const override { return socket_; }

 private:
  // After a failed call on the socket: whether to wait again (never
  // blocked in the call itself: the waits keep the deadlines).
  static bool retry() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  const int socket_;
  const SteadyClock::time_point deadline_;
  std::function<void()> heard_;
  std::array<char, 4096> buffer_{};
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
};

// A request held in memory, its answer thrown away: lets the library parse
// one request on the thread that starts the server.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string request) : request_(std::move(request)) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* into, size_t size) override {
    const std::size_t taken = std::min(size, request_.size() - next_);
    std::memcpy(into, request_.data() + next_, taken);
    next_ += taken;
    return static_cast<ssize_t>(taken);
  }
  ssize_t write(const char*, size_t size) override {
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  const std::string request_;
  std::size_t next_ = 0;
};

bool isDottedIpv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isLoopback(const std::string& address) {
  return address.compare(0, 4, "127.") == 0;
}

void sendJson(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json; charset=utf-8");
}

void refuse(httplib::Response& response, int status, const std::string& why) {
  sendJson(response, status, json{{"error", why}});
}

}  // namespace

// The library's server with the connections in its own hands: each
// connection answers one request, must send it within the request time,
// and is known by its socket until it is closed, so that a stop can shut
// them all and the workers return at once.
class KioskHttp : public httplib::Server {
 public:
  explicit KioskHttp(std::chrono::milliseconds requestTimeout)
      : requestTimeout_(requestTimeout) {}

  // The library listens with a backlog of 5, which drops connections that
  // come in a burst (a page loading its parts at once) for a second; the
  // system's largest instead. After a bind.
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

  // The library builds some tables on the first request it parses (a
  // function-local static: the set of method names), and checks their guard
  // inline, in code built without the thread sanitizer. Built by a worker,
  // they would be read by the other workers through a check the sanitizer
  // cannot see, and reported as a race. One request without a Host (refused
  // before any handler runs) parsed here, before the workers exist, builds
  // them on the starting thread instead. Before the listening thread starts.
  void parseOneRequestFirst() {
    MemoryStream request("GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    process_request(request, /*close_connection=*/true, closed, nullptr);
  }

  // From now on no connection is served; those held stop reading (a
  // request being answered still gets its answer).
  void closeAll() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    stopping_ = true;
    for (Held& held : open_) ::shutdown(held.socket, SHUT_RD);
  }

 private:
  struct Held {
    int socket;
    std::string client;
    bool heard;    // a byte of its request has come
    bool closing;  // shut by the server to make room
  };

  bool process_and_close_socket(socket_t socket) override {
    bool served = false;
    Held* held = admit(socket);
    if (held != nullptr) {
      ConnectionStream stream(socket, SteadyClock::now() + requestTimeout_,
                              [&] {
                                MutexLock lock(mutex_);
                                held->heard = true;
                              });
      bool closed = false;
      served =
          process_request(stream, /*close_connection=*/true, closed, nullptr);
      MutexLock lock(mutex_);
      open_.remove_if([&](const Held& each) { return &each == held; });
    }
    // Out of the list first: a socket is only ever shut while it is open.
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return served;
  }

  // Takes a connection on; null when the server stops or its client holds
  // as many as it may, none of them silent.
  Held* admit(int socket) EXCLUDES(mutex_) {
    int port = 0;
    std::string client = peerOf(socket, &port);
    MutexLock lock(mutex_);
    if (stopping_) return nullptr;
    const auto fromClient =
        std::count_if(open_.begin(), open_.end(), [&](const Held& held) {
          return !held.closing && held.client == client;
        });
    if (static_cast<std::size_t>(fromClient) >= kPerClient &&
        !closeOldestSilent(&client)) {
      return nullptr;
    }
    const auto busy =
        std::count_if(open_.begin(), open_.end(),
                      [](const Held& held) { return !held.closing; });
    // This one takes the last free worker: keep one for the next.
    if (static_cast<std::size_t>(busy) + 1 >= kThreads) {
      closeOldestSilent(nullptr);
    }
    open_.push_back(Held{socket, std::move(client), false, false});
    return &open_.back();
  }

  // Shuts the oldest connection (of `client`, or of anyone) that has sent
  // nothing yet, not even into its socket's buffer; false when there is
  // none.
  bool closeOldestSilent(const std::string* client) REQUIRES(mutex_) {
    for (Held& held : open_) {
      if (held.closing || held.heard) continue;
      if (client != nullptr && held.client != *client) continue;
      if (waitFor(held.socket, POLLIN, SteadyClock::now())) continue;
      held.closing = true;
      ::shutdown(held.socket, SHUT_RD);
      return true;
    }
    return false;
  }

  const std::chrono::milliseconds requestTimeout_;
  Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // In the order taken on, the oldest first.
  std::list<Held> open_ GUARDED_BY(mutex_);
};

KioskServer::KioskServer(KioskApi* api, KioskServerOptions options)
    : api_(api),
      options_(std::move(options)),
      server_(std::make_unique<KioskHttp>(
          std::chrono::milliseconds(options_.requestTimeoutMs))) {}

KioskServer::~KioskServer() { stop(); }

bool KioskServer::isOwnHost(const std::string& host) const {
  const auto colon = host.rfind(':');
  if (colon == std::string::npos ||
      host.compare(colon + 1, std::string::npos, std::to_string(port_)) != 0) {
    return false;
  }
  const std::string name = host.substr(0, colon);
  if (name == options_.address) return true;
  const bool everywhere = options_.address == "0.0.0.0";
  if (name == "localhost" && (everywhere || isLoopback(options_.address))) {
    return true;
  }
  // Bound to every address: any of them, written as a number (a name could
  // be one that a foreign site points at this machine).
  return everywhere && isDottedIpv4(name);
}

bool KioskServer::start(std::string* error) {
  KioskHttp& server = *server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // The library's default also shares the port (SO_REUSEPORT), which
  // would let a second server take it while this one listens.
  server.set_socket_options([](socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_payload_max_length(kMaxBody);
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
       "form-action 'none'; base-uri 'none'"},
  });
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (!isOwnHost(request.get_header_value("Host"))) {
          refuse(response, 403, "the Host header names another server");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (request.has_header("Origin") &&
            request.get_header_value("Origin") !=
                "http://" + request.get_header_value("Host")) {
          refuse(response, 403, "the request comes from another site");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method == "POST" &&
            request.get_header_value("Content-Type")
                    .compare(0, 16, "application/json") != 0) {
          refuse(response, 415, "the request body must be JSON");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response,
         std::exception_ptr) { refuse(response, 500, "the request failed"); });

  const auto asset = [](const httplib::Request& request,
                        httplib::Response& response) {
    const WebAsset* found = findWebAsset(request.path);
    if (found == nullptr) {
      refuse(response, 404, "no such page");
      return;
    }
    response.set_content(std::string(found->body),
                         std::string(found->contentType).c_str());
  };
  server.Get("/", asset);
  server.Get("/kiosk.css", asset);
  server.Get("/kiosk.js", asset);
  server.Get("/api/catalogue",
             [this](const httplib::Request&, httplib::Response& response) {
               const KioskReply reply = api_->catalogue();
               sendJson(response, reply.status, reply.body);
             });
  // Each operation gets the body and the client's address.
  using Operation = std::function<KioskReply(const json&, const std::string&)>;
  const auto post = [](Operation operation) {
    return [operation](const httplib::Request& request,
                       httplib::Response& response) {
      const json body = json::parse(request.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        refuse(response, 400, "the request body is not a JSON object");
        return;
      }
      const KioskReply reply = operation(body, request.remote_addr);
      for (const auto& [name, value] : reply.headers) {
        response.set_header(name, value);
      }
      sendJson(response, reply.status, reply.body);
    };
  };
  KioskApi* const api = api_;
  server.Post("/api/purchase",
              post([api](const json& body, const std::string&) {
                return api->purchase(body);
              }));
  server.Post("/api/pickup",
              post([api](const json& body, const std::string& client) {
                return api->pickup(body, client);
              }));
  server.Post("/api/attempt", post([api](const json& body, const std::string&) {
                return api->attempt(body);
              }));

  errno = 0;
  if (options_.port == 0) {
    port_ = server.bind_to_any_port(options_.address);
    if (port_ <= 0) port_ = 0;
  } else if (server.bind_to_port(options_.address, options_.port)) {
    port_ = options_.port;
  }
  if (port_ == 0) {
    // The library keeps the reason of the failed bind in errno.
    const int reason = errno;
    *error = "cannot listen on " + options_.address + ":" +
             std::to_string(options_.port) + ": " +
             (reason != 0 ? std::system_category().message(reason)
                          : std::string("the address cannot be bound"));
    return false;
  }
  server.widenBacklog();
  server.parseOneRequestFirst();
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // A stop before the loop runs would be missed by the library.
  for (int waited = 0; !server.is_running() && waited < 2000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void KioskServer::stop() {
  server_->closeAll();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}
