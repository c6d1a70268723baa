// GCC's thread sanitizer warns that it cannot see the memory fences Asio
// places around handler calls; Asio's scheduler hands work between threads
// under a mutex, which the sanitizer does see.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "net/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <optional>

#include "domain/mutex.h"
#include "net/gzip.h"

namespace {

using Clock = std::chrono::steady_clock;
// No deadline: arm() takes the minimum of the deadlines and sets no timer when this is what
// remains.
constexpr Clock::time_point kNever = Clock::time_point::max();

// Compares without regard to case. The sizes are compared first because std::equal is given no end
// for `b`; the casts are there because tolower is undefined for negative values.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The numeric address without the port, so that connections from one host compare equal in
// admit(). A null address or another family gives "", and such clients count as one.
std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return text;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
              text, sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6,
              &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

// A listening socket on address:port, non-blocking; -1 with the reason in
// `*error` when there is none.
int listenOn(const std::string& address, int port, std::string* error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Checked before the cast to 16 bits, which would turn 65536 into 0, a request for any free
  // port.
  if (port < 0 || port > 65535) {
    *error = "the port is out of range";
    return -1;
  }
  // Both views lie over the same storage, and the family that parses fills it. Only numeric
  // addresses parse, so a host name ends in the error below.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    *error = "not an IPv4 or IPv6 address";
    return -1;
  }
  const int fd = ::socket(storage.ss_family,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  // Reused at once after a stop, but never shared with another listener
  // while this one is open (no SO_REUSEPORT).
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // The reason is taken from errno before close, which may overwrite it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel, since a listener bound to port 0 gets a port of the kernel's choice. 0 when the
// kernel gives no answer.
int boundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return 0;
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// "HTTP/1.0" to "HTTP/1.9": a later minor version is answered as 1.1.
// The library answers HTTP/2 and later itself (505).
bool isHttp1(const char* version) {
  // The order matters: version[7] and version[8] are read only once the characters before them are
  // known to be there. "HTTP/1.10" fails at version[8].
  return std::strncmp(version, "HTTP/1.", 7) == 0 &&
         std::isdigit(static_cast<unsigned char>(version[7])) &&
         version[8] == '\0';
}

// A view into `text`, without blanks and tabs at either end; empty when there is nothing else.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether the parameters of one Accept-Encoding element ("q=0.5") leave
// it a weight above 0: none, or a q with a digit other than 0.
bool weighsAboveZero(std::string_view parameters) {
  // Each pass cuts off one parameter with its semicolon: "a=1;q=0" leaves "q=0" for the second
  // pass. The first q decides; "0.000" has nothing but zeros and dots and so counts as 0, as does
  // an empty weight.
  while (!parameters.empty()) {
    const std::size_t end = parameters.find(';');
    const std::string_view parameter = trimmed(parameters.substr(0, end));
    parameters.remove_prefix(end == std::string_view::npos ? parameters.size()
                                                           : end + 1);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        sameName(trimmed(parameter.substr(0, equals)), "q")) {
      const std::string_view weight = trimmed(parameter.substr(equals + 1));
      return weight.find_first_not_of("0.") != std::string_view::npos;
    }
  }
  return true;
}

// Whether the request's Accept-Encoding lines take gzip: named (or as
// "x-gzip"), else "*", with a weight above 0. Without the header: no.
bool acceptsGzip(const HttpRequest& request) {
  // Empty means not mentioned, which differs from refused: "gzip;q=0, *" sets gzip to false and
  // any to true, and the named coding wins, so the result is no. When a coding is repeated, one
  // acceptance is enough.
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (const auto& [name, value] : request.headers) {
    if (!sameName(name, "Accept-Encoding")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      const std::size_t end = list.find(',');
      const std::string_view element = list.substr(0, end);
      list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
      const std::size_t semicolon = element.find(';');
      const std::string_view coding = trimmed(element.substr(0, semicolon));
      const bool taken = semicolon == std::string_view::npos ||
                         weighsAboveZero(element.substr(semicolon + 1));
      if (sameName(coding, "gzip") || sameName(coding, "x-gzip")) {
        gzip = gzip.value_or(false) || taken;
      } else if (coding == "*") {
        any = any.value_or(false) || taken;
      }
    }
  }
  return gzip.value_or(any.value_or(false));
}

// Compresses `answer` for a client that takes gzip when it has `minBytes`
// or more and no coding yet; a compression that fails leaves it as it was.
// Either way the answer says that it depends on Accept-Encoding.
void encodeForClient(const HttpRequest& request, std::size_t minBytes,
                     HttpAnswer* answer) {
  // Looked up before the body is touched: a body that the handler has already encoded must not be
  // encoded a second time.
  const bool encoded = std::any_of(
      answer->headers.begin(), answer->headers.end(), [](const auto& line) {
        return sameName(line.first, "Content-Encoding");
      });
  answer->headers.emplace_back("Vary", "Accept-Encoding");
  if (encoded || answer->body.size() < minBytes || !acceptsGzip(request)) {
    return;
  }
  try {
    // The header follows only after gzipCompressed has returned, so a throw from it leaves no
    // claim of gzip on an uncompressed body.
    answer->body = gzipCompressed(answer->body);
    answer->headers.emplace_back("Content-Encoding", "gzip");
  } catch (const std::exception&) {
    // Sent as it is.
  }
}

HttpAnswer plain(int status, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

}  // namespace

// The first line of that name wins. A missing header and an empty one both give ""; hasHeader
// tells them apart.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return "";
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& line) {
    return sameName(line.first, name);
  });
}

