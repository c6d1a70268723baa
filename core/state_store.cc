#include "core/state_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/state_schema.h"
#include "domain/mutex.h"

namespace {

// Marks the file as this node's state ("DVM1").
constexpr int kApplicationId = 0x44564D31;
// Files up to this size are checked page by page at every start.
constexpr std::int64_t kFullCheckBytes = 1 << 20;
// WAL frames after which a commit is followed by a checkpoint (SQLite's
// own default for its automatic one, which this replaces).
constexpr int kCheckpointFrames = 1000;
// The database header at the start of the file.
constexpr std::size_t kHeaderBytes = 100;

using state_schema::kMigrateFromVersion1;
using state_schema::kSalesTable;
using state_schema::kSchemaRest;
using state_schema::kSchemaVersion;

// The statements kept prepared for writes, by index.
enum Statement {
  kInsertSale,
  kAddUnits,
  kInsertUnits,
  kRedeem,
  kRelease,
  kInsertEvent,
  kAddCounters,
  kBegin,
  kCommit,
  kStatementCount
};

const char* const kStatementText[kStatementCount] = {
    "INSERT INTO sales(sale_id, sale_time, item_code, item_name, item_price,"
    " item_num, total_price, prepaid_for, cert_code, from_dvm, recorded_at)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE stock SET units = units + ?2 WHERE item_code = ?1",
    "INSERT INTO stock(item_code, units) VALUES (?1, ?2)",
    "UPDATE sales SET redeemed = 1 WHERE number = (SELECT min(number) FROM"
    " sales WHERE cert_code = ? AND prepaid_for = 0 AND redeemed = 0 AND"
    " released = 0)",
    "UPDATE sales SET released = 1 WHERE number = (SELECT min(number) FROM"
    " sales WHERE cert_code = ? AND prepaid_for = 0 AND redeemed = 0 AND"
    " released = 0)",
    "INSERT INTO events(at, kind, item_code, units, value, peer, cert_code,"
    " result, detail, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO counters(scope, item_code, sold_units, sold_value,"
    " prepaid_units, prepaid_value, accepted_units, accepted_value,"
    " handed_out_units, released_units)"
    " SELECT scope, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9 FROM"
    " (SELECT 'lifetime' AS scope UNION ALL SELECT 'since_reset') WHERE true"
    " ON CONFLICT(scope, item_code) DO UPDATE SET"
    " sold_units = sold_units + excluded.sold_units,"
    " sold_value = sold_value + excluded.sold_value,"
    " prepaid_units = prepaid_units + excluded.prepaid_units,"
    " prepaid_value = prepaid_value + excluded.prepaid_value,"
    " accepted_units = accepted_units + excluded.accepted_units,"
    " accepted_value = accepted_value + excluded.accepted_value,"
    " handed_out_units = handed_out_units + excluded.handed_out_units,"
    " released_units = released_units + excluded.released_units",
    "BEGIN IMMEDIATE",
    "COMMIT",
};

// A statement for one query, finalized when it goes out of scope.
class Query {
 public:
  // A failed prepare leaves a null statement, which ok() reports. Callers that must tell broken
  // SQL or a missing table from an empty result ask ok() before they step.
  Query(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  // Finalizing a null statement does nothing, so a failed prepare needs no special case here.
  ~Query() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement twice.
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  bool next() {
    step_ = ok() ? sqlite3_step(stmt_) : SQLITE_MISUSE;
    return step_ == SQLITE_ROW;
  }
  // True once next() has read every row (not stopped by an error).
  bool finished() const { return step_ == SQLITE_DONE; }
  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(stmt_, column);
    return value ? reinterpret_cast<const char*>(value) : "";
  }
  // The text of `column` into `out`, reusing its room.
  void text(int column, std::string* out) const {
    const unsigned char* value = sqlite3_column_text(stmt_, column);
    out->assign(
        value ? reinterpret_cast<const char*>(value) : "",
        value ? static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))
              : 0);
  }
  void bind(int index, std::int64_t value) {
    if (ok()) sqlite3_bind_int64(stmt_, index, value);
  }
  std::int64_t integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
  }
  bool isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }
  bool isInteger(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int step_ = SQLITE_OK;
};

// Reads the first column of the first row. On failure or without a row, *value is left alone, so a
// default set by the caller stands; the listings rely on this when they look for their oldest row.
bool queryInt(sqlite3* db, const char* sql, std::int64_t* value) {
  Query query(db, sql);
  if (!query.next()) return false;
  *value = query.integer(0);
  return true;
}

