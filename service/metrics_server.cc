// GCC's thread sanitizer warns that it cannot see the memory fences Asio
// places around handler calls; Asio's scheduler hands work between threads
// under a mutex, which the sanitizer does see.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "service/metrics_server.h"

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <exception>
#include <list>
#include <stdexcept>
#include <thread>

#include "domain/mutex.h"

namespace {

using Tcp = asio::ip::tcp;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

HttpAnswer plain(int status, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// The head and, unless `head`, the body of `answer`, closing the connection.
std::string render(const HttpAnswer& answer, bool head) {
  // Content-Length gives the size of the body even for HEAD, where the body itself is left out:
  // "path /metrics\n" is announced as 14 bytes and none follow.
  std::string text =
      "HTTP/1.1 " + std::to_string(answer.status) + " " +
      reasonPhrase(answer.status) + "\r\nContent-Type: " + answer.contentType +
      "\r\nContent-Length: " + std::to_string(answer.body.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& [name, value] : answer.headers) {
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  if (!head) text += answer.body;
  return text;
}

class Connection;

// The open connections, oldest first, so the oldest can make room.
class Registry {
 public:
  using Entry = std::list<std::weak_ptr<Connection>>::iterator;

  // Adds `connection`; returns its place and, when the limit is passed, the
  // oldest one to close.
  Entry add(const std::shared_ptr<Connection>& connection, std::size_t limit,
            std::shared_ptr<Connection>* evicted) {
    MutexLock lock(mutex_);
    // With a limit of 4, the fifth connection gets the first one back in `evicted`. lock() gives
    // null when that connection is already being destroyed, so the caller must check it.
    if (open_.size() >= limit && !open_.empty()) {
      *evicted = open_.front().lock();
    }
    // List iterators stay valid while other entries come and go, so each connection can keep its
    // own for remove().
    return open_.insert(open_.end(), connection);
  }
  void remove(Entry entry) {
    MutexLock lock(mutex_);
    open_.erase(entry);
  }

 private:
  Mutex mutex_;
  // Weak pointers, so being listed does not keep a connection alive; its pending handlers do that.
  std::list<std::weak_ptr<Connection>> open_ GUARDED_BY(mutex_);
};

// One HTTP connection: read the request head within the limit, answer,
// close. Everything runs on the strand of its socket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Tcp::socket socket, const MetricsServerOptions& options,
             const HttpHandler& handler, Registry& registry)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        options_(options),
        handler_(handler),
        registry_(registry) {}

  ~Connection() {
    // entry_ points nowhere until start() has added the connection, so it must not be erased
    // before then.
    if (registered_) registry_.remove(entry_);
  }

  void start() {
    std::shared_ptr<Connection> evicted;
    entry_ =
        registry_.add(shared_from_this(), options_.maxConnections, &evicted);
    registered_ = true;
    // The evicted connection may be busy on another thread, so its closing is posted to its own
    // strand. The pointer is dropped outside the registry's mutex, because dropping the last one
    // runs a destructor that takes that mutex.
    if (evicted) evicted->closeSoon();
    auto self = shared_from_this();
    asio::dispatch(socket_.get_executor(), [self] { self->begin(); });
  }

  // Closes the connection from any thread.
  void closeSoon() {
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self] { self->close(); });
  }

 private:
  void begin() {
    // One deadline covers reading and answering together: it is set once, and neither arriving
    // bytes nor the start of the answer extends it.
    timer_.expires_after(options_.requestLimit);
    auto self = shared_from_this();
    timer_.async_wait([self](const asio::error_code& error) {
      if (!error) self->close();
    });
    // Ends at the first empty line, or with not_found once request_ has grown to maxRequestBytes
    // without one.
    asio::async_read_until(
        socket_, asio::dynamic_buffer(request_, options_.maxRequestBytes),
        "\r\n\r\n", [self](const asio::error_code& error, std::size_t length) {
          self->onRead(error, length);
        });
  }

  void onRead(const asio::error_code& error, std::size_t length) {
    if (error == asio::error::not_found) {
      reply(plain(431, "request head too large\n"), false);
      return;
    }
    if (error) {
      close();
      return;
    }
    // The read may have taken bytes past the empty line; `length` ends just after it, so they are
    // dropped. What is left still contains "\r\n", so the search for lineEnd succeeds.
    request_.resize(length);
    const std::size_t lineEnd = request_.find("\r\n");
    const std::string line = request_.substr(0, lineEnd);
    const std::size_t firstSpace = line.find(' ');
    // With no first space, npos + 1 would wrap to 0 and search the line from its start again.
    const std::size_t secondSpace = firstSpace == std::string::npos
                                        ? std::string::npos
                                        : line.find(' ', firstSpace + 1);
    if (secondSpace == std::string::npos ||
        line.compare(secondSpace + 1, 5, "HTTP/") != 0) {
      reply(plain(400, "malformed request line\n"), false);
      return;
    }
    const std::string method = line.substr(0, firstSpace);
    // In "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
    // characters from 4, and cutting at '?' leaves "/metrics".
    std::string path =
        line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    path = path.substr(0, path.find('?'));
    const bool head = method == "HEAD";
    if (!head && method != "GET") {
      HttpAnswer answer = plain(405, "only GET and HEAD\n");
      answer.headers.emplace_back("Allow", "GET, HEAD");
      reply(answer, false);
      return;
    }
    HttpAnswer answer;
    try {
      // Runs inside the strand, so nothing else of this connection, not even its deadline, is
      // handled until the handler returns. Meanwhile it occupies one worker thread.
      answer = handler_(path);
    } catch (const std::exception& failure) {
      answer = plain(500, std::string(failure.what()) + "\n");
    }
    reply(answer, head);
  }

  void reply(const HttpAnswer& answer, bool head) {
    // Kept in a member because asio::buffer does not own the bytes, which must live until the
    // write completes.
    answer_ = render(answer, head);
    auto self = shared_from_this();
    asio::async_write(
        socket_, asio::buffer(answer_),
        [self](const asio::error_code&, std::size_t) { self->close(); });
  }

  // Can run more than once: after the deadline closes the socket, the interrupted read fails and
  // onRead() closes again. Errors are therefore ignored. Cancelling the timer releases the shared
  // pointer its wait holds, so a finished connection is destroyed without waiting out the limit.
  void close() {
    asio::error_code ignored;
    timer_.cancel();
    socket_.shutdown(Tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Tcp::socket socket_;
  asio::steady_timer timer_;
  const MetricsServerOptions& options_;
  const HttpHandler& handler_;
  Registry& registry_;
  Registry::Entry entry_;
  bool registered_ = false;
  std::string request_;
  std::string answer_;
};

}  // namespace