// The library's daemon on the loop: it reads and parses, and this class
// holds the connections to the limits. Everything runs on the loop thread
// but the blocking answers (on a worker, their connection suspended) and
// the wait for the stop. Kept alive by the handlers that wait on it.
class HttpServer::Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  Daemon(ServerLoop& loop, const HttpServerOptions& options,
         const HttpHandler& handler,
         const std::function<bool(const HttpRequest&)>& blocking)
      : loop_(loop),
        options_(options),
        handler_(handler),
        blocking_(blocking) {}
  ~Daemon() {
    // finish() clears daemon_ after stopping it, so this acts only on a daemon that finish() has
    // not reached.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Hands `listenFd` to the library, which owns it from now on (closed here
  // on failure); on the starting thread, before the loop sees this daemon.
  bool open(int listenFd, std::string* error);
  // Starts serving on the loop.
  void begin();
  // From the owner's thread: stops, and returns once stopped.
  void stopAndWait() EXCLUDES(stopMutex_);

 private:
  // What a connection is doing; kClosing once the server has shut it.
  enum class State { kSilent, kReading, kAnswering, kWriting, kClosing };
  // One entry of open_, from the library's start notice to its close notice. The library and the
  // exchanges keep its address, so it must stay in a container that does not move its elements, as
  // std::list does.
  struct Connection {
    // Owned by the library and only shut down here, not closed; -1 when the library names none.
    int fd;
    std::string client;
    // One limit covers the whole request, counted from the accept, so bytes that trickle in do not
    // extend it. Queuing the answer starts a new limit for writing.
    Clock::time_point deadline;
    State state;
    // The entry's own place in open_, so that the close notice can erase it from a bare pointer
    // without a search.
    std::list<Connection>::iterator self;
  };
  // The request of one connection, as it is read and answered.
  struct Exchange {
    // Null when the library gives no socket context; the users of this pointer check for that.
    Connection* connection = nullptr;
    // Set by the first onRequest call, which brings the head alone; the later calls bring body
    // data or the end of the request.
    bool started = false;
    // Once set, the rest of the body is read and dropped, and the 413 is sent at the end.
    bool tooLarge = false;
    HttpRequest request;
    // Filled by resume() for a blocking request; its presence keeps finishRequest() from asking
    // the handler again.
    std::optional<HttpAnswer> answer;
  };

  static MHD_Result onAccept(void* cls, const sockaddr* address, socklen_t);
  static void onConnection(void* cls, MHD_Connection* connection,
                           void** socketContext,
                           MHD_ConnectionNotificationCode code);
  static void* onRequestLine(void* cls, const char* uri,
                             MHD_Connection* connection);
  static MHD_Result onRequest(void* cls, MHD_Connection* connection,
                              const char* url, const char* method,
                              const char* version, const char* data,
                              std::size_t* size, void** context);
  static void onCompleted(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode);

  // Whether the connection's deadline counts: not once it is shut, nor
  // while its answer is being made.
  static bool timesOut(const Connection& connection) {
    return connection.state != State::kClosing &&
           connection.state != State::kAnswering;
  }
  bool admit(const std::string& client);
  bool closeOldest(const std::string* client, State upTo);
  void shut(Connection& connection);
  Connection* connectionOf(MHD_Connection* connection);
  MHD_Result begin(MHD_Connection* connection, Exchange& exchange,
                   const char* url, const char* method, const char* version);
  MHD_Result finishRequest(MHD_Connection* connection, Exchange& exchange);
  MHD_Result respond(MHD_Connection* connection, Exchange& exchange,
                     const HttpAnswer& answer);
  HttpAnswer answerSafely(const HttpRequest& request) const;
  void resume(MHD_Connection* connection, Exchange* exchange,
              HttpAnswer answer);

  void run();
  void runSoon();
  void arm();
  void sweep();
  void beginStop();
  void finish() EXCLUDES(stopMutex_);

  // These four refer to what the HttpServer was given or holds. They stay usable because its
  // destructor waits for finish(), and a run() that comes later returns before it touches them.
  ServerLoop& loop_;
  const HttpServerOptions& options_;
  const HttpHandler& handler_;
  const std::function<bool(const HttpRequest&)>& blocking_;
  MHD_Daemon* daemon_ = nullptr;
  // The library's own descriptor. events_ only borrows it and has to release it, not close it.
  int epollFd_ = -1;
  std::optional<asio::posix::stream_descriptor> events_;
  std::optional<asio::steady_timer> timer_;
  // Whether a wait on events_ is outstanding, so that arm() does not add a second one.
  bool watching_ = false;
  // Whether a run() is already posted; more requests for one before it starts are merged into it.
  bool runPosted_ = false;
  bool stopping_ = false;
  // Requests now with a worker. The daemon must not be stopped above 0: the library wants
  // suspended connections resumed first, and the worker still reads the exchange.
  int suspended_ = 0;
  // Oldest first.
  std::list<Connection> open_;

  Mutex stopMutex_;
  CondVar stopChanged_;
  // Passes from the loop thread to the one waiting in stopAndWait(), hence the mutex.
  bool stopped_ GUARDED_BY(stopMutex_) = false;
};

