#include "core/purchase_entry.h"

#include <optional>

#include "domain/number.h"

namespace {

// Code words are carried inside peer messages as values, which must not
// hold the pair separator ';' (a ':' inside a value is harmless).
bool fitsInMessage(const std::string& codeWord) {
  return codeWord.size() <= kMaxItemCodeBytes &&
         codeWord.find(';') == std::string::npos;
}

}  // namespace

EntryFault checkPurchaseEntry(const DVM& dvm, const std::string& codeWord,
                              int count) {
  const std::optional<int> codeNumber =
      parseInt(codeWord, NumberForm::kLeading);
  if (!fitsInMessage(codeWord) || !codeNumber || *codeNumber < 1 ||
      *codeNumber > 20) {
    return EntryFault::kBadMenu;
  }
  if (count < 1) return EntryFault::kBadCount;
  const std::optional<Item> listed = dvm.itemFor(codeWord);
  if (listed && !listed->priceFits(count)) return EntryFault::kBadCount;
  return EntryFault::kNone;
}
