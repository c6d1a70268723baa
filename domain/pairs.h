#ifndef DVM_DOMAIN_PAIRS_H_
#define DVM_DOMAIN_PAIRS_H_

#include <string_view>

// Cuts `text` into "key:value" pieces at every ';' (a final piece without
// ';' counts, an empty one does not) and calls visit(key, value) for each,
// split at its first ':', in text order. Pieces without ':' are skipped.
// The views point into `text`. Shared by the peer messages and the stock
// report, which use the same pair format.
template <typename Visit>
void forEachPair(std::string_view text, Visit&& visit) {
  std::string_view::size_type start = 0;
  while (start < text.size()) {
    std::string_view::size_type end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const std::string_view::size_type colon = piece.find(':');
    if (colon != std::string_view::npos) {
      visit(piece.substr(0, colon), piece.substr(colon + 1));
    }
    start = end + 1;
  }
}

#endif  // DVM_DOMAIN_PAIRS_H_
