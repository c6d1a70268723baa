#ifndef DVM_CORE_PURCHASE_ENTRY_H_
#define DVM_CORE_PURCHASE_ENTRY_H_

#include <string>

#include "core/dvm.h"

// What is wrong with a customer's item code and count before any machine is
// asked, tested in this order: the code word must read as a number from 1
// to 20 (by the std::stoi rules) and fit in a peer message (no ';', at most
// kMaxItemCodeBytes), then the count must be 1 or more and, for a
// stocked item, its price must fit in an int.
enum class EntryFault { kNone, kBadMenu, kBadCount };

// The same checks for every front end (console, kiosk). Any thread.
EntryFault checkPurchaseEntry(const DVM& dvm, const std::string& codeWord,
                              int count);

#endif  // DVM_CORE_PURCHASE_ENTRY_H_