bool queryText(sqlite3* db, const char* sql, std::string* value) {
  Query query(db, sql);
  if (!query.next()) return false;
  *value = query.text(0);
  return true;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the string may be a temporary,
// as with the event kind's name in apply().
void bindText(sqlite3_stmt* stmt, int index, const std::string& value) {
  sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}

// Stores an empty string as NULL, so a column such as cert_code or detail shows absence as NULL
// instead of as an empty text.
void bindOptionalText(sqlite3_stmt* stmt, int index, const std::string& value) {
  if (value.empty()) {
    sqlite3_bind_null(stmt, index);
  } else {
    bindText(stmt, index, value);
  }
}

std::int64_t floorSeconds(std::int64_t millis) {
  return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}

// Runs a prepared write to its end. SQLITE_DONE alone counts as success, and a null statement is a
// failure.
bool runStatement(sqlite3_stmt* stmt) {
  const bool done = stmt != nullptr && sqlite3_step(stmt) == SQLITE_DONE;
  if (stmt != nullptr) {
    // The reset makes the statement usable again, after an error too, and clearing the bindings
    // drops the copied values so none leaks into the next use. The change count that apply() reads
    // afterwards is not affected by either.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  return done;
}

// ISO 8601 UTC with milliseconds, e.g. 2026-12-22T06:30:00.123Z.
std::string utcTimestampWithMillis(std::int64_t millisSinceEpoch) {
  const std::int64_t seconds = floorSeconds(millisSinceEpoch);
  std::string text = utcTimestamp(seconds);
  char fraction[8];
  std::snprintf(fraction, sizeof(fraction), ".%03d",
                static_cast<int>(millisSinceEpoch - seconds * 1000));
  text.insert(text.size() - 1, fraction);
  return text;
}

// Deltas of the audit counters that one event makes.
AuditCounters countersOf(const Event& event) {
  AuditCounters delta;
  // The two prepayment kinds count only when the result is an acceptance. The other counted kinds
  // are taken as they come, whatever their result says.
  const bool accepted = event.result == EventResult::kAccepted;
  switch (event.kind) {
    case EventKind::kSale:
      delta.soldUnits = event.units;
      delta.soldValue = event.value;
      break;
    case EventKind::kPrepaymentAsked:
      if (accepted) {
        delta.prepaidUnits = event.units;
        delta.prepaidValue = event.value;
      }
      break;
    case EventKind::kPrepaymentReceived:
      if (accepted) {
        delta.acceptedUnits = event.units;
        delta.acceptedValue = event.value;
      }
      break;
    case EventKind::kRedemption:
      delta.handedOutUnits = event.units;
      break;
    case EventKind::kRelease:
      delta.releasedUnits = event.units;
      break;
    // Other kinds are recorded as events but leave the delta at zero, and apply() then skips the
    // counters.
    default:
      break;
  }
  return delta;
}

bool hasNegative(const AuditCounters& c) {
  return c.soldUnits < 0 || c.soldValue < 0 || c.prepaidUnits < 0 ||
         c.prepaidValue < 0 || c.acceptedUnits < 0 || c.acceptedValue < 0 ||
         c.handedOutUnits < 0 || c.releasedUnits < 0;
}

// A field added to AuditCounters has to be tested here as well, or an event that moves only that
// field would never reach the counters table.
bool isZero(const AuditCounters& c) {
  return c.soldUnits == 0 && c.soldValue == 0 && c.prepaidUnits == 0 &&
         c.prepaidValue == 0 && c.acceptedUnits == 0 && c.acceptedValue == 0 &&
         c.handedOutUnits == 0 && c.releasedUnits == 0;
}

// Replaces the first occurrence only, and returns the text unchanged when there is none. The
// migration script holds each of its placeholders once.
std::string replaced(std::string text, const std::string& what,
                     const std::string& with) {
  const auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

}  // namespace

// The fixed width and the UTC zone make text order the same as time order for four-digit years.
// eventsBefore() depends on that when it compares stored times as strings.
std::string utcTimestamp(std::int64_t secondsSinceEpoch) {
  const std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts;
  // gmtime_r writes into the local struct, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

StateStore::StateStore(sqlite3* db, std::string path, int pathLockFd,
                       int fileFd, const Clock& clock)
    : db_(db),
      path_(std::move(path)),
      pathLockFd_(pathLockFd),
      fileFd_(fileFd),
      clock_(clock),
      statements_(kStatementCount, nullptr) {}

StateStore::~StateStore() {
  close();
  if (walFd_ >= 0) ::close(walFd_);
  if (fileFd_ >= 0) ::close(fileFd_);
  if (pathLockFd_ >= 0) ::close(pathLockFd_);
}

void StateStore::close() {
  stopPageCheck();
  MutexLock lock(mutex_);
  if (db_ == nullptr) return;
  for (sqlite3_stmt*& stmt : statements_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  const StoreHealth now = health();
  const bool distrusted = now.fault == StoreFault::kReplaced ||
                          now.fault == StoreFault::kOverwritten;
  // After a failed sync the journal may hold frames the disk lost: it is
  // left for the next start, which reads only the frames that check out.
  const bool syncLost = syncLost_.load();
  if (opened_ && !distrusted && !syncLost) {
    execute(
        "INSERT INTO meta(key, value) VALUES ('clean_stop', '1')"
        " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                              nullptr);
  }
  // Nothing more goes into a file that another program wrote.
  if (now.fault == StoreFault::kOverwritten || syncLost) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  // The last connection to close removes the -wal and -shm files.
  sqlite3_close(db_);
  db_ = nullptr;
  // Once rescued, the journal of a file no longer at its path (or no
  // longer this node's) must not be read into the file put back there.
  if (distrusted && !now.rescue.empty()) dropJournal();
}

void StateStore::dropJournal() {
  for (const auto& [name, identity] : journal_) {
    struct stat info {};
    if (::lstat(name.c_str(), &info) == 0 && info.st_dev == identity.first &&
        info.st_ino == identity.second) {
      ::unlink(name.c_str());
    }
  }
}

// Runs one or several statements and stops at the first that fails. It takes no lock, so the
// caller holds mutex_. A failure inside a transaction can leave that transaction open for the
// caller to roll back.
bool StateStore::execute(const char* sql) const {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Prepares a write statement at its first use and keeps it until close(). A failed prepare leaves
// the slot null, so the next call tries again. The caller holds mutex_ for as long as it uses the
// statement.
sqlite3_stmt* StateStore::prepared(int which) {
  if (statements_[which] == nullptr) {
    sqlite3_prepare_v3(db_, kStatementText[which], -1,
                       SQLITE_PREPARE_PERSISTENT, &statements_[which], nullptr);
  }
  return statements_[which];
}

namespace {

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// What open() learns about the path before it touches the file.
struct FileFacts {
  bool existed = false;
  bool walLeft = false;
  std::int64_t size = 0;
};

// "a/state.db" gives "a", "state.db" gives "." and "/state.db" gives "/", which would otherwise
// come out as an empty path.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The newest rescue copy of `path` beside it, or empty.
std::string newestRescue(const std::string& path) {
  const std::string directory = directoryOf(path);
  const std::string base =
      path.substr(path.find_last_of('/') == std::string::npos
                      ? 0
                      : path.find_last_of('/') + 1) +
      ".rescue-";
  std::string newest;
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.compare(0, base.size(), base) == 0 && name > newest) {
        newest = name;
      }
    }
    ::closedir(listing);
  }
  if (newest.empty()) return "";
  return path.find('/') == std::string::npos ? newest
                                             : directory + "/" + newest;
}

// A node that ran on `path` leaves FILE.lock beside it: a state file
// missing there was removed, and is not taken as new unless asked.
Status missingState(const std::string& path, bool initEmpty) {
  struct stat lock {};
  if (initEmpty || ::stat((path + ".lock").c_str(), &lock) != 0) {
    return Status::Ok();
  }
  const std::string rescue = newestRescue(path);
  return Status::Error(
      "state file " + path + " is missing, but " + path +
      ".lock shows that a node kept its state there: put the file back" +
      (rescue.empty() ? "" : " (or its rescue copy " + rescue + ")") +
      ", or start with --state-init to begin with an empty state on purpose");
}

Status inspectPath(const std::string& path, bool initEmpty, FileFacts* facts) {
  struct stat info;
  facts->existed = ::stat(path.c_str(), &info) == 0;
  if (!facts->existed && errno == ENOENT) {
    const Status missing = missingState(path, initEmpty);
    if (!missing.ok()) return missing;
  }
  facts->size = facts->existed ? info.st_size : 0;
  // A -wal file left beside the state means it was not closed cleanly
  // (once opened, SQLite makes a new one at once).
  struct stat wal;
  facts->walLeft = ::stat((path + "-wal").c_str(), &wal) == 0;
  if (facts->existed && S_ISREG(info.st_mode) && info.st_size == 0 &&
      !initEmpty) {
    return Status::Error(
        "state file " + path +
        " is empty; start with --state-init to create a new state in it");
  }
  if (facts->existed &&
      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EROFS || errno == EPERM)) {
    return Status::Error("cannot use state file " + path +
                         ": it cannot be written (" + std::strerror(errno) +
                         ")");
  }
  const std::string directory = directoryOf(path);
  // A directory that cannot be reached is left to the open to name.
  if (::access(directory.c_str(), X_OK) == 0 &&
      ::access(directory.c_str(), W_OK) != 0 &&
      (errno == EACCES || errno == EROFS)) {
    return Status::Error("cannot use state file " + path + ": its directory " +
                         directory +
                         " is read-only, and the node writes its journal "
                         "and lock files beside the file");
  }
  return Status::Ok();
}

// Opens `file` (creating it) and locks it for this node alone.
Status lockFile(const std::string& file, const std::string& path, int* fd) {
  *fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (*fd < 0) {
    return Status::Error("cannot open " +
                         std::string(file == path ? "state file " : "") + file +
                         ": " + std::strerror(errno));
  }
  // The lock belongs to this open descriptor and lasts until it is closed, so the descriptor is
  // kept for the life of the store. LOCK_NB makes a second node fail at once instead of waiting,
  // and O_CLOEXEC keeps the lock from being carried into a program that this process starts.
  if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return Status::Ok();
  // Saved first, because close() may overwrite errno.
  const int reason = errno;
  ::close(*fd);
  *fd = -1;
  return Status::Error(reason == EWOULDBLOCK
                           ? "state file " + path + " is in use by another node"
                           : "cannot lock " + file + ": " +
                                 std::strerror(reason));
}

// The node holds two locks: one on the path (a lock file beside it, so a
// file put in its place is still taken) and one on the file itself (so the
// file moved to another name is still taken).
Status lockState(const std::string& path, int* pathLock, int* fileLock) {
  // The path lock comes first, so a missing state file is created by the second call only while
  // this node holds the path.
  Status status = lockFile(path + ".lock", path, pathLock);
  if (!status.ok()) return status;
  // When this fails, the path lock is given back, so the caller gets either both descriptors or
  // neither.
  status = lockFile(path, path, fileLock);
  if (!status.ok()) {
    ::close(*pathLock);
    *pathLock = -1;
  }
  return status;
}

// The lock file names the state a node last kept at the path by its
// identity, a random number that the state file carries in its meta table
// (and so does every backup and rescue copy of it): one line of a fixed
// length, written in place, as the lock file must keep its inode.
constexpr char kMarkStart[] = "state ";
constexpr std::size_t kMarkStartChars = sizeof(kMarkStart) - 1;
constexpr std::size_t kIdentityChars = 32;

std::string newIdentity() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string identity;
  while (identity.size() < kIdentityChars) {
    std::uint32_t bits = random();
    for (int i = 0; i < 8; ++i, bits >>= 4) identity += kHex[bits & 15];
  }
  return identity;
}

// The identity that the lock file open at `fd` names; empty when it names
// none (left by a node that wrote no mark, or cut by a crash).
std::string markedIdentity(int fd) {
  char text[kMarkStartChars + kIdentityChars + 2];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  const std::string line(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (line.size() != kMarkStartChars + kIdentityChars + 1 ||
      line.compare(0, kMarkStartChars, kMarkStart) != 0 ||
      line.back() != '\n') {
    return "";
  }
  return line.substr(kMarkStartChars, kIdentityChars);
}

bool markIdentity(int fd, const std::string& identity) {
  const std::string line = kMarkStart + identity + "\n";
  return ::pwrite(fd, line.data(), line.size(), 0) ==
             static_cast<ssize_t>(line.size()) &&
         ::ftruncate(fd, static_cast<off_t>(line.size())) == 0 &&
         ::fdatasync(fd) == 0;
}

// The identity that the state file carries, empty when it carries none
// (written before files had one, or of schema version 1, without a meta
// table); false when the row cannot be read.
bool carriedIdentity(sqlite3* db, std::string* identity) {
  Query query(db, "SELECT value FROM meta WHERE key = 'identity'");
  identity->clear();
  if (query.next()) *identity = query.text(0);
  return !query.ok() || query.finished() || !identity->empty();
}

// A file at the path that is not the state its lock file names (another
// file moved or copied over it) is taken only when asked, as a start on it
// would lose what the node held in its own.
Status foreignState(const std::string& path, const std::string& marked,
                    const std::string& carried, bool initEmpty) {
  if (initEmpty || marked.empty() || carried == marked) return Status::Ok();
  const std::string rescue = newestRescue(path);
  return Status::Error(
      "state file " + path + " is not the state that " + path +
      ".lock shows a node last kept there (was another file moved or copied "
      "over it?): put that state back" +
      (rescue.empty() ? "" : " (its rescue copy is " + rescue + ")") +
      ", or start with --state-init to take " + path +
      " as this node's state on purpose");
}

// The version of a file that holds this node's state, creating the schema
// in a new one; a file that is not the state that the lock file names
// (`marked`) is refused unless `initEmpty`.
Status identify(sqlite3* db, const std::string& path, const std::string& marked,
                bool initEmpty, std::int64_t* version) {
  std::int64_t applicationId = 0;
  std::int64_t tables = 0;
  if (!queryInt(db, "PRAGMA application_id", &applicationId) ||
      !queryInt(db, "PRAGMA user_version", version) ||
      !queryInt(db, "SELECT count(*) FROM sqlite_master", &tables)) {
    return Status::Error(
        "state file " + path +
        " is not this node's database or is damaged: " + sqlite3_errmsg(db));
  }
  const bool created = applicationId == 0 && *version == 0 && tables == 0;
  std::string carried;
  if (applicationId == kApplicationId && !carriedIdentity(db, &carried)) {
    return Status::Error("state file " + path + " is damaged");
  }
  if (applicationId == kApplicationId || created) {
    const Status foreign = foreignState(path, marked, carried, initEmpty);
    if (!foreign.ok()) return foreign;
  }
  if (created) {
    const std::string create =
        std::string("BEGIN IMMEDIATE;") + kSalesTable + kSchemaRest +
        "PRAGMA application_id=" + std::to_string(kApplicationId) +
        ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
    if (!exec(db, create.c_str())) {
      return Status::Error("cannot create state file " + path + ": " +
                           sqlite3_errmsg(db));
    }
    *version = kSchemaVersion;
  } else if (applicationId != kApplicationId) {
    return Status::Error("state file " + path + " is not this node's database");
  }
  return Status::Ok();
}

// A stock row whose units are not a count, as a hand edit leaves it, named
// with its item and value.
std::optional<std::string> badUnits(sqlite3* db) {
  // The type is tested as well as the range, since an SQLite column can hold text or a fraction
  // where an integer is declared. The first such row is enough to refuse the file.
  Query bad(db,
            "SELECT item_code, units FROM stock WHERE typeof(units) != "
            "'integer' OR units NOT BETWEEN 0 AND 2147483647 LIMIT 1");
  if (!bad.next()) return std::nullopt;
  return "the units of item " + bad.text(0) + " (\"" + bad.text(1) +
         "\") are not a count from 0 to 2147483647";
}

// Why a file whose pages failed the check is refused: a value that a hand
// edit left against a table's rule is named; anything else is damage.
Status refusedPages(sqlite3* db, const std::string& path,
                    const std::string& check) {
  // quick_check also reports broken table rules. The stock is searched first because it can name
  // the item and the value, while the text of the check names no more than the table.
  if (const std::optional<std::string> units = badUnits(db)) {
    return Status::Error("state file " + path + ": " + *units);
  }
  if (check.find("constraint failed") != std::string::npos) {
    return Status::Error("state file " + path +
                         " holds a value that its table does not allow (" +
                         check + ")");
  }
  return Status::Error("state file " + path + " is damaged");
}

// A small file is checked page by page before it is served. A larger one
// is served at once and checked page by page in the background
// (`deferred`), since the check costs start-up time in proportion to the
// history; at start its size must match its page count exactly, which
// catches a cut file. After a crash its WAL is first recovered and copied
// into it (SQLite refuses a file far shorter than that needs), so that, as
// after a clean stop, the file alone holds the state; when another
// connection keeps that from being done now, every page is checked here.
Status checkPages(sqlite3* db, const std::string& path, const FileFacts& facts,
                  std::int64_t version, bool* deferred) {
  *deferred = version == kSchemaVersion && facts.existed &&
              facts.size > kFullCheckBytes;
  if (*deferred && facts.walLeft) {
    const int copied = sqlite3_wal_checkpoint_v2(
        db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    *deferred = copied == SQLITE_OK;
    if (copied != SQLITE_OK && copied != SQLITE_BUSY &&
        copied != SQLITE_LOCKED) {
      return Status::Error("state file " + path + " is damaged");
    }
  }
  if (*deferred) {
    struct stat info {};
    std::int64_t pages = 0;
    std::int64_t pageSize = 0;
    if (::stat(path.c_str(), &info) != 0 ||
        !queryInt(db, "PRAGMA page_count", &pages) ||
        !queryInt(db, "PRAGMA page_size", &pageSize) ||
        pages * pageSize != static_cast<std::int64_t>(info.st_size)) {
      return Status::Error("state file " + path + " is damaged");
    }
    return Status::Ok();
  }
  std::string check;
  if (!queryText(db, "PRAGMA quick_check", &check)) {
    return Status::Error("state file " + path + " is damaged");
  }
  return check == "ok" ? Status::Ok() : refusedPages(db, path, check);
}

Status migrateFromVersion1(sqlite3* db, const std::string& path,
                           std::int64_t* version) {
  const std::string from =
      "cannot upgrade state file " + path + " from schema version 1: ";
  // Looked up beforehand so that the message can name the item. The CHECK of the new stock table
  // would stop the copy too, but without saying which row was at fault.
  if (const std::optional<std::string> units = badUnits(db)) {
    return Status::Error(from + *units);
  }
  // The old tables are renamed out of the way, the new ones created and filled, and only then are
  // the counters added up from the copied sales. The version number changes in the same
  // transaction, so an interrupted upgrade leaves a version 1 file that the next start can upgrade
  // again.
  const std::string migrate =
      "BEGIN IMMEDIATE;" +
      replaced(replaced(replaced(kMigrateFromVersion1, "%SALES%", kSalesTable),
                        "%REST%", kSchemaRest),
               "%COUNTERS%", state_schema::kCountersFromSales) +
      "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
  if (!exec(db, migrate.c_str())) {
    // The message is built before the rollback, which would replace the connection's last error
    // with its own result.
    const Status failed = Status::Error(from + sqlite3_errmsg(db));
    exec(db, "ROLLBACK");
    return failed;
  }
  *version = kSchemaVersion;
  return Status::Ok();
}

// Runs after the migration, so a version other than the current one is by now one that this code
// cannot read.
Status checkSchema(sqlite3* db, const std::string& path, std::int64_t version) {
  if (version != kSchemaVersion) {
    return Status::Error("state file " + path + " has schema version " +
                         std::to_string(version) + ", expected " +
                         std::to_string(kSchemaVersion));
  }
  // Preparing a statement resolves its table and columns, which is all that is tested here.
  // Nothing is stepped, so the cost does not grow with the history.
  for (const char* sql :
       {"SELECT item_code, units FROM stock LIMIT 0",
        "SELECT number, sale_id, sale_time, item_code, item_name, item_price, "
        "item_num, total_price, prepaid_for, cert_code, redeemed, released, "
        "from_dvm, recorded_at FROM sales LIMIT 0",
        "SELECT number, at, kind FROM events LIMIT 0",
        "SELECT scope, item_code, released_units FROM counters LIMIT 0"}) {
    if (!Query(db, sql).ok()) {
      return Status::Error("state file " + path +
                           " is damaged: it lacks this node's tables");
    }
  }
  return Status::Ok();
}

// Files written before events had a source gain the column, empty in
// their older rows; a node that does not know it writes and reads the
// other columns as before.
Status addEventSource(sqlite3* db, const std::string& path) {
  if (Query(db, "SELECT source FROM events LIMIT 0").ok()) return Status::Ok();
  if (exec(db, "ALTER TABLE events ADD COLUMN source TEXT"))
    return Status::Ok();
  return Status::Error("cannot write state file " + path + ": " +
                       sqlite3_errmsg(db));
}

// WAL with a sync at every commit, the file marked as in use until a
// clean close, and its identity (given one when it has none yet).
Status startWriting(sqlite3* db, const std::string& path,
                    std::string* identity) {
  std::string mode;
  if (!queryText(db, "PRAGMA journal_mode=WAL", &mode) || mode != "wal" ||
      !exec(db, "PRAGMA synchronous=FULL")) {
    return Status::Error("cannot switch state file " + path +
                         " to WAL mode: " + sqlite3_errmsg(db));
  }
  std::string mark =
      "BEGIN IMMEDIATE;"
      "INSERT INTO meta(key, value) VALUES ('clean_stop', '0')"
      " ON CONFLICT(key) DO UPDATE SET value = excluded.value;";
  carriedIdentity(db, identity);
  if (identity->empty()) {
    *identity = newIdentity();
    mark += "INSERT INTO meta(key, value) VALUES ('identity', '" + *identity +
            "');";
  }
  if (!exec(db, (mark + "COMMIT;").c_str())) {
    const Status failed = Status::Error("cannot write state file " + path +
                                        ": " + sqlite3_errmsg(db));
    exec(db, "ROLLBACK");
    return failed;
  }
  return Status::Ok();
}

// Takes the file open at `db` as this node's state, or says why not: its
// identity (`marked`: the one FILE.lock names), its pages (`deferred`: to
// be checked in the background), its schema, upgraded from version 1; then
// marks it in use and sets `identity` to the identity it carries.
Status takeState(sqlite3* db, const std::string& path, const FileFacts& facts,
                 const std::string& marked, bool initEmpty, bool* deferred,
                 std::string* identity) {
  std::int64_t version = 0;
  Status status = identify(db, path, marked, initEmpty, &version);
  if (status.ok()) status = checkPages(db, path, facts, version, deferred);
  if (status.ok() && version == 1) {
    status = migrateFromVersion1(db, path, &version);
  }
  if (status.ok()) status = checkSchema(db, path, version);
  if (status.ok()) status = addEventSource(db, path);
  if (status.ok()) status = startWriting(db, path, identity);
  return status;
}

}  // namespace

Status StateStore::open(const std::string& path, bool initEmpty,
                        std::unique_ptr<StateStore>* opened) {
  return open(path, initEmpty, opened, systemClock());
}

Status StateStore::open(const std::string& path, bool initEmpty,
                        std::unique_ptr<StateStore>* opened,
                        const Clock& clock) {
  FileFacts facts;
  Status status = inspectPath(path, initEmpty, &facts);
  int pathLock = -1;
  int fileLock = -1;
  if (status.ok()) status = lockState(path, &pathLock, &fileLock);
  if (!status.ok()) return status;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    status = Status::Error("cannot open state file " + path + ": " +
                           (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    ::close(fileLock);
    ::close(pathLock);
    return status;
  }
  std::unique_ptr<StateStore> store(
      new StateStore(db, path, pathLock, fileLock, clock));
  sqlite3_busy_timeout(db, 2000);
  bool deferred = false;
  std::string identity;
  status = takeState(db, path, facts, markedIdentity(pathLock), initEmpty,
                     &deferred, &identity);
  if (!status.ok()) return status;
  // Checkpoints are the node's own, so it knows each time it writes the
  // file itself rather than its WAL.
  sqlite3_wal_hook(
      db,
      [](void* frames, sqlite3*, const char*, int count) {
        *static_cast<int*>(frames) = count;
        return SQLITE_OK;
      },
      &store->walFrames_);
  {
    MutexLock lock(store->mutex_);
    store->checkpointIfDue();
    if (!store->takeSignature()) {
      return Status::Error("cannot read state file " + path + ": " +
                           std::strerror(errno));
    }
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  const std::string named = resolved != nullptr ? resolved : path;
  std::free(resolved);
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat info {};
    if (::stat((named + suffix).c_str(), &info) == 0) {
      store->journal_.emplace_back(named + suffix,
                                   std::make_pair(info.st_dev, info.st_ino));
    }
  }
  // Commits are synced by sync(), through a descriptor of the WAL's own.
  store->walFd_ = ::open((named + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat wal {};
  if (store->walFd_ < 0 || ::fstat(store->walFd_, &wal) != 0 ||
      store->journal_.empty() ||
      wal.st_ino != store->journal_[0].second.second ||
      !exec(db, "PRAGMA synchronous=NORMAL")) {
    return Status::Error("cannot open the WAL of state file " + path + ": " +
                         std::strerror(errno));
  }
  // From here on a file put at the path in place of this one is refused.
  if (!markIdentity(pathLock, identity)) {
    return Status::Error("cannot write " + path +
                         ".lock: " + std::strerror(errno));
  }
  {
    MutexLock lock(store->healthMutex_);
    store->identity_ = identity;
  }
  store->opened_ = true;
  if (deferred) store->startPageCheck();
  *opened = std::move(store);
  return Status::Ok();
}

std::unique_ptr<StateStore> StateStore::openInMemory() {
  return openInMemory(systemClock());
}

std::unique_ptr<StateStore> StateStore::openInMemory(const Clock& clock) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  nullptr);
  std::unique_ptr<StateStore> store(new StateStore(db, "", -1, -1, clock));
  const std::string create =
      std::string("BEGIN;") + kSalesTable + kSchemaRest + "COMMIT;";
  {
    MutexLock lock(store->mutex_);
    store->execute(create.c_str());
  }
  return store;
}

bool StateStore::load(std::map<std::string, int>* stock,
                      std::vector<HeldCode>* held, std::string* error) {
  {
    MutexLock lock(mutex_);
    if (db_ == nullptr) {
      *error = "the state file is closed";
      return false;
    }
    Query units(db_, "SELECT item_code, units FROM stock");
    if (!units.ok()) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
    while (units.next()) {
      const std::int64_t count = units.integer(1);
      if (!units.isInteger(1) || count < 0 || count > 2147483647) {
        *error = "the units of item " + units.text(0) + " (\"" + units.text(1) +
                 "\") are not a count from 0 to 2147483647";
        return false;
      }
      (*stock)[units.text(0)] = static_cast<int>(count);
    }
  }
  if (held == nullptr) return true;
  return loadHeldCodes([held](const HeldCode& code) { held->push_back(code); },
                       error);
}

bool StateStore::loadHeldCodes(const std::function<void(const HeldCode&)>& take,
                               std::string* error) {
  MutexLock lock(mutex_);
  if (db_ == nullptr) {
    *error = "the state file is closed";
    return false;
  }
  // Where the held rows lie. When they fill a good part of the numbers
  // from the oldest of them to the last sale, one pass over those numbers
  // reads them fastest; else the partial index of held codes finds them
  // ("+number" keeps the planner on it) and they are sorted. Each look
  // costs time in proportion to the codes held, not to the sales.
  Query counted(db_,
                "SELECT count(*), (SELECT min(number) FROM sales), "
                "(SELECT max(number) FROM sales) FROM sales WHERE "
                "prepaid_for = 0 AND redeemed = 0 AND released = 0");
  if (!counted.next()) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  const std::int64_t held = counted.integer(0);
  if (held == 0) return true;
  const std::int64_t last = counted.integer(2);
  const auto dense = [held, last](std::int64_t from) {
    return (static_cast<double>(last) - static_cast<double>(from)) / 4 <
           static_cast<double>(held);
  };
  std::optional<std::int64_t> from;
  if (dense(counted.integer(1))) {
    from = counted.integer(1);
  } else {
    Query oldest(db_,
                 "SELECT min(number) FROM sales INDEXED BY sales_held WHERE "
                 "prepaid_for = 0 AND "
                 "redeemed = 0 AND released = 0");
    if (oldest.next() && dense(oldest.integer(0))) from = oldest.integer(0);
  }
  Query codes(db_, from ? "SELECT cert_code, item_code, item_num, from_dvm, "
                          "recorded_at FROM sales NOT INDEXED WHERE number "
                          ">= ? AND prepaid_for = 0 AND redeemed = 0 AND "
                          "released = 0 ORDER BY number"
                        : "SELECT cert_code, item_code, item_num, from_dvm, "
                          "recorded_at FROM sales WHERE prepaid_for = 0 AND "
                          "redeemed = 0 AND released = 0 ORDER BY +number");
  if (from) codes.bind(1, *from);
  HeldCode code;
  while (codes.next()) {
    codes.text(0, &code.code);
    codes.text(1, &code.itemCode);
    code.units = static_cast<int>(codes.integer(2));
    code.fromDvm = static_cast<int>(codes.integer(3));
    code.heldSince = codes.integer(4);
    take(code);
  }
  if (!codes.finished()) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool StateStore::addMissingStock(const std::map<std::string, int>& units) {
  MutexLock lock(mutex_);
  if (db_ == nullptr) return false;
  if (!execute("BEGIN IMMEDIATE")) return false;
  for (const auto& [code, count] : units) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT OR IGNORE INTO stock(item_code, units) "
                       "VALUES (?, ?)",
                       -1, &stmt, nullptr);
    bindText(stmt, 1, code);
    sqlite3_bind_int64(stmt, 2, count);
    const bool ok = stmt != nullptr && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    if (!ok) {
      execute("ROLLBACK");
      return false;
    }
  }
  if (execute("COMMIT")) return sync();
  execute("ROLLBACK");
  return false;
}

// What the changes of one transaction add to the units and to the audit
// counters, written once per item: before a change that must see them and
// when the transaction ends. A delta of units joins the item's pending one
// only when both have the same sign, so the table's bounds are met (or
// broken) exactly where the changes one by one would meet them.
struct StateStore::Totals {
  std::vector<std::pair<std::string, std::int64_t>> units;
  std::vector<std::pair<std::string, AuditCounters>> counters;
};

bool StateStore::apply(const StateChange& change, const WriteTime& time,
                       Totals* totals) {
  if (change.sale && !insertSale(*change.sale, time.seconds)) return false;
  for (const auto& [code, delta] : change.unitDeltas) {
    if (!addUnits(code, delta, totals)) return false;
  }
  for (const auto& [code, which] :
       {std::make_pair(&change.redeemCode, kRedeem),
        std::make_pair(&change.releaseCode, kRelease)}) {
    if (code->empty()) continue;
    sqlite3_stmt* stmt = prepared(which);
    if (stmt == nullptr) return false;
    bindText(stmt, 1, *code);
    if (!runStatement(stmt) || sqlite3_changes(db_) != 1) return false;
  }
  if (change.resetCounters) {
    if (!writeCounters(totals)) return false;
    const std::string reset =
        "DELETE FROM counters WHERE scope = 'since_reset';"
        "INSERT INTO meta(key, value) VALUES ('reset_at', '" +
        utcTimestamp(time.seconds) +
        "') ON CONFLICT(key) DO UPDATE SET value = excluded.value;";
    if (!execute(reset.c_str())) return false;
  }
  for (const Event& event : change.events) {
    if (!writeEvent(event, time.text, totals)) return false;
  }
  return true;
}

bool StateStore::insertSale(const SaleRow& row, std::int64_t recordedAt) {
  sqlite3_stmt* stmt = prepared(kInsertSale);
  if (stmt == nullptr) return false;
  bindText(stmt, 1, row.saleId);
  bindText(stmt, 2, row.saleTime);
  bindText(stmt, 3, row.item.code);
  bindText(stmt, 4, row.item.name);
  sqlite3_bind_int64(stmt, 5, row.item.price);
  sqlite3_bind_int64(stmt, 6, row.itemNum);
  sqlite3_bind_int64(stmt, 7, row.totalPrice);
  if (row.prepaidFor < 0) {
    sqlite3_bind_null(stmt, 8);
  } else {
    sqlite3_bind_int64(stmt, 8, row.prepaidFor);
  }
  bindOptionalText(stmt, 9, row.certCode);
  if (row.prepaidFor == 0) {
    sqlite3_bind_int64(stmt, 10, row.fromDvm);
  } else {
    sqlite3_bind_null(stmt, 10);
  }
  sqlite3_bind_int64(stmt, 11, recordedAt);
  return runStatement(stmt);
}

bool StateStore::addUnits(const std::string& code, std::int64_t delta,
                          Totals* totals) {
  auto pending =
      std::find_if(totals->units.begin(), totals->units.end(),
                   [&](const auto& each) { return each.first == code; });
  if (pending != totals->units.end() && (pending->second < 0) != (delta < 0) &&
      pending->second != 0 && delta != 0) {
    if (!writeUnits(*pending)) return false;
    pending->second = 0;
  }
  if (pending == totals->units.end()) {
    totals->units.emplace_back(code, delta);
  } else {
    pending->second += delta;
  }
  return true;
}

bool StateStore::writeUnits(const std::pair<std::string, std::int64_t>& units) {
  for (const int which : {kAddUnits, kInsertUnits}) {
    sqlite3_stmt* stmt = prepared(which);
    if (stmt == nullptr) return false;
    bindText(stmt, 1, units.first);
    sqlite3_bind_int64(stmt, 2, units.second);
    if (!runStatement(stmt)) return false;
    if (sqlite3_changes(db_) == 1) return true;
  }
  return false;
}

bool StateStore::writeEvent(const Event& event, const std::string& at,
                            Totals* totals) {
  sqlite3_stmt* stmt = prepared(kInsertEvent);
  if (stmt == nullptr) return false;
  bindText(stmt, 1, at);
  bindText(stmt, 2, eventKindName(event.kind));
  bindOptionalText(stmt, 3, event.item);
  sqlite3_bind_int64(stmt, 4, event.units);
  sqlite3_bind_int64(stmt, 5, event.value);
  sqlite3_bind_int64(stmt, 6, event.peer);
  bindOptionalText(stmt, 7, event.code);
  bindOptionalText(stmt, 8, eventResultName(event.result));
  bindOptionalText(stmt, 9, event.detail);
  bindText(stmt, 10, eventSourceName(event.source));
  if (!runStatement(stmt)) return false;
  const AuditCounters delta = countersOf(event);
  if (isZero(delta)) return true;
  auto pending =
      std::find_if(totals->counters.begin(), totals->counters.end(),
                   [&](const auto& each) { return each.first == event.item; });
  if (pending == totals->counters.end()) {
    totals->counters.emplace_back(event.item, AuditCounters{});
    pending = std::prev(totals->counters.end());
  }
  pending->second += delta;
  // A count taken back (none is today) is written at once, as the
  // table's bounds would see it.
  return !hasNegative(delta) || writeCounters(totals);
}

bool StateStore::writeCounters(Totals* totals) {
  for (const auto& [item, delta] : totals->counters) {
    sqlite3_stmt* add = prepared(kAddCounters);
    if (add == nullptr) return false;
    bindText(add, 1, item);
    const std::int64_t values[] = {delta.soldUnits,      delta.soldValue,
                                   delta.prepaidUnits,   delta.prepaidValue,
                                   delta.acceptedUnits,  delta.acceptedValue,
                                   delta.handedOutUnits, delta.releasedUnits};
    for (int i = 0; i < 8; ++i) sqlite3_bind_int64(add, i + 2, values[i]);
    if (!runStatement(add)) return false;
  }
  totals->counters.clear();
  return true;
}

bool StateStore::writeTotals(Totals* totals) {
  for (const auto& units : totals->units) {
    if (!writeUnits(units)) return false;
  }
  totals->units.clear();
  return writeCounters(totals);
}

std::vector<WriteOutcome> StateStore::commit(
    const std::vector<StateChange*>& changes) {
  std::vector<WriteOutcome> outcomes = write(changes);
  if (!sync()) {
    for (WriteOutcome& outcome : outcomes) {
      if (outcome == WriteOutcome::kWritten) outcome = WriteOutcome::kFailed;
    }
  }
  return outcomes;
}

bool StateStore::sync() {
  if (walFd_ < 0) return true;
  if (syncLost_.load()) return false;
  if (::fdatasync(walFd_) == 0) return true;
  syncFailed(errno);
  return false;
}

void StateStore::syncFailed(int error) {
  syncLost_.store(true);
  setFault(StoreFault::kSyncFailed,
           "state file " + path_ + " could not be synced to the disk (" +
               std::strerror(error) +
               "): nothing more is acknowledged, since the disk may have "
               "lost writes made before");
}

std::vector<WriteOutcome> StateStore::write(
    const std::vector<StateChange*>& changes) {
  MutexLock lock(mutex_);
  std::vector<WriteOutcome> outcomes(changes.size(), WriteOutcome::kFailed);
  if (db_ == nullptr || writesRefused()) return outcomes;
  WriteTime time;
  const std::int64_t now = clock_.wallMillis();
  time.seconds = floorSeconds(now);
  time.text = utcTimestampWithMillis(now);
  if (transact(changes.data(), changes.size(), time)) {
    if (!stillTrusted()) return outcomes;
    checkpointIfDue();
    outcomes.assign(changes.size(), WriteOutcome::kWritten);
    return outcomes;
  }
  if (changes.size() == 1) return outcomes;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!transact(&changes[i], 1, time)) continue;
    if (!stillTrusted()) return outcomes;
    outcomes[i] = WriteOutcome::kWritten;
  }
  checkpointIfDue();
  return outcomes;
}

bool StateStore::transact(StateChange* const* changes, std::size_t count,
                          const WriteTime& time) {
  if (!runStatement(prepared(kBegin))) return false;
  Totals totals;
  bool ok = true;
  for (std::size_t i = 0; ok && i < count; ++i) {
    ok = apply(*changes[i], time, &totals);
  }
  if (ok && writeTotals(&totals) && runStatement(prepared(kCommit))) {
    return true;
  }
  execute("ROLLBACK");
  return false;
}

bool StateStore::stillTrusted() {
  const auto fault = fileFault(false);
  if (fault) setFault(fault->first, fault->second);
  return !fault;
}

void StateStore::checkpointIfDue() {
  if (path_.empty() || walFrames_ < kCheckpointFrames) return;
  // A change made by another program since the last look must not be
  // taken as this node's own.
  if (const auto fault = fileFault(true)) {
    setFault(fault->first, fault->second);
    return;
  }
  sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                            nullptr);
  walFrames_ = 0;
  takeSignature();
}

