#include "net/request_server.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(10);
constexpr auto kLastAcceptBackoff = std::chrono::seconds(1);
constexpr int kMostIoThreads = 4;

int ioThreadCount(int requested) {
  if (requested > 0) return requested;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMostIoThreads);
}

// Sends what it can of `text` without waiting; the count sent, or -1 when
// the connection is gone.
long sendNow(int fd, std::string_view text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return -1;
    }
  }
  return static_cast<long>(sent);
}

}  // namespace

IncomingRequest::IncomingRequest(std::string_view text, std::string peerIp,
                                 int socketFd)
    : text_(text), peerIp_(std::move(peerIp)), socketFd_(socketFd) {}

bool IncomingRequest::peerStillOpen() const {
  if (socketFd_ < 0) return true;
  char byte;
  while (true) {
    const ssize_t n =
        ::recv(socketFd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

RequestServerHandler::~RequestServerHandler() = default;
RequestServerObserver::~RequestServerObserver() = default;

const char* refusalReasonName(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::kLimit:
      return "limit";
    case RefusalReason::kPerAddress:
      return "per_address";
  }
  return "limit";
}

const char* requestOutcomeName(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::kAnswered:
      return "answered";
    case RequestOutcome::kIncomplete:
      return "incomplete";
    case RequestOutcome::kEmpty:
      return "empty";
    case RequestOutcome::kUndelivered:
      return "undelivered";
  }
  return "answered";
}

namespace {

struct Lane;
struct Shared;

// One accepted connection, owned by the handlers waiting on it. Lives on
// its lane's I/O thread, except that a worker thread runs answerBlocking on
// `request` while the I/O thread leaves it alone (state kWorking).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { kReading, kWorking, kExpired, kWriting, kDone };

  Connection(Lane& lane, tcp::socket socket, std::uint32_t address,
             Clock::time_point deadline)
      : lane(lane),
        socket(std::move(socket)),
        address(address),
        deadline(deadline) {}

  void start() { read(); }
  // The time limit has passed.
  void expire();
  // Closes at once (stopNow).
  void abort();

  Lane& lane;
  tcp::socket socket;
  const std::uint32_t address;
  const Clock::time_point deadline;
  State state = State::kReading;
  // The lane's connections in accept order, hence in deadline order.
  Connection* previous = nullptr;
  Connection* next = nullptr;

 private:
  void read();
  void onRead(const asio::error_code& error, std::size_t count);
  void answer();
  void onAnswer(std::string reply);
  void finish(RequestOutcome outcome);
  std::string_view text() const { return std::string_view(buffer, length); }

  std::optional<IncomingRequest> request;
  std::string reply;
  std::size_t length = 0;
  char buffer[wire::kMaxMessageBytes];
};

// What every lane shares.
struct Shared {
  Shared(RequestServerOptions options, RequestServerHandler& handler,
         RequestServerObserver* observer)
      : options(std::move(options)), handler(handler), observer(observer) {}

  // False when the connection from `address` may not open now; counts it.
  bool admit(std::uint32_t address);
  void release(std::uint32_t address, RequestOutcome outcome,
               std::string_view text);
  void reportAcceptFailure(const asio::error_code& error);

  const RequestServerOptions options;
  RequestServerHandler& handler;
  RequestServerObserver* const observer;
  std::optional<asio::thread_pool> workers;
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> accepted{0};
  std::atomic<std::int64_t> refusedLimit{0};
  std::atomic<std::int64_t> refusedPerAddress{0};
  std::atomic<std::int64_t> answered{0};
  std::atomic<std::int64_t> incomplete{0};
  std::atomic<std::int64_t> empty{0};
  std::atomic<std::int64_t> undelivered{0};
  std::atomic<std::int64_t> acceptFailures{0};
  std::atomic<std::int64_t> lastAcceptReportMs{-1000000};
  std::mutex addressMutex;
  std::unordered_map<std::uint32_t, int> perAddress;  // guarded by addressMutex
};

// One I/O thread: its io_context, its acceptor and its connections.
struct Lane {
  explicit Lane(Shared& shared)
      : shared(shared),
        context(1),
        work(asio::make_work_guard(context)),
        acceptor(context),
        deadlineTimer(context),
        acceptRetry(context),
        tickTimer(context) {}

  void startAccept();
  void onAccept(const asio::error_code& error, tcp::socket socket);
  void add(Connection* connection);
  void remove(Connection* connection);
  void armDeadline();
  void onDeadline();
  void startTick();
  void beginStop(bool now);
  void stopWhenDrained();

  Shared& shared;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  tcp::endpoint peer;  // filled by the pending accept
  asio::steady_timer deadlineTimer;
  asio::steady_timer acceptRetry;
  asio::steady_timer tickTimer;
  std::chrono::milliseconds backoff{0};
  bool deadlineArmed = false;
  bool stopping = false;
  std::size_t count = 0;
  Connection* first = nullptr;
  Connection* last = nullptr;
};

bool Shared::admit(std::uint32_t address) {
  if (open.fetch_add(1) >= options.maxConnections) {
    open.fetch_sub(1);
    refusedLimit.fetch_add(1, std::memory_order_relaxed);
    if (observer) observer->onConnectionRefused(RefusalReason::kLimit);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(addressMutex);
    int& fromThere = perAddress[address];
    if (fromThere >= options.maxPerAddress) {
      if (fromThere == 0) perAddress.erase(address);
      open.fetch_sub(1);
      refusedPerAddress.fetch_add(1, std::memory_order_relaxed);
      if (observer) observer->onConnectionRefused(RefusalReason::kPerAddress);
      return false;
    }
    ++fromThere;
  }
  accepted.fetch_add(1, std::memory_order_relaxed);
  if (observer) observer->onConnectionOpened();
  return true;
}

void Shared::release(std::uint32_t address, RequestOutcome outcome,
                     std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(addressMutex);
    const auto found = perAddress.find(address);
    if (found != perAddress.end() && --found->second <= 0) {
      perAddress.erase(found);
    }
  }
  open.fetch_sub(1);
  switch (outcome) {
    case RequestOutcome::kAnswered:
      answered.fetch_add(1, std::memory_order_relaxed);
      break;
    case RequestOutcome::kIncomplete:
      incomplete.fetch_add(1, std::memory_order_relaxed);
      break;
    case RequestOutcome::kEmpty:
      empty.fetch_add(1, std::memory_order_relaxed);
      break;
    case RequestOutcome::kUndelivered:
      undelivered.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  if (observer) observer->onConnectionClosed(outcome, text);
}

void Shared::reportAcceptFailure(const asio::error_code& error) {
  acceptFailures.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::now().time_since_epoch())
          .count();
  std::int64_t last = lastAcceptReportMs.load();
  if (nowMs - last < 1000) return;
  if (!lastAcceptReportMs.compare_exchange_strong(last, nowMs)) return;
  std::cerr << ("Accept failed: " + error.message() + "\n") << std::flush;
}

