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
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/mutex.h"
#include "net/server_loop.h"
#include "net/socket.h"
#include "net/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Addresses whose count has fallen to zero stay counted (saving an insert
// and an erase per connection) while no more than this many are counted.
constexpr std::size_t kAddressesKept = 256;
// Connections accepted in one go before the lane serves its other events.
constexpr int kAcceptsPerWake = 64;

// A reply that could not be sent: the asker reset or closed the
// connection (it gave up waiting), or something else failed.
RequestOutcome unsentOutcome(int sendError) {
  return sendError == ECONNRESET || sendError == EPIPE
             ? RequestOutcome::kAskerGone
             : RequestOutcome::kUndelivered;
}

enum class Received { kMore, kWhole, kEnd, kFailed };

// Reads what has arrived into buffer[*length, capacity): kWhole once no more
// is to be read (the request is complete, cut before a zero byte, or the
// buffer is full), kMore when nothing more is there yet, kEnd at the peer's
// end of stream. `*shape` is what the handler made of the text.
Received receiveNow(int fd, char* buffer, std::size_t capacity,
                    std::size_t* length, const RequestServerHandler& handler,
                    RequestShape* shape) {
  // If nothing arrives, examine() is not called, so the shape has to start out as not complete.
  shape->complete = false;
  while (true) {
    std::size_t count = 0;
    // There is room for at least one byte here, because a full buffer has already returned kWhole.
    switch (receiveSome(fd, buffer + *length, capacity - *length, &count)) {
      case ReceiveStatus::kReceived:
        break;
      case ReceiveStatus::kWouldBlock:
        return Received::kMore;
      case ReceiveStatus::kEnd:
        return Received::kEnd;
      case ReceiveStatus::kFailed:
        return Received::kFailed;
    }
    // Only the new bytes are searched, as the earlier ones were when they came. After "AB", a zero
    // and "CD" the text is "AB" and the rest is dropped.
    const void* zero = std::memchr(buffer + *length, '\0', count);
    if (zero) {
      *length =
          static_cast<std::size_t>(static_cast<const char*>(zero) - buffer);
      *shape = handler.examine(std::string_view(buffer, *length));
      // kWhole means that reading is over, not that the request is complete; shape->complete may
      // still be false.
      return Received::kWhole;
    }
    *length += count;
    *shape = handler.examine(std::string_view(buffer, *length));
    // A full buffer ends reading even for an incomplete request, which is then answered as it
    // stands.
    if (shape->complete || *length == capacity) return Received::kWhole;
  }
}

}  // namespace

int resolveIoThreads(int requested) { return requested > 0 ? requested : 1; }

IncomingRequest::IncomingRequest(std::string_view text, std::string peerIp,
                                 int socketFd, RequestShape shape)
    : text_(text),
      peerIp_(std::move(peerIp)),
      socketFd_(socketFd),
      shape_(shape) {}

// A negative descriptor stands for a request without a socket, and that counts as still open.
bool IncomingRequest::peerStillOpen() const {
  return socketFd_ < 0 || !isConnectionGone(socketFd_);
}

RequestServerHandler::~RequestServerHandler() = default;
RequestServerObserver::~RequestServerObserver() = default;

const char* refusalReasonName(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::kLimit:
      return "limit";
    case RefusalReason::kPerAddress:
      return "per_address";
    case RefusalReason::kUnlisted:
      return "unlisted";
    case RefusalReason::kWrongAddress:
      return "wrong_address";
    case RefusalReason::kNotListed:
      return "not_listed";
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
    case RequestOutcome::kAskerGone:
      return "asker_gone";
  }
  return "answered";
}

namespace {

struct Lane;
struct Shared;

// An accepted connection that could not be answered at once, owned by the
// handlers waiting on it. Lives on its lane's I/O thread; while the
// handler works on `request` (state kWorking), its answer comes back to
// that thread. `got` is what has arrived so far.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // kReading leads to kWorking, kWriting or kDone, and kWorking to kWriting, kExpired or kDone.
  // kExpired means that the time limit passed while the answer was still being made, so closing
  // waits for that answer. kDone is final: callbacks that arrive late look at the state and
  // return.
  enum class State { kReading, kWorking, kExpired, kWriting, kDone };