// Rebuilds the sales in the order in which they were stored, and returns an empty list once the
// store is closed.
std::list<Sale> StateStore::sales() const {
  MutexLock lock(mutex_);
  std::list<Sale> sales;
  if (db_ == nullptr) return sales;
  Query rows(db_,
             "SELECT sale_id, sale_time, item_code, item_name, item_price, "
             "item_num, total_price, prepaid_for, cert_code, redeemed, "
             "released FROM sales ORDER BY number");
  while (rows.next()) {
    const Item item(rows.text(2), rows.text(3),
                    static_cast<int>(rows.integer(4)));
    const int itemNum = static_cast<int>(rows.integer(5));
    const int total = static_cast<int>(rows.integer(6));
    // A NULL marks a sale without prepayment, which is restored with a null pointer. Read as an
    // integer it would be 0, the value for units held for another machine.
    if (rows.isNull(7)) {
      sales.push_back(Sale::restore(rows.text(0), rows.text(1), item, itemNum,
                                    total, nullptr));
      continue;
    }
    const std::string code = rows.text(8);
    CertificationCode certificationCode(code);
    // A code that was redeemed and one that was released are both spent, and the restored object
    // does not tell them apart.
    if (rows.integer(9) != 0 || rows.integer(10) != 0) {
      certificationCode.markUsed(code);
    }
    const Prepayment prepayment(static_cast<int>(rows.integer(7)),
                                certificationCode);
    sales.push_back(Sale::restore(rows.text(0), rows.text(1), item, itemNum,
                                  total, &prepayment));
  }
  return sales;
}

