/*
 * Exercises the durable store alone, under a DVM, and through the real node program, then checks
 * the outcome both by the store's own reads and by a second SQLite connection to the same file.
 * Tests that go through a DVM build a Machine, which opens the store, loads it, fills in missing
 * units and restores held codes; store-level tests hand StateChange objects straight to commit().
 * State is compared as text, made by helpers that print sales, counters and codes one per line.
 * Many tests close a store in an inner scope before reopening its path, because an open store
 * keeps its file locked. Failures are provoked with SQL triggers, hand edits, moved or overwritten
 * files and truncated bytes.
 */
#include "core/state_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dvm.h"
#include "core/fake_peer_link.h"
#include "core/test_clock.h"
#include "domain/certification_code.h"
#include "domain/mutex.h"
#include "domain/sale.h"
#include "tests/helpers.h"
#include "tests/process.h"

namespace {

// The prices matter to the expected texts further down: three colas must count as 3/4500 and two
// ciders as 2/2800. Changing a price here means recalculating those lines.
const Item kCola("01", "콜라", 1500);
const Item kCider("02", "사이다", 1400);
constexpr std::int64_t kApplicationId = 0x44564D31;

// A second connection to a state file, as another process would hold it.
class Inspector {
 public:
  // Opens without SQLITE_OPEN_CREATE, so a wrong path throws instead of leaving a new empty
  // database that a later check would read as a real one.
  explicit Inspector(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      // SQLite hands back a handle even when opening fails, and the destructor does not run for an
      // object whose constructor throws, so the handle is closed here.
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path);
    }
    // The store may be writing through its own connection at the same moment. Waiting up to two
    // seconds for its lock keeps a test from failing with a busy error that has nothing to do with
    // what it checks.
    sqlite3_busy_timeout(db_, 2000);
  }
  ~Inspector() { sqlite3_close(db_); }
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Runs one or more statements separated by semicolons and throws on the first that fails, so a
  // set-up step that did not take effect cannot pass unnoticed.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) !=
        SQLITE_OK) {
      // The text is copied before sqlite3_free releases SQLite's buffer. The buffer can be null
      // even after an error, hence the fallback word.
      const std::string text = message ? message : "error";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // Every row of `sql`, its columns joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    // Only the first statement in `sql` is compiled and run, unlike exec(). Columns of other types
    // are converted to text by SQLite, so an integer 7 and a text '7' read the same in the result.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::string> result;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        // The pointer belongs to the statement and is valid only until the next step or finalize,
        // so its text is appended to the row at once. A null pointer stands for an SQL NULL, which
        // must stay distinct from an empty string in comparisons.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      result.push_back(row);
    }
    sqlite3_finalize(stmt);
    return result;
  }

  // Gives the first row, or a marker when there is none, so that a failed comparison shows that
  // the row was absent instead of crashing on an empty vector.
  std::string one(const std::string& sql) {
    const std::vector<std::string> all = rows(sql);
    return all.empty() ? "<no row>" : all.front();
  }

  // The durable state as text, for comparing before and after: stock,
  // sales, counters, meta, and the events other than refusals (a refused
  // booking is itself recorded as an event).
  std::vector<std::string> content() {
    // Each query has a fixed order, so two snapshots of an unchanged file are equal line by line.
    // `IS NOT` treats NULL as an ordinary value: events without a result stay in, where `<>` would
    // drop them. Event times and sources are left out of the columns compared.
    std::vector<std::string> all;
    for (const char* sql :
         {"SELECT * FROM stock ORDER BY item_code",
          "SELECT * FROM sales ORDER BY number",
          "SELECT * FROM counters ORDER BY scope, item_code",
          "SELECT * FROM meta ORDER BY key",
          "SELECT number, kind, item_code, units, value, peer, cert_code, "
          "result FROM events WHERE result IS NOT 'refused' ORDER BY number"}) {
      for (const std::string& row : rows(sql)) all.push_back(row);
    }
    return all;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every field of a sale, its prepayment included, as one line.
std::string describe(const Sale& sale) {
  // The sale time is printed as stored. In the version 1 fixtures it ends in a line break, which
  // is why the expected texts have "2026\n|02|" in the middle of a line.
  std::ostringstream out;
  out << sale.getSaleId() << "|" << sale.getSaleTime() << "|"
      << sale.getItem().code << "|" << sale.getItem().name << "|"
      << sale.getItem().price << "|" << sale.getItemNum() << "|"
      << sale.getTotalPrice();
  // A sale handed out on the spot has no prepayment and ends after the total. One made for machine
  // 2 goes on as "|for 2|599me|open", and the last word turns to "used" once its code has been
  // redeemed.
  if (const Prepayment* prepayment = sale.getPrepayment()) {
    out << "|for " << prepayment->getDvmId() << "|"
        << codeText(prepayment->getCertificationCode()) << "|"
        << (prepayment->getCertificationCode().isUsed() ? "used" : "open");
  }
  return out.str();
}

// Keeps the order of the list, so comparing two results also compares the order of the sales.
std::vector<std::string> describeAll(const std::list<Sale>& sales) {
  std::vector<std::string> lines;
  for (const Sale& sale : sales) lines.push_back(describe(sale));
  return lines;
}

// The audit counters of every item that has any, one line each.
std::string countersText(const std::map<std::string, AuditCounters>& items) {
  // Items whose counters are all zero are skipped, so an item with a zero row and an item with no
  // row compare equal, and a store without activity gives an empty string. The map's order makes
  // the lines sorted by item code.
  std::ostringstream out;
  for (const auto& [code, c] : items) {
    if (c.soldUnits == 0 && c.soldValue == 0 && c.prepaidUnits == 0 &&
        c.prepaidValue == 0 && c.acceptedUnits == 0 && c.acceptedValue == 0 &&
        c.handedOutUnits == 0 && c.releasedUnits == 0) {
      continue;
    }
    out << code << ": sold " << c.soldUnits << "/" << c.soldValue << " prepaid "
        << c.prepaidUnits << "/" << c.prepaidValue << " accepted "
        << c.acceptedUnits << "/" << c.acceptedValue << " out "
        << c.handedOutUnits << " released " << c.releasedUnits << "\n";
  }
  return out.str();
}

// Keeps the order it is given, so the expected texts also pin the oldest-first order of load().
// Twelve units of "01" under 5t4SQ without a known sender print as "5t4SQ 01x12 from 0".
std::string heldText(const std::vector<HeldCode>& codes) {
  std::string text;
  for (const HeldCode& code : codes) {
    text += code.code + " " + code.itemCode + "x" + std::to_string(code.units) +
            " from " + std::to_string(code.fromDvm) + "\n";
  }
  return text;
}

// What open() makes of `path`: the store, or null with the reason in
// `error`.
std::unique_ptr<StateStore> tryOpen(const std::string& path, bool initEmpty,
                                    std::string* error) {
  // Starts as null, so the check below can prove both halves of open()'s promise: a store is set
  // when the status is ok, and none is set when it is not. `error` is overwritten on each call,
  // also after success.
  std::unique_ptr<StateStore> store;
  const Status status = StateStore::open(path, initEmpty, &store);
  *error = status.message();
  EXPECT_EQ(status.ok(), store != nullptr) << status.message();
  return store;
}

// Opens with initEmpty off and throws on refusal. At a path with neither a file nor a lock file it
// creates a new state, so `openStore(p).reset()` is the short way to make a valid closed file. The
// returned store holds the lock until it is destroyed.
std::unique_ptr<StateStore> openStore(const std::string& path) {
  std::string error;
  std::unique_ptr<StateStore> store = tryOpen(path, false, &error);
  if (!store) throw std::runtime_error("open: " + error);
  return store;
}

// A copy of a committed version-1 file in `dir`.
std::string copyFixture(const TempDir& dir, const std::string& name) {
  // Migration rewrites a file in place, so the committed fixture is only ever opened as a copy.
  // copy_file throws when the target exists, so one name can be copied once per directory.
  const std::string copy = dir.file(name);
  std::filesystem::copy_file(
      std::string(DVM_SOURCE_DIR) + "/core/testdata/" + name, copy);
  return copy;
}

// Records the kinds of the events it receives. Thread-safe.
class KindRecorder : public EventListener {
 public:
  // Events may arrive from whichever thread the DVM reports on, while the test thread counts them,
  // so both sides take the mutex.
  void onEvent(const Event& event) override {
    MutexLock lock(mutex_);
    kinds_.push_back(event.kind);
  }
  int count(EventKind kind) const {
    MutexLock lock(mutex_);
    return static_cast<int>(std::count(kinds_.begin(), kinds_.end(), kind));
  }

 private:
  mutable Mutex mutex_;
  std::vector<EventKind> kinds_ GUARDED_BY(mutex_);
};

// A machine 1 on a state file, loaded the way a node starts: stored units
// win, configured units fill in items the file lacks, held codes are taken
// over. Machine 2 accepts every prepayment and machine 3 declines. The DVM
// is destroyed before the store it uses.
struct Machine {
  // Members are destroyed in the reverse order of their declaration. `dvm` holds a raw pointer to
  // this store, so the store has to stay declared first.
  std::unique_ptr<StateStore> store;
  std::unique_ptr<DVM> dvm;
  // What load() found before configured units were filled in. Tests compare it to tell what the
  // file held from what the configuration supplied.
  std::map<std::string, int> stored;
  std::vector<HeldCode> held;
};

// Follows the start-up order: load, work out the gaps, store them, build the DVM, restore its
// codes. With 6 colas stored and a configuration of 10 colas and 7 ciders, the machine starts with
// 6 and 7, and only the 7 are written. `link` and `events` are not owned and must outlive the
// result.
Machine openMachine(const std::string& path,
                    const std::map<std::string, int>& configured,
                    FakePeerLink* link, EventListener* events = nullptr) {
  Machine machine;
  machine.store = openStore(path);
  std::string error;
  if (!machine.store->load(&machine.stored, &machine.held, &error)) {
    throw std::runtime_error("load: " + error);
  }
  std::map<std::string, int> missing;
  std::map<Item, int> stocks;
  std::list<Item> items;
  for (const Item& item : {kCola, kCider}) {
    const auto wanted = configured.find(item.code);
    // An item without configured units is left out of the catalogue altogether, even if the file
    // has units of it.
    if (wanted == configured.end()) continue;
    const auto stored = machine.stored.find(item.code);
    // Only items absent from the file go into `missing`. A stored count of zero is still a stored
    // count and is not topped up from the configuration.
    if (stored == machine.stored.end()) missing[item.code] = wanted->second;
    stocks[item] =
        stored == machine.stored.end() ? wanted->second : stored->second;
    items.push_back(item);
  }
  // The gaps are written before the DVM exists, so that memory and file agree from its first
  // change. Changes are written as deltas and need the starting units to be in the file.
  if (!machine.store->addMissingStock(missing)) {
    throw std::runtime_error("addMissingStock failed");
  }
  MachineLinks links;
  links.store = machine.store.get();
  links.peers = link;
  links.events = events;
  // The sales list is passed empty because the history already lives in the store, from where it
  // is read on demand.
  machine.dvm = std::make_unique<DVM>(
      1, Location(1, 2), stocks, items, std::list<Sale>{},
      std::list<OtherDVM>{OtherDVM(2, Location(3, 4), "127.0.0.1", 9000, 1000),
                          OtherDVM(3, Location(5, 6), "127.0.0.1", 9001, 1000)},
      links);
  // Held codes are handed over after construction. Their units already left the stored stock when
  // the prepayments were accepted, so restoring them must not take those units a second time.
  machine.dvm->restoreHeldCodes(machine.held);
  return machine;
}

// Name and price are left blank on purpose: the DVM is expected to price the sale from its own
// catalogue. An order for three units of "01" made this way is counted as 4500, not 0.
SaleRequest requestFor(const std::string& code, int units) {
  return SaleRequest{code, units, Item("", "", 0)};
}

class StateStoreTest : public testing::Test {
 protected:
  // Sets up the two peers that openMachine() lists: machine 2 with the default script, which
  // accepts, and machine 3 with one that declines. Orders for machine 3 therefore test the path on
  // which no code is issued.
  StateStoreTest() {
    link.script(2, FakePeerLink::Script());
    FakePeerLink::Script declines;
    declines.accepts = false;
    link.script(3, declines);
  }

  // Opens the fixture's own path, so a second call after the first machine is gone is a restart on
  // the same state. While the first still lives, the lock makes this call throw.
  Machine open(const std::map<std::string, int>& configured = {{"01", 10},
                                                               {"02", 10}},
               EventListener* events = nullptr) {
    return openMachine(path, configured, &link, events);
  }

  // `path` is initialised from `dir`, so `dir` must be declared before it. All three members
  // outlive the machines, which are locals of the test bodies.
  TempDir dir;
  const std::string path = dir.file("state.db");
  FakePeerLink link;
};

TEST_F(StateStoreTest, NewFileGetsSchemaApplicationIdVersionAndWal) {
  // Both ways of starting afresh must end in the same schema: no file at all, and a file of zero
  // bytes taken with initEmpty.
  for (const bool emptyFileFirst : {false, true}) {
    SCOPED_TRACE(emptyFileFirst ? "empty file, initEmpty" : "no file");
    const std::string file = dir.file(emptyFileFirst ? "empty.db" : "new.db");
    if (emptyFileFirst) writeFile(file, "");
    std::string error;
    std::unique_ptr<StateStore> store = tryOpen(file, emptyFileFirst, &error);
    ASSERT_NE(store, nullptr) << error;
    std::map<std::string, int> stock;
    std::vector<HeldCode> held;
    ASSERT_TRUE(store->load(&stock, &held, &error)) << error;
    EXPECT_TRUE(stock.empty());
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(store->sales().empty());
    EXPECT_EQ(countersText(store->counters().lifetime), "");

    // Reads through a second connection while the store is still open, so what it sees is what has
    // been committed to the file, not something the store merely holds in memory.
    Inspector inspector(file);
    EXPECT_EQ(inspector.one("PRAGMA application_id"),
              std::to_string(kApplicationId));
    EXPECT_EQ(inspector.one("PRAGMA user_version"), "2");
    EXPECT_EQ(inspector.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(inspector.rows("SELECT name FROM sqlite_master WHERE type = "
                             "'table' ORDER BY name"),
              (std::vector<std::string>{"counters", "events", "meta", "sales",
                                        "stock"}));
    const std::vector<std::string> columns =
        inspector.rows("SELECT name FROM pragma_table_info('sales')");
    // Looks for each needed column rather than comparing the whole list, so a column added later
    // does not break the test, while a lost or renamed one does.
    for (const char* column :
         {"number", "sale_id", "sale_time", "item_code", "item_num",
          "total_price", "prepaid_for", "cert_code", "redeemed", "released",
          "from_dvm", "recorded_at"}) {
      EXPECT_NE(std::find(columns.begin(), columns.end(), column),
                columns.end())
          << column;
    }
  }
}

TEST_F(StateStoreTest, EmptyFileIsTakenOnlyWithInitEmpty) {
  writeFile(path, "");
  std::string error;
  // The refusal must name the file and the option that would allow it, in one line. It must also
  // leave the file at zero bytes without a write-ahead log, since a refused start may not turn it
  // into a database.
  EXPECT_EQ(tryOpen(path, false, &error), nullptr);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("--state-init"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));

  error.clear();
  std::unique_ptr<StateStore> store = tryOpen(path, true, &error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_TRUE(store->addMissingStock({{"01", 4}}));
  // The lock has to be released before the same path is opened again; assigning the new store
  // directly would call open() while the old one still held it.
  store.reset();
  // Once it holds a state, the file opens without initEmpty.
  store = openStore(path);
  std::map<std::string, int> stock;
  std::vector<HeldCode> held;
  ASSERT_TRUE(store->load(&stock, &held, &error)) << error;
  EXPECT_EQ(stock, (std::map<std::string, int>{{"01", 4}}));
}

// What a version-1 fixture holds, and what it must become.
struct FixtureCase {
  const char* name;
  std::vector<std::string> sales;  // describe() of each sale, in order
  std::map<std::string, int> stock;
  std::string held;
  std::string counters;
};

// The totals follow from the sales. In the first file the two prepayments of 15 and 12 colas make
// 27 units, worth 40500, and 3 ciders make 4200. The second file received the same 27 units; 15 of
// them, under 599me, were already handed out, so 5t4SQ with 12 is the one code still held. The
// sender prints as 0 because a version 1 file does not record it.
const FixtureCase kFixtures[] = {
    {"v1_asker.db",
     {"SALE_1797920939|Tue Dec 22 06:28:59 2026\n|02|사이다|1400|3|4200",
      "SALE_1797920940|Tue Dec 22 06:29:00 2026\n|01|콜라|1500|15|22500|for "
      "2|599me|open",
      "SALE_1797920940|Tue Dec 22 06:29:00 2026\n|01|콜라|1500|12|18000|for "
      "2|5t4SQ|open"},
     {{"01", 10}, {"02", 7}},
     "",
     "01: sold 0/0 prepaid 27/40500 accepted 0/0 out 0 released 0\n"
     "02: sold 3/4200 prepaid 0/0 accepted 0/0 out 0 released 0\n"},
    {"v1_supplier.db",
     {"SALE_1797920940|Tue Dec 22 06:29:00 2026\n|01|콜라|1500|15|22500|for "
      "0|599me|used",
      "SALE_1797920940|Tue Dec 22 06:29:00 2026\n|01|콜라|1500|12|18000|for "
      "0|5t4SQ|open",
      "SALE_1797920941|Tue Dec 22 06:29:01 2026\n|02|사이다|1400|2|2800"},
     {{"01", 3}, {"02", 8}},
     "5t4SQ 01x12 from 0\n",
     "01: sold 0/0 prepaid 0/0 accepted 27/40500 out 15 released 0\n"
     "02: sold 2/2800 prepaid 0/0 accepted 0/0 out 0 released 0\n"},
};

// Names just the columns that version 1 already has, so the same query can run before and after
// the migration and its rows can be compared directly. `SELECT *` would differ by the added
// columns.
constexpr char kVersion1Columns[] =
    "SELECT number, sale_id, sale_time, item_code, item_name, item_price, "
    "item_num, total_price, prepaid_for, cert_code, redeemed FROM sales "
    "ORDER BY number";

TEST_F(StateStoreTest, Version1FileIsMigratedKeepingEverySaleAndCode) {
  for (const FixtureCase& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    const std::string file = copyFixture(dir, fixture.name);
    std::vector<std::string> before;
    {
      // The inspector is closed at the end of this block, before the store opens the file, so the
      // migration does not meet a second connection.
      Inspector inspector(file);
      ASSERT_EQ(inspector.one("PRAGMA user_version"), "1");
      before = inspector.rows(kVersion1Columns);
    }
    ASSERT_EQ(before.size(), fixture.sales.size());

    {
      // The configured 99 units must not show up anywhere: the file has counts for both items, and
      // those win.
      Machine machine = openMachine(file, {{"01", 99}, {"02", 99}}, &link);
      EXPECT_EQ(machine.stored, fixture.stock);
      EXPECT_EQ(heldText(machine.held), fixture.held);
      EXPECT_EQ(describeAll(machine.store->sales()), fixture.sales);
      const Counters counters = machine.store->counters();
      EXPECT_EQ(countersText(counters.lifetime), fixture.counters);
      EXPECT_EQ(countersText(counters.sinceReset), fixture.counters);
      EXPECT_EQ(counters.resetAt, "");

      Inspector inspector(file);
      EXPECT_EQ(inspector.one("PRAGMA user_version"), "2");
      EXPECT_EQ(inspector.one("PRAGMA application_id"),
                std::to_string(kApplicationId));
      EXPECT_EQ(inspector.one("SELECT value FROM meta WHERE key = "
                              "'migrated_from'"),
                "1");
      // Each old column must come through the migration unchanged, row by row, prices and redeemed
      // marks included.
      EXPECT_EQ(inspector.rows(kVersion1Columns), before);
      std::vector<std::string> added;
      for (const std::string& row : before) {
        // A row begins like "1|SALE_1797920939|", so the 15 characters after the first bar are the
        // sale id, and dropping its first 5 leaves 1797920939. The migrated row must carry that
        // number as its recorded time, with nothing released and the sender NULL.
        const std::string saleId = row.substr(row.find('|') + 1, 15);
        added.push_back("0|NULL|" + saleId.substr(5));
      }
      EXPECT_EQ(inspector.rows("SELECT released, from_dvm, recorded_at FROM "
                               "sales ORDER BY number"),
                added);

      // The held code is handed out once; the one redeemed before the
      // migration, or issued for another machine, is not.
      EXPECT_EQ(machine.dvm->redeem("599me").status, OrderStatus::kNoSuchCode);
      const OrderStatus expected =
          fixture.held.empty() ? OrderStatus::kNoSuchCode : OrderStatus::kDone;
      // In the supplier's file the first redemption succeeds and the second finds no code. In the
      // asker's file the same code was issued for machine 2, so even the first attempt finds
      // nothing to hand out here.
      EXPECT_EQ(machine.dvm->redeem("5t4SQ").status, expected);
      EXPECT_EQ(machine.dvm->redeem("5t4SQ").status, OrderStatus::kNoSuchCode);
    }

    // Reopened, the file is not migrated again and keeps the redemption.
    Machine again = openMachine(file, {{"01", 99}, {"02", 99}}, &link);
    // The stock is the same as before the redemption. Units leave the stock when a prepayment is
    // accepted, so handing them out changes the code and the counters but not the units.
    EXPECT_EQ(again.stored, fixture.stock);
    EXPECT_EQ(heldText(again.held), "");
    EXPECT_EQ(again.store->sales().size(), fixture.sales.size());
    // Redeeming 5t4SQ adds its 12 units to the 15 handed out before the migration, giving "out
    // 27".
    const std::string afterRedemption =
        fixture.held.empty()
            ? fixture.counters
            : "01: sold 0/0 prepaid 0/0 accepted 27/40500 out 27 released 0\n"
              "02: sold 2/2800 prepaid 0/0 accepted 0/0 out 0 released 0\n";
    EXPECT_EQ(countersText(again.store->counters().lifetime), afterRedemption);
    // The redemption made under version 1 appears in the migrated counters but not as an event,
    // and attempts with an unknown code are not counted either. That leaves exactly one event
    // where a code was held.
    EXPECT_EQ(again.store->eventCount("redemption"),
              fixture.held.empty() ? 0 : 1);
  }
}

TEST_F(StateStoreTest, Version1FileWithBadUnitsIsRefusedAndLeftAsItWas) {
  const struct {
    const char* what;
    const char* units;
  } cases[] = {{"text", "'lots'"}, {"past the int range", "9999999999"}};
  // Both cases must be refused before anything is changed: a text value, and a number that SQLite
  // can store but that does not fit an int.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file("bad_units.db");
    std::filesystem::remove(file);
    std::filesystem::remove(file + ".lock");  // a new file at a new path
    std::filesystem::copy_file(
        std::string(DVM_SOURCE_DIR) + "/core/testdata/v1_asker.db", file);
    // The temporary inspector is destroyed at the end of this statement, so its connection is
    // closed and the edit is in the file before the bytes are read for comparison.
    Inspector(file).exec(std::string("UPDATE stock SET units = ") + c.units +
                         " WHERE item_code = '02'");
    const std::string bytes = readFile(file);

    std::string error;
    EXPECT_EQ(tryOpen(file, false, &error), nullptr);
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_NE(error.find("version 1"), std::string::npos) << error;
    EXPECT_NE(error.find("02"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // Compared inside EXPECT_TRUE, not with EXPECT_EQ, so that a mismatch does not print a whole
    // binary file into the log.
    EXPECT_TRUE(readFile(file) == bytes);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(file + suffix)) << suffix;
    }

    // With the row put right, the same file migrates.
    Inspector(file).exec("UPDATE stock SET units = 7 WHERE item_code = '02'");
    // Proves that the refused attempt left nothing behind that blocks a later start: the same
    // path, with the same lock file beside it, now opens and holds its three sales.
    EXPECT_EQ(openStore(file)->sales().size(), 3u);
  }
}

TEST_F(StateStoreTest, FileOpenedByOneStoreIsRefusedToASecondUntilClosed) {
  std::unique_ptr<StateStore> first = openStore(path);
  std::string error;
  EXPECT_EQ(tryOpen(path, false, &error), nullptr);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("in use by another node"), std::string::npos) << error;
  // The refused second open must not disturb the first store, which has to stay able to write. The
  // value written here is then what the next owner of the lock reads.
  EXPECT_TRUE(first->addMissingStock({{"01", 3}}));
  first.reset();

  std::unique_ptr<StateStore> second = openStore(path);
  std::map<std::string, int> stock;
  std::vector<HeldCode> held;
  ASSERT_TRUE(second->load(&stock, &held, &error)) << error;
  EXPECT_EQ(stock, (std::map<std::string, int>{{"01", 3}}));
}