void Lane::startAccept() {
  if (stopping) return;
  acceptor.async_accept(
      peer, [this](const asio::error_code& error, tcp::socket socket) {
        onAccept(error, std::move(socket));
      });
}

void Lane::onAccept(const asio::error_code& error, tcp::socket socket) {
  if (stopping || error == asio::error::operation_aborted) return;
  if (error) {
    shared.reportAcceptFailure(error);
    backoff = backoff.count() == 0 ? kFirstAcceptBackoff
                                   : std::min<std::chrono::milliseconds>(
                                         backoff * 2, kLastAcceptBackoff);
    acceptRetry.expires_after(backoff);
    acceptRetry.async_wait([this](const asio::error_code& waited) {
      if (!waited) startAccept();
    });
    return;
  }
  backoff = std::chrono::milliseconds(0);
  const std::uint32_t address = peer.address().to_v4().to_uint();
  if (shared.admit(address)) {
    auto connection = std::make_shared<Connection>(
        *this, std::move(socket), address,
        Clock::now() + std::chrono::milliseconds(shared.options.timeoutMs));
    add(connection.get());
    connection->start();
  }
  // A refused socket is closed here, as it goes out of scope.
  startAccept();
}

void Lane::add(Connection* connection) {
  connection->previous = last;
  if (last) {
    last->next = connection;
  } else {
    first = connection;
  }
  last = connection;
  ++count;
  if (!deadlineArmed) armDeadline();
}

void Lane::remove(Connection* connection) {
  if (connection->previous) {
    connection->previous->next = connection->next;
  } else {
    first = connection->next;
  }
  if (connection->next) {
    connection->next->previous = connection->previous;
  } else {
    last = connection->previous;
  }
  connection->previous = connection->next = nullptr;
  --count;
  if (stopping) stopWhenDrained();
}

void Lane::armDeadline() {
  Connection* waiting = first;
  while (waiting && waiting->state == Connection::State::kExpired) {
    waiting = waiting->next;
  }
  if (!waiting) {
    deadlineArmed = false;
    return;
  }
  deadlineArmed = true;
  deadlineTimer.expires_at(waiting->deadline);
  deadlineTimer.async_wait([this](const asio::error_code& error) {
    if (error) return;
    onDeadline();
  });
}

void Lane::onDeadline() {
  const Clock::time_point now = Clock::now();
  Connection* connection = first;
  while (connection && connection->deadline <= now) {
    Connection* const following = connection->next;
    // Keeps it alive while expire() may drop the last reference.
    const std::shared_ptr<Connection> held = connection->shared_from_this();
    connection->expire();
    connection = following;
  }
  armDeadline();
}

