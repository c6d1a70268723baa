/*
 * Runs mistyped words through nearestName against two lists of names and checks the suggestion, or
 * the empty string when no name is near enough.
 */
#include "console/suggest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SuggestTest, NearestNameWithinAThirdOfTheWord) {
  const std::vector<std::string> commands = {"status", "stock",   "restock",
                                             "reload", "release", "events"};
  const std::vector<std::string> options = {"--json", "--control", "--timeout",
                                            "--timeout-ms"};
  struct Case {
    std::string word;
    // A reference, so the lists are declared before the cases and outlive them.
    const std::vector<std::string>& names;
    std::string nearest;
  };
  // "relase" allows 6 / 3 = 2 edits: "release" needs 1, "reload" 3. The empty word still allows 1,
  // but the shortest command is 5 letters away.
  const std::vector<Case> cases = {
      {"stauts", commands, "status"},     // two neighbours swapped
      {"evnts", commands, "events"},      // a letter dropped
      {"relase", commands, "release"},    // nearer release than reload
      {"restocks", commands, "restock"},  // a letter added
      {"--jsno", options, "--json"},
      {"--timeout-m", options, "--timeout-ms"},
      {"bogus", commands, ""},  // nothing near
      {"x", commands, ""},
      {"", commands, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearestName(c.word, c.names), c.nearest) << c.word;
  }
}

}  // namespace