// Lists the codes that other machines issued for orders paid here, oldest first. Rows without a
// recorded time get the number that starts at the sixth character of their sale id.
std::vector<IssuedCode> StateStore::issuedCodes() const {
  MutexLock lock(mutex_);
  std::vector<IssuedCode> codes;
  if (db_ == nullptr) return codes;
  Query rows(db_,
             "SELECT cert_code, item_code, item_num, prepaid_for, "
             "coalesce(recorded_at, CAST(substr(sale_id, 6) AS INTEGER)) "
             "FROM sales WHERE prepaid_for > 0 ORDER BY number");
  while (rows.next()) {
    codes.push_back(IssuedCode{
        rows.text(0), rows.text(1), static_cast<int>(rows.integer(2)),
        static_cast<int>(rows.integer(3)), rows.integer(4)});
  }
  return codes;
}

// Reads both scopes in one pass into two maps keyed by item code. An item that never moved a
// counter has no row and so no entry.
Counters StateStore::counters() const {
  MutexLock lock(mutex_);
  Counters counters;
  if (db_ == nullptr) return counters;
  Query rows(db_,
             "SELECT scope, item_code, sold_units, sold_value, prepaid_units, "
             "prepaid_value, accepted_units, accepted_value, "
             "handed_out_units, released_units FROM counters");
  while (rows.next()) {
    AuditCounters item;
    item.soldUnits = rows.integer(2);
    item.soldValue = rows.integer(3);
    item.prepaidUnits = rows.integer(4);
    item.prepaidValue = rows.integer(5);
    item.acceptedUnits = rows.integer(6);
    item.acceptedValue = rows.integer(7);
    item.handedOutUnits = rows.integer(8);
    item.releasedUnits = rows.integer(9);
    (rows.text(0) == "lifetime" ? counters.lifetime
                                : counters.sinceReset)[rows.text(1)] = item;
  }
  // Without a reset there is no such row, and resetAt keeps its initial value.
  queryText(db_, "SELECT value FROM meta WHERE key = 'reset_at'",
            &counters.resetAt);
  return counters;
}