  // The timer takes its executor from this->socket because the parameter of the same name has been
  // moved from by then. That relies on `socket` being declared before `quietTimer`.
  Connection(Lane& lane, tcp::socket socket, std::uint32_t address,
             bool unlisted, Clock::time_point deadline, std::string_view got,
             RequestShape shape)
      : lane(lane),
        socket(std::move(socket)),
        address(address),
        unlisted(unlisted),
        deadline(deadline),
        quietTimer(this->socket.get_executor()),
        shape(shape),
        length(got.size()) {
    // `got` points into the lane's scratch buffer, which the next connection overwrites, so the
    // bytes are copied. Both buffers hold kMaxMessageBytes, so they fit.
    std::memcpy(buffer, got.data(), got.size());
  }

  // Waits for the rest of the request, for at most the quiet time once
  // part of it has come.
  void read();
  // Hands the whole request to the handler's answerLater.
  void answerLater();
  // Sends the rest of `text`, of which `sent` bytes have gone.
  void write(std::string text, std::size_t sent);
  // The time limit has passed.
  void expire();
  // Closes at once (stopNow).
  void abort();

  Lane& lane;
  tcp::socket socket;
  const std::uint32_t address;
  const bool unlisted;  // counted against the unlisted connections' room
  const Clock::time_point deadline;
  State state = State::kReading;
  // The lane's connections in accept order, hence in deadline order.
  Connection* previous = nullptr;
  // Plain pointers: the list does not keep a connection alive, the handlers waiting on it do.
  // finish() takes it out of the list.
  Connection* next = nullptr;

 private:
  void onReadable(const asio::error_code& error);
  void waitQuietly();
  void answer();
  void onAnswer(std::string reply);
  // The answer `reply` did not reach the peer, as `outcome`.
  void lose(std::string_view reply, RequestOutcome outcome);
  void finish(RequestOutcome outcome);
  std::string_view text() const { return std::string_view(buffer, length); }
  RequestOutcome answeredOutcome() const {
    return shape.complete ? RequestOutcome::kAnswered
                          : RequestOutcome::kIncomplete;
  }

  asio::steady_timer quietTimer;
  RequestShape shape;
  // Set when the request is handed over for booking and empty when it was answered on the I/O
  // thread. lose() uses this to tell whether there may be something to undo.
  std::optional<IncomingRequest> request;
  // A member because asio::async_write() does not copy its bytes: they must stay in place until
  // the write completes.
  std::string reply;
  std::size_t length;
  char buffer[wire::kMaxMessageBytes];
};

// What every lane shares.
struct Shared {
  Shared(RequestServerOptions options, RequestServerHandler& handler,
         RequestServerObserver* observer)
      : options(std::move(options)), handler(handler), observer(observer) {}

  // False when the connection from `address` may not open now; counts it.
  // `*unlisted`: it counts against the unlisted connections' room.
  bool admit(std::uint32_t address, bool* unlisted);
  // Of maxConnections, what unlisted connections may hold in all; the rest
  // is the listed machines' room.
  int unlistedRoom() const;
  void release(std::uint32_t address, bool unlisted, RequestOutcome outcome,
               std::string_view text);
  void refuse(RefusalReason reason);
  void reportAcceptFailure(const asio::error_code& error);

  const RequestServerOptions options;
  RequestServerHandler& handler;
  RequestServerObserver* const observer;
  // Runs `work` on options.blocking's workers, or on the server's own
  // worker when none is given; counted until it returns.
  void runBlocking(std::function<void()> work);
  // Waits until every work handed to runBlocking has returned.
  void waitBlocking();

