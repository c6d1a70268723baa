#include "net/tcp_peer_link.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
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

// One connection: its request, its own time limit, and the reply as it
// arrives.
struct Exchange {
  Exchange(asio::io_context& context, const OtherDVM& peer, std::string request,
           wire::ReplyKind kind, std::size_t tag)
      : socket(context),
        timer(context),
        peer(peer),
        request(std::move(request)),
        kind(kind),
        tag(tag) {}

  std::string_view reply() const { return std::string_view(buffer, length); }

  tcp::socket socket;
  asio::steady_timer timer;
  const OtherDVM peer;
  const std::string request;
  const wire::ReplyKind kind;
  const std::size_t tag;
  SteadyClock::time_point start;
  bool connected = false;
  bool done = false;
  // kAnswered here means a reply text arrived; decoding may still find it
  // unreadable.
  ExchangeStatus status = ExchangeStatus::kSilent;
  std::chrono::microseconds elapsed{0};
  std::size_t length = 0;
  char buffer[wire::kMaxMessageBytes];
};

// Given up on: the close sends a reset rather than a FIN, so that a peer
// still working on its reply can tell that nobody waits for it.
void abortConnection(Exchange& exchange) {
  asio::error_code ignored;
  if (exchange.connected) {
    exchange.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  exchange.socket.close(ignored);
}

// Exchanges started one by one on an event loop that the calling thread
// runs while it waits for the next one to end.
class Exchanges {
 public:
  Exchanges(asio::io_context& context,
            const std::optional<asio::ip::address_v4>& source)
      : context_(context), source_(source) {}
  ~Exchanges() {
    for (const auto& exchange : exchanges_) {
      if (exchange->done) continue;
      exchange->done = true;
      abortConnection(*exchange);
      exchange->timer.cancel();
    }
    // The handlers of what was cancelled refer to the exchanges: run them
    // out before the exchanges go.
    context_.restart();
    context_.run();
  }
  Exchanges(const Exchanges&) = delete;
  Exchanges& operator=(const Exchanges&) = delete;

  void start(const OtherDVM& peer, std::string request, wire::ReplyKind kind,
             std::size_t tag) {
    exchanges_.push_back(std::make_unique<Exchange>(
        context_, peer, std::move(request), kind, tag));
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
    exchange.socket.open(tcp::v4(), error);
    if (!error && source_) {
      exchange.socket.bind(tcp::endpoint(*source_, 0), error);
    }
    if (error) {
      end(exchange, ExchangeStatus::kSocketFailed);
      return;
    }
    exchange.timer.expires_at(exchange.start +
                              std::chrono::milliseconds(peer.getTimeoutMs()));
    exchange.timer.async_wait(
        [this, &exchange](const asio::error_code& cancelled) {
          if (cancelled || exchange.done) return;
          const bool connected = exchange.connected;
          abortConnection(exchange);
          end(exchange, connected ? ExchangeStatus::kSilent
                                  : ExchangeStatus::kUnreachable);
        });
    exchange.socket.async_connect(
        tcp::endpoint(address, static_cast<unsigned short>(port)),
        [this, &exchange](const asio::error_code& failed) {
          if (exchange.done) return;
          if (failed) {
            end(exchange, failed == asio::error::connection_refused
                              ? ExchangeStatus::kRefused
                              : ExchangeStatus::kUnreachable);
            return;
          }
          exchange.connected = true;
          asio::async_write(
              exchange.socket, asio::buffer(exchange.request),
              [this, &exchange](const asio::error_code& unsent, std::size_t) {
                if (exchange.done) return;
                if (unsent) {
                  end(exchange, ExchangeStatus::kSilent);
                } else {
                  read(exchange);
                }
              });
        });
  }

  // Any thread: every exchange pending ends as kCancelled, with a reset,
  // on the thread that runs the event loop; so does every one started
  // after.
  void cancel() {
    cancelled_ = true;
    asio::post(context_, [this] {
      for (const auto& exchange : exchanges_) {
        if (exchange->done) continue;
        abortConnection(*exchange);
        end(*exchange, ExchangeStatus::kCancelled);
      }
    });
  }

  // The next exchange to end by `until`; null when none does or none is
  // pending.
  const Exchange* next(SteadyClock::time_point until) {
    while (ended_.empty() && pending_ > 0) {
      if (context_.stopped()) context_.restart();
      if (until == SteadyClock::time_point::max()) {
        context_.run_one();
      } else if (context_.run_one_until(until) == 0 &&
                 SteadyClock::now() >= until) {
        break;
      }
    }
    if (ended_.empty()) return nullptr;
    const Exchange* exchange = ended_.front();
    ended_.pop_front();
    return exchange;
  }

 private:
  void read(Exchange& exchange) {
    exchange.socket.async_read_some(
        asio::buffer(exchange.buffer + exchange.length,
                     sizeof(exchange.buffer) - exchange.length),
        [this, &exchange](const asio::error_code& error, std::size_t count) {
          if (exchange.done) return;
          if (error) {
            // Closed or reset: what arrived is the reply, if anything did.
            end(exchange, exchange.length > 0 ? ExchangeStatus::kAnswered
                                              : ExchangeStatus::kSilent);
            return;
          }
          const char* const fresh = exchange.buffer + exchange.length;
          const void* zero = std::memchr(fresh, '\0', count);
          if (zero) {
            exchange.length = static_cast<std::size_t>(
                static_cast<const char*>(zero) - exchange.buffer);
            end(exchange, ExchangeStatus::kAnswered);
            return;
          }
          exchange.length += count;
          if (exchange.length == sizeof(exchange.buffer) ||
              wire::isCompleteReply(exchange.kind, exchange.reply())) {
            end(exchange, ExchangeStatus::kAnswered);
            return;
          }
          read(exchange);
        });
  }

  void end(Exchange& exchange, ExchangeStatus status) {
    exchange.done = true;
    exchange.status = status;
    exchange.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        SteadyClock::now() - exchange.start);
    asio::error_code ignored;
    exchange.socket.close(ignored);
    exchange.timer.cancel();
    --pending_;
    ended_.push_back(&exchange);
  }

  asio::io_context& context_;
  const std::optional<asio::ip::address_v4>& source_;
  std::atomic<bool> cancelled_{false};
  int pending_ = 0;
  std::vector<std::unique_ptr<Exchange>> exchanges_;
  std::deque<const Exchange*> ended_;
};

