/*
 * Scores every candidate name against the typed word with an edit-distance table and keeps the
 * lowest score that fits a limit drawn from the word's length.
 */
#include "console/suggest.h"

#include <algorithm>
#include <cstddef>

namespace {

// Edits between `a` and `b`: insertions, deletions, substitutions and
// swaps of two neighbouring characters (optimal string alignment).
std::size_t editsBetween(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`.
  std::vector<std::vector<std::size_t>> d(
      a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // For "stauts" and "status", at i = j = 5 this takes d[3][3] + 1 = 1, where two
      // substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string nearestName(const std::string& word,
                        const std::vector<std::string>& names) {
  const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
  std::string nearest;
  // Starting one above the limit lets the strict comparison below accept exactly `allowed` edits.
  std::size_t fewest = allowed + 1;
  for (const std::string& name : names) {
    const std::size_t edits = editsBetween(word, name);
    if (edits < fewest) {
      fewest = edits;
      nearest = name;
    }
  }
  return nearest;
}