bool HttpServer::Daemon::open(int listenFd, std::string* error) {
  const auto limit = static_cast<unsigned int>(
      HttpServer::libraryConnections(options_.maxConnections));
  // The library's own idle time limit only backs up the limits kept here.
  const auto idleSeconds = static_cast<unsigned int>(
      (options_.requestLimit + options_.writeLimit).count() / 1000 + 2);
  const auto memory = static_cast<std::size_t>(options_.maxHeadBytes);
  // Without a threading flag the library starts no thread and works only inside MHD_run.
  // Suspending connections has to be allowed here for blocking answers. The port is 0 because the
  // listening socket is passed in, and the SIGPIPE option leaves it to the process to keep that
  // signal from ending it.
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, &Daemon::onAccept, this,
      &Daemon::onRequest, this, MHD_OPTION_LISTEN_SOCKET, listenFd,
      MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_CONNECTION_TIMEOUT,
      idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory,
      MHD_OPTION_NOTIFY_CONNECTION, &Daemon::onConnection, this,
      MHD_OPTION_URI_LOG_CALLBACK, &Daemon::onRequestLine, this,
      MHD_OPTION_NOTIFY_COMPLETED, &Daemon::onCompleted, this,
      MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    ::close(listenFd);
    *error = "the HTTP library cannot start";
    return false;
  }
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  epollFd_ = info != nullptr ? info->epoll_fd : -1;
  if (epollFd_ < 0) {
    // Stopping the daemon closes the listening socket.
    MHD_stop_daemon(daemon_);
    // Cleared so that the destructor does not stop it again.
    daemon_ = nullptr;
    *error = "the HTTP library has no event set";
    return false;
  }
  return true;
}

// The event watch and the timer must exist before the first run(), since arm() uses both.
void HttpServer::Daemon::begin() {
  events_.emplace(loop_.context(), epollFd_);
  timer_.emplace(loop_.context());
  run();
}