// Returns -1 when the store is closed or the query fails, so that 0 always means a real count of
// none.
std::int64_t StateStore::eventCount(const std::string& kind) const {
  MutexLock lock(mutex_);
  if (db_ == nullptr) return -1;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db_, "SELECT count(*) FROM events WHERE kind = ?", -1,
                     &stmt, nullptr);
  bindText(stmt, 1, kind);
  std::int64_t count = -1;
  if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return count;
}

// Takes the write lock and gives it back without changing anything, which shows whether a commit
// could begin now.
bool StateStore::isWritable() const {
  MutexLock lock(mutex_);
  if (db_ == nullptr) return false;
  if (path_.empty()) return true;
  // The probe holds mutex_, so it waits a tenth of a second at most and not the usual two. The
  // value that open() set is restored afterwards.
  sqlite3_busy_timeout(db_, 100);
  const bool ok = execute("BEGIN IMMEDIATE");
  if (ok) execute("ROLLBACK");
  sqlite3_busy_timeout(db_, 2000);
  return ok;
}

namespace {

// Rows one listing call examines at most: a bounded time under the lock.
constexpr std::int64_t kListingSpan = 4096;
// Pages one backup step copies, between which the lock is let go.
constexpr int kBackupPagesPerStep = 256;

// The first number of the stretch of `table` below `before` (0: below the
// newest row, which `before` is then set past).
std::int64_t stretchStart(sqlite3* db, const char* table,
                          std::int64_t* before) {
  // With 10000 as the newest number, a start from 0 sets *before to 10001 and returns 5905, so the
  // stretch covers the 4096 numbers from 5905 to 10000. An empty table gives 1 for both ends and
  // thus an empty stretch.
  if (*before <= 0) {
    const std::string newest =
        std::string("SELECT coalesce(max(number), 0) + 1 FROM ") + table;
    queryInt(db, newest.c_str(), before);
  }
  return std::max<std::int64_t>(1, *before - kListingSpan);
}

// Where the next stretch begins: below the last row when `count` were
// found, else below this stretch when rows there may still match.
std::int64_t nextStretch(const std::vector<std::int64_t>& numbers, int count,
                         std::int64_t low, bool olderCanMatch) {
  // Rows come newest first, so the last number is the lowest, and the next page starts just below
  // it. If a stretch that began at 5905 gave too few rows, 5905 is returned and the next call
  // covers 1809 to 5904. A page can therefore be short or empty while more follow; 0 alone ends
  // the listing.
  if (static_cast<int>(numbers.size()) >= count) return numbers.back();
  return low > 1 && olderCanMatch ? low : 0;
}

}  // namespace

