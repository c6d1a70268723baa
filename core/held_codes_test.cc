/*
 * Checks HeldCodes against answers worked out by hand and then against a simple model driven by
 * random changes. Three tests use a few codes with known times to fix the sums, the age order, the
 * exact matching of texts, and loading and merging. The last makes 20000 random changes to a
 * container and to a map of vectors alike, and compares the two as it goes. Time is passed in as
 * values built from one fixed instant, so no test waits or reads a clock. Each test builds its own
 * containers and shares no changing state with the others.
 */
#include "core/held_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

// Well above the clock's zero, so that codes taken some seconds before it still have a positive
// time.
const Clock::Steady kStart = Clock::Steady(std::chrono::hours(1000));

HeldCode codeOf(const std::string& text, const std::string& item, int units,
                int fromDvm) {
  return HeldCode{text, item, units, fromDvm, 0};
}

// "code item xunits from machine age" per code, oldest first.
std::string listed(const HeldCodes& held, Clock::Steady now) {
  // The wall time affects heldSince alone, which this text leaves out, so a constant will do.
  std::string text;
  for (const HeldCode& code : held.list(now, 1'800'000'000)) {
    text += code.code + " " + code.itemCode + " x" +
            std::to_string(code.units) + " from " +
            std::to_string(code.fromDvm) + " " +
            std::to_string(code.ageSeconds) + "s\n";
  }
  return text;
}

// The three codes share items and machines crosswise, so a sum kept under the wrong key shows up:
// item 01 holds 3 + 2 = 5 units, while machine 2 holds 3 + 4 = 7.
TEST(HeldCodesTest, SumsOrderAndAgesFollowEveryChange) {
  HeldCodes held;
  EXPECT_EQ(held.size(), 0u);
  EXPECT_FALSE(held.oldest().has_value());
  EXPECT_EQ(held.unitsOfItem("01"), 0);
  EXPECT_EQ(held.unitsOfMachine(2), 0);

  held.add(codeOf("aaaaa", "01", 3, 2), kStart);
  held.add(codeOf("bbbbb", "01", 2, 3), kStart + seconds(100));
  held.add(codeOf("ccccc", "02", 4, 2), kStart + seconds(120));
  const Clock::Steady now = kStart + seconds(125);
  EXPECT_EQ(listed(held, now),
            "aaaaa 01 x3 from 2 125s\nbbbbb 01 x2 from 3 25s\n"
            "ccccc 02 x4 from 2 5s\n");
  EXPECT_EQ(held.list(now, 1'800'000'000)[0].heldSince, 1'800'000'000 - 125);
  EXPECT_EQ(held.unitsOfItem("01"), 5);
  EXPECT_EQ(held.unitsOfItem("02"), 4);
  EXPECT_EQ(held.unitsOfMachine(2), 7);
  EXPECT_EQ(held.unitsOfMachine(3), 2);
  // The bound is exclusive: "ccccc", taken at exactly 120 seconds, is left out.
  EXPECT_EQ(held.takenBefore(kStart + seconds(120)),
            (std::vector<std::string>{"aaaaa", "bbbbb"}));

  // Finding leaves the code held; "bbbbb" is still there to be taken near the end of this test.
  const std::optional<HeldCodes::Taken> seen = held.findOldest("bbbbb");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code.units, 2);
  EXPECT_EQ(seen->heldAt, kStart + seconds(100));
  EXPECT_FALSE(held.findOldest("zzzzz").has_value());

  const std::optional<HeldCodes::Taken> taken = held.takeOldest("aaaaa");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->code.code, "aaaaa");
  EXPECT_EQ(taken->code.itemCode, "01");
  EXPECT_EQ(taken->code.units, 3);
  EXPECT_EQ(taken->code.fromDvm, 2);
  EXPECT_EQ(taken->heldAt, kStart);
  EXPECT_FALSE(held.takeOldest("aaaaa").has_value());
  EXPECT_EQ(held.oldest(), kStart + seconds(100));
  // Only the 3 units of "aaaaa" have gone: item 01 falls from 5 to 2 and machine 2 from 7 to 4.
  EXPECT_EQ(held.unitsOfItem("01"), 2);
  EXPECT_EQ(held.unitsOfMachine(2), 4);

  EXPECT_TRUE(held.dropNewest("ccccc"));
  EXPECT_FALSE(held.dropNewest("ccccc"));
  // This empties the container, after which the sums must be back at 0 and oldest() must give
  // none, as for a new one.
  EXPECT_TRUE(held.takeOldest("bbbbb").has_value());
  EXPECT_EQ(held.size(), 0u);
  EXPECT_FALSE(held.oldest().has_value());
  EXPECT_EQ(held.unitsOfItem("01"), 0);
  EXPECT_EQ(held.unitsOfMachine(2), 0);
  EXPECT_EQ(listed(held, now), "");
}