struct MetricsServer::Running {
  explicit Running(int threads)
      : io(threads), acceptor(io), retry(asio::make_strand(io)) {}

  void accept(const MetricsServerOptions& options, const HttpHandler& handler) {
    // The new strand becomes the executor of the accepted socket, and the connection's timer takes
    // it from there, so handlers of one connection never overlap while different connections run
    // in parallel.
    acceptor.async_accept(
        asio::make_strand(io),
        [this, &options, &handler](const asio::error_code& error,
                                   Tcp::socket socket) {
          if (error == asio::error::operation_aborted) return;
          if (error) {
            // Out of descriptors, say: try again shortly, not in a spin.
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait(
                [this, &options, &handler](const asio::error_code& waited) {
                  if (!waited) accept(options, handler);
                });
            return;
          }
          // No owner is kept here: the handlers that start() sets going hold the connection, and
          // it is destroyed when the last of them is gone.
          std::make_shared<Connection>(std::move(socket), options, handler,
                                       registry)
              ->start();
          accept(options, handler);
        });
  }

  // Before the context: connections that the context still holds take
  // themselves out of it as they are destroyed.
  Registry registry;
  asio::io_context io;
  Tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::vector<std::thread> threads;
};

MetricsServer::MetricsServer(HttpHandler handler, MetricsServerOptions options)
    : handler_(std::move(handler)), options_(options) {}

MetricsServer::~MetricsServer() { stop(); }

void MetricsServer::start(const std::string& address, int port) {
  // An IPv6 address is bracketed to keep its colons apart from the port: "::1" with port 0 gives
  // "[::1]:0".
  const std::string where =
      (address.find(':') == std::string::npos ? address : "[" + address + "]") +
      ":" + std::to_string(port);
  const auto fail = [&where](const std::string& reason) {
    throw std::runtime_error("cannot serve metrics on " + where + ": " +
                             reason);
  };
  if (running_) throw std::logic_error("metrics server already started");
  // Checked before the cast to unsigned short below, which would turn 65536 into 0, meaning any
  // free port.
  if (port < 0 || port > 65535) fail("the port is out of range");
  asio::error_code failure;
  const asio::ip::address ip = asio::ip::make_address(address, failure);
  if (failure) fail("not an IPv4 or IPv6 address");
  const int threads = std::max(1, options_.threads);
  // Held locally until everything has succeeded, so a failure on the way leaves running_ null and
  // port_ at 0.
  auto running = std::make_unique<Running>(threads);
  const Tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  running->acceptor.open(endpoint.protocol(), failure);
  if (failure) fail(failure.message());
  // Lets the port be bound again while closed connections of an earlier server linger in
  // TIME_WAIT.
  running->acceptor.set_option(Tcp::acceptor::reuse_address(true), failure);
  running->acceptor.bind(endpoint, failure);
  if (failure) fail(failure.message());
  running->acceptor.listen(asio::socket_base::max_listen_connections, failure);
  if (failure) fail(failure.message());
  port_ = running->acceptor.local_endpoint().port();
  // Must come before the threads start: io.run() returns at once when the context has no work, and
  // the pending accept is that work.
  running->accept(options_, handler_);
  for (int i = 0; i < threads; ++i) {
    // The object stays where it is when the unique_ptr is moved below, so the threads can use a
    // plain pointer.
    Running* serving = running.get();
    running->threads.emplace_back([serving] { serving->io.run(); });
  }
  running_ = std::move(running);
}

void MetricsServer::stop() {
  if (!running_) return;
  // Handlers already running finish first; queued ones are not run but destroyed with the context,
  // which closes their connections. The threads must be joined before reset() because they still
  // use the context. A handler must not call this, as its thread would be joining itself.
  running_->io.stop();
  for (std::thread& thread : running_->threads) thread.join();
  running_.reset();
}