void Lane::startTick() {
  tickTimer.expires_after(std::chrono::milliseconds(shared.options.tickMs));
  tickTimer.async_wait([this](const asio::error_code& error) {
    if (error || stopping) return;
    shared.options.onTick();
    startTick();
  });
}

void Lane::beginStop(bool now) {
  stopping = true;
  asio::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  tickTimer.cancel();
  if (now) {
    Connection* connection = first;
    while (connection) {
      Connection* const following = connection->next;
      const std::shared_ptr<Connection> held = connection->shared_from_this();
      connection->abort();
      connection = following;
    }
  }
  stopWhenDrained();
}

void Lane::stopWhenDrained() {
  if (count > 0) return;
  deadlineTimer.cancel();
  work.reset();
  context.stop();
}

void Connection::read() {
  socket.async_read_some(asio::buffer(buffer + length, sizeof(buffer) - length),
                         [self = shared_from_this()](
                             const asio::error_code& error, std::size_t count) {
                           self->onRead(error, count);
                         });
}

void Connection::onRead(const asio::error_code& error, std::size_t count) {
  if (state != State::kReading) return;
  if (error == asio::error::eof) {
    if (length > 0) {
      answer();
    } else {
      finish(RequestOutcome::kEmpty);
    }
    return;
  }
  if (error) {
    finish(length > 0 ? RequestOutcome::kUndelivered : RequestOutcome::kEmpty);
    return;
  }
  const void* zero = std::memchr(buffer + length, '\0', count);
  if (zero) {
    length = static_cast<std::size_t>(static_cast<const char*>(zero) - buffer);
    answer();
    return;
  }
  length += count;
  if (length == sizeof(buffer) || lane.shared.handler.isComplete(text())) {
    answer();
    return;
  }
  read();
}

void Connection::answer() {
  const asio::ip::address_v4 from(address);
  request.emplace(text(), from.to_string(), socket.native_handle());
  std::optional<std::string> now = lane.shared.handler.answerNow(*request);
  if (now) {
    onAnswer(std::move(*now));
    return;
  }
  state = State::kWorking;
  asio::post(*lane.shared.workers, [self = shared_from_this()] {
    std::string reply =
        self->lane.shared.handler.answerBlocking(*self->request);
    asio::post(self->lane.context, [self, reply = std::move(reply)]() mutable {
      if (self->state == State::kExpired) {
        self->finish(RequestOutcome::kUndelivered);
      } else if (self->state == State::kWorking) {
        self->onAnswer(std::move(reply));
      }
    });
  });
}

void Connection::onAnswer(std::string text) {
  reply = std::move(text);
  const long sent = sendNow(socket.native_handle(), reply);
  if (sent < 0) {
    finish(RequestOutcome::kUndelivered);
    return;
  }
  if (static_cast<std::size_t>(sent) == reply.size()) {
    finish(RequestOutcome::kAnswered);
    return;
  }
  state = State::kWriting;
  asio::async_write(
      socket,
      asio::buffer(reply.data() + sent,
                   reply.size() - static_cast<std::size_t>(sent)),
      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
        if (self->state != State::kWriting) return;
        self->finish(error ? RequestOutcome::kUndelivered
                           : RequestOutcome::kAnswered);
      });
}

void Connection::expire() {
  switch (state) {
    case State::kReading:
      if (length > 0) {
        sendNow(socket.native_handle(), lane.shared.handler.incompleteReply());
        finish(RequestOutcome::kIncomplete);
      } else {
        finish(RequestOutcome::kEmpty);
      }
      return;
    case State::kWorking: {
      // The worker still holds the descriptor: shut it down instead of
      // closing, so that peerStillOpen() answers false from now on.
      state = State::kExpired;
      asio::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    case State::kWriting:
      finish(RequestOutcome::kUndelivered);
      return;
    case State::kExpired:
    case State::kDone:
      return;
  }
}

void Connection::abort() {
  if (state == State::kReading) {
    finish(length > 0 ? RequestOutcome::kUndelivered : RequestOutcome::kEmpty);
  } else if (state != State::kDone) {
    expire();
  }
}

void Connection::finish(RequestOutcome outcome) {
  if (state == State::kDone) return;
  state = State::kDone;
  asio::error_code ignored;
  socket.close(ignored);
  lane.shared.release(address, outcome, text());
  lane.remove(this);
}

}  // namespace

struct RequestServer::Impl {
  Impl(RequestServerOptions options, RequestServerHandler& handler,
       RequestServerObserver* observer)
      : shared(std::move(options), handler, observer) {}

  Shared shared;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<int> boundPort{0};
  mutable std::mutex failureMutex;
  std::string failure;  // guarded by failureMutex
};