  std::optional<asio::thread_pool> workers;
  Mutex blockingMutex;
  CondVar blockingDone;
  int blockingRunning GUARDED_BY(blockingMutex) = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> accepted{0};
  std::atomic<std::int64_t> refusedLimit{0};
  std::atomic<std::int64_t> refusedPerAddress{0};
  std::atomic<std::int64_t> refusedUnlisted{0};
  std::atomic<std::int64_t> answered{0};
  std::atomic<std::int64_t> incomplete{0};
  std::atomic<std::int64_t> empty{0};
  std::atomic<std::int64_t> undelivered{0};
  std::atomic<std::int64_t> askerGone{0};
  std::atomic<std::int64_t> acceptFailures{0};
  std::atomic<std::int64_t> lastAcceptReportMs{-1000000};
  // Connections open from one address, and how many of them count as
  // unlisted; the others count as listed.
  struct FromAddress {
    int open = 0;
    int unlisted = 0;
    int listed() const { return open - unlisted; }
  };
  // Why a connection from `fromThere` may not open now, if it may not.
  std::optional<RefusalReason> refusalFor(const FromAddress& fromThere,
                                          bool unlisted) const
      REQUIRES(addressMutex);
  Mutex addressMutex;
  std::unordered_map<std::uint32_t, FromAddress> perAddress
      GUARDED_BY(addressMutex);
  // Connections that count as unlisted, and the addresses they come from.
  int unlistedOpen GUARDED_BY(addressMutex) = 0;
  int unlistedAddresses GUARDED_BY(addressMutex) = 0;
  // Addresses that hold connections counted as listed.
  int listedAddresses GUARDED_BY(addressMutex) = 0;
};

// One I/O thread: its io_context, its acceptor and its connections.
struct Lane {
  // The 1 tells asio that a single thread runs this context. The work guard keeps run() from
  // returning while nothing is pending, until stopWhenDrained() drops it.
  explicit Lane(Shared& shared)
      : shared(shared),
        context(1),
        work(asio::make_work_guard(context)),
        acceptor(context),
        deadlineTimer(context),
        acceptRetry(context),
        tickTimer(context) {}

  void startAccept();
  void waitForAccept();
  void onAcceptable();
  void backOff(const asio::error_code& error);
  void take(int fd, std::uint32_t address);
  std::shared_ptr<Connection> adopt(int fd, std::uint32_t address,
                                    bool unlisted, Clock::time_point deadline,
                                    std::string_view got, RequestShape shape,
                                    bool answering);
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
  asio::steady_timer deadlineTimer;
  asio::steady_timer acceptRetry;
  asio::steady_timer tickTimer;
  AcceptBackoff backoff;
  bool deadlineArmed = false;
  bool stopping = false;
  // Includes expired connections whose answer is still being made; a stopping lane ends its loop
  // at 0.
  std::size_t count = 0;
  Connection* first = nullptr;
  Connection* last = nullptr;
  char scratch[wire::kMaxMessageBytes];  // the request being answered at once
};

void Shared::runBlocking(std::function<void()> work) {
  {
    MutexLock lock(blockingMutex);
    ++blockingRunning;
  }
  auto counted = [this, work = std::move(work)] {
    work();
    MutexLock lock(blockingMutex);
    if (--blockingRunning == 0) blockingDone.notifyAll();
  };
  if (options.blocking != nullptr) {
    options.blocking->runBlocking(std::move(counted));
  } else {
    asio::post(*workers, std::move(counted));
  }
}

void Shared::waitBlocking() {
  MutexLock lock(blockingMutex);
  while (blockingRunning > 0) blockingDone.wait(blockingMutex);
}

void Shared::refuse(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::kLimit:
      refusedLimit.fetch_add(1, std::memory_order_relaxed);
      break;
    case RefusalReason::kPerAddress:
      refusedPerAddress.fetch_add(1, std::memory_order_relaxed);
      break;
    case RefusalReason::kUnlisted:
      refusedUnlisted.fetch_add(1, std::memory_order_relaxed);
      break;
    case RefusalReason::kWrongAddress:
    case RefusalReason::kNotListed:
      break;  // the handler's refusals of a prepayment, never a connection's
  }
  if (observer) observer->onConnectionRefused(reason);
}