// The lock follows the path as well as the file: a file put in the place
// of a running node's state, and the state moved to another name, are both
// refused to a second store.
TEST_F(StateStoreTest, LockCoversThePathAndTheMovedFile) {
  // After the rename, the node's open file goes by the name `moved`, while `path` holds an
  // unrelated but valid state. The lock file beside the path refuses the first, and the lock on
  // the state file itself refuses the second.
  std::unique_ptr<StateStore> first = openStore(path);
  const std::string moved = dir.file("moved.db");
  std::filesystem::rename(path, moved);
  openStore(dir.file("other.db")).reset();
  std::filesystem::copy_file(dir.file("other.db"), path);
  for (const std::string& file : {path, moved}) {
    SCOPED_TRACE(file);
    std::string error;
    EXPECT_EQ(tryOpen(file, false, &error), nullptr);
    EXPECT_NE(error.find("in use by another node"), std::string::npos) << error;
  }
  first.reset();
  // Renaming back replaces the unrelated copy. The path then holds the state its lock file names,
  // so it opens without initEmpty.
  std::filesystem::rename(moved, path);
  EXPECT_NE(openStore(path), nullptr);
}

// The units of "01" that the state file at `file` holds; -1 when it
// cannot be opened.
int storedCola(const std::string& file) {
  // Opens and closes the file within the call, so the lock is free again on return. A null `held`
  // tells load() to skip the codes. An item missing from the stock also gives -1, which keeps it
  // apart from a count of 0.
  std::string error;
  std::unique_ptr<StateStore> store = tryOpen(file, false, &error);
  std::map<std::string, int> units;
  if (!store || !store->load(&units, nullptr, &error)) return -1;
  return units.count("01") ? units["01"] : -1;
}

