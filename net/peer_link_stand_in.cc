// Weak stand-ins for core/peer_link.h's out-of-line parts, so that the TCP
// link builds before core has them; core's own definitions win once they
// are linked. Goes when core/peer_link.cc is in.
#include "core/peer_link.h"

__attribute__((weak)) PeerLink::~PeerLink() = default;

__attribute__((weak)) const char* exchangeStatusName(ExchangeStatus status) {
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
  }
  return "silent";
}
