#include "net/tcp_peer_link.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "domain/mutex.h"
#include "net/wire.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using asio::ip::tcp;

// Linux's option (6.15 on) for a socket's least retransmission time, in
// microseconds (2 of the kernel's ticks to 200 ms); older C library headers
// do not name it.
#ifdef TCP_RTO_MIN_US
constexpr int kLeastResendOption = TCP_RTO_MIN_US;
#else
constexpr int kLeastResendOption = 45;
#endif

struct Exchange;

// One connection of an exchange: an exchange opens one, and more when it
// hedges. Owns its socket.
struct Attempt {
  Attempt(Exchange& exchange, int fd) : exchange(exchange), fd(fd) {}
  ~Attempt() { close(); }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  std::string_view reply() const { return std::string_view(buffer, length); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    done = true;
  }

  Exchange& exchange;
  int fd;
  SteadyClock::time_point start;
  SteadyClock::time_point sentAt;
  std::chrono::microseconds connectTime{0};
  bool connected = false;
  bool sent = false;
  bool done = false;
  std::size_t written = 0;  // of the request
  std::size_t length = 0;   // of the reply
  char buffer[wire::kMaxMessageBytes];
};

// One exchange: its request, its own time limit and hedge delays, its
// connections, and the reply once one has come.
struct Exchange {
  Exchange(asio::io_context& context, const OtherDVM& peer, std::string request,
           wire::ReplyKind kind, std::size_t tag, HedgeDelays hedge)
      : timer(context),
        peer(peer),
        request(std::move(request)),
        kind(kind),
        tag(tag),
        hedge(hedge),
        sendOnce(kind == wire::ReplyKind::kPrepaymentAnswer) {}

  std::string_view reply() const {
    return answeredOn ? attempts[*answeredOn]->reply() : std::string_view();
  }

  asio::steady_timer timer;
  const OtherDVM peer;
  const std::string request;
  const wire::ReplyKind kind;
  const std::size_t tag;
  const HedgeDelays hedge;
  // A prepayment request goes out once: on the first connection made.
  const bool sendOnce;
  tcp::endpoint endpoint;
  SteadyClock::time_point start;
  SteadyClock::time_point deadline;
  std::vector<std::unique_ptr<Attempt>> attempts;
  int open = 0;  // attempts not done
  bool connected = false;
  bool carried = false;  // sendOnce: the request has gone out
  bool hedging = true;   // false once a hedge could not be opened
  bool done = false;
  // kAnswered here means a reply text arrived; decoding may still find it
  // unreadable.
  ExchangeStatus status = ExchangeStatus::kSilent;
  std::optional<int> answeredOn;
  std::chrono::microseconds elapsed{0};
  ExchangeTimes times;
};

std::chrono::microseconds microsSince(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      SteadyClock::now() - since);
}

// A request that goes out once is not hedged once sent: when its segment is
// lost, TCP sends it again on the same connection after sendOnceResend() at
// the least, in place of 200 ms, so that a request lost four times over
// still arrives within a limit of a second. A kernel without the option
// keeps its own.
void resendSooner(int fd, HedgeDelays hedge) {
  if (hedge.connect.count() <= 0) return;
  const int micros = static_cast<int>(sendOnceResend(hedge).count());
  ::setsockopt(fd, IPPROTO_TCP, kLeastResendOption, &micros, sizeof(micros));
}