TEST(HeldCodesTest, AnyTextIsHeldExactlyAndEqualCodesGoOldestFirst) {
  HeldCodes held;
  // Texts outside the five-character form are kept aside; they must not
  // meet packed codes or each other.
  const std::vector<std::string> texts = {"abcde", "abcdE",  "00000",  "zzzzz",
                                          "",      "abc",    "abcdef", "ab-de",
                                          "콜라",  "ABCDE\n"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    held.add(codeOf(texts[i], "01", 1, 2), kStart + seconds(i));
  }
  for (const std::string& text : texts) {
    EXPECT_TRUE(held.contains(text)) << text;
  }
  // Near misses of held texts: "ABCDE" lacks the newline of a held one, "abcd" and "abcdefg" are
  // one character away from "abcde" and "abcdef", and a space is not the empty text.
  for (const char* text : {"abcdf", "ABCDE", "abcd", "abcdefg", " "}) {
    EXPECT_FALSE(held.contains(text)) << text;
    EXPECT_FALSE(held.takeOldest(text).has_value()) << text;
  }
  std::vector<std::string> listedTexts;
  for (const HeldCode& code : held.list(kStart, 0)) {
    listedTexts.push_back(code.code);
  }
  // The texts were added one second apart in this order, so the listing must give them back
  // unchanged and in the same order.
  EXPECT_EQ(listedTexts, texts);

  // Equal codes, as old files may hold: the oldest is taken, the newest
  // dropped, each with its own units.
  for (const std::string& text : {std::string("dupl1"), std::string("odd")}) {
    SCOPED_TRACE(text);
    held.add(codeOf(text, "01", 1, 2), kStart + seconds(20));
    held.add(codeOf(text, "01", 2, 2), kStart + seconds(30));
    held.add(codeOf(text, "01", 3, 2), kStart + seconds(40));
    EXPECT_TRUE(held.dropNewest(text));
    EXPECT_EQ(held.takeOldest(text)->code.units, 1);
    EXPECT_EQ(held.takeOldest(text)->code.units, 2);
    EXPECT_FALSE(held.contains(text));
  }
  // "odd" was held before the loop above: the last one taken ends it.
  EXPECT_FALSE(held.takeOldest("odd").has_value());
  for (const std::string& text : texts) {
    EXPECT_TRUE(held.takeOldest(text).has_value()) << text;
  }
  EXPECT_EQ(held.size(), 0u);
}

TEST(HeldCodesTest, CodesTakenEarlierFindTheirPlaceByAge) {
  // One at a time, as a failed write puts a code back.
  HeldCodes held;
  held.add(codeOf("bbbbb", "01", 1, 2), kStart + seconds(10));
  held.add(codeOf("ccccc", "01", 1, 2), kStart + seconds(20));
  // Older than both codes already held, so it must move to the front although it was added last.
  held.add(codeOf("aaaaa", "01", 1, 2), kStart);
  EXPECT_EQ(held.oldest(), kStart);
  EXPECT_EQ(held.takenBefore(kStart + seconds(15)),
            (std::vector<std::string>{"aaaaa", "bbbbb"}));

  // Many at once, as a state file gives them, and then merged.
  HeldCodes loaded;
  loaded.append(codeOf("later", "02", 2, 3), kStart + seconds(30));
  loaded.append(codeOf("early", "02", 2, 3), kStart - seconds(5));
  loaded.append(codeOf("midst", "02", 2, 3), kStart + seconds(15));
  loaded.settle();
  EXPECT_EQ(loaded.takenBefore(kStart + seconds(60)),
            (std::vector<std::string>{"early", "midst", "later"}));
  // The ages interleave: -5, 15 and 30 seconds from `loaded` fall among 0, 10 and 20 here, so
  // joining one sequence to the end of the other would give the wrong order.
  held.merge(std::move(loaded));
  EXPECT_EQ(held.takenBefore(kStart + seconds(60)),
            (std::vector<std::string>{"early", "aaaaa", "bbbbb", "midst",
                                      "ccccc", "later"}));
  // Item 02 and machine 3 are new to `held`, so both sums come from the merged codes alone: three
  // codes of 2 units.
  EXPECT_EQ(held.unitsOfItem("02"), 6);
  EXPECT_EQ(held.unitsOfMachine(3), 6);
  EXPECT_TRUE(held.contains("midst"));

  HeldCodes empty;
  HeldCodes into;
  // Merging must work with either side empty: first into an empty container, then from one.
  into.merge(std::move(held));
  EXPECT_EQ(into.size(), 6u);
  into.merge(std::move(empty));
  EXPECT_EQ(into.size(), 6u);
}

