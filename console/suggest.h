#ifndef DVM_CONSOLE_SUGGEST_H_
#define DVM_CONSOLE_SUGGEST_H_

#include <string>
#include <vector>

// The name among `names` nearest to a mistyped `word`, for a "did you mean"
// hint: the one fewest edits away (a letter added, dropped, changed, or two
// neighbours swapped), if it is at most a third of the word's length away
// (at least one edit); else "". The earlier name wins a tie.
std::string nearestName(const std::string& word,
                        const std::vector<std::string>& names);

#endif  // DVM_CONSOLE_SUGGEST_H_
