/*
 * Keeps held codes in order of age and finds them by text through a hash table. Each entry has a
 * number, its place in `entries_` plus `first_`, and `slots_` stores those numbers by open
 * addressing, so entries can leave the front without touching the table. A taken entry is only
 * marked dead, then trimmed at the ends or swept out by rebuild(). The totals by item and machine
 * change along with the entries. After append(), settle() must run before any lookup, since
 * append() neither sorts nor indexes.
 */
#include "core/held_codes.h"

#include <algorithm>
#include <random>
#include <utility>

namespace {

// Keys: a five-character code is its base-62 value, below 2^30; any other
// text is kSpilled plus a number of its own.
constexpr std::uint64_t kSpilled = std::uint64_t{1} << 62;
// Greater than kSpilled too, so a dead entry must be ruled out before its key is turned into text.
constexpr std::uint64_t kDead = ~std::uint64_t{0};
// No entry may get this number; add() rebuilds, numbering from 0 again, before it is reached.
constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
constexpr std::size_t kCodeLength = 5;
constexpr char kDigits[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int digitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

// Reads the text as a base-62 number: "00010" is 62. The fixed length keeps leading zeros
// meaningful, so different codes get different values and unpacked() restores the exact text.
std::optional<std::uint64_t> packed(const std::string& text) {
  if (text.size() != kCodeLength) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = digitOf(c);
    if (digit < 0) return std::nullopt;
    value = value * 62 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string unpacked(std::uint64_t value) {
  std::string text(kCodeLength, '0');
  for (std::size_t i = kCodeLength; i-- > 0;) {
    text[i] = kDigits[value % 62];
    value /= 62;
  }
  return text;
}

// Each step can be undone, so different keys stay different, while near ones are spread over the
// low bits that home() uses.
std::uint64_t mixed(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t randomSeed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

Clock::Steady steadyAt(Clock::Steady::rep ticks) {
  return Clock::Steady(Clock::Steady::duration(ticks));
}

}  // namespace

// The number of slots must stay a power of two, because probing wraps with a mask of size minus
// one.
HeldCodes::HeldCodes() : slots_(16, kEmpty), seed_(randomSeed()) {}
HeldCodes::~HeldCodes() = default;
HeldCodes::HeldCodes(HeldCodes&&) noexcept = default;
HeldCodes& HeldCodes::operator=(HeldCodes&&) noexcept = default;

// Also adds the code to the totals and to `live_`, so the entry returned must be put into
// `entries_` exactly once.
HeldCodes::Entry HeldCodes::entryFor(const HeldCode& code,
                                     Clock::Steady heldAt) {
  Entry entry{0, heldAt.time_since_epoch().count(), code.units, code.fromDvm,
              0};
  if (const std::optional<std::uint64_t> value = packed(code.code)) {
    entry.key = *value;
  } else {
    // Equal texts share one key; `uses` tells removeAt() when the last of them is gone and the
    // text can be dropped.
    auto [spill, added] = spilled_.try_emplace(code.code, Spill{0, 0});
    if (added) {
      spill->second.key = kSpilled + nextSpill_++;
      spilledTexts_.emplace(spill->second.key, code.code);
    }
    ++spill->second.uses;
    entry.key = spill->second.key;
  }
  // Codes come in runs of one item; the last one is tried first.
  if (lastItem_ >= itemCodes_.size() ||
      itemCodes_[lastItem_] != code.itemCode) {
    auto [item, added] = itemNumbers_.try_emplace(
        code.itemCode, static_cast<std::uint32_t>(itemCodes_.size()));
    if (added) {
      itemCodes_.push_back(code.itemCode);
      unitsByItem_.push_back(0);
    }
    lastItem_ = item->second;
  }
  entry.item = lastItem_;
  unitsByItem_[entry.item] += code.units;
  unitsByMachine_[code.fromDvm] += code.units;
  ++live_;
  return entry;
}

void HeldCodes::add(const HeldCode& code, Clock::Steady heldAt) {
  const Entry entry = entryFor(code, heldAt);
  auto at = entries_.end();
  // An entry as old as the last one goes after it, as upper_bound also does, so codes held at the
  // same time keep the order they were added in.
  if (!entries_.empty() && entries_.back().heldAt > entry.heldAt) {
    at = std::upper_bound(
        entries_.begin(), entries_.end(), entry.heldAt,
        [](Clock::Steady::rep t, const Entry& e) { return t < e.heldAt; });
  }
  // The number and `last` are worked out before insert(), which makes `at` invalid.
  const std::uint64_t number =
      first_ + static_cast<std::uint64_t>(at - entries_.begin());
  const bool last = at == entries_.end();
  entries_.insert(at, entry);
  // entryFor() has already counted the new code: with 16 slots the 13th live code rebuilds, as 52
  // > 48, into 32 slots. rebuild() indexes the new entry as well.
  if (first_ + entries_.size() >= kEmpty || live_ * 4 > slots_.size() * 3) {
    rebuild();
    return;
  }
  if (!last) {
    // The entries after it have moved up one place.
    for (std::uint32_t& slot : slots_) {
      if (slot != kEmpty && slot >= number) ++slot;
    }
  }
  index(number);
}

void HeldCodes::append(const HeldCode& code, Clock::Steady heldAt) {
  entries_.push_back(entryFor(code, heldAt));
}

void HeldCodes::settle() {
  const auto byAge = [](const Entry& a, const Entry& b) {
    return a.heldAt < b.heldAt;
  };
  // The sort is stable, so entries of the same age stay in the order they were appended.
  if (!std::is_sorted(entries_.begin(), entries_.end(), byAge)) {
    std::stable_sort(entries_.begin(), entries_.end(), byAge);
  }
  rebuild();
}

void HeldCodes::merge(HeldCodes&& other) {
  if (live_ == 0) {
    *this = std::move(other);
    return;
  }
  // Entries are carried over as text, because item numbers and spilled keys have meaning only
  // within the object that gave them.
  for (const Entry& entry : other.entries_) {
    if (entry.key != kDead) append(other.codeOf(entry), steadyAt(entry.heldAt));
  }
  settle();
}

// No key for a spilled text that is not held now, which spares the caller a probe.
std::optional<std::uint64_t> HeldCodes::keyOf(const std::string& code) const {
  if (const std::optional<std::uint64_t> value = packed(code)) return value;
  const auto spill = spilled_.find(code);
  if (spill == spilled_.end()) return std::nullopt;
  return spill->second.key;
}

std::string HeldCodes::textOf(std::uint64_t key) const {
  if (key < kSpilled) return unpacked(key);
  return spilledTexts_.at(key);
}

HeldCode HeldCodes::codeOf(const Entry& entry) const {
  return HeldCode{textOf(entry.key), itemCodes_[entry.item], entry.units,
                  entry.fromDvm, 0};
}

std::size_t HeldCodes::home(std::uint64_t key) const {
  return static_cast<std::size_t>(mixed(key ^ seed_)) & (slots_.size() - 1);
}

const HeldCodes::Entry& HeldCodes::entryAt(std::size_t slot) const {
  return entries_[static_cast<std::size_t>(slots_[slot] - first_)];
}

// Needs at least one empty slot, or the search would not end; the load limit in add() and the
// sizing in rebuild() leave one.
void HeldCodes::index(std::uint64_t number) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = home(entries_[number - first_].key);
  while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<std::uint32_t>(number);
}

void HeldCodes::unindex(std::size_t slot) {
  // Linear probing without tombstones: later entries of the run move back
  // into the gap unless they would then sit before their home slot.
  const std::size_t mask = slots_.size() - 1;
  std::size_t gap = slot;
  for (std::size_t next = (gap + 1) & mask; slots_[next] != kEmpty;
       next = (next + 1) & mask) {
    // An entry may move back only if its home is not between the gap and itself, going round the
    // end. With the gap at 3 and `next` at 5, homes 4 and 5 stay and home 3 moves; with 16 slots,
    // the gap at 14 and `next` at 1, homes 15, 0 and 1 stay.
    const std::size_t want = home(entryAt(next).key);
    const bool wrapsPastGap = gap <= next ? (want <= gap || want > next)
                                          : (want <= gap && want > next);
    if (wrapsPastGap) {
      slots_[gap] = slots_[next];
      gap = next;
    }
  }
  slots_[gap] = kEmpty;
}

std::optional<std::size_t> HeldCodes::findSlot(const std::string& code,
                                               bool newest) const {
  const std::optional<std::uint64_t> key = keyOf(code);
  if (!key) return std::nullopt;
  // Equal codes sit in one probe run; numbers grow with age order.
  std::optional<std::size_t> found;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = home(*key); slots_[slot] != kEmpty;
       slot = (slot + 1) & mask) {
    if (entryAt(slot).key != *key) continue;
    // Entry numbers can be compared directly as ages, wherever in the run the slots lie.
    if (!found || (newest ? slots_[slot] > slots_[*found]
                          : slots_[slot] < slots_[*found])) {
      found = slot;
    }
  }
  return found;
}

bool HeldCodes::contains(const std::string& code) const {
  return findSlot(code, false).has_value();
}

HeldCodes::Taken HeldCodes::removeAt(std::size_t slot) {
  Entry& entry = entries_[static_cast<std::size_t>(slots_[slot] - first_)];
  const Entry removed = entry;
  // The text is copied out first, since a spilled one may be erased below.
  Taken taken{codeOf(removed), steadyAt(removed.heldAt)};
  // Must come before the entry is marked dead or moved: unindex() reads the keys of the entries
  // that the slots point to.
  unindex(slot);
  entry.key = kDead;
  --live_;
  unitsByItem_[removed.item] -= removed.units;
  const auto machine = unitsByMachine_.find(removed.fromDvm);
  if ((machine->second -= removed.units) == 0) unitsByMachine_.erase(machine);
  if (removed.key >= kSpilled) {
    const auto spill = spilled_.find(spilledTexts_.at(removed.key));
    if (--spill->second.uses == 0) {
      spilledTexts_.erase(removed.key);
      spilled_.erase(spill);
    }
  }
  // Raising `first_` with each entry dropped keeps the other numbers right. Dropping from the back
  // needs no such change.
  while (!entries_.empty() && entries_.front().key == kDead) {
    entries_.pop_front();
    ++first_;
  }
  while (!entries_.empty() && entries_.back().key == kDead) {
    entries_.pop_back();
  }
  // Removed entries between held ones: dropped once they outnumber those.
  const std::size_t dead = entries_.size() - live_;
  // With 65 dead and 60 live entries the sweep runs; with 65 dead and 100 live it waits, so its
  // cost is spread over many removals.
  if (dead > 64 && dead > live_) rebuild();
  return taken;
}

std::optional<HeldCodes::Taken> HeldCodes::takeOldest(const std::string& code) {
  const std::optional<std::size_t> slot = findSlot(code, false);
  if (!slot) return std::nullopt;
  return removeAt(*slot);
}

std::optional<HeldCodes::Taken> HeldCodes::findOldest(
    const std::string& code) const {
  const std::optional<std::size_t> slot = findSlot(code, false);
  if (!slot) return std::nullopt;
  const Entry& entry = entryAt(*slot);
  return Taken{codeOf(entry), steadyAt(entry.heldAt)};
}

bool HeldCodes::dropNewest(const std::string& code) {
  const std::optional<std::size_t> slot = findSlot(code, true);
  if (!slot) return false;
  removeAt(*slot);
  return true;
}

// Renumbers the entries from 0, so slots and numbers found earlier no longer hold. For 20 live
// codes the capacity doubles from 16 to 64, the first power of two not below 40.
void HeldCodes::rebuild() {
  if (entries_.size() > live_) {
    entries_.erase(
        std::remove_if(entries_.begin(), entries_.end(),
                       [](const Entry& e) { return e.key == kDead; }),
        entries_.end());
  }
  first_ = 0;
  // At most half full, so that a probe run stays short.
  std::size_t capacity = 16;
  while (capacity < 2 * live_) capacity *= 2;
  slots_.assign(capacity, kEmpty);
  for (std::uint64_t number = 0; number < entries_.size(); ++number) {
    index(number);
  }
}

// The front entry is a live one, as removeAt() trims dead entries there.
std::optional<Clock::Steady> HeldCodes::oldest() const {
  if (entries_.empty()) return std::nullopt;
  return steadyAt(entries_.front().heldAt);
}

long long HeldCodes::unitsOfItem(const std::string& itemCode) const {
  const auto item = itemNumbers_.find(itemCode);
  return item == itemNumbers_.end() ? 0 : unitsByItem_[item->second];
}

long long HeldCodes::unitsOfMachine(int machine) const {
  const auto found = unitsByMachine_.find(machine);
  return found == unitsByMachine_.end() ? 0 : found->second;
}

std::vector<std::string> HeldCodes::takenBefore(Clock::Steady at) const {
  std::vector<std::string> codes;
  const Clock::Steady::rep limit = at.time_since_epoch().count();
  for (const Entry& entry : entries_) {
    // Entries are in order of age, so the first one held at or after `at` ends the search.
    if (entry.heldAt >= limit) break;
    if (entry.key != kDead) codes.push_back(textOf(entry.key));
  }
  return codes;
}

std::vector<HeldCode> HeldCodes::list(Clock::Steady now,
                                      std::int64_t wallNow) const {
  std::vector<HeldCode> codes;
  codes.reserve(live_);
  for (const Entry& entry : entries_) {
    if (entry.key == kDead) continue;
    codes.push_back(codeOf(entry));
    codes.back().ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                  now - steadyAt(entry.heldAt))
                                  .count();
    // The age is cut to whole seconds first: held for 90.7 s at wall time 1000, a code shows age
    // 90 and is held since 910.
    codes.back().heldSince = wallNow - codes.back().ageSeconds;
  }
  return codes;
}
