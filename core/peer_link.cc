/*
 * Gives exchange outcomes their words, error lines and hedge results, and holds the parts of a
 * link that need no transport. The blocking stock question is built on the round interface: one
 * round is started, each peer is asked with its index as tag, and answers are collected until all
 * are in or the round yields none. The conversion functions keep no state.
 */
#include "core/peer_link.h"

#include <algorithm>

const char* exchangeStatusName(ExchangeStatus status) {
  switch (status) {
    case ExchangeStatus::kAnswered:
      return "answered";
    case ExchangeStatus::kSocketFailed:
      return "socket_failed";
    case ExchangeStatus::kRefused:
      return "refused";
    case ExchangeStatus::kUnreachable:
      return "unreachable";
    case ExchangeStatus::kSilent:
      return "silent";
    case ExchangeStatus::kUnreadable:
      return "unreadable";
    case ExchangeStatus::kCancelled:
      return "cancelled";
  }
  return "unknown";
}

// Searches with exchangeStatusName() itself, so both directions agree; a status left out of this
// list would read back as none.
std::optional<ExchangeStatus> exchangeStatusNamed(std::string_view name) {
  for (const ExchangeStatus status :
       {ExchangeStatus::kAnswered, ExchangeStatus::kSocketFailed,
        ExchangeStatus::kRefused, ExchangeStatus::kUnreachable,
        ExchangeStatus::kSilent, ExchangeStatus::kUnreadable,
        ExchangeStatus::kCancelled}) {
    if (name == exchangeStatusName(status)) return status;
  }
  return std::nullopt;
}

std::string exchangeFailureLine(ExchangeStatus status, int peerDvmId) {
  switch (status) {
    case ExchangeStatus::kAnswered:
    case ExchangeStatus::kCancelled:
      return "";
    case ExchangeStatus::kSocketFailed:
      return "Socket creation failed\n";
    case ExchangeStatus::kRefused:
    case ExchangeStatus::kUnreachable:
      return "Connection failed\n";
    case ExchangeStatus::kSilent:
      return "Failed to receive response\n";
    case ExchangeStatus::kUnreadable:
      return "Unreadable response from machine " + std::to_string(peerDvmId) +
             "\n";
  }
  return "";
}

std::chrono::microseconds sendOnceResend(HedgeDelays hedge) {
  constexpr std::chrono::microseconds kLeast = std::chrono::milliseconds(10);
  constexpr std::chrono::microseconds kMost = std::chrono::milliseconds(200);
  if (hedge.connect.count() <= 0) return kMost;
  // A connect delay of 3 ms gives 10 ms, 40 ms stays 40 ms, and 500 ms gives 200 ms.
  return std::clamp(hedge.connect, kLeast, kMost);
}

HedgeResult hedgeResultOf(int connections, std::optional<int> answeredOn) {
  // Tested first: a single connection was never hedged, even when it went unanswered.
  if (connections <= 1) return HedgeResult::kNone;
  if (!answeredOn) return HedgeResult::kFailed;
  return *answeredOn == 0 ? HedgeResult::kLost : HedgeResult::kWon;
}

StockRound::~StockRound() = default;

PeerLink::~PeerLink() = default;

int PeerLink::openConnection(const OtherDVM&, ExchangeStatus* failure) {
  *failure = ExchangeStatus::kSocketFailed;
  return -1;
}

std::vector<StockAnswer> PeerLink::askStock(const std::vector<OtherDVM>& peers,
                                            const CheckStockRequest& request,
                                            int ownDvmId) {
  // Each slot starts as kSilent, which is what a peer keeps if the loop below ends before its
  // answer.
  std::vector<StockAnswer> answers(peers.size());
  if (peers.empty()) return answers;
  const std::unique_ptr<StockRound> round = startStockRound(request, ownDvmId);
  for (std::size_t i = 0; i < peers.size(); ++i)
    round->ask(peers[i], i, HedgeDelays{});
  // One next() per question; answers come in any order, and the tag puts each in its peer's slot.
  for (std::size_t left = peers.size(); left > 0; --left) {
    auto answer = round->next(Clock::Steady::max());
    if (!answer) break;
    answers[answer->first] = answer->second;
  }
  return answers;
}
