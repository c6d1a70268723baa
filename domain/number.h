#ifndef DVM_DOMAIN_NUMBER_H_
#define DVM_DOMAIN_NUMBER_H_

#include <optional>
#include <string_view>

// How much of a text a decimal number has to fill.
enum class NumberForm {
  // The std::stoi rules, which the peer messages, the stock report and the
  // console follow: leading white space, an optional '+' or '-', then
  // digits; whatever follows the digits is ignored.
  kLeading,
  // The whole text: an optional '-' and digits, nothing else (settings).
  kWhole,
};

// The int that `text` holds in `form`; none when there are no digits where
// the form wants them, or the number is outside the range of int.
std::optional<int> parseInt(std::string_view text, NumberForm form);

#endif  // DVM_DOMAIN_NUMBER_H_
