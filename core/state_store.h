#ifndef DVM_CORE_STATE_STORE_H_
#define DVM_CORE_STATE_STORE_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/machine_report.h"
#include "core/status.h"
#include "domain/item.h"
#include "domain/mutex.h"
#include "domain/sale.h"

class Clock;
struct sqlite3;
struct sqlite3_stmt;

// One sale as stored. `prepaidFor` is -1 for a sale served here, 0 for a
// prepayment received from machine `fromDvm` and handed out here, N for a
// prepayment made here for collection at machine N.
struct SaleRow {
  std::string saleId;
  std::string saleTime;
  Item item{"", "", 0};
  int itemNum = 0;
  int totalPrice = 0;
  int prepaidFor = -1;
  std::string certCode;
  int fromDvm = 0;
};

// A code received from another machine whose drinks are still held here.
struct HeldCode {
  std::string code;
  std::string itemCode;
  int units = 0;
  int fromDvm = 0;
  std::int64_t heldSince = 0;  // seconds since the Unix epoch
  // Seconds held, on the monotonic clock while the node runs; filled in by
  // the machine's readers, not stored.
  std::int64_t ageSeconds = 0;
};

// A code issued here for collection at another machine.
struct IssuedCode {
  std::string code;
  std::string itemCode;
  int units = 0;
  int atDvm = 0;
  std::int64_t issuedAt = 0;
};

struct Counters {
  std::map<std::string, AuditCounters> lifetime;
  std::map<std::string, AuditCounters> sinceReset;
  std::string resetAt;  // ISO 8601 UTC; empty when never reset
};

// One change of the state, written with others in one transaction. Units
// are changed by a delta, so changes commute; a code is marked by its text
// (the oldest outstanding sale holding it). `stillWanted`, when set, is
// asked by the commit queue right before the change is written, without
// the store's lock: false drops it.
struct StateChange {
  std::optional<SaleRow> sale;
  std::vector<std::pair<std::string, int>> unitDeltas;
  std::string redeemCode;
  std::string releaseCode;
  std::vector<Event> events;
  bool resetCounters = false;
  std::function<bool()> stillWanted;
};

// One stored code for the operator's listings: held here (`machine` is the
// machine it came from) or issued here (`machine` is where it is collected).
struct StoredCode {
  std::int64_t number = 0;  // the sale's number
  std::string code;
  std::string itemCode;
  int units = 0;
  int machine = 0;
  std::int64_t at = 0;  // recorded, seconds since the Unix epoch
};

// One stretch of a listing, newest first, and where the next one begins:
// pass `next` as `before` to go on; 0 when nothing older can match.
template <typename Row>
struct ListingPage {
  std::vector<Row> rows;
  std::int64_t next = 0;
};

// What a state file holds, as a look that changes nothing finds it.
struct StateSummary {
  bool exists = false;  // false: start-up would create it
  std::int64_t bytes = 0;
  std::int64_t schemaVersion = 0;
  std::map<std::string, int> units;  // stored units by item code
  std::int64_t heldCodes = 0;
  std::int64_t sales = 0;
};

// How writing one change ended.
enum class WriteOutcome { kWritten, kFailed, kNotWanted };

// Why a state file can no longer be trusted.
enum class StoreFault {
  kNone,
  kReplaced,     // the path no longer names the open file (moved, replaced
                 // or deleted): every later write fails
  kOverwritten,  // another program wrote into the open file (a copy over
                 // it): every later write fails
  kUnwritable,   // the file cannot be written (its mode, a read-only
                 // mount): writes fail until it can again
  kDamaged,      // the page check found damage
  kSyncFailed,   // a sync to the disk failed, so what the disk holds of the
                 // writes since the last good one is unknown and no later
                 // sync can vouch for them: every later write fails
};

// True for the faults after which the node writes a rescue copy.
bool needsRescue(StoreFault fault);

// The store's health: a fault with one line naming the file and what was
// found, whether the page check still runs, and the rescue copy written
// since the node started (empty when none).
struct StoreHealth {
  StoreFault fault = StoreFault::kNone;
  std::string detail;
  bool checking = false;
  std::string rescue;
};

// What the machine holds in memory, the last word on what it acknowledged:
// units on hand of each catalogue item, and the codes held here.
struct Holdings {
  std::vector<std::pair<Item, int>> stock;
  std::vector<HeldCode> held;
};