// Must not be called on the loop thread, which would then wait for work that only it can do; the
// loop has to be running for the wait to end.
void HttpServer::Daemon::stopAndWait() {
  asio::post(loop_.context(),
             [self = shared_from_this()] { self->beginStop(); });
  // The flag is checked before the first wait, so a stop that finished before the lock was taken
  // is not missed.
  MutexLock lock(stopMutex_);
  while (!stopped_) stopChanged_.wait(stopMutex_);
}

MHD_Result HttpServer::Daemon::onAccept(void* cls, const sockaddr* address,
                                        socklen_t) {
  return static_cast<Daemon*>(cls)->admit(addressText(address)) ? MHD_YES
                                                                : MHD_NO;
}

// Counts the connections not yet shut and makes room where a limit is reached. With maxPerAddress
// 4 and maxConnections 10, a client holding 4 of 10 loses its oldest silent connection; the total
// falls to 9 and the new one is let in. If none of its own is silent, the newcomer is refused,
// whatever others hold. A maxPerAddress of 0 means no limit per client.
bool HttpServer::Daemon::admit(const std::string& client) {
  if (stopping_) return false;
  std::size_t total = 0;
  std::size_t fromClient = 0;
  for (const Connection& each : open_) {
    if (each.state == State::kClosing) continue;
    ++total;
    if (each.client == client) ++fromClient;
  }
  if (options_.maxPerAddress > 0 && fromClient >= options_.maxPerAddress) {
    if (!closeOldest(&client, State::kSilent)) return false;
    --total;
  }
  // Silent connections go before those partway through a request. One whose answer is being made
  // or written is not given up for a newcomer.
  return total < options_.maxConnections ||
         closeOldest(nullptr, State::kSilent) ||
         closeOldest(nullptr, State::kReading);
}

// Shuts the oldest connection (of `client`, or of anyone) in state `upTo`;
// false when there is none.
bool HttpServer::Daemon::closeOldest(const std::string* client, State upTo) {
  // onConnection appends new entries, so the first match is the one open longest.
  for (Connection& each : open_) {
    if (each.state != upTo) continue;
    if (client != nullptr && each.client != *client) continue;
    shut(each);
    return true;
  }
  return false;
}

// The library finds the connection ended at its next read and closes it;
// the descriptor stays its own until then.
void HttpServer::Daemon::shut(Connection& connection) {
  // From here on admit() does not count it, its deadline is ignored, and respond() leaves the
  // state as it is.
  connection.state = State::kClosing;
  ::shutdown(connection.fd, SHUT_RDWR);
}

void HttpServer::Daemon::onConnection(void* cls, MHD_Connection* connection,
                                      void** socketContext,
                                      MHD_ConnectionNotificationCode code) {
  Daemon& daemon = *static_cast<Daemon*>(cls);
  // The start notice comes after onAccept has let the client in, and the pointer stored in the
  // socket context is what connectionOf() and the close notice get back.
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* address =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    daemon.open_.push_back(Connection{
        fd != nullptr ? fd->connect_fd : -1,
        addressText(address != nullptr ? address->client_addr : nullptr),
        Clock::now() + daemon.options_.requestLimit,
        State::kSilent,
        {}});
    // Set only now because the iterator exists only once the entry is in the list.
    daemon.open_.back().self = std::prev(daemon.open_.end());
    *socketContext = &daemon.open_.back();
    return;
  }
  auto* closed = static_cast<Connection*>(*socketContext);
  if (closed != nullptr) daemon.open_.erase(closed->self);
  *socketContext = nullptr;
}

HttpServer::Daemon::Connection* HttpServer::Daemon::connectionOf(
    MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Connection*>(info->socket_context)
                         : nullptr;
}

// The library calls this when it has the request line, before the headers are complete, so a
// connection stops being silent early. The exchange returned here comes back as `*context` in
// onRequest, and onCompleted frees it.
void* HttpServer::Daemon::onRequestLine(void* cls, const char*,
                                        MHD_Connection* connection) {
  Daemon& daemon = *static_cast<Daemon*>(cls);
  auto* exchange = new Exchange;
  exchange->connection = daemon.connectionOf(connection);
  // Only a silent connection moves on; one already shut has to stay kClosing.
  if (exchange->connection != nullptr &&
      exchange->connection->state == State::kSilent) {
    exchange->connection->state = State::kReading;
  }
  return exchange;
}

