// GCC's thread sanitizer warns that it cannot see the memory fences Asio
// places around handler calls; Asio's scheduler hands work between threads
// under a mutex, which the sanitizer does see.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "net/control_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "domain/mutex.h"

using nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

json controlErrorReply(const std::string& kind, const std::string& message) {
  return json{{"ok", false}, {"kind", kind}, {"error", message}};
}

namespace {

std::string describeFileType(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  return "not a socket";
}

// kNobody is the only result on which start() unlinks the file. kLive and kFailed make it give up,
// and kGone means that the file vanished between lstat() and connect(), which leaves the path
// free.
enum class Probe { kNobody, kLive, kGone, kFailed };

// Whether anybody accepts on the socket file at `path`; never blocks.
Probe probeSocket(const std::string& path, int* failure) {
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = errno;
    return Probe::kFailed;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int result =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // Saved before close(), which may set errno itself.
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  // EAGAIN is a full backlog: somebody listens there but has not accepted yet, so the socket
  // counts as live and must not be removed.
  if (result == 0 || error == EAGAIN || error == EINPROGRESS) {
    return Probe::kLive;
  }
  if (error == ECONNREFUSED) return Probe::kNobody;
  if (error == ENOENT) return Probe::kGone;
  *failure = error;
  return Probe::kFailed;
}

// How often a server holding its most connections looks again.
constexpr std::chrono::milliseconds kFullWait(20);

// What the connections of one running server share: the settings, the
// handler, the loop and the count of connections alive, which the stop
// waits on. Lives until the last connection has gone.
struct Served {
  Served(ServerLoop& loop, const ControlServerSettings& settings,
         const ControlHandler& handler)
      : loop(loop), settings(settings), handler(handler) {}

  ServerLoop& loop;
  const ControlServerSettings& settings;
  const ControlHandler& handler;
  Mutex mutex;
  CondVar changed;
  int alive GUARDED_BY(mutex) = 0;
};

// One control connection: read one request within the deadline, answer it
// on a worker, write the reply within the deadline, close. Everything but
// the handler's call runs on the loop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::shared_ptr<Served> served)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        served_(std::move(served)),
        settings_(served_->settings) {
    MutexLock lock(served_->mutex);
    ++served_->alive;
  }
  ~Connection() {
    MutexLock lock(served_->mutex);
    --served_->alive;
    served_->changed.notifyAll();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    armDeadline();
    auto self = shared_from_this();
    asio::async_read_until(
        socket_, asio::dynamic_buffer(request_, settings_.maxRequestBytes + 1),
        '\n', [self](const asio::error_code& error, std::size_t length) {
          self->onRead(error, length);
        });
  }

