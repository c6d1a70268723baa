// GCC's thread sanitizer warns that it cannot see the memory fences Asio
// places around handler calls; everything here runs on the caller's thread.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "net/control_client.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace {

using Socket = asio::local::stream_protocol::socket;
using Status = ControlExchange::Status;

ControlExchange failed(Status status, std::string why) {
  ControlExchange exchange;
  exchange.status = status;
  exchange.failure = std::move(why);
  return exchange;
}

// What stands at `path` when it is not a socket; empty for a socket or
// nothing at all.
std::string notASocket(const std::string& path) {
  // A failed stat, as for a missing path, also gives an empty answer and leaves the connect to
  // report the reason.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISSOCK(info.st_mode)) return "";
  if (S_ISREG(info.st_mode)) return "it is a regular file, not a socket";
  if (S_ISDIR(info.st_mode)) return "it is a directory, not a socket";
  if (S_ISFIFO(info.st_mode)) return "it is a FIFO, not a socket";
  return "it is not a socket";
}

// One exchange, driven on the caller's thread by `io`.
class Exchange {
 public:
  Exchange(const std::string& path, const std::string& request, int timeoutMs)
      : endpoint_(path),
        line_(request + "\n"),
        socket_(io_),
        deadline_(io_),
        timeout_(timeoutMs) {}

  // Starts the deadline and the chain connect, send, receive, then runs handlers until none is
  // pending. Either finish() or the deadline sets the result and cancels what is left, which is
  // what lets run() return.
  ControlExchange run() {
    deadline_.expires_after(timeout_);
    deadline_.async_wait([this](const asio::error_code& error) {
      // finish() cancels this wait, which then arrives as an error; the result is already set.
      if (error) return;
      // Set before the socket closes, so that handlers of the aborted operations return without
      // replacing the result.
      timedOut_ = true;
      result_ = failed(connected_ ? Status::kNoReply : Status::kNoNode,
                       std::strerror(ETIMEDOUT));
      asio::error_code ignored;
      socket_.close(ignored);
      if (retry_) retry_->cancel();
    });
    connect();
    io_.run();
    return result_;
  }

 private:
  void finish(ControlExchange result) {
    result_ = std::move(result);
    // Without this, io_.run() would stay until the full timeout even after a quick reply.
    deadline_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
  }

  void connect() {
    socket_.async_connect(endpoint_, [this](const asio::error_code& error) {
      if (timedOut_) return;
      // A full backlog refuses at once: try again shortly, until the
      // deadline.
      if (error == asio::error::try_again) {
        // Closing the socket lets the next async_connect open a fresh one.
        asio::error_code ignored;
        socket_.close(ignored);
        retry_ = std::make_unique<asio::steady_timer>(
            io_, std::chrono::milliseconds(10));
        retry_->async_wait([this](const asio::error_code& waited) {
          // The flag matters besides the error: the deadline may pass when this handler is already
          // queued and can no longer be cancelled.
          if (!waited && !timedOut_) connect();
        });
        return;
      }
      if (error) return finish(failed(Status::kNoNode, error.message()));
      connected_ = true;
      send();
    });
  }

  // A server that stops reading (an oversized request) still answers, so a
  // failed send goes on to read the reply.
  void send() {
    asio::async_write(socket_, asio::buffer(line_),
                      [this](const asio::error_code&, std::size_t) {
                        if (timedOut_) return;
                        asio::error_code ignored;
                        // Tells the server that no more is coming while the reading side stays
                        // open for the reply.
                        socket_.shutdown(Socket::shutdown_send, ignored);
                        receive();
                      });
  }

  void receive() {
    asio::async_read_until(
        socket_, asio::dynamic_buffer(reply_, kMaxControlReplyBytes), '\n',
        [this](const asio::error_code& error, std::size_t length) {
          if (timedOut_) return;
          // The buffer reached its limit with no newline in it, so the reply is reported as too
          // long.
          if (error == asio::error::not_found) {
            return finish(failed(Status::kNoReply, std::strerror(EMSGSIZE)));
          }
          if (error && error != asio::error::eof) {
            return finish(failed(Status::kNoReply, error.message()));
          }
          // `length` counts up to and including the newline: "ok\n" gives 3 and leaves "ok", and
          // anything read beyond it is dropped. At the end of the stream without a newline, all
          // that came is the reply.
          if (!error) reply_.resize(length - 1);
          if (reply_.empty()) {
            return finish(
                failed(Status::kNoReply,
                       "the node closed the connection without a reply"));
          }
          ControlExchange answered;
          answered.status = Status::kAnswered;
          answered.reply = std::move(reply_);
          finish(std::move(answered));
        });
  }

  // Declared first, so it outlives the socket and the timers built on it.
  asio::io_context io_;
  const asio::local::stream_protocol::endpoint endpoint_;
  const std::string line_;
  Socket socket_;
  asio::steady_timer deadline_;
  std::unique_ptr<asio::steady_timer> retry_;
  const std::chrono::milliseconds timeout_;
  bool timedOut_ = false;
  bool connected_ = false;
  std::string reply_;
  ControlExchange result_;
};

}  // namespace

ControlExchange exchangeControl(const std::string& path,
                                const std::string& request, int timeoutMs) {
  // The path needs room for its final NUL, so one as long as the array is already too long: with
  // 108 bytes, as on Linux, 107 characters pass. Checked here because the Asio endpoint throws on
  // a longer path.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return failed(Status::kNoNode, std::strerror(ENAMETOOLONG));
  }
  const std::string what = notASocket(path);
  if (!what.empty()) return failed(Status::kNoNode, what);
  return Exchange(path, request, timeoutMs).run();
}