void HttpServer::Daemon::onCompleted(void*, MHD_Connection*, void** context,
                                     MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
}

// Called several times for one request: first with the head, then with each piece of the body,
// then with size 0 at the end. After a blocking answer it is called with size 0 once more.
MHD_Result HttpServer::Daemon::onRequest(void* cls, MHD_Connection* connection,
                                         const char* url, const char* method,
                                         const char* version, const char* data,
                                         std::size_t* size, void** context) {
  Daemon& daemon = *static_cast<Daemon*>(cls);
  auto* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) {
    exchange = new Exchange;
    exchange->connection = daemon.connectionOf(connection);
    *context = exchange;
  }
  if (!exchange->started) {
    exchange->started = true;
    return daemon.begin(connection, *exchange, url, method, version);
  }
  // Setting *size to 0 tells the library that the piece was taken, even when it was dropped. With
  // a limit of 10, 8 bytes held and 3 arriving make 11, so the body is cleared and the request
  // marked.
  if (*size > 0) {
    std::string& body = exchange->request.body;
    if (!exchange->tooLarge &&
        body.size() + *size > daemon.options_.maxBodyBytes) {
      exchange->tooLarge = true;
      body.clear();
    }
    if (!exchange->tooLarge) body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  return daemon.finishRequest(connection, *exchange);
}

// Fills in the request from its head and refuses what can be refused before the body. MHD_YES with
// no answer queued lets the library go on to the body.
MHD_Result HttpServer::Daemon::begin(MHD_Connection* connection,
                                     Exchange& exchange, const char* url,
                                     const char* method, const char* version) {
  HttpRequest& request = exchange.request;
  request.method = method;
  request.path = url;
  if (exchange.connection != nullptr) {
    request.client = exchange.connection->client;
  }
  // Repeated headers stay separate entries, which acceptsGzip relies on to see all the lines. A
  // header without a value gets "".
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* into, MHD_ValueKind, const char* key, const char* value) {
        static_cast<HttpHeaders*>(into)->emplace_back(key, value ? value : "");
        return MHD_YES;
      },
      &request.headers);
  if (!isHttp1(version)) {
    return respond(connection, exchange,
                   plain(400, "not an HTTP/1.0 or HTTP/1.1 request\n"));
  }
  const MHD_ConnectionInfo* head = MHD_get_connection_info(
      connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (head != nullptr && head->header_size > options_.maxHeadBytes) {
    return respond(connection, exchange,
                   plain(431, "request head too large\n"));
  }
  // Refused before its body is read; a body without a length is cut where
  // it passes the limit.
  const std::string length = request.header("Content-Length");
  // strtoull gives its largest value on overflow, so an absurd length is refused too. Text that is
  // no number gives 0 and is left to the count in onRequest. A length equal to the limit passes.
  if (!length.empty() &&
      std::strtoull(length.c_str(), nullptr, 10) > options_.maxBodyBytes) {
    return respond(connection, exchange,
                   plain(413, "the request body is too large\n"));
  }
  return MHD_YES;
}

MHD_Result HttpServer::Daemon::finishRequest(MHD_Connection* connection,
                                             Exchange& exchange) {
  // Second visit, after resume(): the answer is ready and only has to be queued.
  if (exchange.answer) return respond(connection, exchange, *exchange.answer);
  if (exchange.tooLarge) {
    return respond(connection, exchange,
                   plain(413, "the request body is too large\n"));
  }
  if (blocking_ && blocking_(exchange.request)) {
    // Suspended before the worker gets the request, so the resume cannot come first. Until then
    // the library leaves the connection alone, which keeps the exchange in place while the worker
    // reads it without a lock.
    MHD_suspend_connection(connection);
    ++suspended_;
    if (exchange.connection != nullptr) {
      // In this state neither sweep(), closeOldest() nor beginStop() shuts the connection.
      exchange.connection->state = State::kAnswering;
      exchange.connection->deadline = kNever;
    }
    Exchange* const waiting = &exchange;
    // The worker only makes the answer; the library and the counters are touched back on the loop
    // thread. `self` keeps the daemon alive, and finish() waits for suspended_ to reach 0, so the
    // raw pointers hold until then.
    loop_.runBlocking([self = shared_from_this(), connection, waiting] {
      HttpAnswer answer = self->answerSafely(waiting->request);
      asio::post(self->loop_.context(),
                 [self, connection, waiting, answer = std::move(answer)] {
                   self->resume(connection, waiting, answer);
                 });
    });
    // No answer is queued yet; the library calls onRequest again once the connection is resumed.
    return MHD_YES;
  }
  return respond(connection, exchange, answerSafely(exchange.request));
}