// Random holds and removals, in and out of age order, against a plain
// model: every answer and, now and then, the whole listing agree. Enough
// codes that the index grows, removed entries are dropped and probe runs
// are closed up.
TEST(HeldCodesTest, AgreesWithAPlainModelThroughManyChanges) {
  struct Held {
    int units;
    int fromDvm;
    Clock::Steady heldAt;
    long order;  // ties of heldAt in the order they were added
    // `order` differs for every hold, so of two different holds exactly one is before the other;
    // the search and the sort below rely on that.
    bool before(const Held& other) const {
      return heldAt < other.heldAt ||
             (heldAt == other.heldAt && order < other.order);
    }
  };
  std::map<std::string, std::vector<Held>> model;
  std::size_t modelSize = 0;
  HeldCodes held;
  // A fixed seed gives the same changes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const auto textFor = [&](int n) {
    // Mostly packed codes, some texts kept aside, a few equal ones.
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Read before the loop below, which divides `n` down. The digits come out lowest first: 37
    // gives "11000", and 1850, a multiple of 50, gives "ef100-".
    const bool aside = n % 50 == 0;
    std::string text;
    for (int i = 0; i < 5; ++i, n /= 36) text += kDigits[n % 36];
    return aside ? text + "-" : text;
  };
  Clock::Steady now = kStart;
  long order = 0;
  for (int step = 0; step < 20000; ++step) {
    // Growing spells and draining ones, which leave removed entries
    // between held ones.
    const bool draining = step / 2500 % 2 == 1;
    const int what = static_cast<int>(random() % 10);
    // Only 4000 different texts can arise, so over 20000 steps many are held more than once or
    // asked for when absent.
    const std::string code = textFor(static_cast<int>(random() % 4000) * 37);
    std::vector<Held>& same = model[code];
    // A growing spell adds in 7 of 10 draws on average, a draining one in 1 of 10; the remaining
    // draws remove.
    if (what < (draining ? 1 : 7)) {
      // Often moves by 0 ms, so several codes share a time and their order of adding has to
      // decide.
      now += std::chrono::milliseconds(random() % 3);
      // Now and then one taken earlier, as a failed write puts it back.
      const Clock::Steady at = what == 0 ? now - seconds(random() % 20) : now;
      const int units = 1 + static_cast<int>(random() % 5);
      const int from = 2 + static_cast<int>(random() % 3);
      // The item is named after the machine, so one sum per machine in the model checks both
      // unitsOfMachine() and unitsOfItem().
      held.add(codeOf(code, "0" + std::to_string(from), units, from), at);
      same.push_back(Held{units, from, at, order++});
      ++modelSize;
    } else {
      const bool newest = what == 9;
      auto expected = same.end();
      for (auto it = same.begin(); it != same.end(); ++it) {
        // Picks the oldest hold, or the newest when `newest` is set. With times 5, 3, 8 the oldest
        // search goes from 5 to 3 and stays; the newest search passes over 3 and ends at 8.
        if (expected == same.end() || it->before(*expected) != newest) {
          expected = it;
        }
      }
      if (newest) {
        ASSERT_EQ(held.dropNewest(code), expected != same.end()) << code;
      } else {
        const std::optional<HeldCodes::Taken> taken = held.takeOldest(code);
        ASSERT_EQ(taken.has_value(), expected != same.end()) << code;
        if (taken) {
          ASSERT_EQ(taken->code.units, expected->units) << code;
          ASSERT_EQ(taken->heldAt, expected->heldAt) << code;
        }
      }
      if (expected != same.end()) {
        // Done after the comparisons, because erasing invalidates `expected`.
        same.erase(expected);
        --modelSize;
      }
    }
    ASSERT_EQ(held.size(), modelSize);
    // The full comparison sorts the whole model, so it runs at one step in 1000; the size is
    // checked at each step.
    if (step % 1000 != 0) continue;
    std::vector<std::pair<Held, std::string>> sorted;
    std::map<int, long long> byMachine;
    for (const auto& [text, entries] : model) {
      for (const Held& entry : entries) {
        sorted.emplace_back(entry, text);
        byMachine[entry.fromDvm] += entry.units;
      }
    }
    // The map yields holds by text, so they are put in age order here to match list().
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a.first.before(b.first);
    });
    const std::vector<HeldCode> listedNow = held.list(now, 0);
    ASSERT_EQ(listedNow.size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      ASSERT_EQ(listedNow[i].code, sorted[i].second) << i;
      ASSERT_EQ(listedNow[i].units, sorted[i].first.units) << i;
    }
    for (const auto& [machine, units] : byMachine) {
      ASSERT_EQ(held.unitsOfMachine(machine), units);
      ASSERT_EQ(held.unitsOfItem("0" + std::to_string(machine)), units);
    }
  }
}

}  // namespace
