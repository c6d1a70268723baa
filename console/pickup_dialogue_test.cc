#include "console/pickup_dialogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/test_clock.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Past five wrong codes in a row the console pauses before judging each
// code, longer each time, and writes the same texts as without the limit;
// the limit lasts from one pick-up to the next.
TEST(PickupDialogueTest, WrongCodesInARowSlowTheNextOnesDown) {
  TestClock clock;
  const Item cola("01", "콜라", 1500);
  MachineLinks links;
  links.clock = &clock;
  DVM dvm(1, Location(1, 2), std::map<Item, int>{{cola, 10}},
          std::list<Item>{cola}, std::list<Sale>{}, std::list<OtherDVM>{},
          links);
  dvm.saveSaleFromOther("01", 2, "aB3dE");
  GuessLimiter guesses(EventSource::kConsole, &dvm);
  std::vector<milliseconds> pauses;
  const PickupDialogue::Pause pause = [&](milliseconds wait) {
    pauses.push_back(wait);
    clock.advance(wait);
  };
  const std::string entry = "\n선결제 인증코드를 입력해주세요.\n\n";
  const std::string prompt = "Enter your prepayment code : ";
  const std::string none = "이 자판기에서 선결제한 음료가 없습니다.\n\n";

  std::istringstream first("zzzzz zzzzz zzzzz zzzzz zzzzz zzzzz");
  std::ostringstream out;
  PickupDialogue(first, out, &guesses, pause).run();
  std::string expected = entry;
  for (int i = 0; i < 6; ++i) expected += prompt + none;
  EXPECT_EQ(out.str(), expected + prompt);
  EXPECT_EQ(pauses, std::vector<milliseconds>{seconds(1)});

  std::istringstream second("zzzzz zzzz aB3dE\n\n");
  out.str("");
  PickupDialogue(second, out, &guesses, pause).run();
  EXPECT_EQ(out.str(), entry + prompt + none + prompt +
                           "인증코드를 잘못 입력하셨습니다. 다시 "
                           "입력해주세요.\n\n" +
                           prompt + "선결제 한 음료가 제공되었습니다.\n\n" +
                           "\n메인 화면으로 돌아갑니다.\n" +
                           "계속하려면 Enter를 누르세요...\n");
  // The ill-formed code is refused at once and asks for no wait.
  EXPECT_EQ(pauses,
            (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4)}));
  EXPECT_TRUE(dvm.heldCodes().empty());
}

}  // namespace