// Runs on a worker or on the loop thread, so the handler must bear calls from both at once. An
// exception becomes a 500 with its text and skips the compression step.
HttpAnswer HttpServer::Daemon::answerSafely(const HttpRequest& request) const {
  HttpAnswer answer;
  try {
    answer = handler_(request);
  } catch (const std::exception& failure) {
    return plain(500, std::string(failure.what()) + "\n");
  }
  // 0 turns compression off, and with it the Vary header.
  if (options_.gzipMinBytes > 0) {
    encodeForClient(request, options_.gzipMinBytes, &answer);
  }
  return answer;
}

// The answer is stored before the connection is resumed, since the next MHD_run leads back to
// finishRequest(), which looks for it. The run is posted because a resumed connection makes no
// progress without one.
void HttpServer::Daemon::resume(MHD_Connection* connection, Exchange* exchange,
                                HttpAnswer answer) {
  exchange->answer = std::move(answer);
  --suspended_;
  MHD_resume_connection(connection);
  runSoon();
}

MHD_Result HttpServer::Daemon::respond(MHD_Connection* connection,
                                       Exchange& exchange,
                                       const HttpAnswer& answer) {
  // The library copies the body, so callers may pass a temporary such as the result of plain().
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()),
      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          answer.contentType.c_str());
  // One request per connection: no state leads back to kSilent, and the limits count on that.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  for (const auto& [name, value] : options_.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result queued = MHD_queue_response(
      connection, static_cast<unsigned int>(answer.status), response);
  // Gives up only this function's reference; the queued response keeps its own.
  MHD_destroy_response(response);
  if (exchange.connection != nullptr &&
      exchange.connection->state != State::kClosing) {
    exchange.connection->state = State::kWriting;
    exchange.connection->deadline = Clock::now() + options_.writeLimit;
  }
  return queued;
}

// One turn of the server: the library handles what is ready, overdue connections are shut, and
// then the server either ends or arms the next wake-up. The flag is cleared first so that a
// callback within this turn can ask for another. daemon_ is null when a posted turn arrives after
// finish().
void HttpServer::Daemon::run() {
  runPosted_ = false;
  if (daemon_ == nullptr) return;
  MHD_run(daemon_);
  sweep();
  // Answers under way hold up the stop: those being made until the worker is done, those being
  // written until they are sent or writeLimit shuts them.
  if (stopping_ && open_.empty() && suspended_ == 0) {
    finish();
    return;
  }
  arm();
}

// Posted, not called, because arm() is itself called from run() and would recurse; other work on
// the loop also gets its turn.
void HttpServer::Daemon::runSoon() {
  if (runPosted_) return;
  runPosted_ = true;
  asio::post(loop_.context(), [self = shared_from_this()] { self->run(); });
}

// Waits for the library's next event, its next time limit or the next
// deadline of a connection, whichever comes first.
void HttpServer::Daemon::arm() {
  MHD_UNSIGNED_LONG_LONG libraryMs = 0;
  const bool timed = MHD_get_timeout(daemon_, &libraryMs) == MHD_YES;
  pollfd ready{epollFd_, POLLIN, 0};
  // The poll returns at once. Events already waiting, or a library limit of 0, lead to another
  // turn instead of a wait.
  if ((timed && libraryMs == 0) || ::poll(&ready, 1, 0) > 0) {
    runSoon();
    return;
  }
  const Clock::time_point now = Clock::now();
  // With the library due in 5000 ms and a connection's deadline 1200 ms away, the timer is set to
  // 1200 ms.
  Clock::time_point wake =
      timed ? now + std::chrono::milliseconds(libraryMs) : kNever;
  for (const Connection& each : open_) {
    if (timesOut(each)) wake = std::min(wake, each.deadline);
  }
  auto self = shared_from_this();
  if (wake != kNever) {
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does not
    // run a turn.
    timer_->expires_at(wake);
    timer_->async_wait([self](const asio::error_code& error) {
      if (!error) self->run();
    });
  } else {
    timer_->cancel();
  }
  // A turn started by the timer leaves the earlier wait in place, so a new one is needed only
  // after that has fired.
  if (!watching_) {
    watching_ = true;
    events_->async_wait(asio::posix::stream_descriptor::wait_read,
                        [self](const asio::error_code& error) {
                          self->watching_ = false;
                          if (!error) self->run();
                        });
  }
}