int Shared::unlistedRoom() const {
  return options.maxUnlisted > 0
             ? std::min(options.maxUnlisted, options.maxConnections)
             : options.maxConnections - options.maxConnections / 4;
}

std::optional<RefusalReason> Shared::refusalFor(const FromAddress& fromThere,
                                                bool unlisted) const {
  if (fromThere.open >= options.maxPerAddress) {
    return RefusalReason::kPerAddress;
  }
  const int room = unlistedRoom();
  if (unlisted) {
    // Once half the room is taken, each unlisted address gets an equal
    // share of it.
    const int sharing = unlistedAddresses + (fromThere.unlisted == 0 ? 1 : 0);
    const int share = std::max(1, room / sharing);
    if (unlistedOpen >= room ||
        (unlistedOpen >= room / 2 && fromThere.unlisted >= share)) {
      return RefusalReason::kUnlisted;
    }
    return std::nullopt;
  }
  // A listed address may hold an equal share of the listed machines' room
  // among the listed addresses holding some, with one share more left for a
  // machine that holds none yet.
  const int listedRoom = options.maxConnections - room;
  if (listedRoom <= 0) return std::nullopt;
  const int sharing = listedAddresses + (fromThere.listed() == 0 ? 1 : 0);
  const int share = std::max(1, listedRoom / (sharing + 1));
  if (fromThere.listed() >= share) return RefusalReason::kPerAddress;
  return std::nullopt;
}

bool Shared::admit(std::uint32_t address, bool* unlisted) {
  if (open.fetch_add(1) >= options.maxConnections) {
    open.fetch_sub(1);
    refuse(RefusalReason::kLimit);
    return false;
  }
  std::optional<RefusalReason> refusal;
  {
    MutexLock lock(addressMutex);
    FromAddress& fromThere = perAddress[address];
    // Below half the room nobody is asked whether an address is listed:
    // every connection counts as unlisted, which errs on the safe side.
    *unlisted = unlistedOpen < unlistedRoom() / 2 ||
                !handler.isListed(dottedQuad(address));
    refusal = refusalFor(fromThere, *unlisted);
    if (!refusal) {
      if (*unlisted) {
        if (fromThere.unlisted++ == 0) ++unlistedAddresses;
        ++unlistedOpen;
      } else if (fromThere.listed() == 0) {
        ++listedAddresses;
      }
      ++fromThere.open;
    }
  }
  if (refusal) {
    open.fetch_sub(1);
    refuse(*refusal);
    return false;
  }
  accepted.fetch_add(1, std::memory_order_relaxed);
  if (observer) observer->onConnectionOpened();
  return true;
}

