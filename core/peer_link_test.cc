/*
 * Pins the text form of ExchangeStatus: each listed status must survive the trip to its word and
 * back, and a near miss must give no status.
 */
#include "core/peer_link.h"

#include <gtest/gtest.h>

namespace {

TEST(ExchangeStatusTest, EveryWordReadsBackAsItsStatusAndNothingElseDoes) {
  for (const ExchangeStatus status :
       {ExchangeStatus::kAnswered, ExchangeStatus::kSocketFailed,
        ExchangeStatus::kRefused, ExchangeStatus::kUnreachable,
        ExchangeStatus::kSilent, ExchangeStatus::kUnreadable,
        ExchangeStatus::kCancelled}) {
    EXPECT_EQ(exchangeStatusNamed(exchangeStatusName(status)), status)
        << exchangeStatusName(status);
  }
  // Matching is exact: case and a trailing space count.
  for (const char* word : {"", "Answered", "answered ", "unknown", "ok"}) {
    EXPECT_FALSE(exchangeStatusNamed(word).has_value()) << word;
  }
}

}  // namespace
