/*
 * Turns each outcome of a machine operation into a fixed word, and falls back to "unknown" for a
 * value outside the enum.
 */
#include "core/result.h"

const char* orderStatusName(OrderStatus status) {
  switch (status) {
    case OrderStatus::kDone:
      return "done";
    case OrderStatus::kUnknownItem:
      return "unknown_item";
    case OrderStatus::kShort:
      return "short";
    case OrderStatus::kStoreFailed:
      return "store_failed";
    case OrderStatus::kUnknownMachine:
      return "unknown_machine";
    case OrderStatus::kPeerDeclined:
      return "refused";
    case OrderStatus::kPeerUnreachable:
      return "unreachable";
    case OrderStatus::kPeerUnreadable:
      return "unreadable";
    case OrderStatus::kPeerMismatch:
      return "mismatch";
    case OrderStatus::kRefused:
      return "refused";
    case OrderStatus::kNoSuchCode:
      return "no_such_code";
    case OrderStatus::kAskerGone:
      return "asker_gone";
    case OrderStatus::kOverLimit:
      return "over_limit";
  }
  // The switch has no default, so a compiler can warn when a new enumerator has no word here.
  return "unknown";
}