void Shared::release(std::uint32_t address, bool unlisted,
                     RequestOutcome outcome, std::string_view text) {
  {
    MutexLock lock(addressMutex);
    const auto found = perAddress.find(address);
    if (found != perAddress.end()) {
      FromAddress& fromThere = found->second;
      --fromThere.open;
      if (unlisted) {
        --unlistedOpen;
        if (--fromThere.unlisted == 0) --unlistedAddresses;
      } else if (fromThere.listed() == 0) {
        --listedAddresses;
      }
      if (fromThere.open <= 0 && perAddress.size() > kAddressesKept) {
        perAddress.erase(found);
      }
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
    case RequestOutcome::kAskerGone:
      askerGone.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  if (observer) observer->onConnectionClosed(outcome, text);
}

// Counts each failure, but prints and tells the observer at most about once a second for all lanes
// together.
void Shared::reportAcceptFailure(const asio::error_code& error) {
  acceptFailures.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::now().time_since_epoch())
          .count();
  std::int64_t last = lastAcceptReportMs.load();
  if (nowMs - last < 1000) return;
  // Two lanes may have read the same last time. The one whose exchange succeeds reports; the other
  // finds the value changed and returns.
  if (!lastAcceptReportMs.compare_exchange_strong(last, nowMs)) return;
  std::cerr << "Accept failed\n" << std::flush;
  if (observer) observer->onAcceptFailed(error.message());
}

// Accepts at once what is waiting; the listening socket's readiness is
// reported only when it changes, so every wait follows an accept that found
// nothing.
void Lane::startAccept() {
  if (stopping) return;
  onAcceptable();
}

void Lane::waitForAccept() {
  acceptor.async_wait(tcp::acceptor::wait_read,
                      [this](const asio::error_code& error) {
                        // beginStop() closes the acceptor, which completes this wait with an
                        // error; no accept may follow on the closed socket.
                        if (stopping || error) return;
                        onAcceptable();
                      });
}

void Lane::onAcceptable() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = -1;
    std::uint32_t address = 0;
    int error = 0;
    switch (acceptConnection(acceptor.native_handle(), &fd, &address, &error)) {
      case AcceptStatus::kAccepted:
        break;
      case AcceptStatus::kNone:
        backoff.succeeded();
        waitForAccept();
        return;
      case AcceptStatus::kFailed:
        backOff(asio::error_code(error, asio::error::get_system_category()));
        return;
    }
    backoff.succeeded();
    take(fd, address);
    if (stopping) return;
  }
  asio::post(context, [this] { startAccept(); });
}

void Lane::backOff(const asio::error_code& error) {
  shared.reportAcceptFailure(error);
  acceptRetry.expires_after(backoff.failed());
  acceptRetry.async_wait([this](const asio::error_code& waited) {
    if (!waited) startAccept();
  });
}

