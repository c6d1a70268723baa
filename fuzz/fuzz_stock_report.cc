// Fuzzes the stock report reader: it never fails, every entry it returns
// stands in the text as a whole "key:value" piece, and it agrees with a
// reading by successive std::getline calls with ';' as delimiter.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "core/stock_report.h"
#include "fuzz/fuzz_check.h"

namespace {

std::map<std::string, std::string> readWithGetline(const std::string& text) {
  std::map<std::string, std::string> entries;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ';')) {
    const std::string::size_type colon = piece.find(':');
    if (colon == std::string::npos) continue;
    entries[piece.substr(0, colon)] = piece.substr(colon + 1);
  }
  return entries;
}

// True when `piece` occurs in `text` between separators (or the ends).
bool holdsPiece(const std::string& text, const std::string& piece) {
  for (std::string::size_type at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1)) {
    const std::string::size_type end = at + piece.size();
    const bool startsPiece = at == 0 || text[at - 1] == ';';
    const bool endsPiece = end == text.size() || text[end] == ';';
    if (startsPiece && endsPiece) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const std::map<std::string, std::string> entries = parseStockReport(text);
  for (const auto& [key, value] : entries) {
    check(key.find_first_of(":;") == std::string::npos, "key holds no : or ;");
    check(value.find(';') == std::string::npos, "value holds no ;");
    check(holdsPiece(text, key + ":" + value), "entry found in the text");
  }
  check(entries == readWithGetline(text), "same entries as getline reading");
  return 0;
}
