#ifndef DVM_CORE_HELD_CODES_H_
#define DVM_CORE_HELD_CODES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/state_store.h"

// The codes held here for other machines' customers, with the units held
// per item and per asking machine kept as they change. Compact for a
// million codes: a five-character code is packed into an integer (other
// texts, which only old files or direct callers give, are kept aside), its
// item is a small number, and one index by code points into one sequence
// ordered by when each was taken. Not thread-safe: the owner locks.
// Movable (a moved-from one is only assigned to or destroyed), not
// copyable.
class HeldCodes {
 public:
  HeldCodes();
  ~HeldCodes();
  HeldCodes(HeldCodes&&) noexcept;
  HeldCodes& operator=(HeldCodes&&) noexcept;
  HeldCodes(const HeldCodes&) = delete;
  HeldCodes& operator=(const HeldCodes&) = delete;

  // Holds `code` (its text, item, units and machine; heldSince is not
  // kept), taken at `heldAt` on the monotonic clock. Equal codes are
  // taken oldest first. One older than the newest held costs a rebuild.
  void add(const HeldCode& code, Clock::Steady heldAt);
  // For loading many at once: append() in any order of age, then settle()
  // once before any other call orders and indexes them.
  void append(const HeldCode& code, Clock::Steady heldAt);
  void settle();
  // Holds every code of `other` as well, with when each was taken.
  void merge(HeldCodes&& other);

  bool contains(const std::string& code) const;
  // Removes the oldest held `code` and gives what it held (heldSince 0)
  // and when it was taken; none when it is not held.
  struct Taken {
    HeldCode code;
    Clock::Steady heldAt;
  };
  std::optional<Taken> takeOldest(const std::string& code);
  // The same, left held.
  std::optional<Taken> findOldest(const std::string& code) const;
  // Removes the newest held `code`; false when it is not held.
  bool dropNewest(const std::string& code);

  std::size_t size() const { return live_; }
  // When the oldest held code was taken; none when none is held.
  std::optional<Clock::Steady> oldest() const;
  // Units held for item `itemCode`, and for the codes of machine `machine`.
  long long unitsOfItem(const std::string& itemCode) const;
  long long unitsOfMachine(int machine) const;
  // The codes taken before `at`, oldest first.
  std::vector<std::string> takenBefore(Clock::Steady at) const;
  // Every held code, oldest first, with its age at `now` in whole seconds
  // and heldSince as `wallNow` less that age.
  std::vector<HeldCode> list(Clock::Steady now, std::int64_t wallNow) const;

 private:
  // One held code, or a removed one (kDead) kept in place until trimmed.
  struct Entry {
    std::uint64_t key;
    Clock::Steady::rep heldAt;
    std::int32_t units;
    std::int32_t fromDvm;
    std::uint32_t item;
  };
  // A text kept aside, and how many held entries use it.
  struct Spill {
    std::uint64_t key;
    int uses;
  };

  Entry entryFor(const HeldCode& code, Clock::Steady heldAt);
  std::optional<std::uint64_t> keyOf(const std::string& code) const;
  std::string textOf(std::uint64_t key) const;
  HeldCode codeOf(const Entry& entry) const;
  // The slot of the oldest (or newest) entry holding `code`.
  std::optional<std::size_t> findSlot(const std::string& code,
                                      bool newest) const;
  // Removes the entry that index slot `slot` points to.
  Taken removeAt(std::size_t slot);
  void index(std::uint64_t number);
  void unindex(std::size_t slot);
  std::size_t home(std::uint64_t key) const;
  const Entry& entryAt(std::size_t slot) const;
  // Drops removed entries, renumbers and indexes the rest afresh.
  void rebuild();

  std::deque<Entry> entries_;  // by heldAt; the first and last are held
  std::uint64_t first_ = 0;    // the number of entries_.front()
  std::size_t live_ = 0;
  std::vector<std::uint32_t> slots_;  // entry numbers, a power of two
  std::uint64_t seed_;
  std::vector<std::string> itemCodes_;
  std::map<std::string, std::uint32_t, std::less<>> itemNumbers_;
  std::uint32_t lastItem_ = 0;
  std::vector<long long> unitsByItem_;
  std::map<int, long long> unitsByMachine_;
  std::map<std::string, Spill, std::less<>> spilled_;
  std::map<std::uint64_t, std::string> spilledTexts_;
  std::uint64_t nextSpill_ = 0;
};

#endif  // DVM_CORE_HELD_CODES_H_