// Reads, answers and closes at once when the request is all there and
// answered on this thread; otherwise hands it to a Connection.
void Lane::take(int fd, std::uint32_t address) {
  bool unlisted = true;
  if (!shared.admit(address, &unlisted)) {
    closeSocket(fd);
    return;
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(shared.options.timeoutMs);
  std::size_t length = 0;
  RequestShape shape;
  const Received received =
      receiveNow(fd, scratch, sizeof(scratch), &length, shared.handler, &shape);
  const std::string_view got(scratch, length);
  if (received == Received::kMore) {
    if (const auto connection =
            adopt(fd, address, unlisted, deadline, got, shape, false)) {
      connection->read();
    }
    return;
  }
  if (received == Received::kFailed || length == 0) {
    closeSocket(fd);
    shared.release(
        address, unlisted,
        length > 0 ? RequestOutcome::kUndelivered : RequestOutcome::kEmpty,
        got);
    return;
  }
  std::optional<std::string> now;
  {
    const IncomingRequest request(got, dottedQuad(address), fd, shape);
    now = shared.handler.answerNow(request);
  }
  if (!now) {
    if (const auto connection =
            adopt(fd, address, unlisted, deadline, got, shape, true)) {
      connection->answerLater();
    }
    return;
  }
  const long sent = sendSome(fd, *now);
  const int sendError = errno;
  if (sent >= 0 && static_cast<std::size_t>(sent) < now->size()) {
    if (const auto connection =
            adopt(fd, address, unlisted, deadline, got, shape, true)) {
      connection->write(std::move(*now), static_cast<std::size_t>(sent));
    }
    return;
  }
  closeSocket(fd);
  shared.release(address, unlisted,
                 sent < 0         ? unsentOutcome(sendError)
                 : shape.complete ? RequestOutcome::kAnswered
                                  : RequestOutcome::kIncomplete,
                 got);
}

// A Connection for `fd` on this lane, or null (the descriptor closed and
// the connection counted as ended) when the reactor cannot watch it.
std::shared_ptr<Connection> Lane::adopt(int fd, std::uint32_t address,
                                        bool unlisted,
                                        Clock::time_point deadline,
                                        std::string_view got,
                                        RequestShape shape, bool answering) {
  tcp::socket socket(context);
  asio::error_code error;
  // Registers the descriptor with the reactor. If that fails the socket object does not own it, so
  // it is closed by hand.
  socket.assign(tcp::v4(), fd, error);
  if (error) {
    closeSocket(fd);
    shared.release(address, unlisted,
                   answering || !got.empty() ? RequestOutcome::kUndelivered
                                             : RequestOutcome::kEmpty,
                   got);
    return nullptr;
  }
  // The returned pointer is the sole owner at first. The caller has to start a read, a write or an
  // answer on it, or it would be destroyed while still in the list.
  auto connection = std::make_shared<Connection>(
      *this, std::move(socket), address, unlisted, deadline, got, shape);
  add(connection.get());
  return connection;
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
  // A new connection has the latest deadline, so a timer already set for an earlier one can stay
  // as it is.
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
  // During a stop the last connection to leave ends the lane's loop.
  if (stopping) stopWhenDrained();
}

void Lane::armDeadline() {
  Connection* waiting = first;
  // Expired connections stay in the list until their answer comes, with a deadline in the past. A
  // timer set for one of them would fire at once, again and again.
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

// The timer may belong to a connection that has finished since. The loop may then find nothing
// due, and the timer is set for the one now in front.
void Lane::onDeadline() {
  const Clock::time_point now = Clock::now();
  Connection* connection = first;
  while (connection && connection->deadline <= now) {
    // Read beforehand, because finishing a connection clears its links.
    Connection* const following = connection->next;
    // Keeps it alive while expire() may drop the last reference.
    const std::shared_ptr<Connection> held = connection->shared_from_this();
    connection->expire();
    connection = following;
  }
  armDeadline();
}

// The next tick is timed from the end of onTick(), so a slow callback delays ticks instead of
// piling them up. It runs on this lane's thread and holds up its connections meanwhile.
void Lane::startTick() {
  tickTimer.expires_after(std::chrono::milliseconds(shared.options.tickMs));
  tickTimer.async_wait([this](const asio::error_code& error) {
    if (error || stopping) return;
    shared.options.onTick();
    startTick();
  });
}

// Runs on the lane's own thread. Without `now` the open connections go on until they finish or
// reach their time limit, which is why the deadline timer is not cancelled here.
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
  // With no connection open no remove() will follow, so the check has to be made here too.
  stopWhenDrained();
}

void Lane::stopWhenDrained() {
  if (count > 0) return;
  deadlineTimer.cancel();
  work.reset();
  // run() returns without calling the handlers still queued, such as those of the timers just
  // cancelled.
  context.stop();
}

void Connection::read() {
  // A connection that has sent nothing gets no quiet timer and may wait until its time limit.
  if (length > 0) waitQuietly();
  socket.async_wait(tcp::socket::wait_read,
                    [self = shared_from_this()](const asio::error_code& error) {
                      self->onReadable(error);
                    });
}

// Answers what has come once the quiet time passes without a new byte;
// each new byte starts it again.
void Connection::waitQuietly() {
  quietTimer.expires_after(
      std::chrono::milliseconds(lane.shared.options.quietMs));
  quietTimer.async_wait(
      [self = shared_from_this()](const asio::error_code& error) {
        // Moving or cancelling the timer gives this handler an error. One that was already queued
        // comes without an error, so the state is checked as well.
        if (error || self->state != State::kReading) return;
        self->answer();
      });
}

void Connection::onReadable(const asio::error_code& error) {
  if (state != State::kReading) return;
  if (error) {
    finish(length > 0 ? RequestOutcome::kUndelivered : RequestOutcome::kEmpty);
    return;
  }
  const std::size_t before = length;
  switch (receiveNow(socket.native_handle(), buffer, sizeof(buffer), &length,
                     lane.shared.handler, &shape)) {
    case Received::kMore:
      // A wakeup that brings no bytes leaves the quiet time running.
      if (length > before) waitQuietly();
      socket.async_wait(
          tcp::socket::wait_read,
          [self = shared_from_this()](const asio::error_code& waited) {
            self->onReadable(waited);
          });
      return;
    case Received::kWhole:
      answer();
      return;
    case Received::kEnd:
      if (length > 0) {
        answer();
      } else {
        finish(RequestOutcome::kEmpty);
      }
      return;
    case Received::kFailed:
      finish(length > 0 ? RequestOutcome::kUndelivered
                        : RequestOutcome::kEmpty);
      return;
  }
}

void Connection::answer() {
  quietTimer.cancel();
  {
    const IncomingRequest asked(text(), dottedQuad(address),
                                socket.native_handle(), shape);
    std::optional<std::string> now = lane.shared.handler.answerNow(asked);
    if (now) {
      onAnswer(std::move(*now));
      return;
    }
  }
  answerLater();
}

void Connection::answerLater() {
  request.emplace(text(), dottedQuad(address), socket.native_handle(), shape);
  state = State::kWorking;
  // The answer comes back to this lane's thread, from whichever thread
  // made it.
  // The reply hands the connection to the posted answer, so that whichever
  // thread lets go of the reply later holds nothing of this server then.
  RequestServerHandler::Reply reply =
      [self = shared_from_this()](std::string text) mutable {
        asio::io_context& context = self->lane.context;
        asio::post(context,
                   [self = std::move(self), text = std::move(text)]() mutable {
                     if (self->state == State::kExpired) {
                       self->lose(text, RequestOutcome::kUndelivered);
                     } else if (self->state == State::kWorking) {
                       self->onAnswer(std::move(text));
                     }
                   });
      };
  lane.shared.handler.answerLater(*request, std::move(reply));
}

void Connection::onAnswer(std::string text) {
  reply = std::move(text);
  const long sent = sendSome(socket.native_handle(), reply);
  if (sent < 0) {
    lose(reply, unsentOutcome(errno));
    return;
  }
  if (static_cast<std::size_t>(sent) == reply.size()) {
    finish(answeredOutcome());
    return;
  }
  // Moved into the parameter first, so that write() can move it back into `reply` without
  // assigning the string to itself.
  write(std::move(reply), static_cast<std::size_t>(sent));
}

void Connection::lose(std::string_view lost, RequestOutcome outcome) {
  if (request) {
    // Undoing may wait on the state file, so it runs on a worker.
    lane.shared.runBlocking(
        [self = shared_from_this(), lost = std::string(lost)] {
          self->lane.shared.handler.undelivered(*self->request, lost);
        });
  }
  finish(outcome);
}

void Connection::write(std::string text, std::size_t sent) {
  reply = std::move(text);
  state = State::kWriting;
  // Starts behind the bytes already sent: of a 100-byte reply with 40 gone, bytes 40 to 99 remain.
  asio::async_write(
      socket, asio::buffer(reply.data() + sent, reply.size() - sent),
      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
        // The connection may have expired while the write was pending; it is then closed and
        // counted already.
        if (self->state != State::kWriting) return;
        if (error) {
          // Only system errors carry errno values. Codes of another category have their own
          // numbering and could equal ECONNRESET by chance.
          self->lose(self->reply, error.category() == asio::system_category()
                                      ? unsentOutcome(error.value())
                                      : RequestOutcome::kUndelivered);
        } else {
          self->finish(self->answeredOutcome());
        }
      });
}