RequestServer::RequestServer(RequestServerOptions options,
                             RequestServerHandler& handler,
                             RequestServerObserver* observer)
    : impl_(std::make_unique<Impl>(std::move(options), handler, observer)) {}

RequestServer::~RequestServer() = default;

bool RequestServer::open() {
  const RequestServerOptions& options = impl_->shared.options;
  const int lanes = ioThreadCount(options.ioThreads);
  for (int i = 0; i < lanes; ++i) {
    impl_->lanes.push_back(std::make_unique<Lane>(impl_->shared));
  }
  const auto fail = [this](const char* line, const asio::error_code& error) {
    std::cerr << line << std::flush;
    {
      std::lock_guard<std::mutex> lock(impl_->failureMutex);
      impl_->failure = error.message();
    }
    return false;
  };
  // On failure the lanes are dropped, once the probe is gone.
  const bool listening = [&]() -> bool {
    asio::error_code error;
    const asio::ip::address_v4 address =
        asio::ip::make_address_v4(options.listenAddress, error);
    if (error) return fail("Bind failed\n", error);
    if (options.port < 0 || options.port > 65535) {
      return fail("Bind failed\n", asio::error::invalid_argument);
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
    // Each lane listens on a socket of its own (SO_REUSEPORT), so that the
    // kernel spreads connections over the lanes and wakes one lane for each.
    // A probe without SO_REUSEPORT first makes sure that no other program
    // holds the port, shared or not.
    {
      tcp::acceptor probe(impl_->lanes.front()->context);
      probe.open(tcp::v4(), error);
      if (error) return fail("Failed to create server socket\n", error);
      probe.set_option(tcp::acceptor::reuse_address(true), error);
      probe.bind(endpoint, error);
      if (error) return fail("Bind failed\n", error);
      endpoint.port(probe.local_endpoint(error).port());
    }
    for (const auto& lane : impl_->lanes) {
      tcp::acceptor& acceptor = lane->acceptor;
      acceptor.open(tcp::v4(), error);
      if (error) return fail("Failed to create server socket\n", error);
      acceptor.set_option(tcp::acceptor::reuse_address(true), error);
      acceptor.set_option(
          asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true),
          error);
      if (error) return fail("Failed to create server socket\n", error);
      acceptor.bind(endpoint, error);
      if (error) return fail("Bind failed\n", error);
      acceptor.listen(SOMAXCONN, error);
      if (error) return fail("Listen failed\n", error);
    }
    impl_->boundPort = endpoint.port();
    return true;
  }();
  if (!listening) impl_->lanes.clear();
  return listening;
}

std::string RequestServer::failure() const {
  std::lock_guard<std::mutex> lock(impl_->failureMutex);
  return impl_->failure;
}

int RequestServer::port() const { return impl_->boundPort; }

void RequestServer::serve() {
  if (impl_->lanes.empty()) return;
  Shared& shared = impl_->shared;
  shared.workers.emplace(
      static_cast<std::size_t>(std::max(1, shared.options.workerThreads)));
  for (const auto& lane : impl_->lanes) {
    Lane* const each = lane.get();
    asio::post(each->context, [each] { each->startAccept(); });
  }
  if (shared.options.tickMs > 0 && shared.options.onTick) {
    Lane* const ticking = impl_->lanes.front().get();
    asio::post(ticking->context, [ticking] { ticking->startTick(); });
  }
  if (shared.stopping) stop();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->lanes.size(); ++i) {
    Lane* const each = impl_->lanes[i].get();
    threads.emplace_back([each] {
      pthread_setname_np(pthread_self(), "dvm-io");
      each->context.run();
    });
  }
  impl_->lanes.front()->context.run();
  for (std::thread& thread : threads) thread.join();
  shared.workers->join();
}

void RequestServer::stop() {
  impl_->shared.stopping = true;
  for (const auto& lane : impl_->lanes) {
    Lane* const each = lane.get();
    asio::post(each->context, [each] { each->beginStop(false); });
  }
}

void RequestServer::stopNow() {
  impl_->shared.stopping = true;
  for (const auto& lane : impl_->lanes) {
    Lane* const each = lane.get();
    asio::post(each->context, [each] { each->beginStop(true); });
  }
}

RequestServerStats RequestServer::stats() const {
  const Shared& shared = impl_->shared;
  RequestServerStats stats;
  stats.open = shared.open.load();
  stats.accepted = shared.accepted.load();
  stats.refusedLimit = shared.refusedLimit.load();
  stats.refusedPerAddress = shared.refusedPerAddress.load();
  stats.answered = shared.answered.load();
  stats.incomplete = shared.incomplete.load();
  stats.empty = shared.empty.load();
  stats.undelivered = shared.undelivered.load();
  stats.acceptFailures = shared.acceptFailures.load();
  return stats;
}
