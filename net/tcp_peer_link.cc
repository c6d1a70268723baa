#include "net/tcp_peer_link.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "net/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// One connection of a round: its request, and the reply as it arrives.
struct Exchange {
  Exchange(asio::io_context& context, const OtherDVM& peer, std::string request,
           wire::ReplyKind kind)
      : socket(context), peer(peer), request(std::move(request)), kind(kind) {}

  std::string_view reply() const { return std::string_view(buffer, length); }

  tcp::socket socket;
  const OtherDVM& peer;
  const std::string request;
  const wire::ReplyKind kind;
  bool connected = false;
  bool done = false;
  // kAnswered here means a reply text arrived; decoding may still find it
  // unreadable.
  ExchangeStatus status = ExchangeStatus::kSilent;
  std::chrono::microseconds elapsed{0};
  std::size_t length = 0;
  char buffer[wire::kMaxMessageBytes];
};

// Exchanges that start together and share one deadline, run on the
// calling thread.
class Round {
 public:
  Round(asio::io_context& context, Clock::time_point deadline,
        const std::optional<asio::ip::address_v4>& source)
      : context_(context),
        timer_(context),
        deadline_(deadline),
        source_(source) {}

  Exchange& add(const OtherDVM& peer, std::string request,
                wire::ReplyKind kind) {
    exchanges_.push_back(
        std::make_unique<Exchange>(context_, peer, std::move(request), kind));
    return *exchanges_.back();
  }

  // Runs every exchange to its end; returns within the deadline.
  void run() {
    start_ = Clock::now();
    for (const auto& exchange : exchanges_) begin(*exchange);
    if (remaining_ > 0) {
      timer_.expires_at(deadline_);
      timer_.async_wait([this](const asio::error_code& error) {
        if (error) return;
        for (const auto& exchange : exchanges_) {
          if (exchange->done) continue;
          if (exchange->connected) {
            abort(*exchange);
            end(*exchange, ExchangeStatus::kSilent);
          } else {
            end(*exchange, ExchangeStatus::kUnreachable);
          }
        }
      });
      context_.restart();
      context_.run();
    }
  }

 private:
  void begin(Exchange& exchange) {
    ++remaining_;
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

  // Given up on: the close sends a reset rather than a FIN, so that a peer
  // still working on its reply can tell that nobody waits for it.
  static void abort(Exchange& exchange) {
    asio::error_code ignored;
    exchange.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }

  void end(Exchange& exchange, ExchangeStatus status) {
    exchange.done = true;
    exchange.status = status;
    exchange.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::now() - start_);
    asio::error_code ignored;
    exchange.socket.close(ignored);
    if (--remaining_ == 0) timer_.cancel();
  }

  asio::io_context& context_;
  asio::steady_timer timer_;
  const Clock::time_point deadline_;
  const std::optional<asio::ip::address_v4>& source_;
  Clock::time_point start_;
  int remaining_ = 0;
  std::vector<std::unique_ptr<Exchange>> exchanges_;
};

StockAnswer readStock(const Exchange& exchange) {
  StockAnswer answer;
  answer.status = exchange.status;
  answer.elapsed = exchange.elapsed;
  if (answer.status != ExchangeStatus::kAnswered) return answer;
  const std::optional<wire::StockAnswer> decoded =
      wire::decodeStockAnswer(exchange.reply());
  const std::optional<int> dvmId =
      decoded ? wire::machineNumberOf(decoded->dstId) : std::nullopt;
  if (!dvmId) {
    answer.status = ExchangeStatus::kUnreadable;
    return answer;
  }
  answer.response =
      CheckStockResponse{*dvmId, decoded->itemCode, decoded->itemNum,
                         decoded->coorX, decoded->coorY};
  return answer;
}

PrepaymentAnswer readPrepayment(const Exchange& exchange) {
  PrepaymentAnswer answer;
  answer.status = exchange.status;
  answer.elapsed = exchange.elapsed;
  if (answer.status != ExchangeStatus::kAnswered) return answer;
  const std::optional<wire::PrepaymentAnswer> decoded =
      wire::decodePrepaymentAnswer(exchange.reply());
  if (!decoded) {
    answer.status = ExchangeStatus::kUnreadable;
    return answer;
  }
  answer.response = askPrepaymentResponse{decoded->itemCode, decoded->itemNum,
                                          decoded->availability};
  return answer;
}

}  // namespace

// Idle event loops, reused so that a round does not pay for making one,
// and the address that connections are made from.
struct TcpPeerLink::Impl {
  explicit Impl(std::optional<asio::ip::address_v4> source)
      : source(std::move(source)) {}

  std::unique_ptr<asio::io_context> acquire() {
    {
      std::lock_guard<std::mutex> lock(mutex);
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
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(std::move(context));
  }

  const std::optional<asio::ip::address_v4> source;
  std::mutex mutex;
  std::vector<std::unique_ptr<asio::io_context>> idle;  // guarded by mutex
};

namespace {

std::optional<asio::ip::address_v4> sourceOf(const std::string& address) {
  if (address.empty()) return std::nullopt;
  asio::error_code error;
  const asio::ip::address_v4 parsed = asio::ip::make_address_v4(address, error);
  if (error || parsed.is_unspecified()) return std::nullopt;
  return parsed;
}

}  // namespace

TcpPeerLink::TcpPeerLink(const std::string& sourceAddress)
    : impl_(std::make_unique<Impl>(sourceOf(sourceAddress))) {}

TcpPeerLink::~TcpPeerLink() = default;

std::vector<StockAnswer> TcpPeerLink::askStock(
    const std::vector<OtherDVM>& peers, const CheckStockRequest& request,
    int ownDvmId) {
  int limitMs = 0;
  for (const OtherDVM& peer : peers) {
    limitMs = std::max(limitMs, peer.getTimeoutMs());
  }
  wire::StockQuestion question;
  question.srcId = wire::machineId(ownDvmId);
  question.itemCode = request.itemCode;
  question.itemNum = request.itemNum;
  const std::string text = wire::encode(question);

  std::unique_ptr<asio::io_context> context = impl_->acquire();
  std::vector<StockAnswer> answers;
  answers.reserve(peers.size());
  if (!context) {
    StockAnswer failed;
    failed.status = ExchangeStatus::kSocketFailed;
    answers.assign(peers.size(), failed);
    return answers;
  }
  {
    Round round(*context, Clock::now() + std::chrono::milliseconds(limitMs),
                impl_->source);
    std::vector<const Exchange*> exchanges;
    exchanges.reserve(peers.size());
    for (const OtherDVM& peer : peers) {
      exchanges.push_back(
          &round.add(peer, text, wire::ReplyKind::kStockAnswer));
    }
    round.run();
    for (const Exchange* exchange : exchanges) {
      answers.push_back(readStock(*exchange));
    }
  }
  impl_->release(std::move(context));
  return answers;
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
    Round round(*context,
                Clock::now() + std::chrono::milliseconds(peer.getTimeoutMs()),
                impl_->source);
    const Exchange& exchange = round.add(peer, wire::encode(message),
                                         wire::ReplyKind::kPrepaymentAnswer);
    round.run();
    answer = readPrepayment(exchange);
  }
  impl_->release(std::move(context));
  return answer;
}