void Connection::expire() {
  switch (state) {
    case State::kReading:
      if (length > 0) {
        // Answered as it stands, without waiting on anyone: an incomplete
        // request is always answered at once.
        std::optional<std::string> now;
        {
          const IncomingRequest asked(text(), dottedQuad(address),
                                      socket.native_handle(), shape);
          now = lane.shared.handler.answerNow(asked);
        }
        // One try with the result ignored: the time is up, so nothing waits for the rest, and the
        // outcome is kIncomplete either way.
        if (now) sendSome(socket.native_handle(), *now);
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
      // Keeping the descriptor open also stops the system from giving its number to a new
      // connection while a worker is still testing it.
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    case State::kWriting:
      // A reply sent in part counts as not delivered, so a booking behind it is passed on to be
      // undone.
      lose(reply, RequestOutcome::kUndelivered);
      return;
    case State::kExpired:
    case State::kDone:
      return;
  }
}

// Unlike expire(), this sends no reply to a connection that is still being read. One whose answer
// is being made is just shut down, so even stopNow() waits for that answer.
void Connection::abort() {
  if (state == State::kReading) {
    finish(length > 0 ? RequestOutcome::kUndelivered : RequestOutcome::kEmpty);
  } else if (state != State::kDone) {
    expire();
  }
}

// A Connection ends here and nowhere else: the first call closes, releases and unlinks it, and
// later calls return, so its counts are given back once.
void Connection::finish(RequestOutcome outcome) {
  if (state == State::kDone) return;
  state = State::kDone;
  quietTimer.cancel();
  asio::error_code ignored;
  // Waits still pending complete with an error afterwards, and their handlers return on seeing
  // kDone.
  socket.close(ignored);
  lane.shared.release(address, unlisted, outcome, text());
  lane.remove(this);
}

}  // namespace