// Given up on: the close sends a reset rather than a FIN, so that a peer
// still working on its reply can tell that nobody waits for it.
void abortConnection(Attempt& attempt) {
  if (attempt.connected && attempt.fd >= 0) {
    const linger reset{1, 0};
    ::setsockopt(attempt.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  }
  attempt.close();
}

// When `exchange` opens its next hedge, if it will: the newest connection's
// start plus the connect delay while it is not made, the question's going
// out on it plus the answer delay once it is.
std::optional<SteadyClock::time_point> nextHedgeAt(const Exchange& exchange) {
  if (!exchange.hedging || exchange.carried || exchange.attempts.empty() ||
      exchange.attempts.size() >=
          static_cast<std::size_t>(kMaxExchangeConnections)) {
    return std::nullopt;
  }
  const Attempt& newest = *exchange.attempts.back();
  if (newest.done || exchange.hedge.connect.count() <= 0) return std::nullopt;
  // Each further hedge waits twice as long as the one before.
  const int later = 1 << (exchange.attempts.size() - 1);
  if (!newest.connected) return newest.start + later * exchange.hedge.connect;
  if (!newest.sent || exchange.hedge.answer.count() <= 0) return std::nullopt;
  return newest.sentAt + later * exchange.hedge.answer;
}

// When `exchange` gives up connecting, if it will: once every connection
// it may open is open and none is made, when one more would be due.
std::optional<SteadyClock::time_point> giveUpAt(const Exchange& exchange) {
  if (!exchange.hedge.giveUp || exchange.connected ||
      exchange.hedge.connect.count() <= 0 ||
      exchange.attempts.size() !=
          static_cast<std::size_t>(kMaxExchangeConnections)) {
    return std::nullopt;
  }
  const int later = 1 << (exchange.attempts.size() - 1);
  return exchange.attempts.back()->start + later * exchange.hedge.connect;
}

// Exchanges started one by one on an event loop that the calling thread
// runs while it waits for the next one to end.
class Exchanges {
 public:
  Exchanges(asio::io_context& context,
            const std::optional<asio::ip::address_v4>& source)
      : context_(context), source_(source), ready_(context) {
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    asio::error_code error;
    if (fd >= 0) ready_.assign(fd, error);
    if (fd >= 0 && error) ::close(fd);
  }
  ~Exchanges() {
    for (const auto& exchange : exchanges_) {
      exchange->timer.cancel();
      if (exchange->done) continue;
      exchange->done = true;
      for (const auto& attempt : exchange->attempts) abortConnection(*attempt);
    }
    asio::error_code ignored;
    ready_.cancel(ignored);
    // The handlers of what was cancelled refer to the exchanges: run them
    // out before the exchanges go.
    context_.restart();
    context_.run();
  }
  Exchanges(const Exchanges&) = delete;
  Exchanges& operator=(const Exchanges&) = delete;

  void start(const OtherDVM& peer, std::string request, wire::ReplyKind kind,
             std::size_t tag, HedgeDelays hedge) {
    exchanges_.push_back(std::make_unique<Exchange>(
        context_, peer, std::move(request), kind, tag, hedge));
    Exchange& exchange = *exchanges_.back();
    exchange.start = SteadyClock::now();
    ++pending_;
    if (cancelled_) {
      end(exchange, ExchangeStatus::kCancelled);
      return;
    }
    asio::error_code error;
    const asio::ip::address_v4 address =
        asio::ip::make_address_v4(exchange.peer.getIp(), error);
    const int port = exchange.peer.getPort();
    if (error || port < 0 || port > 65535) {
      end(exchange, ExchangeStatus::kUnreachable);
      return;
    }
    exchange.endpoint =
        tcp::endpoint(address, static_cast<unsigned short>(port));
    exchange.deadline =
        exchange.start + std::chrono::milliseconds(peer.getTimeoutMs());
    if (!connect(exchange)) {
      end(exchange, ExchangeStatus::kSocketFailed);
      return;
    }
    if (!exchange.done) arm(exchange);
  }

  // Any thread: every exchange pending ends as kCancelled, with a reset,
  // on the thread that runs the event loop; so does every one started
  // after.
  void cancel() {
    cancelled_ = true;
    asio::post(context_, [this] {
      for (const auto& exchange : exchanges_) {
        if (!exchange->done) end(*exchange, ExchangeStatus::kCancelled);
      }
    });
  }

  // The next exchange to end by `until`; null when none does or none is
  // pending.
  const Exchange* next(SteadyClock::time_point until) {
    // Several exchanges may end during one wait, so those already queued go out before the loop
    // runs again. With nothing pending, waiting would have no end to wait for.
    while (ended_.empty() && pending_ > 0) {
      // A loop that ran out of work stays stopped and would run nothing more until restarted.
      if (context_.stopped()) context_.restart();
      // The largest time point means no deadline; the exchanges' own timers then bound the wait.
      if (until == SteadyClock::time_point::max()) {
        context_.run_one();
      } else if (context_.run_one_until(until) == 0 &&
                 SteadyClock::now() >= until) {
        break;
      }
    }
    if (ended_.empty()) return nullptr;
    // The pointer stays good until this object is destroyed, as ended exchanges are kept in
    // `exchanges_`.
    const Exchange* exchange = ended_.front();
    ended_.pop_front();
    return exchange;
  }

 private:
  // Opens one more connection of `exchange`; false when no socket could be
  // made for it. Its socket is driven by hand from this round's own epoll
  // set, which the event loop watches: a connect, one send, reads until the
  // reply is complete, and no system call that the exchange does not need.
  bool connect(Exchange& exchange) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ready_.native_handle() < 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    if (source_) {
      const tcp::endpoint from(*source_, 0);
      if (::bind(fd, from.data(), static_cast<socklen_t>(from.size())) != 0) {
        ::close(fd);
        return false;
      }
    }
    if (exchange.sendOnce) resendSooner(fd, exchange.hedge);
    exchange.attempts.push_back(std::make_unique<Attempt>(exchange, fd));
    Attempt& made = *exchange.attempts.back();
    made.start = SteadyClock::now();
    ++exchange.open;
    const tcp::endpoint& to = exchange.endpoint;
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0 &&
        errno != EINPROGRESS) {
      fail(exchange, made,
           errno == ECONNREFUSED ? ExchangeStatus::kRefused
                                 : ExchangeStatus::kUnreachable);
      return true;
    }
    epoll_event writable{EPOLLOUT, {}};
    writable.data.ptr = &made;
    if (epoll_ctl(ready_.native_handle(), EPOLL_CTL_ADD, fd, &writable) != 0) {
      --exchange.open;
      exchange.attempts.pop_back();
      return false;
    }
    watch();
    return true;
  }

  // Keeps one wait on this round's epoll set while any exchange is pending;
  // each wake takes every connection that is ready.
  void watch() {
    if (watching_) return;
    watching_ = true;
    ready_.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [this](const asio::error_code& off) {
          watching_ = false;
          if (off) return;
          epoll_event events[256];
          int count = 0;
          do {
            count = epoll_wait(ready_.native_handle(), events, 256, 0);
            for (int i = 0; i < count; ++i) {
              progress(*static_cast<Attempt*>(events[i].data.ptr));
            }
          } while (count == 256);
          if (pending_ > 0) watch();
        });
  }

  // `attempt` is ready: connected (or failed) while connecting, writable
  // while its request is not all sent, readable after.
  void progress(Attempt& attempt) {
    Exchange& exchange = attempt.exchange;
    if (exchange.done || attempt.done) return;
    if (!attempt.sent) {
      connected(exchange, attempt);
    } else if (attempt.written < exchange.request.size()) {
      send(exchange, attempt);
    } else {
      read(exchange, attempt);
    }
  }

  // `made` is writable: its connection is made, or failed, which the send
  // of the request tells.
  void connected(Exchange& exchange, Attempt& made) {
    made.connectTime = microsSince(made.start);
    if (exchange.sendOnce) {
      // A failed connection has sent nothing: only a made one carries.
      int failure = 0;
      socklen_t length = sizeof(failure);
      ::getsockopt(made.fd, SOL_SOCKET, SO_ERROR, &failure, &length);
      if (failure != 0) {
        fail(exchange, made,
             failure == ECONNREFUSED ? ExchangeStatus::kRefused
                                     : ExchangeStatus::kUnreachable);
        return;
      }
      made.connected = exchange.connected = true;
      carryOn(exchange, made);
    }
    made.sent = true;
    made.sentAt = SteadyClock::now();
    send(exchange, made);
  }

  // The request of a send-once exchange goes out on `made`: every other
  // connection is closed before anything is sent on it.
  void carryOn(Exchange& exchange, Attempt& made) {
    exchange.carried = true;
    for (const auto& attempt : exchange.attempts) {
      if (attempt.get() == &made || attempt->done) continue;
      abortConnection(*attempt);
      --exchange.open;
    }
  }

  // Sends what is left of the request, then waits for the reply; a send
  // that fails on a connection not known to be made tells how the
  // connection failed.
  void send(Exchange& exchange, Attempt& attempt) {
    const std::string& request = exchange.request;
    const ssize_t sent = ::send(attempt.fd, request.data() + attempt.written,
                                request.size() - attempt.written, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      // Reset or closed once made: silent, as a reply that never came.
      const bool made =
          attempt.connected || errno == ECONNRESET || errno == EPIPE;
      fail(exchange, attempt,
           made                    ? ExchangeStatus::kSilent
           : errno == ECONNREFUSED ? ExchangeStatus::kRefused
                                   : ExchangeStatus::kUnreachable);
      return;
    }
    if (sent <= 0) return;  // still writable later
    attempt.connected = exchange.connected = true;
    attempt.written += static_cast<std::size_t>(sent);
    if (attempt.written < request.size()) return;
    epoll_event readable{EPOLLIN, {}};
    readable.data.ptr = &attempt;
    epoll_ctl(ready_.native_handle(), EPOLL_CTL_MOD, attempt.fd, &readable);
  }

  // Reads what has arrived; the reply is complete, or more is awaited.
  void read(Exchange& exchange, Attempt& attempt) {
    while (true) {
      const ssize_t got = ::recv(attempt.fd, attempt.buffer + attempt.length,
                                 sizeof(attempt.buffer) - attempt.length, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        // Closed or reset: what arrived is the reply, if anything did.
        if (attempt.length > 0) {
          answered(exchange, attempt);
        } else {
          fail(exchange, attempt, ExchangeStatus::kSilent);
        }
        return;
      }
      const char* const fresh = attempt.buffer + attempt.length;
      const void* zero =
          std::memchr(fresh, '\0', static_cast<std::size_t>(got));
      if (zero) {
        attempt.length = static_cast<std::size_t>(
            static_cast<const char*>(zero) - attempt.buffer);
        answered(exchange, attempt);
        return;
      }
      attempt.length += static_cast<std::size_t>(got);
      if (attempt.length == sizeof(attempt.buffer) ||
          wire::isCompleteReply(exchange.kind, attempt.reply())) {
        answered(exchange, attempt);
        return;
      }
    }
  }

  // The timer stands at the next hedge or the time limit, whichever is
  // first, and not before `notBefore`; it is set again only from its own
  // handler.
  void arm(Exchange& exchange,
           SteadyClock::time_point notBefore = SteadyClock::time_point()) {
    SteadyClock::time_point at = exchange.deadline;
    std::optional<SteadyClock::time_point> hedge = nextHedgeAt(exchange);
    if (!hedge) hedge = giveUpAt(exchange);
    if (hedge && *hedge < at) at = std::min(std::max(*hedge, notBefore), at);
    exchange.timer.expires_at(at);
    exchange.timer.async_wait([this, &exchange](const asio::error_code& off) {
      if (off || exchange.done) return;
      const SteadyClock::time_point now = SteadyClock::now();
      if (now >= exchange.deadline) {
        end(exchange, exchange.connected ? ExchangeStatus::kSilent
                                         : ExchangeStatus::kUnreachable);
        return;
      }
      const std::optional<SteadyClock::time_point> quit = giveUpAt(exchange);
      if (quit && *quit <= now) {
        // A handshake this thread has not taken yet is looked at first.
        if (anyWaiting(exchange)) {
          arm(exchange, now + exchange.hedge.connect);
          return;
        }
        end(exchange, ExchangeStatus::kUnreachable);
        return;
      }
      const std::optional<SteadyClock::time_point> due = nextHedgeAt(exchange);
      if (due && *due <= now) {
        // What this thread has not yet taken from the newest connection
        // (its handshake done, its answer waiting) needs no hedge: look
        // again an answer delay later.
        if (waiting(*exchange.attempts.back())) {
          arm(exchange, now + exchange.hedge.answer);
          return;
        }
        if (!connect(exchange)) exchange.hedging = false;
        if (exchange.done) return;
      }
      arm(exchange);
    });
  }

  // True when the event loop has news for `attempt` that it has not
  // handled yet: writable while connecting, readable once sent.
  static bool waiting(Attempt& attempt) {
    pollfd ready{attempt.fd,
                 static_cast<short>(attempt.sent ? POLLIN : POLLOUT), 0};
    return ::poll(&ready, 1, 0) == 1;
  }

  static bool anyWaiting(const Exchange& exchange) {
    for (const auto& attempt : exchange.attempts) {
      if (!attempt->done && waiting(*attempt)) return true;
    }
    return false;
  }

  void answered(Exchange& exchange, Attempt& attempt) {
    for (std::size_t i = 0; i < exchange.attempts.size(); ++i) {
      if (exchange.attempts[i].get() == &attempt) {
        exchange.answeredOn = static_cast<int>(i);
      }
    }
    exchange.times.connect = attempt.connectTime;
    exchange.times.answer = microsSince(attempt.sentAt);
    end(exchange, ExchangeStatus::kAnswered);
  }

  // One connection of `exchange` failed; the exchange fails with it when
  // no other is left, or at once when it was refused before any was made:
  // no lost packet refuses, so nothing listens there, and the others'
  // handshakes cannot be answered either.
  void fail(Exchange& exchange, Attempt& attempt, ExchangeStatus status) {
    attempt.close();
    --exchange.open;
    if (exchange.open == 0 ||
        (status == ExchangeStatus::kRefused && !exchange.connected)) {
      end(exchange, status);
    }
  }

  // Ends `exchange`: the connection that answered is closed, every other
  // one still open is reset.
  void end(Exchange& exchange, ExchangeStatus status) {
    exchange.done = true;
    exchange.status = status;
    exchange.elapsed = microsSince(exchange.start);
    for (std::size_t i = 0; i < exchange.attempts.size(); ++i) {
      Attempt& attempt = *exchange.attempts[i];
      if (attempt.done) continue;
      if (exchange.answeredOn == static_cast<int>(i)) {
        attempt.close();
      } else {
        abortConnection(attempt);
      }
    }
    exchange.timer.cancel();
    --pending_;
    ended_.push_back(&exchange);
  }

  asio::io_context& context_;
  const std::optional<asio::ip::address_v4>& source_;
  // The connections of this round that wait for their handshake, the rest
  // of their request's sending, or their reply.
  asio::posix::stream_descriptor ready_;
  bool watching_ = false;
  // Atomic because cancel() may write it from another thread while start() reads it.
  std::atomic<bool> cancelled_{false};
  // Exchanges started but not yet ended.
  int pending_ = 0;
  std::vector<std::unique_ptr<Exchange>> exchanges_;
  // Points into `exchanges_`; holds those that ended and were not handed out yet.
  std::deque<const Exchange*> ended_;
};