// FILE.lock names the state kept at the path. A start refuses another
// state put there (and an older copy of this one once the running store
// saw its file replaced) unless asked, and then keeps to it; a backup, and
// the rescue copy, put in place of the file are the node's state.
TEST_F(StateStoreTest, StatePutInPlaceOfTheFileIsTakenOnlyWhenItIsTheNodes) {
  std::int64_t bytes = 0;
  {
    std::unique_ptr<StateStore> store = openStore(path);
    ASSERT_TRUE(store->addMissingStock({{"01", 10}}));
    // The backup is taken while the store is open, and the store is then closed by the end of the
    // block before the file is swapped.
    ASSERT_TRUE(store->backupTo(dir.file("backup.db"), &bytes).ok());
  }
  // The copy carries the same identity as the original, so putting it in place of the file counts
  // as the same state and needs no option.
  std::filesystem::rename(dir.file("backup.db"), path);
  EXPECT_EQ(storedCola(path), 10);

  const std::string refused =
      "state file " + path + " is not the state that " + path +
      ".lock shows a node last kept there (was another file moved or copied "
      "over it?): put that state back";
  const std::string onPurpose = ", or start with --state-init to take " + path +
                                " as this node's state on purpose";
  // A state made at another path has an identity of its own. Its bytes are then written over the
  // node's file, so the content is a valid database but not the one the lock file names.
  openStore(dir.file("other.db"))->addMissingStock({{"01", 3}});
  writeFile(path, readFile(dir.file("other.db")));
  const std::string other = readFile(path);
  std::string error;
  EXPECT_EQ(tryOpen(path, false, &error), nullptr);
  EXPECT_EQ(error, refused + onPurpose);
  StateSummary summary;
  // inspect() has to give the same verdict and the same words as a real start, and with initEmpty
  // it has to agree that the file would be taken.
  EXPECT_EQ(StateStore::inspect(path, false, &summary).message(),
            refused + onPurpose);
  EXPECT_TRUE(readFile(path) == other);
  EXPECT_TRUE(StateStore::inspect(path, true, &summary).ok());
  // Taking the file on purpose also makes the lock file name the new state. That is why
  // storedCola(), which does not pass initEmpty, can open it on the next line.
  ASSERT_NE(tryOpen(path, true, &error), nullptr) << error;
  EXPECT_EQ(storedCola(path), 3);

  // An older copy of the state moved over the running store's file.
  std::string rescue;
  {
    std::unique_ptr<StateStore> store = openStore(path);
    // This copy is taken with 3 colas; the sale after it brings the running state to 2. Moving the
    // copy back over the file would therefore lose an acknowledged sale.
    ASSERT_TRUE(store->backupTo(dir.file("older.db"), &bytes).ok());
    StateChange sold;
    sold.unitDeltas.emplace_back("01", -1);
    ASSERT_EQ(store->commit({&sold}),
              std::vector<WriteOutcome>{WriteOutcome::kWritten});
    std::filesystem::rename(dir.file("older.db"), path);
    // Finding the fault is the turning point: from here on the node's state takes a new identity.
    // The rescue copy and the later backup carry the new one, while the older copy at the path
    // still has the old.
    ASSERT_EQ(store->checkHealth().fault, StoreFault::kReplaced);
    ASSERT_TRUE(store->rescue({{{kCola, 2}}, {}}, &rescue).ok());
    ASSERT_TRUE(store->backupTo(dir.file("after.db"), &bytes).ok());
  }
  // The older copy is refused although it once was this node's state. Without the change of
  // identity it would be taken silently, with 3 units instead of 2.
  EXPECT_EQ(tryOpen(path, false, &error), nullptr);
  EXPECT_EQ(error,
            refused + " (its rescue copy is " + rescue + ")" + onPurpose);
  // Either copy made after the fault is taken without initEmpty and gives the 2 units. The backup
  // agrees with the rescue copy here although the path no longer led to the open file when it was
  // made.
  for (const std::string& copy : {rescue, dir.file("after.db")}) {
    SCOPED_TRACE(copy);
    std::filesystem::copy_file(
        copy, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(storedCola(path), 2);
  }
}

// A state file moved, replaced or deleted under an open store is noticed,
// named, and nothing more is written as if it were durable.
TEST_F(StateStoreTest, FileReplacedMovedOrDeletedFailsEveryLaterWrite) {
  const struct {
    const char* what;
    std::function<void(const std::string&, const TempDir&)> act;
    const char* says;
    StoreFault fault;
  } cases[] = {
      {"copied over",
       [](const std::string& p, const TempDir& d) {
         // A complete, valid state is written over the open file, so nothing looks corrupt and the
         // device and inode stay the same. Only a comparison with how the node last left the file
         // can notice it.
         openStore(d.file("other.db")).reset();
         writeFile(p, readFile(d.file("other.db")));  // the same inode
       },
       "overwritten in place", StoreFault::kOverwritten},
      {"replaced",
       [](const std::string& p, const TempDir& d) {
         openStore(d.file("other.db")).reset();
         // A rename puts a different inode at the path, while the store's descriptor still refers
         // to the old file, now without a name.
         std::filesystem::rename(d.file("other.db"), p);
       },
       "replaced", StoreFault::kReplaced},
      {"moved",
       [](const std::string& p, const TempDir& d) {
         std::filesystem::rename(p, d.file("elsewhere.db"));
       },
       "moved away or deleted", StoreFault::kReplaced},
      {"deleted",
       [](const std::string& p, const TempDir&) { std::filesystem::remove(p); },
       "moved away or deleted", StoreFault::kReplaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own directory, because the acts leave files such as other.db and a lock
    // file that would change the next case.
    TempDir here;
    const std::string file = here.file("state.db");
    std::unique_ptr<StateStore> store = openStore(file);
    StateChange before;
    before.unitDeltas.emplace_back("01", 5);
    ASSERT_EQ(store->commit({&before}),
              std::vector<WriteOutcome>{WriteOutcome::kWritten});
    // Makes sure that the store's own commit is not mistaken for a change by another program.
    EXPECT_EQ(store->checkHealth().fault, StoreFault::kNone);

    c.act(file, here);
    // A write that comes first finds the change itself.
    StateChange after;
    after.unitDeltas.emplace_back("01", 1);
    // No health check has run since the act, so the commit itself has to notice. SQLite could
    // still write to the open file without an error, but that data would be gone at the next
    // start, so the change may not be reported as written.
    EXPECT_EQ(store->commit({&after}),
              std::vector<WriteOutcome>{WriteOutcome::kFailed});
    const StoreHealth health = store->checkHealth();
    EXPECT_EQ(health.fault, c.fault);
    EXPECT_NE(health.detail.find(file), std::string::npos) << health.detail;
    EXPECT_NE(health.detail.find(c.says), std::string::npos) << health.detail;
    // The fault stays: the same change fails again, now refused from the start.
    EXPECT_EQ(store->commit({&after}),
              std::vector<WriteOutcome>{WriteOutcome::kFailed});
  }
  // Without a write, the check alone notices.
  std::unique_ptr<StateStore> store = openStore(path);
  // This part makes no write after the swap, so checkHealth() must find the fault by looking at
  // the path alone, once for a moved file and once for an overwritten one.
  std::filesystem::rename(path, dir.file("gone.db"));
  EXPECT_EQ(store->checkHealth().fault, StoreFault::kReplaced);
  std::unique_ptr<StateStore> copied = openStore(dir.file("copied.db"));
  openStore(dir.file("another.db")).reset();
  writeFile(dir.file("copied.db"), readFile(dir.file("another.db")));
  EXPECT_EQ(copied->checkHealth().fault, StoreFault::kOverwritten);
}

// Once a fault refuses every write, a prepayment is refused (as a failed
// write) and memory keeps only what was written, which a rescue copy takes.
TEST_F(StateStoreTest, NothingIsHeldOnceWritesAreRefused) {
  // Accepting two of the ten colas first gives memory something that was written. The later
  // booking of BBBBB must leave exactly that: AAAAA held and 8 units.
  Machine machine = openMachine(path, {{"01", 10}}, &link);
  ASSERT_TRUE(machine.dvm->acceptFromOther("01", 2, "AAAAA", 2).ok());
  std::filesystem::rename(path, dir.file("away.db"));
  ASSERT_EQ(machine.store->checkHealth().fault, StoreFault::kReplaced);
  // The caller must hear that the store failed, not that the code or the stock was wrong, and the
  // code must not stay held in memory without a record.
  EXPECT_EQ(machine.dvm->acceptFromOther("01", 1, "BBBBB", 2).status,
            OrderStatus::kStoreFailed);
  EXPECT_EQ(heldText(machine.dvm->heldCodes()), "AAAAA 01x2 from 2\n");
  EXPECT_EQ(machine.dvm->unitsOf("01"), std::optional<int>(8));
  EXPECT_TRUE(machine.dvm->stateWritesFailing());
}

// A rescue copy holds what the machine holds, whatever the file says: a
// code committed but undone in memory is released in it, a code held in
// memory that the file lacks is added, and the units are the machine's.
// After a copy over the file, it is built from the holdings alone.
TEST_F(StateStoreTest, RescueCopyAgreesWithWhatTheMachineHolds) {
  for (const bool overwritten : {false, true}) {
    SCOPED_TRACE(overwritten ? "overwritten" : "moved away");
    TempDir here;
    const std::string file = here.file("state.db");
    std::unique_ptr<StateStore> store = openStore(file);
    ASSERT_TRUE(store->addMissingStock({{"01", 10}}));
    // Books two received prepayments of one unit each, so the file ends with 8 colas and two held
    // codes, and with no row for cider.
    for (const char* code : {"AAAAA", "BBBBB"}) {
      StateChange booked;
      SaleRow row;
      row.saleId = "SALE_1";
      row.saleTime = "then";
      row.item = kCola;
      row.itemNum = 1;
      // Zero marks a prepayment received from another machine, which is what makes the row count
      // as a held code; the default of -1 would make it an ordinary sale.
      row.prepaidFor = 0;
      row.certCode = code;
      row.fromDvm = 2;
      booked.sale = row;
      booked.unitDeltas.emplace_back("01", -1);
      ASSERT_EQ(store->commit({&booked}),
                std::vector<WriteOutcome>{WriteOutcome::kWritten});
    }
    if (overwritten) {
      openStore(here.file("other.db")).reset();
      writeFile(file, readFile(here.file("other.db")));
    } else {
      std::filesystem::rename(file, here.file("away.db"));
    }
    ASSERT_NE(store->checkHealth().fault, StoreFault::kNone);
    Holdings holdings;
    // Each difference between memory and file has its example here: AAAAA is in both, BBBBB only
    // in the file, CCCCC only in memory, and cider has units that the file lacks.
    holdings.stock = {{kCola, 8}, {kCider, 3}};
    holdings.held = {HeldCode{"AAAAA", "01", 1, 2, 1'800'000'000},
                     HeldCode{"CCCCC", "01", 1, 3, 1'800'000'001}};
    std::string where;
    // Starts as true so that the overwritten case proves rescue() sets it to false, not merely
    // that it was left alone.
    bool history = true;
    ASSERT_TRUE(store->rescue(holdings, &where, &history).ok());
    EXPECT_EQ(history, !overwritten);
    // rfind with position 0 matches only at the start, so this checks that the copy lies beside
    // the state file and begins with its name.
    EXPECT_EQ(where.rfind(file + ".rescue-", 0), 0u) << where;
    EXPECT_EQ(store->health().rescue, where);
    store.reset();

    // The store is closed first, since it held the lock on this path. The rescue copy then opens
    // without initEmpty because it carries the node's identity.
    std::filesystem::rename(where, file);
    std::unique_ptr<StateStore> restored = openStore(file);
    std::map<std::string, int> units;
    std::vector<HeldCode> held;
    std::string error;
    ASSERT_TRUE(restored->load(&units, &held, &error)) << error;
    EXPECT_EQ(units, (std::map<std::string, int>{{"01", 8}, {"02", 3}}));
    EXPECT_EQ(heldText(held), "AAAAA 01x1 from 2\nCCCCC 01x1 from 3\n");
    // Sold: A and C, and B (released) when the history was kept.
    EXPECT_EQ(restored->sales().size(), overwritten ? 2u : 3u);
  }
}

// Units that a hand edit made into something else are named with item and
// value whatever the size of the file (a small file is checked page by
// page at start, a large clean one is not).
TEST_F(StateStoreTest, HandEditedUnitsAreNamedAtEveryFileSize) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    const std::string file = dir.file(large ? "large.db" : "small.db");
    {
      std::unique_ptr<StateStore> store = openStore(file);
      ASSERT_TRUE(store->addMissingStock({{"01", 3}, {"02", 4}}));
    }
    Inspector inspector(file);
    // The three million zero bytes make the file large enough to skip the page check at start. The
    // bad value then has to be found by reading the stock itself.
    if (large) {
      inspector.exec(
          "INSERT INTO meta(key, value) VALUES ('padding', "
          "zeroblob(3000000))");
    }
    // The table's own constraint would reject the text, so constraint checks are switched off
    // first. That setting belongs to this connection, so the store still works with its checks on.
    inspector.exec(
        "PRAGMA ignore_check_constraints=1;"
        "UPDATE stock SET units = 'lots' WHERE item_code = '02'");
    // The configuration check reads the file as start-up does.
    StateSummary summary;
    const std::string checked =
        StateStore::inspect(file, false, &summary).message();
    std::string error;
    std::unique_ptr<StateStore> store = tryOpen(file, false, &error);
    // The fault may surface in open() or only in load(), depending on the size of the file. Both
    // put their reason in `error`, so the message is checked the same way afterwards.
    if (store) {
      std::map<std::string, int> stock;
      EXPECT_FALSE(store->load(&stock, nullptr, &error));
    }
    // The message must name the item and the value it found. It must not call the file damaged,
    // which would send the operator looking for a disk fault instead of a wrong edit.
    for (const std::string& message : {checked, error}) {
      EXPECT_NE(message.find("item 02"), std::string::npos) << message;
      EXPECT_NE(message.find("\"lots\""), std::string::npos) << message;
      EXPECT_EQ(message.find("damaged"), std::string::npos) << message;
    }
  }
}

// A directory the node cannot write in is refused as read-only, not as a
// damaged file. Run as an unprivileged user in a child, as root may write
// anywhere.
TEST_F(StateStoreTest, ReadOnlyDirectoryIsCalledReadOnly) {
  const std::string locked = dir.file("locked");
  std::filesystem::create_directory(locked);
  const std::string file = locked + "/state.db";
  // The state has to exist before write permission is taken away, so that what fails later is
  // opening a valid file, not creating one.
  openStore(file).reset();
  constexpr uid_t kNobody = 65534;
  // The test's own directory is passed through, not listed or written.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  // As root, the test hands the directory and the file to the user the child will become. The
  // child then owns both, and what stops it is the missing write permission, not somebody else's
  // ownership.
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(locked.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
  }
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_exec);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The child reports through the pipe and leaves with _exit, so it runs neither the test
  // framework's shutdown nor the destructors of the parent's objects, such as the one that removes
  // the temporary directory.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // The group is changed before the user, because after setuid the process no longer has the
    // right to change its group.
    if (geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(3);
    }
    std::unique_ptr<StateStore> store;
    StateSummary summary;
    // Sends both messages in one write, split by a line break. That works only because open()
    // gives a message of a single line.
    const std::string message =
        StateStore::open(file, false, &store).message() + "\n" +
        StateStore::inspect(file, false, &summary).message();
    const ssize_t written = ::write(pipeFds[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 4);
  }
  ::close(pipeFds[1]);
  std::string message;
  char buffer[512];
  ssize_t got = 0;
  // Reads to the end before waiting for the child. The end comes only because the parent has
  // closed its own copy of the writing side; with that still open, the loop would block for ever.
  while ((got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
    message.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Permissions are restored before the assertion on the exit status, so that the temporary
  // directory can be removed even when the test stops here.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Both start-up and the configuration check say so.
  const std::string opened = message.substr(0, message.find('\n'));
  // Everything after the first line break is the answer of inspect(), the part before it that of
  // open().
  const std::string checked = message.substr(message.find('\n') + 1);
  for (const std::string& said : {opened, checked}) {
    EXPECT_NE(said.find("read-only"), std::string::npos) << said;
    EXPECT_NE(said.find(locked), std::string::npos) << said;
    EXPECT_EQ(said.find("damaged"), std::string::npos) << said;
  }
}

TEST_F(StateStoreTest, ConfiguredUnitsFillOnlyItemsTheFileLacks) {
  {
    Machine first = open({{"01", 10}});
    // Leaves 6 of 10 colas in the file, which has no row for cider yet as the first configuration
    // did not mention it.
    ASSERT_TRUE(first.dvm->orderHere(requestFor("01", 4)).ok());
  }
  {
    Machine second = open({{"01", 10}, {"02", 7}});
    // Cola keeps its stored 6 despite the configured 10, while cider starts at the configured 7.
    // Accepting two ciders for another machine then brings it to 5.
    EXPECT_EQ(second.dvm->unitsOf("01"), 6);
    EXPECT_EQ(second.dvm->unitsOf("02"), 7);
    ASSERT_TRUE(second.dvm->acceptFromOther("02", 2, "qwert", 2).ok());
  }
  Machine third = open({{"01", 10}, {"02", 7}});
  // On the third start cider has a stored count, so the configured 7 no longer applies. Filling it
  // up again would sell the two reserved units twice.
  EXPECT_EQ(third.stored, (std::map<std::string, int>{{"01", 6}, {"02", 5}}));
  EXPECT_EQ(third.dvm->unitsOf("02"), 5);
}

TEST_F(StateStoreTest, EveryKindOfChangeSurvivesReopening) {
  std::vector<std::string> salesBefore;
  std::string issued;
  {
    Machine machine = open();
    DVM& dvm = *machine.dvm;
    // The last argument chooses between adding and setting: cola goes from 10 to 15, cider is set
    // to 20.
    ASSERT_TRUE(dvm.restock("01", 5, false).ok());
    ASSERT_TRUE(dvm.restock("02", 20, true).ok());
    ASSERT_TRUE(dvm.acceptFromOther("02", 2, "abcde", 2).ok());
    ASSERT_TRUE(dvm.acceptFromOther("01", 1, "fghij", 3).ok());
    ASSERT_TRUE(dvm.acceptFromOther("01", 1, "klmno", 2).ok());
    // A code that is already held is refused and moves no units, though it is recorded as an
    // event.
    EXPECT_EQ(dvm.acceptFromOther("01", 1, "klmno", 2).status,
              OrderStatus::kRefused);
    ASSERT_TRUE(dvm.release("fghij", ReleaseReason::kOperator).ok());
    ASSERT_TRUE(dvm.redeem("abcde").ok());
    ASSERT_TRUE(dvm.orderHere(requestFor("01", 3)).ok());
    const OrderResult prepaid = dvm.orderForOther(2, requestFor("01", 4));
    ASSERT_TRUE(prepaid.ok());
    issued = prepaid.code;
    EXPECT_EQ(dvm.orderForOther(3, requestFor("02", 1)).status,
              OrderStatus::kPeerDeclined);
    ASSERT_TRUE(dvm.takeUnits("02", 2).ok());
    EXPECT_EQ(dvm.takeUnits("02", 17).status, OrderStatus::kShort);
    // Cola: 15, less one each for fghij and klmno, plus the one released, less 3 sold, is 11. The
    // order for machine 2 draws on that machine's stock, not on this one. Cider: 20, less 2
    // accepted, less 2 taken, is 16; the redemption changes nothing.
    EXPECT_EQ(dvm.unitsOf("01"), 11);
    EXPECT_EQ(dvm.unitsOf("02"), 16);
    salesBefore = describeAll(dvm.salesSnapshot());
  }
  // Three accepted prepayments, one sale here and one prepayment for machine 2. Refused, declined
  // and short requests add no sale.
  ASSERT_EQ(salesBefore.size(), 5u);

  const std::string counters =
      "01: sold 3/4500 prepaid 4/6000 accepted 2/3000 out 0 released 1\n"
      "02: sold 0/0 prepaid 0/0 accepted 2/2800 out 2 released 0\n";
  Machine again = open();
  EXPECT_EQ(again.stored, (std::map<std::string, int>{{"01", 11}, {"02", 16}}));
  EXPECT_EQ(again.dvm->unitsOf("01"), 11);
  EXPECT_EQ(again.dvm->unitsOf("02"), 16);
  EXPECT_EQ(heldText(again.dvm->heldCodes()), "klmno 01x1 from 2\n");
  EXPECT_EQ(describeAll(again.dvm->salesSnapshot()), salesBefore);
  const Counters stored = again.store->counters();
  EXPECT_EQ(countersText(stored.lifetime), counters);
  EXPECT_EQ(countersText(stored.sinceReset), counters);
  const std::vector<IssuedCode> codes = again.store->issuedCodes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].code, issued);
  EXPECT_EQ(codes[0].itemCode, "01");
  EXPECT_EQ(codes[0].units, 4);
  EXPECT_EQ(codes[0].atDvm, 2);
  // Event counts include some refusals, unlike the counters. Four received prepayments are three
  // accepted and one repeated code; two asked are one accepted and one declined. Three restocks
  // are the two restocks and the taken units, while the short attempt to take 17 leaves none.
  for (const auto& [kind, count] :
       std::map<std::string, int>{{"restock", 3},
                                  {"prepayment_received", 4},
                                  {"release", 1},
                                  {"redemption", 1},
                                  {"sale", 1},
                                  {"prepayment_asked", 2}}) {
    EXPECT_EQ(again.store->eventCount(kind), count) << kind;
  }

  // Codes that were redeemed or released before the restart must stay spent, and the one still
  // held must be redeemable exactly once more.
  EXPECT_EQ(again.dvm->redeem("abcde").status, OrderStatus::kNoSuchCode);
  EXPECT_EQ(again.dvm->release("fghij", ReleaseReason::kOperator).status,
            OrderStatus::kNoSuchCode);
  EXPECT_TRUE(again.dvm->redeem("klmno").ok());
  EXPECT_TRUE(again.dvm->heldCodes().empty());
}

// Each event keeps who it came from; a file written before events had a
// source gains the column, empty in its older rows.
TEST_F(StateStoreTest, EventsKeepTheirSourceAndOlderFilesGainTheColumn) {
  {
    Machine machine = open();
    ASSERT_TRUE(machine.dvm->restock("01", 5, false).ok());
  }
  // Turns the file into one written before the column existed. The machine is closed at this
  // point, and its lock does not keep SQLite connections of other tools out.
  Inspector(path).exec("ALTER TABLE events DROP COLUMN source");
  {
    Machine machine = open();
    ASSERT_TRUE(machine.dvm->acceptFromOther("02", 2, "abcde", 2).ok());
    ASSERT_TRUE(machine.dvm->redeem("abcde", EventSource::kKiosk).ok());
    ASSERT_TRUE(machine.dvm->orderHere(requestFor("01", 1)).ok());
    std::vector<std::string> seen;
    // Reads from the newest row, at any time and of any kind. Start events are skipped because
    // each opening adds its own, which is not what the test is about.
    for (const EventRow& row :
         machine.store->eventsBefore("", 0, 0, 100).rows) {
      if (row.kind != "start") seen.push_back(row.kind + ":" + row.source);
    }
    // The list runs from newest to oldest. The restock comes from before the column was dropped,
    // so its source is empty; the later ones have theirs.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "sale:console", "redemption:kiosk",
                        "prepayment_received:peer", "restock:"}));
  }
}