struct RequestServer::Impl {
  Impl(RequestServerOptions options, RequestServerHandler& handler,
       RequestServerObserver* observer)
      : shared(std::move(options), handler, observer) {}

  Shared shared;
  // Declared after `shared`, so that the lanes, which refer to it, are destroyed first.
  std::vector<std::unique_ptr<Lane>> lanes;
  // Stays 0 until every lane is listening.
  std::atomic<int> boundPort{0};
  mutable Mutex failureMutex;
  std::string failure GUARDED_BY(failureMutex);
};

RequestServer::RequestServer(RequestServerOptions options,
                             RequestServerHandler& handler,
                             RequestServerObserver* observer)
    : impl_(std::make_unique<Impl>(std::move(options), handler, observer)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
RequestServer::~RequestServer() = default;

bool RequestServer::open() {
  const RequestServerOptions& options = impl_->shared.options;
  const int lanes = resolveIoThreads(options.ioThreads);
  for (int i = 0; i < lanes; ++i) {
    impl_->lanes.push_back(std::make_unique<Lane>(impl_->shared));
  }
  const auto fail = [this](const char* line, const asio::error_code& error) {
    std::cerr << line << std::flush;
    {
      MutexLock lock(impl_->failureMutex);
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
      // Accepts are made directly (accept4), until none is waiting.
      acceptor.non_blocking(true, error);
      if (error) return fail("Listen failed\n", error);
    }
    impl_->boundPort = endpoint.port();
    return true;
  }();
  if (!listening) impl_->lanes.clear();
  return listening;
}

std::string RequestServer::failure() const {
  MutexLock lock(impl_->failureMutex);
  return impl_->failure;
}

int RequestServer::port() const { return impl_->boundPort; }

void RequestServer::serve() {
  if (impl_->lanes.empty()) return;
  Shared& shared = impl_->shared;
  if (shared.options.blocking == nullptr) shared.workers.emplace(1);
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
  shared.waitBlocking();
  if (shared.workers) shared.workers->join();
}

// Returns at once. The lanes wind down on their own threads, and serve() returns when they have
// drained.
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

// The counters are read one after another while lanes may be changing them, so the figures need
// not add up exactly.
RequestServerStats RequestServer::stats() const {
  const Shared& shared = impl_->shared;
  RequestServerStats stats;
  stats.open = shared.open.load();
  stats.accepted = shared.accepted.load();
  stats.refusedLimit = shared.refusedLimit.load();
  stats.refusedPerAddress = shared.refusedPerAddress.load();
  stats.refusedUnlisted = shared.refusedUnlisted.load();
  stats.answered = shared.answered.load();
  stats.incomplete = shared.incomplete.load();
  stats.empty = shared.empty.load();
  stats.undelivered = shared.undelivered.load();
  stats.askerGone = shared.askerGone.load();
  stats.acceptFailures = shared.acceptFailures.load();
  return stats;
}
