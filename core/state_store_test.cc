#include "core/state_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/dvm.h"
#include "core/fake_peer_link.h"
#include "domain/certification_code.h"
#include "domain/sale.h"
#include "tests/process.h"

namespace {

const Item kCola("01", "콜라", 1500);
const Item kCider("02", "사이다", 1400);
constexpr std::int64_t kApplicationId = 0x44564D31;

// A second connection to a state file, as another process would hold it.
class Inspector {
 public:
  explicit Inspector(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path);
    }
  }
  ~Inspector() { sqlite3_close(db_); }
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) !=
        SQLITE_OK) {
      const std::string text = message ? message : "error";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // Every row of `sql`, its columns joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::string> result;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      result.push_back(row);
    }
    sqlite3_finalize(stmt);
    return result;
  }

  std::string one(const std::string& sql) {
    const std::vector<std::string> all = rows(sql);
    return all.empty() ? "<no row>" : all.front();
  }

  // The stored stock and sales as text, for comparing before and after.
  std::vector<std::string> content() {
    std::vector<std::string> all =
        rows("SELECT * FROM stock ORDER BY item_code");
    for (const std::string& row : rows("SELECT * FROM sales ORDER BY number")) {
      all.push_back(row);
    }
    return all;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every field of a sale, its prepayment included, as one line.
std::string describe(const Sale& sale) {
  std::ostringstream out;
  out << sale.getSaleId() << "|" << sale.getSaleTime() << "|"
      << sale.getItem().code << "|" << sale.getItem().name << "|"
      << sale.getItem().price << "|" << sale.getItemNum() << "|"
      << sale.getTotalPrice();
  if (const Prepayment* prepayment = sale.getPrepayment()) {
    out << "|for " << prepayment->getDvmId() << "|"
        << codeText(prepayment->getCertificationCode()) << "|"
        << (prepayment->getCertificationCode().isUsed() ? "redeemed" : "open");
  }
  return out.str();
}

std::vector<std::string> describeAll(const std::list<Sale>& sales) {
  std::vector<std::string> lines;
  for (const Sale& sale : sales) lines.push_back(describe(sale));
  return lines;
}

std::string runtimeErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// A machine 1 on a state file, loaded the way a node starts: stored units win,
// configured units fill in items the file lacks. Machine 2 is listed at
// `link`, where it accepts every prepayment. The DVM is destroyed before the
// store it uses.
struct Machine {
  std::unique_ptr<StateStore> store;
  std::unique_ptr<DVM> dvm;
  std::map<std::string, int> stored;
};

Machine openMachine(const std::string& path,
                    const std::map<std::string, int>& configured,
                    FakePeerLink* link) {
  Machine machine;
  std::string error;
  machine.store = StateStore::open(path, &error);
  if (!machine.store) throw std::runtime_error("open: " + error);
  std::list<Sale> sales;
  if (!machine.store->load(&machine.stored, &sales, &error)) {
    throw std::runtime_error("load: " + error);
  }
  std::map<std::string, int> missing;
  std::map<Item, int> stocks;
  std::list<Item> items;
  for (const Item& item : {kCola, kCider}) {
    const auto wanted = configured.find(item.code);
    if (wanted == configured.end()) continue;
    const auto held = machine.stored.find(item.code);
    if (held == machine.stored.end()) missing[item.code] = wanted->second;
    stocks[item] = held == machine.stored.end() ? wanted->second : held->second;
    items.push_back(item);
  }
  if (!machine.store->addMissingStock(missing)) {
    throw std::runtime_error("addMissingStock failed");
  }
  machine.dvm = std::make_unique<DVM>(
      1, Location(1, 2), stocks, items, sales,
      std::list<OtherDVM>{OtherDVM(2, Location(3, 4), "127.0.0.1", 9000, 1000)},
      MachineLinks{machine.store.get(), link, nullptr, nullptr});
  return machine;
}

class StateStoreTest : public testing::Test {
 protected:
  StateStoreTest() { link.script(2, FakePeerLink::Script()); }

  Machine open(const std::map<std::string, int>& configured = {{"01", 10},
                                                               {"02", 10}}) {
    return openMachine(path, configured, &link);
  }

  TempDir dir;
  const std::string path = dir.file("state.db");
  FakePeerLink link;
};

TEST_F(StateStoreTest, NewFileGetsSchemaApplicationIdVersionAndWal) {
  for (const bool emptyFileFirst : {false, true}) {
    SCOPED_TRACE(emptyFileFirst ? "empty file" : "no file");
    const std::string file = dir.file(emptyFileFirst ? "empty.db" : "new.db");
    if (emptyFileFirst) writeFile(file, "");
    std::string error;
    std::unique_ptr<StateStore> store = StateStore::open(file, &error);
    ASSERT_NE(store, nullptr) << error;
    std::map<std::string, int> stock;
    std::list<Sale> sales;
    ASSERT_TRUE(store->load(&stock, &sales, &error)) << error;
    EXPECT_TRUE(stock.empty());
    EXPECT_TRUE(sales.empty());

    Inspector inspector(file);
    EXPECT_EQ(inspector.one("PRAGMA application_id"),
              std::to_string(kApplicationId));
    EXPECT_EQ(inspector.one("PRAGMA user_version"), "1");
    EXPECT_EQ(inspector.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(inspector.rows("SELECT name FROM sqlite_master WHERE type = "
                             "'table' ORDER BY name"),
              (std::vector<std::string>{"sales", "stock"}));
    const std::vector<std::string> columns =
        inspector.rows("SELECT name FROM pragma_table_info('sales')");
    for (const char* column :
         {"number", "sale_id", "sale_time", "item_code", "item_num",
          "total_price", "prepaid_for", "cert_code", "redeemed"}) {
      EXPECT_NE(std::find(columns.begin(), columns.end(), column),
                columns.end())
          << column;
    }
  }
}

TEST_F(StateStoreTest, StockAndEverySaleSurviveReopening) {
  std::vector<std::string> before;
  std::string prepaidCode;
  {
    Machine machine = open();
    machine.dvm->requestOrder(SaleRequest{"01", 3, Item("", "", 0)});
    machine.dvm->saveSaleFromOther("02", 2, "abcde");
    machine.dvm->saveSaleFromOther("01", 1, "fghij");
    prepaidCode =
        machine.dvm->requestOrder(2, SaleRequest{"01", 20, Item("", "", 0)})
            .second;
    machine.dvm->saveSaleFromOther("02", 1, "dupli");
    ASSERT_TRUE(machine.dvm->processPrepaidItem("abcde"));
    ASSERT_TRUE(machine.dvm->processPrepaidItem("dupli"));
    // Once handed out, a code may come again with a new prepayment.
    machine.dvm->saveSaleFromOther("02", 1, "dupli");
    EXPECT_EQ(machine.dvm->unitsOf("01"), 6);
    EXPECT_EQ(machine.dvm->unitsOf("02"), 6);
    before = describeAll(machine.dvm->salesSnapshot());
  }
  ASSERT_EQ(before.size(), 6u);
  EXPECT_NE(before[0].find("|01|콜라|1500|3|4500"), std::string::npos);
  EXPECT_EQ(before[0].find("|for "), std::string::npos);
  EXPECT_NE(before[1].find("|02|사이다|1400|2|2800|for 0|abcde|redeemed"),
            std::string::npos);
  EXPECT_NE(
      before[3].find("|01|콜라|1500|20|30000|for 2|" + prepaidCode + "|open"),
      std::string::npos);

  {
    Machine again = open();
    EXPECT_EQ(again.stored, (std::map<std::string, int>{{"01", 6}, {"02", 6}}));
    EXPECT_EQ(again.dvm->unitsOf("01"), 6);
    EXPECT_EQ(again.dvm->unitsOf("02"), 6);
    EXPECT_EQ(describeAll(again.dvm->salesSnapshot()), before);

    EXPECT_FALSE(again.dvm->processPrepaidItem("abcde"));
    EXPECT_TRUE(again.dvm->processPrepaidItem("fghij"));
    EXPECT_FALSE(again.dvm->processPrepaidItem("fghij"));
    EXPECT_TRUE(again.dvm->processPrepaidItem("dupli"));
    EXPECT_FALSE(again.dvm->processPrepaidItem("dupli"));
    EXPECT_FALSE(again.dvm->processPrepaidItem(prepaidCode));
  }

  Machine third = open();
  EXPECT_FALSE(third.dvm->processPrepaidItem("fghij"));
  EXPECT_FALSE(third.dvm->processPrepaidItem("dupli"));
  const std::vector<std::string> after =
      describeAll(third.dvm->salesSnapshot());
  ASSERT_EQ(after.size(), 6u);
  EXPECT_NE(after[2].find("|fghij|redeemed"), std::string::npos);
  EXPECT_NE(after[4].find("|dupli|redeemed"), std::string::npos);
  EXPECT_NE(after[5].find("|dupli|redeemed"), std::string::npos);
}

TEST_F(StateStoreTest, ConfiguredUnitsFillOnlyItemsTheFileLacks) {
  {
    Machine first = open({{"01", 10}});
    first.dvm->requestOrder(SaleRequest{"01", 4, Item("", "", 0)});
  }
  {
    Machine second = open({{"01", 10}, {"02", 7}});
    EXPECT_EQ(second.dvm->unitsOf("01"), 6);
    EXPECT_EQ(second.dvm->unitsOf("02"), 7);
    second.dvm->saveSaleFromOther("02", 2, "qwert");
  }

  Machine third = open({{"01", 10}, {"02", 7}});
  EXPECT_EQ(third.stored, (std::map<std::string, int>{{"01", 6}, {"02", 5}}));
  EXPECT_EQ(third.dvm->unitsOf("02"), 5);
}

TEST_F(StateStoreTest, RecordSaleStoresSaleAndUnitsInOneStep) {
  std::string error;
  std::unique_ptr<StateStore> store = StateStore::open(path, &error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_TRUE(store->addMissingStock({{"01", 10}}));
  const auto [forTwo, code] =
      Sale::createSaleForDvm(SaleRequest{"01", 2, kCola}, 2);
  ASSERT_TRUE(store->recordSale(1, forTwo, nullptr, 0));
  const std::string here = "01";
  ASSERT_TRUE(store->recordSale(
      2, Sale::createStandaloneSale(SaleRequest{"01", 3, kCola}), &here, 7));
  EXPECT_FALSE(store->recordSale(
      2, Sale::createStandaloneSale(SaleRequest{"01", 1, kCola}), &here, 6));
  ASSERT_TRUE(store->recordRedemption(1));
  EXPECT_FALSE(store->recordRedemption(1));
  EXPECT_FALSE(store->recordRedemption(9));
  ASSERT_TRUE(store->addMissingStock({{"01", 99}, {"02", 4}}));

  std::map<std::string, int> stock;
  std::list<Sale> sales;
  ASSERT_TRUE(store->load(&stock, &sales, &error)) << error;
  EXPECT_EQ(stock, (std::map<std::string, int>{{"01", 7}, {"02", 4}}));
  ASSERT_EQ(sales.size(), 2u);
  ASSERT_NE(sales.front().getPrepayment(), nullptr);
  EXPECT_EQ(sales.front().getPrepayment()->getDvmId(), 2);
  EXPECT_EQ(codeText(sales.front().getPrepayment()->getCertificationCode()),
            code);
  EXPECT_TRUE(sales.front().getPrepayment()->getCertificationCode().isUsed());
  EXPECT_EQ(sales.back().getPrepayment(), nullptr);
  EXPECT_EQ(sales.back().getItemNum(), 3);
}

struct FailedWriteCase {
  const char* what;
  const char* trigger;
  std::function<void(DVM&)> change;
  std::size_t salesAdded;
};

TEST_F(StateStoreTest, FailedWriteLeavesMemoryAndFileUnchanged) {
  const FailedWriteCase cases[] = {
      {"order here, sale refused", "BEFORE INSERT ON sales",
       [](DVM& dvm) {
         dvm.requestOrder(SaleRequest{"01", 2, kCola});
       },
       1},
      {"order here, units refused", "BEFORE UPDATE ON stock",
       [](DVM& dvm) {
         dvm.requestOrder(SaleRequest{"01", 2, kCola});
       },
       1},
      {"prepayment received, sale refused", "BEFORE INSERT ON sales",
       [](DVM& dvm) { dvm.saveSaleFromOther("01", 2, "zyxwv"); }, 1},
      {"prepayment received, units refused", "BEFORE UPDATE ON stock",
       [](DVM& dvm) { dvm.saveSaleFromOther("01", 2, "zyxwv"); }, 1},
      {"prepaid order for machine 2", "BEFORE INSERT ON sales",
       [](DVM& dvm) {
         dvm.requestOrder(2, SaleRequest{"01", 20, kCola});
       },
       1},
      {"redemption", "BEFORE UPDATE ON sales",
       [](DVM& dvm) {
         if (!dvm.processPrepaidItem("abcde")) {
           throw std::logic_error("abcde was not redeemable");
         }
       },
       0},
  };
  for (const FailedWriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    Machine machine = open();
    machine.dvm->saveSaleFromOther("02", 1, "abcde");
    Inspector inspector(path);
    inspector.exec(std::string("CREATE TRIGGER refuse ") + c.trigger +
                   " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    const std::vector<std::string> storedBefore = inspector.content();
    const std::string fileBefore = readFile(path);
    const std::string walBefore = readFile(path + "-wal");
    const std::vector<std::string> salesBefore =
        describeAll(machine.dvm->salesSnapshot());

    EXPECT_EQ(runtimeErrorOf([&] { c.change(*machine.dvm); }),
              "State write failed");

    EXPECT_EQ(machine.dvm->unitsOf("01"), 10);
    EXPECT_EQ(machine.dvm->unitsOf("02"), 9);
    EXPECT_EQ(describeAll(machine.dvm->salesSnapshot()), salesBefore);
    EXPECT_EQ(inspector.content(), storedBefore);
    EXPECT_TRUE(readFile(path) == fileBefore);
    EXPECT_TRUE(readFile(path + "-wal") == walBefore);

    inspector.exec("DROP TRIGGER refuse");
    c.change(*machine.dvm);
    EXPECT_EQ(machine.dvm->salesSnapshot().size(),
              salesBefore.size() + c.salesAdded);
    EXPECT_NE(inspector.content(), storedBefore);
  }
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
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot make " + path);
}

std::string randomBytes(std::size_t count) {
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
    std::string error;
    std::unique_ptr<StateStore> store = StateStore::open(path, &error);
    if (!store) throw std::runtime_error(error);
    for (int i = 1; i <= 120; ++i) {
      const Sale sale = Sale::createSaleUsingCertCode(
          SaleRequest{"01", 1, kCola}, "c" + std::to_string(10000 + i));
      if (!store->recordSale(i, sale, nullptr, 0)) {
        throw std::runtime_error("recordSale");
      }
    }
  }
  if (std::filesystem::exists(path + "-wal")) {
    throw std::runtime_error("the write-ahead log was not folded in");
  }
  return readFile(path);
}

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
       makeForeignDatabase(p,
                           "PRAGMA application_id=305419896;"
                           "PRAGMA user_version=1;"
                           "CREATE TABLE stock(item_code TEXT, units INT);");
     }},
    {"another application's tables named like ours",
     [](const std::string& p) {
       makeForeignDatabase(p, "CREATE TABLE stock(item_code TEXT, units INT);");
     }},
    {"this node's marks without its tables",
     [](const std::string& p) {
       makeForeignDatabase(p,
                           "PRAGMA application_id=1146506545;"
                           "PRAGMA user_version=1;"
                           "CREATE TABLE notes(text TEXT);");
     }},
    {"this node's marks, a table lacking columns",
     [](const std::string& p) {
       makeForeignDatabase(p,
                           "PRAGMA application_id=1146506545;"
                           "PRAGMA user_version=1;"
                           "CREATE TABLE stock(item_code TEXT, units INT);"
                           "CREATE TABLE sales(number INTEGER PRIMARY KEY);");
     }},
    {"this node's database of another schema version",
     [](const std::string& p) {
       makeForeignDatabase(p,
                           "PRAGMA application_id=1146506545;"
                           "PRAGMA user_version=2;"
                           "CREATE TABLE stock(x);");
     }},
};

