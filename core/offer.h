#ifndef DVM_CORE_OFFER_H_
#define DVM_CORE_OFFER_H_

#include <cstdint>
#include <string>

#include "domain/item.h"

// Where `count` units of the item asked for can be had: here, at one other
// machine, or nowhere. The answer of DVM::queryStock; a snapshot that
// reserves nothing.
struct Offer {
  enum class Where { kHere, kOther, kNowhere };

  Where where = Where::kNowhere;
  std::string itemCode;  // as asked, not normalised
  int count = 0;         // as asked
  // The item as this machine lists it, with name and price; an empty code
  // when this machine does not list it (then it cannot be prepaid here).
  Item item{"", "", 0};
  int dvmId = 0;            // kOther: the chosen machine's number
  Location location{0, 0};  // kOther: its position as this machine holds it
};

// The stock report text of an offer: "flag:this;item_code:..;total_price:..;
// item_name:..;count:..", "flag:other;item_code:..;count:..;x:..;y:..;
// target: N" or "flag:not_available;item_code:..".
std::string stockReportOf(const Offer& offer);

// The Manhattan distance from `a` to `b`, exact: any two positions of the
// int grid are at most about 8.6e9 apart, which 64 bits hold. The choice of
// a supplier compares these.
std::int64_t exactDistance(const Location& a, const Location& b);

#endif  // DVM_CORE_OFFER_H_