StockAnswer readStock(const Exchange& exchange) {
  StockAnswer answer;
  answer.status = exchange.status;
  answer.elapsed = exchange.elapsed;
  answer.hedge = hedgeResultOf(static_cast<int>(exchange.attempts.size()),
                               exchange.answeredOn);
  answer.times = exchange.times;
  if (answer.status != ExchangeStatus::kAnswered) return answer;
  const std::optional<CheckStockResponse> decoded =
      wire::decodeStockAnswer(exchange.reply());
  if (!decoded) {
    answer.status = ExchangeStatus::kUnreadable;
    return answer;
  }
  answer.response = *decoded;
  return answer;
}

PrepaymentAnswer readPrepayment(const Exchange& exchange) {
  PrepaymentAnswer answer;
  answer.status = exchange.status;
  answer.elapsed = exchange.elapsed;
  answer.hedge = hedgeResultOf(static_cast<int>(exchange.attempts.size()),
                               exchange.answeredOn);
  answer.times = exchange.times;
  if (answer.status != ExchangeStatus::kAnswered) return answer;
  const std::optional<askPrepaymentResponse> decoded =
      wire::decodePrepaymentAnswer(exchange.reply());
  if (!decoded) {
    answer.status = ExchangeStatus::kUnreadable;
    return answer;
  }
  answer.response = *decoded;
  return answer;
}

