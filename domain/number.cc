/*
 * Reads a decimal int in one pass: spaces and sign are taken by hand, the digits become an
 * unsigned magnitude, and the sign is applied after the range check.
 */
#include "domain/number.h"

#include <charconv>
#include <climits>
#include <system_error>

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int> parseInt(std::string_view text, NumberForm form) {
  std::string_view::size_type at = 0;
  bool negative = false;
  if (form == NumberForm::kLeading) {
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      negative = text[at] == '-';
      ++at;
    }
  } else if (at < text.size() && text[at] == '-') {
    negative = true;
    ++at;
  }
  // Also turns away a second sign, as in "+-5".
  if (at >= text.size() || !isDigit(text[at])) return std::nullopt;
  unsigned long long magnitude = 0;
  const char* const first = text.data() + at;
  const char* const last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, magnitude);
  if (form == NumberForm::kWhole && end != last) return std::nullopt;
  // The negative side reaches one further: "-2147483648" fits, "2147483648" does not.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(INT_MAX) + 1 : INT_MAX;
  // An overflowing from_chars leaves magnitude at 0, so the limit alone would miss it.
  if (error != std::errc() || magnitude > limit) return std::nullopt;
  if (negative) {
    return static_cast<int>(-static_cast<long long>(magnitude));
  }
  return static_cast<int>(magnitude);
}
