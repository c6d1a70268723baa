// The original interface's questions over the in-memory link: the answer
// as given, or the all-empty answer with the failure's line on standard
// error.

#include "core/other_dvm.h"

#include <gtest/gtest.h>

#include <string>

#include "core/fake_peer_link.h"

namespace {

// Gives both kinds of question the same outcome, so one script serves a whole case. The 4 units
// offered differ from the 3 asked for below, which shows which number an answer carries.
FakePeerLink::Script scripted(ExchangeStatus status) {
  FakePeerLink::Script script;
  script.stockStatus = status;
  script.prepayStatus = status;
  script.offered = 4;
  return script;
}

// Runs both questions once per status, with a fresh link each time so that the record of what was
// asked starts empty. A failure must give its exact line and zeroed values; an answer must write
// nothing.
TEST(OtherDvmQuestions, AnswerOrTheAllEmptyAnswerWithItsLine) {
  struct Case {
    ExchangeStatus status;
    const char* line;
  };
  const Case cases[] = {
      {ExchangeStatus::kAnswered, ""},
      {ExchangeStatus::kRefused, "Connection failed\n"},
      {ExchangeStatus::kUnreachable, "Connection failed\n"},
      {ExchangeStatus::kSilent, "Failed to receive response\n"},
      {ExchangeStatus::kUnreadable, "Unreadable response from machine 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(exchangeStatusName(c.status));
    FakePeerLink link;
    link.script(2, scripted(c.status));
    const OtherDVM other(2, Location(3, 4), "127.0.0.1", 9000, 500);
    const bool answers = c.status == ExchangeStatus::kAnswered;

    testing::internal::CaptureStderr();
    const CheckStockResponse stock =
        other.findAvailableStocks(link, CheckStockRequest{"01", 3}, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    // An answer carries 1, the number of the asking machine, not the 2 of the machine asked.
    EXPECT_EQ(stock.dvmId, answers ? 1 : 0);
    EXPECT_EQ(stock.itemCode, answers ? "01" : "");
    EXPECT_EQ(stock.itemNum, answers ? 4 : 0);

    testing::internal::CaptureStderr();
    const askPrepaymentResponse prepaid =
        other.askForPrepayment(link, askPrepaymentRequest{"01", 3, "aB3dE"}, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(prepaid.availability, answers);
    EXPECT_EQ(prepaid.itemNum, answers ? 3 : 0);
    // Failed questions are recorded too. The size is asserted first because the next line reads
    // the second entry, the prepayment.
    ASSERT_EQ(link.asked().size(), 2u);
    EXPECT_EQ(link.asked()[1].certCode, "aB3dE");
  }
}

TEST(OtherDvmQuestions, AnInMemoryLinkMakesNoSocket) {
  FakePeerLink link;
  const OtherDVM other(2, Location(3, 4));
  // Starts at a value that is not -1, to prove that a failed call overwrites the caller's
  // variable.
  int sock = 7;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(other.establishConnection(link, sock));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Socket creation failed\n");
  EXPECT_EQ(sock, -1);
}

}  // namespace