// `trigger` is the part of the SQL that names the moment and the table; the test adds the rest
// around it. `change` is run twice, first with the trigger in place and then without it.
struct FailedWriteCase {
  const char* what;
  const char* trigger;
  std::function<OrderResult(DVM&)> change;
};

TEST_F(StateStoreTest, FailedWriteLeavesMemoryAndFileUnchanged) {
  // For each kind of change the refusal strikes at a different table, so the failure comes at
  // different points of the same transaction. When the event is refused, the sale row and the
  // units may already have been written and must be rolled back. The order of 20 colas for machine
  // 2 exceeds the stock of 10 here, which does not matter since none are taken from it.
  const FailedWriteCase cases[] = {
      {"sale, row refused", "BEFORE INSERT ON sales",
       [](DVM& dvm) { return dvm.orderHere(requestFor("01", 2)); }},
      {"sale, units refused", "BEFORE UPDATE ON stock",
       [](DVM& dvm) { return dvm.orderHere(requestFor("01", 2)); }},
      {"sale, event refused", "BEFORE INSERT ON events",
       [](DVM& dvm) { return dvm.orderHere(requestFor("01", 2)); }},
      {"prepayment received, row refused", "BEFORE INSERT ON sales",
       [](DVM& dvm) { return dvm.acceptFromOther("01", 2, "zyxwv", 2); }},
      {"prepayment received, units refused", "BEFORE UPDATE ON stock",
       [](DVM& dvm) { return dvm.acceptFromOther("01", 2, "zyxwv", 2); }},
      {"prepaid order for machine 2", "BEFORE INSERT ON sales",
       [](DVM& dvm) { return dvm.orderForOther(2, requestFor("01", 20)); }},
      {"redemption", "BEFORE UPDATE ON sales",
       [](DVM& dvm) { return dvm.redeem("abcde"); }},
      {"release, row refused", "BEFORE UPDATE ON sales",
       [](DVM& dvm) { return dvm.release("abcde", ReleaseReason::kOperator); }},
      {"release, units refused", "BEFORE UPDATE ON stock",
       [](DVM& dvm) { return dvm.release("abcde", ReleaseReason::kOperator); }},
      {"restock", "BEFORE UPDATE ON stock",
       [](DVM& dvm) { return dvm.restock("01", 5, false); }},
      {"restock to a count, event refused", "BEFORE INSERT ON events",
       [](DVM& dvm) { return dvm.restock("01", 3, true); }},
      {"units taken", "BEFORE UPDATE ON stock",
       [](DVM& dvm) { return dvm.takeUnits("01", 2); }},
  };
  int index = 0;
  for (const FailedWriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file("failed" + std::to_string(index++));
    KindRecorder events;
    Machine machine =
        openMachine(file, {{"01", 10}, {"02", 10}}, &link, &events);
    // Gives the machine a held code before the failure, so that redemption and release have
    // something to act on. It also brings cider to 9, which the checks below expect.
    ASSERT_TRUE(machine.dvm->acceptFromOther("02", 1, "abcde", 2).ok());
    Inspector inspector(file);
    // The trigger is stored in the database, so it applies to the store's connection too.
    // RAISE(ABORT) makes the statement that fires it fail, as a real constraint error would.
    inspector.exec(std::string("CREATE TRIGGER refuse ") + c.trigger +
                   " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    const std::vector<std::string> storedBefore = inspector.content();
    const std::vector<std::string> salesBefore =
        describeAll(machine.dvm->salesSnapshot());

    // One failed change must give one failure event, even though commit() may try to write it more
    // than once.
    EXPECT_EQ(c.change(*machine.dvm).status, OrderStatus::kStoreFailed);
    EXPECT_EQ(events.count(EventKind::kStateWriteFailure), 1);

    EXPECT_EQ(machine.dvm->unitsOf("01"), 10);
    EXPECT_EQ(machine.dvm->unitsOf("02"), 9);
    EXPECT_EQ(heldText(machine.dvm->heldCodes()), "abcde 02x1 from 2\n");
    EXPECT_EQ(machine.dvm->heldSummary().codes, 1);
    // Cider is the last item in the catalogue, so the last stock line is the one with the held
    // unit.
    EXPECT_EQ(machine.dvm->stockLines().back().held, 1);
    EXPECT_EQ(describeAll(machine.dvm->salesSnapshot()), salesBefore);
    EXPECT_EQ(inspector.content(), storedBefore);
    EXPECT_TRUE(machine.dvm->stateWritesFailing());

    inspector.exec("DROP TRIGGER refuse");
    // The identical change goes through once the trigger is gone. A code or a reservation left
    // over in memory from the failed attempt would make this second try be refused.
    EXPECT_TRUE(c.change(*machine.dvm).ok());
    EXPECT_FALSE(machine.dvm->stateWritesFailing());
    EXPECT_NE(inspector.content(), storedBefore);
  }
}

// Machine 2 holds the units once it has accepted, so the prepaid order
// still hands out its code when this machine's record of it fails; the
// throwing form returns it as well.
TEST_F(StateStoreTest,
       PrepaymentAcceptedElsewhereKeepsItsCodeWhenTheRecordFails) {
  Machine machine = open();
  Inspector inspector(path);
  inspector.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON sales BEGIN SELECT "
      "RAISE(ABORT, 'injected'); END;");

  const OrderResult result =
      machine.dvm->orderForOther(2, requestFor("01", 20));
  // Two facts must hold together: the status tells the operator that the record failed, and the
  // code is still there for the customer. Reporting a plain failure would leave units reserved at
  // machine 2 that nobody can collect.
  EXPECT_EQ(result.status, OrderStatus::kStoreFailed);
  ASSERT_TRUE(result.codeIssued());
  EXPECT_TRUE(isWellFormedCode(result.code));
  EXPECT_EQ(result.location.getX(), 3);
  EXPECT_EQ(result.location.getY(), 4);
  const auto [location, code] =
      machine.dvm->requestOrder(2, requestFor("01", 20));
  EXPECT_EQ(location.getX(), 3);
  EXPECT_TRUE(isWellFormedCode(code));
  // The history shows only what was recorded, so neither order is in it although both issued a
  // code.
  EXPECT_TRUE(machine.dvm->salesSnapshot().empty());

  // A refusal is still an error in the throwing form.
  EXPECT_THROW(machine.dvm->requestOrder(3, requestFor("01", 1)),
               std::runtime_error);
}