StockAnswer readStock(const Exchange& exchange) {
  StockAnswer answer;
  answer.status = exchange.status;
  answer.elapsed = exchange.elapsed;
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

  std::unique_ptr<asio::io_context> acquire() {
    {
      MutexLock lock(mutex);
      if (!idle.empty()) {
        std::unique_ptr<asio::io_context> context = std::move(idle.back());
        idle.pop_back();
        return context;
      }
    }
    try {
      return std::make_unique<asio::io_context>(1);
    } catch (const std::system_error&) {
      return nullptr;  // no descriptor left for the event loop
    }
  }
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
    text_ = wire::encode(question);
    if (context_) {
      exchanges_ = std::make_unique<Exchanges>(*context_, impl_.source);
    }
  }
  ~Round() override {
    exchanges_.reset();
    impl_.release(std::move(context_));
  }

  void ask(const OtherDVM& peer, std::size_t tag) override {
    if (!exchanges_) {
      StockAnswer failed;
      failed.status = ExchangeStatus::kSocketFailed;
      failedAtOnce_.emplace_back(tag, failed);
      return;
    }
    exchanges_->start(peer, text_, wire::ReplyKind::kStockAnswer, tag);
  }

  std::optional<std::pair<std::size_t, StockAnswer>> next(
      Clock::Steady until) override {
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

TcpPeerLink::~TcpPeerLink() = default;

std::unique_ptr<StockRound> TcpPeerLink::startStockRound(
    const CheckStockRequest& request, int ownDvmId) {
  return std::make_unique<Round>(*impl_, request, ownDvmId);
}

PrepaymentAnswer TcpPeerLink::askPrepayment(const OtherDVM& peer,
                                            const askPrepaymentRequest& request,
                                            int ownDvmId) {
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
                    wire::ReplyKind::kPrepaymentAnswer, 0);
    const Exchange* exchange = exchanges.next(SteadyClock::time_point::max());
    if (exchange != nullptr) answer = readPrepayment(*exchange);
  }
  impl_->release(std::move(context));
  return answer;
}
