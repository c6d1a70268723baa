/*
 * Checks forEachPair() on one text that mixes repeated keys, an empty piece and extra colons.
 */
#include "domain/pairs.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

TEST(Pairs, KeepsTextOrderAndRepeats) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Only the first ':' splits, so a:2:3 gives "a" and "2:3".
  forEachPair("b:1;;nocolon;a:2:3;b:4",
              [&pairs](std::string_view key, std::string_view value) {
                pairs.emplace_back(key, value);
              });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"b", "1"}, {"a", "2:3"}, {"b", "4"}};
  EXPECT_EQ(pairs, expected);
}

}  // namespace