// A change of one ordinary sale of `units` units of `item`, with its event.
StateChange saleChange(const std::string& saleId, const Item& item, int units) {
  // Keeps the three parts consistent: two ciders give a total of 2800, a delta of -2 and an event
  // worth 2800. `prepaidFor` keeps its default of -1, a sale served here. The event's value is
  // widened before the multiplication, so it cannot overflow an int.
  StateChange change;
  SaleRow row;
  row.saleId = saleId;
  row.saleTime = "Tue Dec 22 06:30:00 2026";
  row.item = item;
  row.itemNum = units;
  row.totalPrice = item.price * units;
  change.sale = row;
  change.unitDeltas.emplace_back(item.code, -units);
  Event event(EventKind::kSale);
  event.item = item.code;
  event.units = units;
  event.value = static_cast<std::int64_t>(item.price) * units;
  change.events.push_back(event);
  return change;
}

TEST_F(StateStoreTest, ChangeThatBreaksAConstraintFailsAloneAndWritesNothing) {
  struct BadCase {
    const char* what;
    std::function<void(StateChange*)> spoil;
  };
  const BadCase cases[] = {
      {"units below zero",
       [](StateChange* c) {
         // Each item starts at 5 units, so this delta would leave -1.
         c->unitDeltas = {{"01", -6}};
       }},
      {"units of a new item below zero",
       [](StateChange* c) {
         // There is no row for this item, so the delta would have to create one with a negative
         // count.
         c->unitDeltas = {{"09", -1}};
       }},
      {"units past the int range",
       [](StateChange* c) {
         // Adding this to the 5 units in stock passes the largest int. The sum has to be formed in
         // a wider type for the store to notice, not wrap around.
         c->unitDeltas = {{"01", 2147483647}};
       }},
      {"units right, then below zero",
       [](StateChange* c) {
         // The first delta is fine by itself. It must be undone with the second, so item "02" has
         // to stay at 5.
         c->unitDeltas = {{"02", 1}, {"01", -6}};
       }},
      {"negative count in the sale",
       [](StateChange* c) {
         // The deltas are cleared so that the count in the sale row is the only thing wrong with
         // this change.
         c->sale->itemNum = -1;
         c->unitDeltas.clear();
       }},
      {"redeeming a code not held",
       [](StateChange* c) { c->redeemCode = "nope1"; }},
      {"releasing a code not held",
       [](StateChange* c) { c->releaseCode = "nope1"; }},
  };
  int index = 0;
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file("check" + std::to_string(index++));
    std::unique_ptr<StateStore> store = openStore(file);
    ASSERT_TRUE(store->addMissingStock({{"01", 5}, {"02", 5}}));
    Inspector inspector(file);
    const std::vector<std::string> before = inspector.content();

    StateChange bad = saleChange("SALE_bad", kCola, 1);
    c.spoil(&bad);
    EXPECT_EQ(store->commit({&bad}),
              std::vector<WriteOutcome>{WriteOutcome::kFailed});
    EXPECT_EQ(inspector.content(), before);

    // The bad change sits between two good ones. The shared transaction fails, and the store then
    // writes each change alone, so the outcomes come back in the order given: written, failed,
    // written.
    StateChange first = saleChange("SALE_first", kCola, 1);
    StateChange last = saleChange("SALE_last", kCider, 2);
    EXPECT_EQ(store->commit({&first, &bad, &last}),
              (std::vector<WriteOutcome>{WriteOutcome::kWritten,
                                         WriteOutcome::kFailed,
                                         WriteOutcome::kWritten}));
    // Cola 5 - 1 = 4 and cider 5 - 2 = 3. A different number would mean that a good change was
    // applied in the failed transaction as well as in its own.
    EXPECT_EQ(inspector.rows("SELECT * FROM stock ORDER BY item_code"),
              (std::vector<std::string>{"01|4", "02|3"}));
    EXPECT_EQ(inspector.rows("SELECT sale_id FROM sales ORDER BY number"),
              (std::vector<std::string>{"SALE_first", "SALE_last"}));
    EXPECT_EQ(store->eventCount("sale"), 2);
    EXPECT_EQ(countersText(store->counters().lifetime),
              "01: sold 1/1500 prepaid 0/0 accepted 0/0 out 0 released 0\n"
              "02: sold 2/2800 prepaid 0/0 accepted 0/0 out 0 released 0\n");
  }
}

