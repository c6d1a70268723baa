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
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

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

// One control connection: read one request within the deadline, answer it,
// write the reply within the deadline, close. Everything runs on the strand
// of its socket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Keeps references to the settings and the handler, so both must outlive the connection; they
  // are members of ControlServer, whose stop() destroys the io_context and its pending work first.
  // The timer takes the socket's executor, which puts its callbacks on the same strand as the read
  // and the write.
  Connection(Socket socket, const ControlServerSettings& settings,
             const ControlHandler& handler)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        settings_(settings),
        handler_(handler) {}

  // Begins on the connection's strand, so that the deadline cannot fire
  // while the read is still being set up.
  void start() {
    // Pending operations capture a shared_ptr to the connection, so nobody else needs to own it:
    // it is freed when its last callback is gone.
    auto self = shared_from_this();
    asio::dispatch(socket_.get_executor(), [self] { self->begin(); });
  }

 private:
  void begin() {
    armDeadline();
    auto self = shared_from_this();
    // The extra byte leaves room for the newline: with a limit of 65536, a request of exactly
    // 65536 bytes and its newline fill the 65537 byte buffer and still pass.
    asio::async_read_until(
        socket_, asio::dynamic_buffer(request_, settings_.maxRequestBytes + 1),
        '\n', [self](const asio::error_code& error, std::size_t length) {
          self->onRead(error, length);
        });
  }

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
    // The buffer filled up without a newline: at a limit of 65536, that is 65537 bytes read.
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
    const json request = json::parse(request_, nullptr, false);
    if (request.is_discarded()) {
      reply(controlErrorReply("bad_request", "request is not valid JSON"));
      return;
    }
    json answer;
    try {
      // Runs on this connection's strand and occupies one io thread for as long as it takes; other
      // connections have strands of their own and go on while a thread is free.
      answer = handler_(request);
    } catch (const std::exception& failure) {
      answer = controlErrorReply("failed", failure.what());
    }
    reply(answer);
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
  const ControlServerSettings& settings_;
  const ControlHandler& handler_;
  // True until the read ends or times out; whichever comes first clears it and is then the one to
  // reply.
  bool reading_ = true;
  std::string request_;
  // A member because the write only points into it: the text must stay unchanged until the write
  // has ended.
  std::string reply_;
};

}  // namespace

// State of one run, made by start() and destroyed by stop(). io is declared first so that it is
// destroyed last, after the acceptor and the timer that use it.
struct ControlServer::Running {
  explicit Running(int threads)
      : io(threads), acceptor(io), retry(asio::make_strand(io)) {}

  void accept(const ControlServerSettings& settings,
              const ControlHandler& handler) {
    // One accept is outstanding at a time; the callback asks for the next. An accepted socket gets
    // a strand of its own, so the callbacks of one connection never overlap while different
    // connections run in parallel.
    acceptor.async_accept(
        asio::make_strand(io),
        [this, &settings, &handler](const asio::error_code& error,
                                    Socket socket) {
          if (error == asio::error::operation_aborted) return;
          if (error) {
            // Out of descriptors, say: try again shortly, not in a spin.
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait(
                [this, &settings, &handler](const asio::error_code& waited) {
                  if (!waited) accept(settings, handler);
                });
            return;
          }
          std::make_shared<Connection>(std::move(socket), settings, handler)
              ->start();
          accept(settings, handler);
        });
  }

  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor;
  asio::steady_timer retry;
  std::vector<std::thread> threads;
  dev_t device = 0;
  ino_t inode = 0;
};

ControlServer::ControlServer(ControlServerSettings settings,
                             ControlHandler handler)
    : settings_(std::move(settings)), handler_(std::move(handler)) {}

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
  // sun_path must hold the terminating zero as well: with its 108 bytes on Linux, the longest path
  // taken is 107.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail("longer than " +
                std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
  }

  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return fail("exists and is " + describeFileType(existing.st_mode) +
                  ", not a socket; left as it is");
    }
    int failure = 0;
    switch (probeSocket(path, &failure)) {
      case Probe::kLive:
        return fail("a running node already answers on it");
      case Probe::kFailed:
        return fail(std::string("exists and cannot be tried: ") +
                    std::strerror(failure));
      case Probe::kNobody:
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          return fail(std::string("stale socket cannot be removed: ") +
                      std::strerror(errno));
        }
        break;
      case Probe::kGone:
        break;
    }
  } else if (errno != ENOENT) {
    return fail(std::string("cannot be examined: ") + std::strerror(errno));
  }

  const int threads = std::max(1, settings_.threads);
  auto running = std::make_unique<Running>(threads);
  asio::error_code failure;
  running->acceptor.open(asio::local::stream_protocol(), failure);
  if (failure) return fail("no socket: " + failure.message());
  // On Linux the file that bind() makes takes the socket's own mode, less
  // the umask: nobody else can connect before the mode below is set.
  if (::fchmod(running->acceptor.native_handle(), S_IRUSR | S_IWUSR) != 0) {
    return fail(std::string("cannot set its mode: ") + std::strerror(errno));
  }
  running->acceptor.bind(asio::local::stream_protocol::endpoint(path), failure);
  if (failure) return fail("cannot bind: " + failure.message());
  // From here on the file at the path is this server's own, so later failures remove it. The
  // reason is already a finished string when unlink() runs, so unlink() cannot change the errno it
  // reports.
  const auto removeAndFail = [&](const std::string& reason) {
    ::unlink(path.c_str());
    return fail(reason);
  };
  if (settings_.group) {
    // A uid of -1 leaves the owner as it is. The group is set while the mode still denies it
    // access, so the previous group never gets in through 0660.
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
  // Connecting is refused until listen(), so the first client meets the final group and mode.
  running->acceptor.listen(asio::socket_base::max_listen_connections, failure);
  if (failure) return removeAndFail("cannot listen: " + failure.message());
  struct stat made {};
  if (::lstat(path.c_str(), &made) != 0) {
    return removeAndFail(std::string("cannot be examined: ") +
                         std::strerror(errno));
  }
  // stop() compares these to tell its own file from one put at the path later.
  running->device = made.st_dev;
  running->inode = made.st_ino;

  // Queued before the threads start, since io.run() returns at once when there is no work.
  running->accept(settings_, handler_);
  for (int i = 0; i < threads; ++i) {
    Running* serving = running.get();
    running->threads.emplace_back([serving] { serving->io.run(); });
  }
  running_ = std::move(running);
  return true;
}

void ControlServer::stop() {
  if (!running_) return;
  // Makes run() return without starting further callbacks; a handler call under way finishes
  // first, and join() waits for it. Called from a handler, stop() would join its own thread.
  running_->io.stop();
  for (std::thread& thread : running_->threads) thread.join();
  asio::error_code ignored;
  running_->acceptor.close(ignored);
  struct stat now {};
  if (::lstat(settings_.path.c_str(), &now) == 0 &&
      now.st_dev == running_->device && now.st_ino == running_->inode) {
    ::unlink(settings_.path.c_str());
  }
  // Destroys the callbacks still queued and with them the open connections, which get no reply. A
  // later start() begins afresh.
  running_.reset();
}