  // Closes it at once (the server stops); an answer being made is dropped
  // when it comes.
  void close() {
    asio::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

 private:
  // Serves both phases, told apart by reading_. During the read, expiry sends an error reply;
  // afterwards it closes the socket, which ends a write that the client does not drain. Calling it
  // again cancels a wait still pending, whose callback then returns on its error.
  void armDeadline() {
    timer_.expires_after(std::chrono::milliseconds(settings_.deadlineMs));
    auto self = shared_from_this();
    timer_.async_wait([self](const asio::error_code& error) {
      if (error) return;
      if (self->reading_) {
        // Cleared before cancel(), because the cancelled read still calls onRead(), which must
        // then return instead of sending a second reply.
        self->reading_ = false;
        asio::error_code ignored;
        self->socket_.cancel(ignored);
        self->reply(controlErrorReply(
            "bad_request", "no complete request within " +
                               std::to_string(self->settings_.deadlineMs) +
                               " ms"));
      } else {
        asio::error_code ignored;
        self->socket_.close(ignored);
      }
    });
  }

  void onRead(const asio::error_code& error, std::size_t length) {
    if (!reading_) return;
    reading_ = false;
    const std::string oversized = "request larger than " +
                                  std::to_string(settings_.maxRequestBytes) +
                                  " bytes";
    if (error == asio::error::not_found) {
      reply(controlErrorReply("bad_request", oversized));
      return;
    }
    if (error && error != asio::error::eof) return;
    // A newline ends the request; without one, the end of the client's
    // writing does. Anything after the newline is not read.
    if (!error) request_.resize(length - 1);
    if (request_.size() > settings_.maxRequestBytes) {
      reply(controlErrorReply("bad_request", oversized));
      return;
    }
    if (request_.empty()) {
      reply(controlErrorReply("bad_request", "empty request"));
      return;
    }
    json request = json::parse(request_, nullptr, false);
    if (request.is_discarded()) {
      reply(controlErrorReply("bad_request", "request is not valid JSON"));
      return;
    }
    // The deadline waits while the handler works.
    timer_.cancel();
    served_->loop.runBlocking(
        [self = shared_from_this(), request = std::move(request)] {
          json answer;
          try {
            answer = self->served_->handler(request);
          } catch (const std::exception& failure) {
            answer = controlErrorReply("failed", failure.what());
          }
          asio::post(self->socket_.get_executor(),
                     [self, answer = std::move(answer)] {
                       if (self->socket_.is_open()) self->reply(answer);
                     });
        });
  }

  void reply(const json& answer) {
    armDeadline();
    // The replace mode puts a substitute character for invalid UTF-8 in the answer, where the
    // default mode would throw out of the callback.
    reply_ = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    if (reply_.size() > settings_.maxReplyBytes) {
      reply_ = controlErrorReply(
                   "failed", "the reply of " + std::to_string(reply_.size()) +
                                 " bytes is larger than the " +
                                 std::to_string(settings_.maxReplyBytes) +
                                 " the control channel sends")
                   .dump();
      reply_.shrink_to_fit();
    }
    reply_ += '\n';
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(reply_),
                      [self](const asio::error_code&, std::size_t) {
                        asio::error_code ignored;
                        self->timer_.cancel();
                        self->socket_.shutdown(Socket::shutdown_both, ignored);
                        self->socket_.close(ignored);
                      });
  }

  Socket socket_;
  asio::steady_timer timer_;
  const std::shared_ptr<Served> served_;
  const ControlServerSettings& settings_;
  // True until the read ends or times out; whichever comes first clears it and is then the one to
  // reply.
  bool reading_ = true;
  std::string request_;
  // A member because the write only points into it: the text must stay unchanged until the write
  // has ended.
  std::string reply_;
};

}  // namespace

// The listening socket and the open connections, on the loop.
struct ControlServer::Running {
  Running(ServerLoop& loop, const ControlServerSettings& settings,
          const ControlHandler& handler)
      : served(std::make_shared<Served>(loop, settings, handler)),
        acceptor(std::in_place, loop.context()),
        retry(std::in_place, loop.context()) {}

  void accept() {
    if (full()) {
      // The next client waits in the socket's queue; nothing is accepted
      // until a connection has gone.
      retry->expires_after(kFullWait);
      retry->async_wait([this](const asio::error_code& waited) {
        if (!waited && !stopping) accept();
      });
      return;
    }
    acceptor->async_accept([this](const asio::error_code& error,
                                  Socket socket) {
      if (error == asio::error::operation_aborted || stopping) return;
      if (error) {
        // Out of descriptors, say: try again shortly, not in a spin.
        retry->expires_after(backoff.failed());
        retry->async_wait([this](const asio::error_code& waited) {
          if (!waited && !stopping) accept();
        });
        return;
      }
      backoff.succeeded();
      auto connection = std::make_shared<Connection>(std::move(socket), served);
      open.remove_if(
          [](const std::weak_ptr<Connection>& each) { return each.expired(); });
      open.push_back(connection);
      connection->start();
      accept();
    });
  }

  bool full() {
    MutexLock lock(served->mutex);
    return served->alive >= served->settings.maxConnections;
  }

  // On the loop: no more accepts, every connection closed, and the loop's
  // objects gone (the rest may go on any thread).
  void close() {
    stopping = true;
    asio::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
    retry.reset();
    for (const std::weak_ptr<Connection>& each : open) {
      if (const auto connection = each.lock()) connection->close();
    }
    open.clear();
  }

  const std::shared_ptr<Served> served;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  AcceptBackoff backoff;
  bool stopping = false;
  std::list<std::weak_ptr<Connection>> open;
  dev_t device = 0;
  ino_t inode = 0;
};