// One transaction writes each item's units and counters once; the result
// must be what the changes one by one make, bounds and a reset included.
TEST_F(StateStoreTest, ChangesOfOneTransactionAddUpAsWrittenOneByOne) {
  std::unique_ptr<StateStore> store = openStore(path);
  ASSERT_TRUE(store->addMissingStock({{"01", 5}, {"02", 5}}));
  Inspector inspector(path);
  const auto units = [](const std::string& code, int delta) {
    StateChange change;
    change.unitDeltas.emplace_back(code, delta);
    return change;
  };
  // To zero, up, back to zero: every step in bounds.
  StateChange down = units("01", -5);
  StateChange up = units("01", 3);
  StateChange again = units("01", -3);
  StateChange cider = saleChange("SALE_1", kCider, 2);
  EXPECT_EQ(store->commit({&down, &up, &cider, &again}),
            std::vector<WriteOutcome>(4, WriteOutcome::kWritten));
  EXPECT_EQ(inspector.rows("SELECT * FROM stock ORDER BY item_code"),
            (std::vector<std::string>{"01|0", "02|3"}));
  // Below zero before a later change would lift the sum back in bounds.
  StateChange under = units("01", -1);
  StateChange refill = units("01", 10);
  EXPECT_EQ(store->commit({&under, &refill}),
            (std::vector<WriteOutcome>{WriteOutcome::kFailed,
                                       WriteOutcome::kWritten}));
  EXPECT_EQ(inspector.rows("SELECT * FROM stock ORDER BY item_code"),
            (std::vector<std::string>{"01|10", "02|3"}));
  // Counters of sales before a reset go to the lifetime scope alone.
  StateChange before = saleChange("SALE_2", kCola, 1);
  StateChange reset;
  reset.resetCounters = true;
  StateChange after = saleChange("SALE_3", kCola, 2);
  StateChange other = saleChange("SALE_4", kCider, 1);
  EXPECT_EQ(store->commit({&before, &reset, &after, &other}),
            std::vector<WriteOutcome>(4, WriteOutcome::kWritten));
  const Counters counters = store->counters();
  EXPECT_EQ(countersText(counters.lifetime),
            "01: sold 3/4500 prepaid 0/0 accepted 0/0 out 0 released 0\n"
            "02: sold 3/4200 prepaid 0/0 accepted 0/0 out 0 released 0\n");
  EXPECT_EQ(countersText(counters.sinceReset),
            "01: sold 2/3000 prepaid 0/0 accepted 0/0 out 0 released 0\n"
            "02: sold 1/1400 prepaid 0/0 accepted 0/0 out 0 released 0\n");
  // 10 - 1 - 2 = 7 colas and 3 - 1 = 2 ciders: a counter reset leaves the units alone.
  EXPECT_EQ(inspector.rows("SELECT * FROM stock ORDER BY item_code"),
            (std::vector<std::string>{"01|7", "02|2"}));
}

TEST_F(StateStoreTest, BookingForAnAskerThatHasGoneChangesNothing) {
  Machine machine = open();
  Inspector inspector(path);
  const std::vector<std::string> before = inspector.content();
  // The last argument is asked whether the booking is still wanted. False must drop the change as
  // a whole: no units moved, no code, no sale and no counter.
  EXPECT_EQ(
      machine.dvm->acceptFromOther("01", 3, "gone1", 2, [] { return false; })
          .status,
      OrderStatus::kAskerGone);
  EXPECT_EQ(machine.dvm->unitsOf("01"), 10);
  EXPECT_TRUE(machine.dvm->heldCodes().empty());
  EXPECT_TRUE(machine.dvm->salesSnapshot().empty());
  EXPECT_EQ(inspector.content(), before);
  EXPECT_EQ(countersText(machine.store->counters().lifetime), "");

  // The code was not kept: the same booking, still wanted, is taken.
  EXPECT_TRUE(
      machine.dvm->acceptFromOther("01", 3, "gone1", 2, [] { return true; })
          .ok());
  // The same code is accepted now, which shows that the dropped booking did not leave it marked as
  // already used. Three units go, so 10 becomes 7.
  EXPECT_EQ(machine.dvm->unitsOf("01"), 7);
  EXPECT_EQ(heldText(machine.dvm->heldCodes()), "gone1 01x3 from 2\n");
}

// What the storm below did, counted by the threads themselves.
struct Tally {
  // Each thread fills a tally of its own, so no lock is needed. They are added together only after
  // the threads have been joined.
  std::map<std::string, AuditCounters> counters;
  // Sales and accepted prepayments add to this, releases take from it, and redemptions leave it
  // alone because their units were already counted when accepted.
  std::map<std::string, int> unitsTaken;  // net units out of stock
  std::map<std::string, int> events;      // by kind name
  std::set<std::string> held;
};

// Runs random operations and records what each should have done, as an independent account to
// compare with the store's. It touches only codes it created itself, so it can predict each result
// although other threads change the same stock.
void storm(DVM* dvm, int thread, int operations, Tally* tally) {
  // The seed depends only on the thread number, so each thread draws the same choices in each run.
  // How the threads interleave still varies.
  std::mt19937 random(7919u * static_cast<unsigned>(thread) + 17u);
  std::vector<std::pair<std::string, int>> mine;  // codes held, with units
  std::map<std::string, std::string> itemOf;
  int next = 0;
  auto pick = [&random](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random);
  };
  for (int i = 0; i < operations; ++i) {
    const Item& item = pick(2) == 0 ? kCola : kCider;
    const int units = 1 + pick(3);
    // References to elements of a std::map stay valid when others are inserted, so this one may be
    // kept while the tally grows.
    AuditCounters& c = tally->counters[item.code];
    // Accepting a prepayment and settling one each have two of the six cases. That keeps codes
    // coming and going at about the same rate.
    switch (pick(6)) {
      case 0: {
        const bool tooMany = pick(10) == 0;
        // A million is more than the 100000 units a machine starts with, so this order must come
        // up short. It adds neither a counter nor an event to the tally.
        const OrderResult result =
            dvm->orderHere(requestFor(item.code, tooMany ? 1000000 : units));
        if (tooMany) {
          EXPECT_EQ(result.status, OrderStatus::kShort);
          break;
        }
        ASSERT_TRUE(result.ok());
        c.soldUnits += units;
        c.soldValue += item.price * units;
        tally->unitsTaken[item.code] += units;
        ++tally->events["sale"];
        break;
      }
      case 1: {
        // Picks machine 2, which accepts, or machine 3, which declines. Being asked counts as an
        // event either way, but only the accepted order reaches the counters.
        const int target = 2 + pick(2);
        const OrderResult result =
            dvm->orderForOther(target, requestFor(item.code, units));
        ASSERT_EQ(result.ok(), target == 2);
        if (result.ok()) {
          c.prepaidUnits += units;
          c.prepaidValue += item.price * units;
        }
        ++tally->events["prepayment_asked"];
        break;
      }
      case 2:
      case 3: {
        // One time in five, when the thread holds any codes, it repeats one to provoke a refusal.
        const bool again = !mine.empty() && pick(5) == 0;
        std::string code;
        if (again) {
          code = mine[pick(static_cast<int>(mine.size()))].first;
        } else {
          // The first letter differs per thread and the number per code, so thread 0 makes ax1000,
          // ax1001 and so on, and no two threads can produce the same code.
          code = std::string(1, static_cast<char>('a' + thread)) + "x" +
                 std::to_string(1000 + next++);
        }
        const OrderResult result =
            dvm->acceptFromOther(item.code, units, code, 2);
        // Counted before the outcome is examined, because a refused prepayment is recorded as an
        // event too.
        ++tally->events["prepayment_received"];
        if (again) {
          EXPECT_EQ(result.status, OrderStatus::kRefused);
          break;
        }
        ASSERT_TRUE(result.ok());
        c.acceptedUnits += units;
        c.acceptedValue += item.price * units;
        tally->unitsTaken[item.code] += units;
        mine.emplace_back(code, units);
        itemOf[code] = item.code;
        break;
      }
      case 4:
      case 5: {
        if (mine.empty()) break;
        const std::size_t at =
            static_cast<std::size_t>(pick(static_cast<int>(mine.size())));
        // Copies the pair before the entry is erased; a reference would dangle after the next
        // line.
        const auto [code, held] = mine[at];
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
        // The counters belong to the item the code was accepted for, which need not be the item
        // drawn at the top of this round.
        AuditCounters& of = tally->counters[itemOf[code]];
        if (pick(2) == 0) {
          ASSERT_TRUE(dvm->redeem(code).ok());
          of.handedOutUnits += held;
          ++tally->events["redemption"];
        } else {
          ASSERT_TRUE(dvm->release(code, ReleaseReason::kOperator).ok());
          of.releasedUnits += held;
          // A release puts the units back in stock. A redemption has no such line, since its units
          // had left the stock when the code was accepted.
          tally->unitsTaken[itemOf[code]] -= held;
          ++tally->events["release"];
        }
        break;
      }
    }
  }
  for (const auto& [code, units] : mine) tally->held.insert(code);
}