std::optional<asio::ip::address_v4> sourceOf(const std::string& address) {
  if (address.empty()) return std::nullopt;
  asio::error_code error;
  const asio::ip::address_v4 parsed = asio::ip::make_address_v4(address, error);
  if (error || parsed.is_unspecified()) return std::nullopt;
  return parsed;
}

}  // namespace

// Idle event loops, reused so that a round does not pay for making one,
// and the address that connections are made from.
struct TcpPeerLink::Impl {
  explicit Impl(std::optional<asio::ip::address_v4> source)
      : source(std::move(source)) {}

  // Takes a loop off the idle list, so that no two users share one, or makes a new one. Null means
  // that none could be made, and callers must handle it.
  std::unique_ptr<asio::io_context> acquire() {
    {
      MutexLock lock(mutex);
      if (!idle.empty()) {
        std::unique_ptr<asio::io_context> context = std::move(idle.back());
        idle.pop_back();
        return context;
      }
    }
    // Done after the lock is released, so that making a loop does not hold up other threads.
    try {
      // The hint says that one thread at a time runs the loop; other threads may still post to it,
      // which cancel() needs.
      return std::make_unique<asio::io_context>(1);
    } catch (const std::system_error&) {
      return nullptr;  // no descriptor left for the event loop
    }
  }
  // Accepts null, so a round that got no loop can end like any other. A loop given back must have
  // no handlers left, since its next user would run them.
  void release(std::unique_ptr<asio::io_context> context) {
    if (!context) return;
    MutexLock lock(mutex);
    idle.push_back(std::move(context));
  }