// Lists held codes or codes issued elsewhere, newest first, from one bounded stretch of sales. The
// caller passes the returned next as before until it is 0.
ListingPage<StoredCode> StateStore::codesBefore(bool held, std::int64_t before,
                                                std::int64_t since,
                                                int count) const {
  MutexLock lock(mutex_);
  ListingPage<StoredCode> page;
  if (db_ == nullptr || count <= 0) return page;
  const std::int64_t low = stretchStart(db_, "sales", &before);
  static constexpr char kTime[] =
      "coalesce(recorded_at, CAST(substr(sale_id, 6) AS INTEGER))";
  // The text is put together from constants only, while the caller's values are bound as
  // parameters.
  const std::string sql =
      std::string("SELECT number, cert_code, item_code, item_num, ") +
      (held ? "from_dvm" : "prepaid_for") + ", " + kTime +
      " FROM sales WHERE number >= ?1 AND number < ?2 AND " +
      (held ? "prepaid_for = 0 AND redeemed = 0 AND released = 0"
            : "prepaid_for > 0") +
      " AND " + kTime + " >= ?3 ORDER BY number DESC LIMIT ?4";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return page;
  }
  sqlite3_bind_int64(stmt, 1, low);
  sqlite3_bind_int64(stmt, 2, before);
  sqlite3_bind_int64(stmt, 3, since);
  sqlite3_bind_int64(stmt, 4, count);
  std::vector<std::int64_t> numbers;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* code = sqlite3_column_text(stmt, 1);
    const auto* item = sqlite3_column_text(stmt, 2);
    page.rows.push_back(
        StoredCode{sqlite3_column_int64(stmt, 0),
                   code ? reinterpret_cast<const char*>(code) : "",
                   item ? reinterpret_cast<const char*>(item) : "",
                   sqlite3_column_int(stmt, 3), sqlite3_column_int(stmt, 4),
                   sqlite3_column_int64(stmt, 5)});
    numbers.push_back(page.rows.back().number);
  }
  sqlite3_finalize(stmt);
  // Looks at the lowest row of the stretch, whatever its kind. If it is already older than since,
  // earlier rows are taken to be older still, and the listing ends. Without a lower bound the two
  // are equal and the listing goes on.
  std::int64_t oldest = since;
  if (since > 0) {
    const std::string first =
        std::string("SELECT ") + kTime +
        " FROM sales WHERE number >= " + std::to_string(low) +
        " ORDER BY number LIMIT 1";
    queryInt(db_, first.c_str(), &oldest);
  }
  page.next = nextStretch(numbers, count, low, oldest >= since);
  return page;
}

ListingPage<EventRow> StateStore::eventsBefore(const std::string& kind,
                                               std::int64_t before,
                                               std::int64_t since,
                                               int count) const {
  MutexLock lock(mutex_);
  ListingPage<EventRow> page;
  if (db_ == nullptr || count <= 0) return page;
  const std::int64_t low = stretchStart(db_, "events", &before);
  // Stored times carry milliseconds: compare with the second, without "Z".
  std::string sinceText;
  if (since > 0) {
    sinceText = utcTimestamp(since);
    sinceText.pop_back();
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(
          db_,
          "SELECT number, at, kind, item_code, units, value, peer, cert_code, "
          "result, detail, source FROM events WHERE number >= ?1 AND "
          "number < ?2 AND "
          "(?3 = '' OR kind = ?3) AND at >= ?4 ORDER BY number DESC LIMIT ?5",
          -1, &stmt, nullptr) != SQLITE_OK) {
    return page;
  }
  sqlite3_bind_int64(stmt, 1, low);
  sqlite3_bind_int64(stmt, 2, before);
  bindText(stmt, 3, kind);
  bindText(stmt, 4, sinceText);
  sqlite3_bind_int64(stmt, 5, count);
  const auto text = [stmt](int column) {
    const auto* value = sqlite3_column_text(stmt, column);
    return value ? std::string(reinterpret_cast<const char*>(value)) : "";
  };
  std::vector<std::int64_t> numbers;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    EventRow row;
    row.number = sqlite3_column_int64(stmt, 0);
    row.at = text(1);
    row.kind = text(2);
    row.item = text(3);
    row.units = sqlite3_column_int64(stmt, 4);
    row.value = sqlite3_column_int64(stmt, 5);
    row.peer = sqlite3_column_int(stmt, 6);
    row.code = text(7);
    row.result = text(8);
    row.detail = text(9);
    row.source = text(10);
    numbers.push_back(row.number);
    page.rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  std::string oldest = sinceText;
  if (!sinceText.empty()) {
    const std::string first =
        "SELECT at FROM events WHERE number >= " + std::to_string(low) +
        " ORDER BY number LIMIT 1";
    queryText(db_, first.c_str(), &oldest);
  }
  page.next = nextStretch(numbers, count, low, oldest >= sinceText);
  return page;
}

namespace {

// A copy of the state gets the identity of the node's state when the file
// carried another (the node's moved on after a fault).
bool carryIdentity(sqlite3* copy, const std::string& identity) {
  std::string carried;
  carriedIdentity(copy, &carried);
  if (identity.empty() || carried == identity) return true;
  const std::string set =
      "INSERT INTO meta(key, value) VALUES ('identity', '" + identity +
      "') ON CONFLICT(key) DO UPDATE SET value = excluded.value";
  return exec(copy, set.c_str());
}

}  // namespace

std::string StateStore::identity() const {
  MutexLock lock(healthMutex_);
  return identity_;
}

Status StateStore::backupTo(const std::string& target, std::int64_t* bytes) {
  const auto fail = [](const std::string& why) { return Status::Error(why); };
  if (path_.empty()) {
    return fail("this node keeps its state in memory: there is no state file");
  }
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail("cannot create " + target + ": " + std::strerror(errno));
  }
  ::close(fd);
  const auto removeAndFail = [&](const std::string& why) {
    ::unlink(target.c_str());
    return fail(why);
  };
  sqlite3* copy = nullptr;
  if (sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    const std::string why = sqlite3_errmsg(copy);
    sqlite3_close(copy);
    return removeAndFail("cannot open " + target + ": " + why);
  }
  sqlite3_backup* backup = nullptr;
  int step = SQLITE_OK;
  {
    MutexLock lock(mutex_);
    if (db_ != nullptr) backup = sqlite3_backup_init(copy, "main", db_, "main");
  }
  while (backup != nullptr &&
         (step == SQLITE_OK || step == SQLITE_BUSY || step == SQLITE_LOCKED)) {
    {
      MutexLock lock(mutex_);
      if (db_ == nullptr) break;
      step = sqlite3_backup_step(backup, kBackupPagesPerStep);
    }
    if (step == SQLITE_BUSY || step == SQLITE_LOCKED) sqlite3_sleep(10);
  }
  if (backup == nullptr) {
    const std::string why = sqlite3_errmsg(copy);
    sqlite3_close(copy);
    return removeAndFail("cannot begin the copy: " + why);
  }
  {
    MutexLock lock(mutex_);
    sqlite3_backup_finish(backup);
  }
  if (step != SQLITE_DONE) {
    const std::string why =
        step == SQLITE_OK ? "the state file was closed" : sqlite3_errstr(step);
    sqlite3_close(copy);
    return removeAndFail("the copy failed: " + why);
  }
  if (!carryIdentity(copy, identity())) {
    const std::string why = sqlite3_errmsg(copy);
    sqlite3_close(copy);
    return removeAndFail("cannot write " + target + ": " + why);
  }
  const bool closed = sqlite3_close(copy) == SQLITE_OK;
  const int written = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = written >= 0 && ::fsync(written) == 0;
  struct stat info {};
  const bool sized = written >= 0 && ::fstat(written, &info) == 0;
  if (written >= 0) ::close(written);
  const std::string::size_type slash = target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  const bool linked = directory >= 0 && ::fsync(directory) == 0;
  if (directory >= 0) ::close(directory);
  if (!closed || !synced || !sized || !linked) {
    return removeAndFail("cannot write " + target + ": " +
                         std::strerror(errno));
  }
  *bytes = static_cast<std::int64_t>(info.st_size);
  return Status::Ok();
}