// shut() only marks the entry, so the loop may go on over the list; the entry is erased later, at
// the library's close notice.
void HttpServer::Daemon::sweep() {
  const Clock::time_point now = Clock::now();
  for (Connection& each : open_) {
    if (timesOut(each) && each.deadline <= now) shut(each);
  }
}

void HttpServer::Daemon::beginStop() {
  stopping_ = true;
  // Without a daemon there is nothing to wind down, but the waiting owner must still be told.
  if (daemon_ == nullptr) {
    finish();
    return;
  }
  // Ends accepting and hands the listening socket back, so closing it falls to this side.
  // Connections already open go on being served.
  const MHD_socket listening = MHD_quiesce_daemon(daemon_);
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
  for (Connection& each : open_) {
    if (each.state == State::kSilent || each.state == State::kReading) {
      shut(each);
    }
  }
  // With nothing open or suspended this turn already finishes the stop; otherwise later turns do.
  run();
}

// On the loop thread, in a fixed order: the waits end, the library stops, and the owner is woken
// last, because it may then destroy what the references point to.
void HttpServer::Daemon::finish() {
  timer_.reset();
  if (events_) {
    asio::error_code ignored;
    events_->cancel(ignored);
    // Detaches the descriptor without closing it; MHD_stop_daemon closes it afterwards, and a
    // second close could hit a descriptor reused elsewhere.
    events_->release();
    events_.reset();
  }
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  MutexLock lock(stopMutex_);
  stopped_ = true;
  stopChanged_.notifyAll();
}

HttpServer::HttpServer(ServerLoop& loop, HttpServerOptions options,
                       HttpHandler handler,
                       std::function<bool(const HttpRequest&)> blocking)
    : loop_(loop),
      options_(std::move(options)),
      handler_(std::move(handler)),
      blocking_(std::move(blocking)) {}

// A shut connection keeps its place in the library until that closes it, though admit() no longer
// counts it, so the library gets a higher limit: 100 connections give 216.
std::size_t HttpServer::libraryConnections(std::size_t maxConnections) {
  return maxConnections * 2 + 16;
}

// Built on the library's limit because shut connections hold their descriptors until closed: 100
// connections give 4 + 216 + 1 = 221.
long HttpServer::mostDescriptors(std::size_t maxConnections) {
  return 1 + 1 + 2 + static_cast<long>(libraryConnections(maxConnections)) + 1;
}

// The daemon refers to members of this object, so it has to be stopped before they go.
HttpServer::~HttpServer() { stop(); }

// Binds on the calling thread, so a bad address or a port in use is reported at once; only the
// serving moves to the loop. After stop() it may be called again and makes a new daemon.
bool HttpServer::start(const std::string& address, int port,
                       std::string* error) {
  if (daemon_) {
    *error = "already serving";
    return false;
  }
  const int fd = listenOn(address, port, error);
  if (fd < 0) return false;
  auto daemon = std::make_shared<Daemon>(loop_, options_, handler_, blocking_);
  // Read while the descriptor is still ours: open() hands it to the library, or closes it on
  // failure.
  port_ = boundPort(fd);
  if (!daemon->open(fd, error)) {
    port_ = 0;
    return false;
  }
  daemon_ = std::move(daemon);
  // Posted before any stop() can post beginStop(), so the loop sees begin() first.
  asio::post(loop_.context(), [daemon = daemon_] { daemon->begin(); });
  return true;
}

// Blocks until the answers under way are done; without a running daemon it does nothing, so a
// second call is harmless.
void HttpServer::stop() {
  if (!daemon_) return;
  daemon_->stopAndWait();
  daemon_.reset();
}