namespace {

// Makes way for a new socket at `path`: removes a stale one that nobody
// answers on; "" when the path is free, else why it is not.
std::string clearStaleSocket(const std::string& path) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0) {
    return errno == ENOENT
               ? ""
               : std::string("cannot be examined: ") + std::strerror(errno);
  }
  if (!S_ISSOCK(existing.st_mode)) {
    return "exists and is " + describeFileType(existing.st_mode) +
           ", not a socket; left as it is";
  }
  int failure = 0;
  switch (probeSocket(path, &failure)) {
    case Probe::kLive:
      return "a running node already answers on it";
    case Probe::kFailed:
      return std::string("exists and cannot be tried: ") +
             std::strerror(failure);
    case Probe::kNobody:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::string("stale socket cannot be removed: ") +
               std::strerror(errno);
      }
      return "";
    case Probe::kGone:
      return "";
  }
  return "";
}

}  // namespace

ControlServer::ControlServer(ServerLoop& loop, ControlServerSettings settings,
                             ControlHandler handler)
    : loop_(loop),
      settings_(std::move(settings)),
      handler_(std::move(handler)) {}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(std::string* error) {
  if (running_) return true;
  const std::string& path = settings_.path;
  const std::string prefix = "control socket \"" + path + "\": ";
  const auto fail = [&](const std::string& reason) {
    *error = prefix + reason;
    return false;
  };
  if (path.empty()) return fail("no path given");
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail("longer than " +
                std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
  }

  const std::string old = clearStaleSocket(path);
  if (!old.empty()) return fail(old);

  auto running = std::make_unique<Running>(loop_, settings_, handler_);
  asio::error_code failure;
  running->acceptor->open(asio::local::stream_protocol(), failure);
  if (failure) return fail("no socket: " + failure.message());
  // On Linux the file that bind() makes takes the socket's own mode, less
  // the umask: nobody else can connect before the mode below is set.
  if (::fchmod(running->acceptor->native_handle(), S_IRUSR | S_IWUSR) != 0) {
    return fail(std::string("cannot set its mode: ") + std::strerror(errno));
  }
  running->acceptor->bind(asio::local::stream_protocol::endpoint(path),
                          failure);
  if (failure) return fail("cannot bind: " + failure.message());
  const auto removeAndFail = [&](const std::string& reason) {
    ::unlink(path.c_str());
    return fail(reason);
  };
  if (settings_.group) {
    if (::chown(path.c_str(), static_cast<uid_t>(-1), *settings_.group) != 0) {
      return removeAndFail("cannot give it group " +
                           std::to_string(*settings_.group) + ": " +
                           std::strerror(errno));
    }
  }
  const mode_t mode = settings_.group ? 0660 : 0600;
  if (::chmod(path.c_str(), mode) != 0) {
    return removeAndFail(std::string("cannot set its mode: ") +
                         std::strerror(errno));
  }
  running->acceptor->listen(asio::socket_base::max_listen_connections, failure);
  if (failure) return removeAndFail("cannot listen: " + failure.message());
  struct stat made {};
  if (::lstat(path.c_str(), &made) != 0) {
    return removeAndFail(std::string("cannot be examined: ") +
                         std::strerror(errno));
  }
  running->device = made.st_dev;
  running->inode = made.st_ino;

  running_ = std::move(running);
  Running* const serving = running_.get();
  asio::post(loop_.context(), [serving] { serving->accept(); });
  return true;
}

void ControlServer::stop() {
  if (!running_) return;
  // Closed on the loop, which owns the sockets; then the handler calls
  // under way are waited for.
  std::promise<void> closed;
  Running* const serving = running_.get();
  asio::post(loop_.context(), [serving, &closed] {
    serving->close();
    closed.set_value();
  });
  closed.get_future().wait();
  {
    Served& served = *running_->served;
    MutexLock lock(served.mutex);
    while (served.alive > 0) served.changed.wait(served.mutex);
  }
  struct stat now {};
  if (::lstat(settings_.path.c_str(), &now) == 0 &&
      now.st_dev == running_->device && now.st_ino == running_->inode) {
    ::unlink(settings_.path.c_str());
  }
  running_.reset();
}