namespace {

// Runs `sql` once with the values that `bind` binds.
bool runOnce(sqlite3* db, const char* sql,
             const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  bind(stmt);
  const bool done = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  return done;
}

// The sales of the copy that hold a code the machine no longer holds (its
// booking was undone), and of each code held in both, how many.
bool heldOnlyInCopy(sqlite3* db, const Holdings& holdings,
                    std::map<std::string, int>* matched,
                    std::vector<std::int64_t>* extra) {
  std::map<std::string, int> wanted;
  for (const HeldCode& code : holdings.held) ++wanted[code.code];
  Query rows(db,
             "SELECT number, cert_code FROM sales WHERE prepaid_for = 0 AND "
             "redeemed = 0 AND released = 0 ORDER BY number");
  if (!rows.ok()) return false;
  while (rows.next()) {
    const std::string code = rows.text(1);
    if ((*matched)[code] < wanted[code]) {
      ++(*matched)[code];
    } else {
      extra->push_back(rows.integer(0));
    }
  }
  return true;
}

bool insertHeld(sqlite3* db, const HeldCode& code, const Item& item) {
  return runOnce(
      db,
      "INSERT INTO sales(sale_id, sale_time, item_code, item_name, "
      "item_price, item_num, total_price, prepaid_for, cert_code, from_dvm, "
      "recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
      [&](sqlite3_stmt* stmt) {
        bindText(stmt, 1, "SALE_" + std::to_string(code.heldSince));
        bindText(stmt, 2, utcTimestamp(code.heldSince));
        bindText(stmt, 3, item.code);
        bindText(stmt, 4, item.name);
        sqlite3_bind_int64(stmt, 5, item.price);
        sqlite3_bind_int64(stmt, 6, code.units);
        sqlite3_bind_int64(stmt, 7,
                           static_cast<std::int64_t>(item.price) * code.units);
        bindText(stmt, 8, code.code);
        sqlite3_bind_int64(stmt, 9, code.fromDvm);
        sqlite3_bind_int64(stmt, 10, code.heldSince);
      });
}

// The held codes of a rescue copy made to agree with `holdings`: a code
// held in the copy that the machine no longer holds is marked released, one
// that the machine holds and the copy lacks is added, and the units on hand
// are the machine's.
bool reconcile(sqlite3* db, const Holdings& holdings, const std::string& from,
               const std::string& identity, std::int64_t nowSeconds) {
  std::map<std::string, int> matched;
  std::vector<std::int64_t> extra;
  if (!heldOnlyInCopy(db, holdings, &matched, &extra)) return false;
  std::map<std::string, Item> items;
  for (const auto& [item, units] : holdings.stock) {
    items.emplace(item.code, item);
  }
  if (!exec(db, "BEGIN IMMEDIATE")) return false;
  bool ok = true;
  for (const std::int64_t number : extra) {
    ok = ok && runOnce(db, "UPDATE sales SET released = 1 WHERE number = ?",
                       [number](sqlite3_stmt* stmt) {
                         sqlite3_bind_int64(stmt, 1, number);
                       });
  }
  // Of equal codes the copy holds the oldest; the newer ones are added.
  for (const HeldCode& code : holdings.held) {
    if (matched[code.code] > 0) {
      --matched[code.code];
      continue;
    }
    const auto known = items.find(code.itemCode);
    ok = ok && insertHeld(db, code,
                          known != items.end()
                              ? known->second
                              : Item(code.itemCode, code.itemCode, 0));
  }
  for (const std::pair<Item, int>& line : holdings.stock) {
    ok = ok && runOnce(db,
                       "INSERT INTO stock(item_code, units) VALUES (?, ?) ON "
                       "CONFLICT(item_code) DO UPDATE SET units = "
                       "excluded.units",
                       [&line](sqlite3_stmt* stmt) {
                         bindText(stmt, 1, line.first.code);
                         sqlite3_bind_int64(stmt, 2, line.second);
                       });
  }
  const std::pair<const char*, std::string> meta[] = {
      {"rescued_from", from},
      {"rescued_at", utcTimestamp(nowSeconds)},
      {"clean_stop", "0"},
      {"identity", identity}};
  for (const auto& entry : meta) {
    ok = ok && runOnce(db,
                       "INSERT INTO meta(key, value) VALUES (?, ?) ON "
                       "CONFLICT(key) DO UPDATE SET value = excluded.value",
                       [&entry](sqlite3_stmt* stmt) {
                         bindText(stmt, 1, entry.first);
                         bindText(stmt, 2, entry.second);
                       });
  }
  if (ok && exec(db, "COMMIT")) return true;
  exec(db, "ROLLBACK");
  return false;
}

// Opens the copy at `target` for the rescue: a sound copy of this node's
// state as it is (`*whole`), or else a new, empty state in its place.
sqlite3* openRescue(const std::string& target, bool tryCopy, bool* whole) {
  sqlite3* db = nullptr;
  *whole = false;
  if (tryCopy && sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READWRITE,
                                 nullptr) == SQLITE_OK) {
    std::string check;
    std::int64_t applicationId = 0;
    std::string mode;
    *whole = queryText(db, "PRAGMA quick_check", &check) && check == "ok" &&
             queryInt(db, "PRAGMA application_id", &applicationId) &&
             applicationId == kApplicationId &&
             checkSchema(db, target, kSchemaVersion).ok() &&
             queryText(db, "PRAGMA journal_mode=DELETE", &mode);
  }
  if (*whole) return db;
  sqlite3_close(db);
  db = nullptr;
  ::unlink(target.c_str());
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::close(fd);
  const std::string create =
      std::string("BEGIN IMMEDIATE;") + kSalesTable + kSchemaRest +
      "PRAGMA application_id=" + std::to_string(kApplicationId) +
      ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
  if (sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
          SQLITE_OK ||
      !exec(db, create.c_str())) {
    sqlite3_close(db);
    ::unlink(target.c_str());
    return nullptr;
  }
  return db;
}

// The new file's name and its place in the directory, on disk.
bool syncFile(const std::string& target) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  const int directory =
      ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool linked = directory >= 0 && ::fsync(directory) == 0;
  if (directory >= 0) ::close(directory);
  return synced && linked;
}

// The refusal of the state file at `path` by `StateStore::inspect`.
Status inspectRefusal(const std::string& path, const std::string& why) {
  return Status::Error("state file " + path + " " + why);
}

// The check of a state file that `stat` did not find: may start create it?
Status inspectMissing(const std::string& path, bool initEmpty,
                      StateSummary* summary) {
  if (errno != ENOENT) {
    return inspectRefusal(path, std::string(": ") + std::strerror(errno));
  }
  const std::string::size_type slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return inspectRefusal(path, "does not exist and cannot be created in " +
                                    folder + ": " + std::strerror(errno));
  }
  const Status missing = missingState(path, initEmpty);
  if (!missing.ok()) return missing;
  summary->exists = false;
  return Status::Ok();
}

// The read-only URI of `path`, immutable when no -wal file is left.
std::string readOnlyUri(const std::string& path, bool walLeft) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X",
                    static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  uri += walLeft ? "?mode=ro" : "?mode=ro&immutable=1";
  return uri;
}

// Is `db` this node's state, of a version start-up reads, with sound pages?
Status checkInspected(sqlite3* db, const std::string& path, std::int64_t bytes,
                      StateSummary* summary) {
  std::int64_t applicationId = 0;
  if (!queryInt(db, "PRAGMA application_id", &applicationId) ||
      !queryInt(db, "PRAGMA user_version", &summary->schemaVersion)) {
    return inspectRefusal(path, "is not this node's database or is damaged: " +
                                    std::string(sqlite3_errmsg(db)));
  }
  if (applicationId != kApplicationId) {
    return inspectRefusal(path, "is not this node's database");
  }
  if (summary->schemaVersion != 1 && summary->schemaVersion != kSchemaVersion) {
    return inspectRefusal(
        path, "has schema version " + std::to_string(summary->schemaVersion) +
                  ", expected " + std::to_string(kSchemaVersion));
  }
  if (bytes <= kFullCheckBytes) {
    std::string check;
    if (!queryText(db, "PRAGMA quick_check", &check)) {
      return inspectRefusal(path, "is damaged");
    }
    if (check != "ok") return refusedPages(db, path, check);
  }
  return Status::Ok();
}

// Is `db` the state that the lock file beside `path` names, as start-up
// asks?
Status inspectIdentity(sqlite3* db, const std::string& path, bool initEmpty) {
  const int fd = ::open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  const std::string marked = fd >= 0 ? markedIdentity(fd) : "";
  if (fd >= 0) ::close(fd);
  std::string carried;
  if (!carriedIdentity(db, &carried)) {
    return inspectRefusal(path, "is damaged");
  }
  return foreignState(path, marked, carried, initEmpty);
}

// Reads the stored units and the counts of sales and held codes of `db`.
Status readInspected(sqlite3* db, const std::string& path,
                     StateSummary* summary) {
  Query units(db, "SELECT item_code, units FROM stock");
  if (!units.ok()) {
    return inspectRefusal(path, "is damaged: it lacks this node's tables");
  }
  while (units.next()) {
    const std::int64_t count = units.integer(1);
    if (!units.isInteger(1) || count < 0 || count > 2147483647) {
      return inspectRefusal(path, ": the units of item " + units.text(0) +
                                      " (\"" + units.text(1) +
                                      "\") are not a count from 0 to "
                                      "2147483647");
    }
    summary->units[units.text(0)] = static_cast<int>(count);
  }
  // Version 1 has no released column; start-up upgrades it.
  const char* held =
      summary->schemaVersion == 1
          ? "SELECT count(*) FROM sales WHERE prepaid_for = 0 AND redeemed = 0"
          : "SELECT count(*) FROM sales WHERE prepaid_for = 0 AND "
            "redeemed = 0 AND released = 0";
  if (!queryInt(db, "SELECT count(*) FROM sales", &summary->sales) ||
      !queryInt(db, held, &summary->heldCodes)) {
    return inspectRefusal(path, "is damaged: it lacks this node's tables");
  }
  return Status::Ok();
}

}  // namespace