// The durable state of one machine in SQLite: units on hand, every sale,
// the events and the audit counters. A file is locked by the node that
// opened it; without a file the same tables live in memory. Every write is
// one transaction; reads see only committed state. Thread-safe.
class StateStore {
 public:
  // Opens (or creates) FILE, migrates schema version 1 in place, and locks
  // its path and the file against a second node. An existing empty file, a
  // missing one, or one that is not the state FILE.lock names, is taken only
  // with `initEmpty`. Sets `store` only when ok. A large file is checked
  // page by page in the background (after a crash, once its WAL is in it).
  // Times written into the file are read from `clock` (the system's when not
  // given), which outlives the store.
  static Status open(const std::string& path, bool initEmpty,
                     std::unique_ptr<StateStore>* store);
  static Status open(const std::string& path, bool initEmpty,
                     std::unique_ptr<StateStore>* store, const Clock& clock);
  // Reads the file at `path` without changing or locking it (also while a
  // node runs on it) and says whether start-up would take it: the first
  // fault when it would not. Fills `summary` when ok.
  static Status inspect(const std::string& path, bool initEmpty,
                        StateSummary* summary);
  // The same tables in memory, for a node without a state file.
  static std::unique_ptr<StateStore> openInMemory();
  static std::unique_ptr<StateStore> openInMemory(const Clock& clock);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Stored units per item code, and (when `held` is not null) the codes
  // held here, oldest first.
  bool load(std::map<std::string, int>* stock, std::vector<HeldCode>* held,
            std::string* error);
  // Calls `take` with each code held here, oldest first, read straight from
  // its row (heldSince as stored, no age); `take` must not call the store.
  bool loadHeldCodes(const std::function<void(const HeldCode&)>& take,
                     std::string* error);

  // Stores `units` for every code that the file does not hold yet.
  bool addMissingStock(const std::map<std::string, int>& units);

  // Writes `changes` in one transaction when it can; when that fails, each
  // on its own, so one bad change fails alone. One outcome per change, each
  // durable once kWritten: write() then sync().
  std::vector<WriteOutcome> commit(const std::vector<StateChange*>& changes);
  // commit() without its sync: what is kWritten is in the WAL, and durable
  // only once a later sync() returns true. Callers order writes themselves.
  std::vector<WriteOutcome> write(const std::vector<StateChange*>& changes);
  // Makes every transaction written so far durable (the WAL's data synced
  // to the disk); false when the sync failed, or one failed before (see
  // syncFailed). Any thread, also while another writes; without a file,
  // nothing to do.
  bool sync();
  // Told that a sync failed with `error` (an errno): from then on every
  // sync and write fails (StoreFault::kSyncFailed), and the file is closed
  // without copying its journal in. Any thread.
  void syncFailed(int error) EXCLUDES(healthMutex_);

  // History and audit, read on demand.
  std::list<Sale> sales() const;
  std::vector<IssuedCode> issuedCodes() const;
  Counters counters() const;
  std::int64_t eventCount(const std::string& kind) const;

  // Listings for the operator, read a stretch at a time so that no call
  // holds the store for long: rows numbered below `before` (0: from the
  // newest), recorded at or after `since` (seconds since the Unix epoch),
  // at most `count`. Codes still held here (`held`) or issued here; events
  // of `kind` (empty: every kind).
  ListingPage<StoredCode> codesBefore(bool held, std::int64_t before,
                                      std::int64_t since, int count) const;
  ListingPage<EventRow> eventsBefore(const std::string& kind,
                                     std::int64_t before, std::int64_t since,
                                     int count) const;
  // Copies the database, while it is in use, to the new file `target`
  // (mode 0600, made here, never over an existing one) through SQLite's
  // online backup, a few pages at a time; later writes are in the copy up
  // to its end. The copy carries the identity of the node's state, so a
  // start takes it in place of the file. Sets `bytes` to its size when ok.
  Status backupTo(const std::string& target, std::int64_t* bytes);

  // Writes a rescue copy beside the path (FILE.rescue-<UTC time>, 0600):
  // what the open file still holds, through SQLite's online backup, made to
  // agree with `holdings` (its stock and held codes). After an overwrite,
  // or when the copy is not sound, the copy is built from `holdings` alone.
  // Sets `where` when ok, and `withHistory` (when not null) to whether the
  // history is in it; health() names it from then on. Any thread.
  Status rescue(const Holdings& holdings, std::string* where,
                bool* withHistory = nullptr);

  // True when a write transaction can be begun now (the file is writable).
  bool isWritable() const;
  // Compares the open file with what its path names now (device and
  // inode), with how this node last left it (size, times, header) and
  // whether it can be written: a fault found fails the writes (see
  // StoreFault). Cheap; any thread.
  StoreHealth checkHealth();
  // The health as last found, without looking at the path.
  StoreHealth health() const;
  // True once a fault refuses every write (see StoreFault). Any thread.
  bool writesRefused() const EXCLUDES(healthMutex_);
  // Closes the file cleanly (its -wal and -shm files go); every later
  // write fails and every read finds nothing. Idempotent.
  void close();
  // The file, or empty in memory.
  const std::string& path() const { return path_; }

 private:
  StateStore(sqlite3* db, std::string path, int pathLockFd, int fileFd,
             const Clock& clock);
  // The open file as this node last left it.
  struct FileSignature {
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::string header;  // the database header, its first 100 bytes
  };