TEST_F(StateStoreTest, AuditCountersMatchWhatAStormOfThreadsDid) {
  constexpr int kThreads = 6;
  constexpr int kOperations = 150;
  constexpr int kUnits = 100000;
  Tally total;
  {
    // Six threads with 150 operations of at most 3 units can take 2700 units at the most, so no
    // ordinary order in the storm can run out of stock.
    Machine machine = open({{"01", kUnits}, {"02", kUnits}});
    // Sized before the threads start, so that the addresses passed to them stay valid; growing the
    // vector later would move the tallies.
    std::vector<Tally> tallies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(storm, machine.dvm.get(), t, kOperations,
                           &tallies[t]);
    }
    for (std::thread& thread : threads) thread.join();
    for (const Tally& tally : tallies) {
      for (const auto& [code, c] : tally.counters) {
        AuditCounters& sum = total.counters[code];
        sum.soldUnits += c.soldUnits;
        sum.soldValue += c.soldValue;
        sum.prepaidUnits += c.prepaidUnits;
        sum.prepaidValue += c.prepaidValue;
        sum.acceptedUnits += c.acceptedUnits;
        sum.acceptedValue += c.acceptedValue;
        sum.handedOutUnits += c.handedOutUnits;
        sum.releasedUnits += c.releasedUnits;
      }
      for (const auto& [code, units] : tally.unitsTaken) {
        total.unitsTaken[code] += units;
      }
      for (const auto& [kind, count] : tally.events) {
        total.events[kind] += count;
      }
      total.held.insert(tally.held.begin(), tally.held.end());
    }
    // An ASSERT inside storm() only ends that function in its own thread. This stops the test
    // here, before an incomplete tally is compared with the store.
    ASSERT_FALSE(HasFatalFailure());
    const std::string expected = countersText(total.counters);
    ASSERT_NE(expected, "");
    const Counters counters = machine.store->counters();
    EXPECT_EQ(countersText(counters.lifetime), expected);
    EXPECT_EQ(countersText(counters.sinceReset), expected);

    ASSERT_TRUE(machine.dvm->resetAudit());
    // The reset was queued after every event of the storm, refusals (which
    // are not waited for) included, so all of them are written now.
    for (const auto& [kind, count] : total.events) {
      EXPECT_EQ(machine.store->eventCount(kind), count) << kind;
    }
    const Counters reset = machine.store->counters();
    EXPECT_EQ(countersText(reset.lifetime), expected);
    EXPECT_EQ(countersText(reset.sinceReset), "");
    EXPECT_NE(reset.resetAt, "");
    // One sale after the reset gives the two scopes different contents. The tally is brought up to
    // date by hand because the storm is over.
    ASSERT_TRUE(machine.dvm->orderHere(requestFor("02", 1)).ok());
    total.counters["02"].soldUnits += 1;
    total.counters["02"].soldValue += kCider.price;
    total.unitsTaken["02"] += 1;
  }

  Machine again = open({{"01", kUnits}, {"02", kUnits}});
  const Counters counters = again.store->counters();
  EXPECT_EQ(countersText(counters.lifetime), countersText(total.counters));
  EXPECT_EQ(countersText(counters.sinceReset),
            "02: sold 1/1400 prepaid 0/0 accepted 0/0 out 0 released 0\n");
  // The units after a restart must equal the start less the net units taken, which ties the stock
  // in the file to the same account as the counters.
  EXPECT_EQ(again.dvm->unitsOf("01"), kUnits - total.unitsTaken["01"]);
  EXPECT_EQ(again.dvm->unitsOf("02"), kUnits - total.unitsTaken["02"]);
  std::set<std::string> held;
  for (const HeldCode& code : again.dvm->heldCodes()) held.insert(code.code);
  EXPECT_EQ(held, total.held);
}

TEST(StateStoreMemoryTest, MachineWithoutAFileKeepsTheSameTablesInMemory) {
  std::list<Item> items{kCola, kCider};
  // Built without links, so the DVM has to provide a store of its own. An empty path is how such a
  // store shows that it has no file.
  DVM dvm(1, Location(1, 2), {{kCola, 10}, {kCider, 10}}, items, {}, {});
  EXPECT_EQ(dvm.store().path(), "");
  EXPECT_TRUE(dvm.store().isWritable());
  ASSERT_TRUE(dvm.orderHere(requestFor("01", 2)).ok());
  ASSERT_TRUE(dvm.acceptFromOther("02", 3, "mem01", 2).ok());
  ASSERT_TRUE(dvm.acceptFromOther("02", 1, "mem02", 2).ok());
  ASSERT_TRUE(dvm.redeem("mem01").ok());
  EXPECT_EQ(dvm.redeem("mem01").status, OrderStatus::kNoSuchCode);
  ASSERT_TRUE(dvm.release("mem02", ReleaseReason::kOperator).ok());
  ASSERT_TRUE(dvm.restock("01", 4, true).ok());
  EXPECT_EQ(dvm.unitsOf("01"), 4);
  // Cider: 10, less 3 and 1 accepted, plus the 1 released, is 7. Cola was set to 4 by the restock,
  // whatever the sale before it left.
  EXPECT_EQ(dvm.unitsOf("02"), 7);
  EXPECT_TRUE(dvm.heldCodes().empty());
  // One sale here and two received prepayments. Redeeming or releasing a code marks its sale and
  // adds no new one.
  EXPECT_EQ(dvm.salesSnapshot().size(), 3u);
  EXPECT_EQ(countersText(dvm.store().counters().lifetime),
            "01: sold 2/3000 prepaid 0/0 accepted 0/0 out 0 released 0\n"
            "02: sold 0/0 prepaid 0/0 accepted 4/5600 out 3 released 1\n");
  std::map<std::string, int> stock;
  std::vector<HeldCode> held;
  std::string error;
  ASSERT_TRUE(dvm.store().load(&stock, &held, &error)) << error;
  EXPECT_EQ(stock, (std::map<std::string, int>{{"01", 4}, {"02", 7}}));
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(dvm.store().eventCount("restock"), 1);
}

// Builds a file at `path` that the store must refuse.
struct RefusedFileCase {
  const char* what;
  std::function<void(const std::string& path)> make;
};

void makeForeignDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* message = nullptr;
  // The result is kept, and the message and the handle are released, before the throw below, so a
  // failed set-up leaks neither. Closing the only connection also folds a write-ahead log into the
  // file, so the WAL cases consist of one file.
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot make " + path);
}

std::string randomBytes(std::size_t count) {
  // A fixed seed, and an engine whose output the C++ standard defines, give the same bytes in each
  // run, so a failure can be repeated.
  std::mt19937 generator(20240611);
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<char>(generator() & 0xFF));
  }
  return bytes;
}

// The bytes of a state file with enough sales to span many pages.
std::string fullStateFile(const TempDir& dir) {
  const std::string path = dir.file("full.db");
  {
    // The store is closed at the end of this block, which moves the log into the file. Reading the
    // bytes earlier could miss the sales.
    std::unique_ptr<StateStore> store = openStore(path);
    if (!store->addMissingStock({{"01", 1000}})) {
      throw std::runtime_error("addMissingStock");
    }
    std::vector<StateChange> changes;
    for (int i = 1; i <= 120; ++i) {
      // One unit each for 120 sales stays well within the 1000 in stock, and all of them go into a
      // single commit.
      changes.push_back(saleChange("SALE_" + std::to_string(i), kCola, 1));
    }
    std::vector<StateChange*> pointers;
    for (StateChange& change : changes) pointers.push_back(&change);
    for (const WriteOutcome outcome : store->commit(pointers)) {
      if (outcome != WriteOutcome::kWritten) throw std::runtime_error("commit");
    }
  }
  // If the log were still there, the bytes of the main file alone would not be a complete state,
  // and the truncation cases would not test what they say.
  if (std::filesystem::exists(path + "-wal")) {
    throw std::runtime_error("the write-ahead log was not folded in");
  }
  return readFile(path);
}

// Each entry has to be refused even with initEmpty. NodeRefusesFileThatIsNotItsDatabase picks
// entries 0, 2 and 6 by position, so inserting or reordering entries changes what that test
// covers.
const RefusedFileCase kRefusedFiles[] = {
    {"random bytes",
     [](const std::string& p) { writeFile(p, randomBytes(8192)); }},
    {"short text", [](const std::string& p) { writeFile(p, "stock=10\n"); }},
    {"another application's database",
     [](const std::string& p) {
       makeForeignDatabase(
           p,
           "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);"
           "INSERT INTO customers(name) VALUES ('kim');");
     }},
    {"another application's database in WAL mode",
     [](const std::string& p) {
       makeForeignDatabase(
           p,
           "PRAGMA journal_mode=WAL;"
           "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);");
     }},
    {"another application id, no tables",
     [](const std::string& p) {
       makeForeignDatabase(p, "PRAGMA application_id=305419896;");
     }},
    {"no application id and no tables, but a schema version",
     [](const std::string& p) {
       makeForeignDatabase(p, "PRAGMA user_version=5;");
     }},
    {"another application id, same schema version",
     [](const std::string& p) {
       // The schema version matches, so the application id is what must tell this file apart from
       // a state.
       makeForeignDatabase(p,
                           "PRAGMA application_id=305419896;"
                           "PRAGMA user_version=2;"
                           "CREATE TABLE stock(item_code TEXT, units INT);");
     }},
    {"another application's tables named like ours",
     [](const std::string& p) {
       makeForeignDatabase(p, "CREATE TABLE stock(item_code TEXT, units INT);");
     }},
    {"this node's marks without its tables",
     [](const std::string& p) {
       // 1146506545 is kApplicationId in decimal. Both marks are right here, so the missing tables
       // have to give the file away.
       makeForeignDatabase(p,
                           "PRAGMA application_id=1146506545;"
                           "PRAGMA user_version=2;"
                           "CREATE TABLE notes(text TEXT);");
     }},
    {"this node's marks, version 1, a table lacking columns",
     [](const std::string& p) {
       makeForeignDatabase(p,
                           "PRAGMA application_id=1146506545;"
                           "PRAGMA user_version=1;"
                           "CREATE TABLE stock(item_code TEXT, units INT);"
                           "CREATE TABLE sales(number INTEGER PRIMARY KEY);");
     }},
    {"this node's database of a later schema version, in WAL mode",
     [](const std::string& p) {
       // Both marks are recognised, but version 3 is newer than the 2 this store writes. WAL mode
       // is set because merely opening such a file carelessly would leave a log beside it.
       makeForeignDatabase(p,
                           "PRAGMA journal_mode=WAL;"
                           "PRAGMA application_id=1146506545;"
                           "PRAGMA user_version=3;"
                           "CREATE TABLE stock(x);");
     }},
};

// The health of `store` once its background page check is over.
StoreHealth checkedHealth(StateStore* store) {
  // Polls every 10 milliseconds up to 1000 times, so it gives up after some ten seconds, with a
  // failed expectation instead of a test that hangs.
  StoreHealth health = store->health();
  for (int i = 0; i < 1000 && health.checking; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    health = store->health();
  }
  EXPECT_FALSE(health.checking);
  return health;
}