  const std::optional<asio::ip::address_v4> source;
  Mutex mutex;
  std::vector<std::unique_ptr<asio::io_context>> idle GUARDED_BY(mutex);
};

// A round's exchanges on an event loop of the link's, returned to it when
// the round ends. Without an event loop every question fails at once as a
// socket failure.
class TcpPeerLink::Round : public StockRound {
 public:
  Round(Impl& impl, const CheckStockRequest& request, int ownDvmId)
      : impl_(impl), context_(impl.acquire()) {
    wire::StockQuestion question;
    question.srcId = wire::machineId(ownDvmId);
    question.itemCode = request.itemCode;
    question.itemNum = request.itemNum;
    // Encoded once, as the same text goes to each peer; the question names no addressee.
    text_ = wire::encode(question);
    if (context_) {
      exchanges_ = std::make_unique<Exchanges>(*context_, impl_.source);
    }
  }
  ~Round() override {
    // The order matters: destroying the exchanges still runs the loop, so it can be given back
    // only afterwards.
    exchanges_.reset();
    impl_.release(std::move(context_));
  }

  void ask(const OtherDVM& peer, std::size_t tag, HedgeDelays hedge) override {
    if (!exchanges_) {
      StockAnswer failed;
      failed.status = ExchangeStatus::kSocketFailed;
      failedAtOnce_.emplace_back(tag, failed);
      return;
    }
    exchanges_->start(peer, text_, wire::ReplyKind::kStockAnswer, tag, hedge);
  }