  bool execute(const char* sql) const REQUIRES(mutex_);
  // Why the path no longer names the open file, or another program wrote
  // into it (`withHeader`: its header is read and compared too), if so.
  std::optional<std::pair<StoreFault, std::string>> fileFault(bool withHeader)
      REQUIRES(mutex_);
  // Why the file cannot be written now, if it cannot.
  std::optional<std::string> unwritable() const;
  bool takeSignature() REQUIRES(mutex_);
  // After a commit: false, with the fault set, when what was written went
  // into a file that the path no longer names or another program wrote
  // into (lost at the next start, so not acknowledged).
  bool stillTrusted() REQUIRES(mutex_);
  // A PASSIVE checkpoint once the WAL holds enough frames, after which the
  // file is as this node left it.
  void checkpointIfDue() REQUIRES(mutex_);
  void setFault(StoreFault fault, const std::string& detail)
      EXCLUDES(healthMutex_);
  void setFaultLocked(StoreFault fault, const std::string& detail)
      REQUIRES(healthMutex_);
  void clearUnwritable() EXCLUDES(healthMutex_);
  // The -wal and -shm files of a file this node no longer trusts, removed
  // once closed so that they are not read into a file put at the path.
  void dropJournal();
  // The identity of the state this node keeps, which FILE.lock names; empty
  // in memory.
  std::string identity() const EXCLUDES(healthMutex_);
  void startPageCheck();
  void stopPageCheck();
  // The wall time of one write, read once for all its changes.
  struct WriteTime {
    std::int64_t seconds = 0;
    std::string text;  // ISO 8601 UTC with milliseconds
  };
  struct Totals;
  // `count` changes in one transaction, committed (true) or rolled back.
  bool transact(StateChange* const* changes, std::size_t count,
                const WriteTime& time) REQUIRES(mutex_);
  // Writes one change; what it adds to units and counters goes to `totals`.
  bool apply(const StateChange& change, const WriteTime& time, Totals* totals)
      REQUIRES(mutex_);
  bool insertSale(const SaleRow& row, std::int64_t recordedAt) REQUIRES(mutex_);
  bool addUnits(const std::string& code, std::int64_t delta, Totals* totals)
      REQUIRES(mutex_);
  bool writeUnits(const std::pair<std::string, std::int64_t>& units)
      REQUIRES(mutex_);
  // One event with its time `at`; its audit counters go to `totals`.
  bool writeEvent(const Event& event, const std::string& at, Totals* totals)
      REQUIRES(mutex_);
  bool writeCounters(Totals* totals) REQUIRES(mutex_);
  // Writes what `totals` holds and empties it.
  bool writeTotals(Totals* totals) REQUIRES(mutex_);
  sqlite3_stmt* prepared(int which) REQUIRES(mutex_);

  sqlite3* db_ GUARDED_BY(mutex_);  // null once closed
  const std::string path_;
  const int pathLockFd_;  // the lock file beside the path
  const int fileFd_;      // the state file, locked
  const Clock& clock_;
  // The WAL, opened beside SQLite's own descriptor for sync(); set by
  // open() before the store is handed out, closed by the destructor.
  int walFd_ = -1;
  // Set once open() has taken the file as this node's state; only then is
  // the file's journal put back on close.
  bool opened_ = false;
  mutable Mutex mutex_;
  std::vector<sqlite3_stmt*> statements_ GUARDED_BY(mutex_);
  FileSignature signature_ GUARDED_BY(mutex_);
  // Frames in the WAL, set by SQLite's WAL hook inside a commit (mutex_
  // held, which the analysis cannot see).
  int walFrames_ = 0;
  // The journal files as opened (symbolic links resolved), and their
  // device and inode, for dropJournal.
  std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> journal_;
  mutable Mutex healthMutex_;  // taken after mutex_ when both are
  StoreHealth health_ GUARDED_BY(healthMutex_);
  std::string damage_ GUARDED_BY(healthMutex_);  // the page check's finding
  // The identity of the state this node keeps, which its lock file names:
  // the file's, until a fault shows the path no longer holds that file,
  // when the node's state (its rescue copy, its backups) takes a new one
  // (`leftFile_`) and the file at the path is no longer taken at a start.
  std::string identity_ GUARDED_BY(healthMutex_);
  bool leftFile_ GUARDED_BY(healthMutex_) = false;
  std::atomic<bool> syncLost_{false};  // set once by syncFailed
  sqlite3* checker_ GUARDED_BY(healthMutex_) = nullptr;
  bool checkStopped_ GUARDED_BY(healthMutex_) = false;
  std::thread pageCheck_;
};

// A time as ISO 8601 UTC with seconds, e.g. 2026-12-22T06:30:00Z.
std::string utcTimestamp(std::int64_t secondsSinceEpoch);

#endif  // DVM_CORE_STATE_STORE_H_