Status StateStore::rescue(const Holdings& holdings, std::string* where,
                          bool* withHistory) {
  if (path_.empty()) {
    return Status::Error("this node keeps its state in memory");
  }
  const std::int64_t now = clock_.wallSeconds();
  std::string stamp = utcTimestamp(now);
  stamp.erase(std::remove(stamp.begin(), stamp.end(), '-'), stamp.end());
  stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
  std::string target = path_ + ".rescue-" + stamp;
  struct stat taken {};
  for (int n = 2; ::lstat(target.c_str(), &taken) == 0; ++n) {
    target = path_ + ".rescue-" + stamp + "-" + std::to_string(n);
  }
  // What the open handle reads of a file that another program wrote into
  // is a mix of two files: only the machine's holdings are kept then.
  const bool overwritten = health().fault == StoreFault::kOverwritten;
  std::int64_t bytes = 0;
  const bool copied = !overwritten && backupTo(target, &bytes).ok();
  bool whole = false;
  sqlite3* db = openRescue(target, copied, &whole);
  if (db == nullptr) {
    return Status::Error("cannot write the rescue copy " + target + ": " +
                         std::strerror(errno));
  }
  const bool agreed = reconcile(db, holdings, path_, identity(), now);
  const std::string why = sqlite3_errmsg(db);
  const bool closed = sqlite3_close(db) == SQLITE_OK;
  if (!agreed || !closed || !syncFile(target)) {
    ::unlink(target.c_str());
    return Status::Error("cannot write the rescue copy " + target + ": " + why);
  }
  *where = target;
  if (withHistory != nullptr) *withHistory = whole;
  MutexLock lock(healthMutex_);
  health_.rescue = target;
  return Status::Ok();
}

Status StateStore::inspect(const std::string& path, bool initEmpty,
                           StateSummary* summary) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return inspectMissing(path, initEmpty, summary);
  }
  if (!S_ISREG(info.st_mode)) {
    return inspectRefusal(path, "is not a regular file");
  }
  FileFacts facts;
  const Status writable = inspectPath(path, initEmpty, &facts);
  if (!writable.ok() && info.st_size > 0) return writable;
  summary->exists = true;
  summary->bytes = static_cast<std::int64_t>(info.st_size);
  if (info.st_size == 0) {
    if (initEmpty) {
      summary->exists = false;
      return Status::Ok();
    }
    return inspectRefusal(path,
                          "is empty; start with --state-init to create a new "
                          "state in it");
  }
  // Without a -wal file (no node runs on it, and it was closed cleanly) the
  // whole state is in the file, which is then read as immutable: nothing,
  // not even a -shm file, is made beside it.
  struct stat wal {};
  const bool walLeft = ::stat((path + "-wal").c_str(), &wal) == 0;
  const std::string uri = readOnlyUri(path, walLeft);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return inspectRefusal(path, "cannot be opened: " + why);
  }
  sqlite3_busy_timeout(db, 2000);
  Status status = checkInspected(db, path, summary->bytes, summary);
  if (status.ok()) status = inspectIdentity(db, path, initEmpty);
  if (status.ok()) status = readInspected(db, path, summary);
  sqlite3_close_v2(db);
  return status;
}

namespace {

std::int64_t nanosOf(const timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

}  // namespace

bool needsRescue(StoreFault fault) {
  return fault == StoreFault::kReplaced || fault == StoreFault::kOverwritten ||
         fault == StoreFault::kUnwritable || fault == StoreFault::kSyncFailed;
}

bool StateStore::takeSignature() {
  struct stat info {};
  if (fileFd_ < 0 || ::fstat(fileFd_, &info) != 0) return false;
  FileSignature taken;
  taken.size = static_cast<std::int64_t>(info.st_size);
  taken.modifiedNs = nanosOf(info.st_mtim);
  taken.changedNs = nanosOf(info.st_ctim);
  taken.header.resize(kHeaderBytes);
  const ssize_t got = ::pread(fileFd_, &taken.header[0], kHeaderBytes, 0);
  taken.header.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  signature_ = std::move(taken);
  return true;
}

std::optional<std::pair<StoreFault, std::string>> StateStore::fileFault(
    bool withHeader) {
  if (path_.empty() || fileFd_ < 0) return std::nullopt;
  struct stat open {};
  struct stat named {};
  if (::fstat(fileFd_, &open) != 0) return std::nullopt;
  if (::stat(path_.c_str(), &named) != 0) {
    return std::make_pair(StoreFault::kReplaced,
                          "state file " + path_ +
                              " was moved away or deleted (" +
                              std::strerror(errno) + ")");
  }
  if (open.st_dev != named.st_dev || open.st_ino != named.st_ino) {
    return std::make_pair(
        StoreFault::kReplaced,
        "state file " + path_ + " was replaced by another file");
  }
  if (open.st_nlink == 0) {
    return std::make_pair(StoreFault::kReplaced,
                          "state file " + path_ + " was deleted");
  }
  // Between its checkpoints the node writes only the WAL: a change of the
  // file's size, time or header is another program's.
  bool written = static_cast<std::int64_t>(open.st_size) != signature_.size ||
                 nanosOf(open.st_mtim) != signature_.modifiedNs;
  if (!written && withHeader) {
    std::string header(kHeaderBytes, '\0');
    const ssize_t got = ::pread(fileFd_, &header[0], kHeaderBytes, 0);
    header.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    written = header != signature_.header;
  }
  if (written) {
    return std::make_pair(StoreFault::kOverwritten,
                          "state file " + path_ +
                              " was overwritten in place by another program "
                              "(a copy over it?)");
  }
  // A change of mode, owner or links alone: unwritable() judges it.
  signature_.changedNs = nanosOf(open.st_ctim);
  return std::nullopt;
}

std::optional<std::string> StateStore::unwritable() const {
  if (path_.empty()) return std::nullopt;
  if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) == 0 ||
      (errno != EACCES && errno != EROFS && errno != EPERM)) {
    return std::nullopt;
  }
  return "state file " + path_ + " cannot be written (" + std::strerror(errno) +
         "): nothing is acknowledged until it can, and the next start would "
         "fail";
}

bool StateStore::writesRefused() const {
  MutexLock lock(healthMutex_);
  return syncLost_.load() || health_.fault == StoreFault::kReplaced ||
         health_.fault == StoreFault::kOverwritten ||
         health_.fault == StoreFault::kUnwritable;
}

void StateStore::setFault(StoreFault fault, const std::string& detail) {
  MutexLock lock(healthMutex_);
  setFaultLocked(fault, detail);
}

void StateStore::setFaultLocked(StoreFault fault, const std::string& detail) {
  if (fault == StoreFault::kDamaged) damage_ = detail;
  // The file at the path is not this node's state any more: a start must
  // not take it (nor the file moved away, nor an older copy of it).
  if ((fault == StoreFault::kReplaced || fault == StoreFault::kOverwritten) &&
      !leftFile_ && pathLockFd_ >= 0) {
    leftFile_ = true;
    identity_ = newIdentity();
    markIdentity(pathLockFd_, identity_);
  }
  // A file that is not this node's any more outranks the others, and a file
  // that cannot be written outranks damage found in it.
  if (health_.fault == StoreFault::kReplaced ||
      health_.fault == StoreFault::kOverwritten) {
    return;
  }
  // A failed sync outranks a file that cannot be written (which may pass),
  // and both outrank damage.
  if (health_.fault == StoreFault::kSyncFailed &&
      (fault == StoreFault::kUnwritable || fault == StoreFault::kDamaged)) {
    return;
  }
  if (health_.fault == StoreFault::kUnwritable && fault == StoreFault::kDamaged)
    return;
  health_.fault = fault;
  health_.detail = detail;
}

void StateStore::clearUnwritable() {
  MutexLock lock(healthMutex_);
  if (health_.fault != StoreFault::kUnwritable) return;
  health_.fault = damage_.empty() ? StoreFault::kNone : StoreFault::kDamaged;
  health_.detail = damage_;
}

StoreHealth StateStore::checkHealth() {
  const StoreFault fault = health().fault;
  if (path_.empty() || fault == StoreFault::kReplaced ||
      fault == StoreFault::kOverwritten) {
    return health();
  }
  {
    MutexLock lock(mutex_);
    if (db_ == nullptr) return health();
    if (const auto found = fileFault(true)) {
      setFault(found->first, found->second);
      return health();
    }
  }
  if (const std::optional<std::string> why = unwritable()) {
    setFault(StoreFault::kUnwritable, *why);
  } else {
    clearUnwritable();
  }
  return health();
}

// Returns a copy made under the lock, so the fault and its detail belong together.
StoreHealth StateStore::health() const {
  MutexLock lock(healthMutex_);
  return health_;
}

void StateStore::startPageCheck() {
  sqlite3* checker = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &checker, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(checker);
    setFault(StoreFault::kDamaged,
             "state file " + path_ + " cannot be read for its page check");
    return;
  }
  {
    MutexLock lock(healthMutex_);
    checker_ = checker;
    health_.checking = true;
  }
  pageCheck_ = std::thread([this, checker] {
    std::string first;
    const bool finished = queryText(checker, "PRAGMA quick_check", &first);
    // The verdict and the end of the check are seen together: a reader never
    // finds the check over and the damage not yet told.
    MutexLock lock(healthMutex_);
    health_.checking = false;
    if (!checkStopped_ && (!finished || first != "ok")) {
      setFaultLocked(
          StoreFault::kDamaged,
          "state file " + path_ + " is damaged: " +
              (finished ? first : std::string(sqlite3_errmsg(checker))));
    }
  });
}

// May be called when no check was started and may be called again: there is then no thread to
// join, and closing a null connection does nothing.
void StateStore::stopPageCheck() {
  {
    MutexLock lock(healthMutex_);
    // Set before the interrupt, so the thread is sure to see it when its query returns early.
    checkStopped_ = true;
    if (checker_ != nullptr) sqlite3_interrupt(checker_);
  }
  // Joined with healthMutex_ released, because the thread needs that lock to finish and both would
  // otherwise wait forever.
  if (pageCheck_.joinable()) pageCheck_.join();
  MutexLock lock(healthMutex_);
  // Closed only after the join, as the thread uses the connection until its end, including for the
  // error text.
  sqlite3_close(checker_);
  checker_ = nullptr;
}