  std::optional<std::pair<std::size_t, StockAnswer>> next(
      Clock::Steady until) override {
    // Filled only in a round without an event loop, so these never mix with running exchanges.
    if (!failedAtOnce_.empty()) {
      auto failed = failedAtOnce_.front();
      failedAtOnce_.pop_front();
      return failed;
    }
    if (!exchanges_) return std::nullopt;
    const Exchange* exchange = exchanges_->next(until);
    if (exchange == nullptr) return std::nullopt;
    return std::make_pair(exchange->tag, readStock(*exchange));
  }

  void cancel() override {
    // Without an event loop nothing is in progress. The pointer is set in the constructor and
    // stays until the destructor, so the round must outlive this call.
    if (exchanges_) exchanges_->cancel();
  }

 private:
  Impl& impl_;
  std::unique_ptr<asio::io_context> context_;
  std::string text_;
  std::unique_ptr<Exchanges> exchanges_;
  std::deque<std::pair<std::size_t, StockAnswer>> failedAtOnce_;
};

bool canSendFrom(const std::string& address) {
  const std::optional<asio::ip::address_v4> source = sourceOf(address);
  if (!source) return false;
  asio::io_context context(1);
  tcp::socket socket(context);
  asio::error_code error;
  socket.open(tcp::v4(), error);
  if (!error) socket.bind(tcp::endpoint(*source, 0), error);
  return !error;
}