TEST_F(StateStoreTest, DamagedOrForeignFileIsRefusedAndLeftAsItWas) {
  std::vector<RefusedFileCase> cases(std::begin(kRefusedFiles),
                                     std::end(kRefusedFiles));
  const std::string full = fullStateFile(dir);
  ASSERT_GT(full.size(), 16384u);
  for (const std::size_t keep :
       {std::size_t{40}, std::size_t{100}, std::size_t{4096}, full.size() / 2,
        full.size() - 4096}) {
    cases.push_back({"truncated state", [&full, keep](const std::string& p) {
                       writeFile(p, full.substr(0, keep));
                     }});
  }
  cases.push_back({"page header overwritten", [&full](const std::string& p) {
                     std::string damaged = full;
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
    std::unique_ptr<StateStore> store = StateStore::open(file, &error);
    EXPECT_EQ(store, nullptr);
    store.reset();
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_TRUE(readFile(file) == bytes);
  }
}

TEST(StateStoreNodeTest, NodeRefusesFileThatIsNotItsDatabase) {
  TempDir dir;
  for (const RefusedFileCase& c :
       {kRefusedFiles[0], kRefusedFiles[2], kRefusedFiles[5]}) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file("not_state.db");
    std::filesystem::remove(file);
    c.make(file);
    const std::string bytes = readFile(file);
    std::string out;
    std::string err;
    const int status =
        runCommand({DVM_BINARY, "--state", file, "--port", "1", "--listen",
                    "127.0.0.1", "--id", "1", "--peer", "2,3,4,127.0.0.1,1",
                    "--item", "01,콜라,1500,10", "--timeout-ms", "1000"},
                   10000, &out, &err);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("dvm: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(readFile(file) == bytes);
    EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  }
}

}  // namespace