// A large file is not read page by page at start; its size must still
// match its page count, so a cut file is refused. After a crash its WAL is
// copied into it first: what the WAL held is kept, a file far shorter than
// its WAL needs is refused, and damage is found by the page check in the
// background.
TEST_F(StateStoreTest, LargeFileIsCheckedBySizeAtStartAlsoAfterACrash) {
  std::string crashed;
  std::string crashedWal;
  {
    std::unique_ptr<StateStore> store = openStore(path);
    // The padding is written in one session and the units in the next. Closing the first store
    // puts the padding in the main file, so the log saved later belongs to the second session.
    Inspector(path).exec(
        "INSERT INTO meta(key, value) VALUES ('padding', zeroblob(3000000))");
  }
  {
    std::unique_ptr<StateStore> store = openStore(path);
    ASSERT_TRUE(store->addMissingStock({{"01", 7}}));
    // The file and its WAL as a kill leaves them.
    crashed = readFile(path);
    // Both files are read while the store is still open. Once it closes, the log is folded in and
    // removed, and there would be no crash to imitate.
    crashedWal = readFile(path + "-wal");
  }
  ASSERT_GT(crashed.size(), 1u << 20);
  ASSERT_FALSE(crashedWal.empty());
  std::string error;
  ASSERT_NE(tryOpen(path, false, &error), nullptr) << error;
  const std::string whole = readFile(path);

  const std::string cut = dir.file("cut.db");
  // Drops exactly one page of 4096 bytes, so the length no longer matches the page count kept in
  // the file's header.
  writeFile(cut, whole.substr(0, whole.size() - 4096));
  EXPECT_EQ(tryOpen(cut, false, &error), nullptr);
  EXPECT_NE(error.find(cut), std::string::npos) << error;
  EXPECT_NE(error.find("is damaged"), std::string::npos) << error;

  // Puts any version of the main file at a new name, together with the log saved above. With no
  // lock file beside it, the new path belongs to no other state.
  const auto afterCrash = [&](const std::string& name, std::string file) {
    writeFile(dir.file(name), file);
    writeFile(dir.file(name) + "-wal", crashedWal);
    return dir.file(name);
  };
  const std::string killed = afterCrash("killed.db", crashed);
  {
    std::unique_ptr<StateStore> store = tryOpen(killed, false, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(checkedHealth(store.get()).fault, StoreFault::kNone);
    std::map<std::string, int> units;
    ASSERT_TRUE(store->load(&units, nullptr, &error)) << error;
    // The 7 units come from the log: losing it, or ignoring it, would leave the stock without
    // them.
    EXPECT_EQ(units, (std::map<std::string, int>{{"01", 7}}));
  }
  const std::string halved =
      afterCrash("halved.db", crashed.substr(0, crashed.size() / 2));
  EXPECT_EQ(tryOpen(halved, false, &error), nullptr);
  EXPECT_NE(error.find(halved), std::string::npos) << error;
  EXPECT_NE(error.find("is damaged"), std::string::npos) << error;

  // An overflow page in the middle of the padding points nowhere.
  std::string bytes = crashed;
  // Dividing by 4096 and by 2 and multiplying by 4096 again gives the start of a page near the
  // middle; with 734 pages, that is page offset 367. An overflow page begins with the number of
  // the next page in four bytes, so 0xFFFFFFFF points past the end of the file.
  bytes.replace((bytes.size() / 4096 / 2) * 4096, 4, 4, '\xff');
  const std::string damaged = afterCrash("damaged.db", bytes);
  std::unique_ptr<StateStore> store = tryOpen(damaged, false, &error);
  // The damage does not stop the start, since the size is right and the log can be applied. It
  // must then turn up in the health when the background check is over.
  ASSERT_NE(store, nullptr) << error;
  const StoreHealth health = checkedHealth(store.get());
  EXPECT_EQ(health.fault, StoreFault::kDamaged);
  EXPECT_NE(health.detail.find(damaged), std::string::npos) << health.detail;
}

// A large file closed cleanly opens without its page check, which then
// runs in the background: damage in it is reported as the store's health.
TEST_F(StateStoreTest, LargeCleanFileIsCheckedPageByPageInTheBackground) {
  {
    std::unique_ptr<StateStore> store = openStore(path);
    Inspector(path).exec(
        "INSERT INTO meta(key, value) VALUES ('padding', zeroblob(3000000))");
  }
  std::string whole = readFile(path);
  ASSERT_GT(whole.size(), 1u << 20);
  const std::string good = dir.file("good.db");
  writeFile(good, whole);
  // An overflow page in the middle of the padding points nowhere.
  whole.replace((whole.size() / 4096 / 2) * 4096, 4, 4, '\xff');
  const std::string damaged = dir.file("damaged.db");
  writeFile(damaged, whole);

  // The same file is tried whole and with four bytes changed, so a check that reports damage for
  // any large file would fail on the first.
  for (const auto& [file, fault] :
       {std::make_pair(good, StoreFault::kNone),
        std::make_pair(damaged, StoreFault::kDamaged)}) {
    SCOPED_TRACE(file);
    // Must succeed in both cases, as the page check has not finished when open() returns.
    std::unique_ptr<StateStore> store = openStore(file);
    StoreHealth health = store->health();
    for (int i = 0; i < 1000 && health.checking; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      health = store->health();
    }
    ASSERT_FALSE(health.checking);
    EXPECT_EQ(health.fault, fault) << health.detail;
    if (fault == StoreFault::kDamaged) {
      EXPECT_NE(health.detail.find(file), std::string::npos) << health.detail;
      EXPECT_NE(health.detail.find("damaged"), std::string::npos);
    }
  }
}

TEST_F(StateStoreTest, DamagedOrForeignFileIsRefusedAndLeftAsItWas) {
  std::vector<RefusedFileCase> cases(std::begin(kRefusedFiles),
                                     std::end(kRefusedFiles));
  const std::string full = fullStateFile(dir);
  ASSERT_GT(full.size(), 16384u);
  // The lengths cut the file inside its 100-byte header, right after the header, after the first
  // page, in the middle, and one page before the end.
  for (const std::size_t keep :
       {std::size_t{40}, std::size_t{100}, std::size_t{4096}, full.size() / 2,
        full.size() - 4096}) {
    // `keep` is captured by value because it changes with each turn of the loop. `full` is
    // captured by reference, and outlives the cases that use it.
    cases.push_back({"truncated state", [&full, keep](const std::string& p) {
                       writeFile(p, full.substr(0, keep));
                     }});
  }
  cases.push_back({"page header overwritten", [&full](const std::string& p) {
                     std::string damaged = full;
                     // Offset 3 * 4096 is the start of the fourth page. Overwriting its first 12
                     // bytes destroys the page header while the length of the file stays right, so
                     // checking the size alone would not find it.
                     damaged.replace(3 * 4096, 12, 12, '\x7f');
                     writeFile(p, damaged);
                   }});
  int index = 0;
  for (const RefusedFileCase& c : cases) {
    SCOPED_TRACE(c.what + std::string(" #") + std::to_string(index));
    const std::string file = dir.file("refused" + std::to_string(index++));
    c.make(file);
    const std::string bytes = readFile(file);
    ASSERT_FALSE(bytes.empty());

    std::string error;
    // initEmpty is on, so this also shows that the option takes an empty file or another valid
    // state, but not something that is not a state at all.
    EXPECT_EQ(tryOpen(file, true, &error), nullptr);
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_TRUE(readFile(file) == bytes);
    // Opening a WAL database can create a log even for reading, so the refusal has to come without
    // leaving one behind.
    EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  }
}

// Builds the command line of a node with id 1, one peer and ten colas at 1500. The file and the
// port vary, so that two nodes can be started side by side without clashing over the port.
std::vector<std::string> nodeCommand(const std::string& file, int port) {
  return {DVM_BINARY,
          "--state",
          file,
          "--port",
          std::to_string(port),
          "--listen",
          "127.0.0.1",
          "--id",
          "1",
          "--peer",
          "2,3,4,127.0.0.1,1",
          "--item",
          "01,콜라,1500,10",
          "--timeout-ms",
          "1000"};
}

TEST(StateStoreNodeTest, NodeRefusesFileThatIsNotItsDatabase) {
  TempDir dir;
  // One file that is not a database and two that belong to other applications; the full table is
  // covered at store level, as starting a process for each entry is slower.
  for (const RefusedFileCase& c :
       {kRefusedFiles[0], kRefusedFiles[2], kRefusedFiles[6]}) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file("not_state.db");
    std::filesystem::remove(file);
    c.make(file);
    const std::string bytes = readFile(file);
    std::string out;
    std::string err;
    // The node must end by itself with status 2 within ten seconds, and write nothing to its
    // standard output.
    EXPECT_EQ(runCommand(nodeCommand(file, freePort()), 10000, &out, &err), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("dvm: ", 0), 0u) << err;
    // The first line break being the last character means that the message is exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(readFile(file) == bytes);
    EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  }
}

// Every time the store writes comes from the clock it was given, read once
// per transaction: a sale's recorded time and its event's time agree, to
// the millisecond, with that clock (not the system's).
TEST_F(StateStoreTest, TimesWrittenComeFromTheGivenClockReadOnce) {
  TestClock clock(1'800'000'000);  // 2027-01-15T08:00:00Z
  // The clock now stands at 1'800'000'001.999. The fraction is there to show that whole seconds
  // are cut off and not rounded: rounding would give ...002.
  clock.advance(std::chrono::milliseconds(1999));
  std::unique_ptr<StateStore> store;
  // The store keeps a reference to `clock`, which is declared before it and so is destroyed after
  // it.
  ASSERT_TRUE(StateStore::open(path, false, &store, clock).ok());
  StateChange change;
  SaleRow row;
  row.saleId = "SALE_1";
  row.saleTime = "then";
  row.item = kCola;
  row.itemNum = 1;
  row.prepaidFor = 0;
  row.certCode = "aB3dE";
  row.fromDvm = 2;
  change.sale = row;
  Event event(EventKind::kPrepaymentReceived);
  event.code = "aB3dE";
  change.events.push_back(event);
  // The reset goes into the same change, so that one commit writes all three kinds of time: the
  // sale's, the event's and the counters'.
  change.resetCounters = true;
  ASSERT_EQ(store->commit({&change}),
            std::vector<WriteOutcome>{WriteOutcome::kWritten});
  const ListingPage<StoredCode> held = store->codesBefore(true, 0, 0, 10);
  ASSERT_EQ(held.rows.size(), 1u);
  // The same instant appears three times below: as whole seconds in the sale, with milliseconds in
  // the event, and as text without a fraction for the reset. Two separate readings of the clock
  // could have fallen into different seconds.
  EXPECT_EQ(held.rows[0].at, 1'800'000'001);
  const ListingPage<EventRow> events = store->eventsBefore("", 0, 0, 10);
  ASSERT_EQ(events.rows.size(), 1u);
  EXPECT_EQ(events.rows[0].at, "2027-01-15T08:00:01.999Z");
  EXPECT_EQ(store->counters().resetAt, "2027-01-15T08:00:01Z");
}

TEST(StateStoreNodeTest, SecondNodeOnTheSameFileExitsWithOneLine) {
  TempDir dir;
  const std::string file = dir.file("state.db");
  ChildLaunch launch;
  launch.argv = nodeCommand(file, freePort());
  launch.input = ChildInput::kPipe;
  launch.stdoutPath = dir.file("first.out");
  launch.stderrPath = dir.file("first.err");
  ChildProcess first(launch);
  // The second node is started only once the first shows its menu, so the first has finished
  // opening the file. Starting both at once could let the second win the lock.
  ASSERT_TRUE(first.waitForOutput("Enter menu : ", 0, 10000))
      << first.output() << first.errors();

  std::string out;
  std::string err;
  // A different port rules out a clash over the address, so the file is the only thing the two
  // nodes compete for.
  EXPECT_EQ(runCommand(nodeCommand(file, freePort()), 10000, &out, &err), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "dvm: state file " + file + " is in use by another node\n");
  // The refused start must not have disturbed the node that owns the file.
  EXPECT_FALSE(first.hasExited());

  first.kill();
  // The lock ends with the process that held it, so the lock file that is still lying there does
  // not keep the next start out.
  EXPECT_NE(openStore(file), nullptr);
}

}  // namespace