TcpPeerLink::TcpPeerLink(const std::string& sourceAddress)
    : impl_(std::make_unique<Impl>(sourceOf(sourceAddress))) {}

// Defaulted here, where Impl is a complete type and can be destroyed.
TcpPeerLink::~TcpPeerLink() = default;

std::unique_ptr<StockRound> TcpPeerLink::startStockRound(
    const CheckStockRequest& request, int ownDvmId) {
  // The round keeps a reference to the link's Impl, so the link must outlive it.
  return std::make_unique<Round>(*impl_, request, ownDvmId);
}

int TcpPeerLink::openConnection(const OtherDVM& peer, ExchangeStatus* failure) {
  asio::error_code error;
  const asio::ip::address_v4 address =
      asio::ip::make_address_v4(peer.getIp(), error);
  const int port = peer.getPort();
  if (error || port < 0 || port > 65535) {
    *failure = ExchangeStatus::kUnreachable;
    return -1;
  }
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const tcp::endpoint from(impl_->source.value_or(asio::ip::address_v4()), 0);
  if (fd < 0 ||
      (impl_->source &&
       ::bind(fd, from.data(), static_cast<socklen_t>(from.size())) != 0)) {
    if (fd >= 0) ::close(fd);
    *failure = ExchangeStatus::kSocketFailed;
    return -1;
  }
  const tcp::endpoint to(address, static_cast<unsigned short>(port));
  int problem = ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0
                    ? 0
                    : errno;
  if (problem == EINPROGRESS) {
    pollfd made{fd, POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&made, 1, peer.getTimeoutMs())) < 0 &&
           errno == EINTR) {
    }
    socklen_t length = sizeof(problem);
    if (ready != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &length) != 0) {
      problem = ETIMEDOUT;
    }
  }
  if (problem != 0) {
    ::close(fd);
    *failure = problem == ECONNREFUSED ? ExchangeStatus::kRefused
                                       : ExchangeStatus::kUnreachable;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

PrepaymentAnswer TcpPeerLink::askPrepayment(const OtherDVM& peer,
                                            const askPrepaymentRequest& request,
                                            int ownDvmId, HedgeDelays hedge) {
  wire::PrepaymentRequest message;
  message.srcId = wire::machineId(ownDvmId);
  message.dstId = wire::machineId(peer.getDvmId());
  message.certCode = request.certCode;
  message.itemCode = request.itemCode;
  message.itemNum = request.itemNum;

  std::unique_ptr<asio::io_context> context = impl_->acquire();
  PrepaymentAnswer answer;
  if (!context) {
    answer.status = ExchangeStatus::kSocketFailed;
    return answer;
  }
  {
    Exchanges exchanges(*context, impl_->source);
    exchanges.start(peer, wire::encode(message),
                    wire::ReplyKind::kPrepaymentAnswer, 0, hedge);
    const Exchange* exchange = exchanges.next(SteadyClock::time_point::max());
    if (exchange != nullptr) answer = readPrepayment(*exchange);
  }
  impl_->release(std::move(context));
  return answer;
}
