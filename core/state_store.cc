#include "core/state_store.h"

#include <sqlite3.h>

#include <utility>

namespace {

// Marks the file as this node's state ("DVM1").
constexpr int kApplicationId = 0x44564D31;
constexpr int kSchemaVersion = 1;

constexpr char kSchema[] =
    "CREATE TABLE stock("
    "  item_code TEXT PRIMARY KEY,"
    "  units INTEGER NOT NULL CHECK (units >= 0));"
    "CREATE TABLE sales("
    "  number INTEGER PRIMARY KEY,"
    "  sale_id TEXT NOT NULL,"
    "  sale_time TEXT NOT NULL,"
    "  item_code TEXT NOT NULL,"
    "  item_name TEXT NOT NULL,"
    "  item_price INTEGER NOT NULL,"
    "  item_num INTEGER NOT NULL,"
    "  total_price INTEGER NOT NULL,"
    "  prepaid_for INTEGER,"
    "  cert_code TEXT,"
    "  redeemed INTEGER NOT NULL DEFAULT 0);";

// A prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      stmt = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt != nullptr; }
  sqlite3_stmt* get() const { return stmt; }
  void bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt, index, value);
  }
  void bind(int index, const std::string& value) {
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }
  void bindNull(int index) { sqlite3_bind_null(stmt, index); }
  // Runs a statement that returns no rows.
  bool run() { return ok() && sqlite3_step(stmt) == SQLITE_DONE; }
  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(stmt, column);
    return value ? reinterpret_cast<const char*>(value) : "";
  }
  std::int64_t integer(int column) const {
    return sqlite3_column_int64(stmt, column);
  }

 private:
  sqlite3_stmt* stmt = nullptr;
};

// The single integer that a pragma or query returns; false on error.
bool queryInt(sqlite3* db, const char* sql, std::int64_t* value) {
  Statement statement(db, sql);
  if (!statement.ok() || sqlite3_step(statement.get()) != SQLITE_ROW) {
    return false;
  }
  *value = statement.integer(0);
  return true;
}

bool queryText(sqlite3* db, const char* sql, std::string* value) {
  Statement statement(db, sql);
  if (!statement.ok() || sqlite3_step(statement.get()) != SQLITE_ROW) {
    return false;
  }
  *value = statement.text(0);
  return true;
}

// True when the tables hold every column that this node reads and writes.
bool hasSchema(sqlite3* db) {
  for (const char* sql :
       {"SELECT item_code, units FROM stock LIMIT 0",
        "SELECT number, sale_id, sale_time, item_code, item_name, item_price, "
        "item_num, total_price, prepaid_for, cert_code, redeemed FROM sales "
        "LIMIT 0"}) {
    if (!Statement(db, sql).ok()) return false;
  }
  return true;
}

}  // namespace

StateStore::StateStore(sqlite3* db) : db(db) {}

StateStore::~StateStore() { sqlite3_close(db); }

bool StateStore::execute(const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::unique_ptr<StateStore> StateStore::open(const std::string& path,
                                             std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    *error = "cannot open state file " + path + ": " +
             (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<StateStore> store(new StateStore(db));
  sqlite3_busy_timeout(db, 2000);

  std::int64_t applicationId = 0;
  std::int64_t tables = 0;
  std::int64_t version = 0;
  if (!queryInt(db, "PRAGMA application_id", &applicationId) ||
      !queryInt(db, "PRAGMA user_version", &version) ||
      !queryInt(db, "SELECT count(*) FROM sqlite_master", &tables)) {
    *error =
        "state file " + path +
        " is not this node's database or is damaged: " + sqlite3_errmsg(db);
    return nullptr;
  }
  if (applicationId == 0 && version == 0 && tables == 0) {
    const std::string create =
        std::string("BEGIN IMMEDIATE;") + kSchema +
        "PRAGMA application_id=" + std::to_string(kApplicationId) +
        ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
    if (!store->execute(create.c_str())) {
      *error = "cannot create state file " + path + ": " + sqlite3_errmsg(db);
      return nullptr;
    }
  } else if (applicationId != kApplicationId) {
    *error = "state file " + path + " is not this node's database";
    return nullptr;
  }
  std::string check;
  if (!queryInt(db, "PRAGMA user_version", &version) ||
      version != kSchemaVersion) {
    *error = "state file " + path + " has schema version " +
             std::to_string(version) + ", expected " +
             std::to_string(kSchemaVersion);
    return nullptr;
  }
  if (!queryText(db, "PRAGMA quick_check", &check) || check != "ok") {
    *error = "state file " + path + " is damaged";
    return nullptr;
  }
  if (!hasSchema(db)) {
    *error = "state file " + path + " is damaged: it lacks this node's tables";
    return nullptr;
  }
  std::string mode;
  if (!queryText(db, "PRAGMA journal_mode=WAL", &mode) || mode != "wal" ||
      !store->execute("PRAGMA synchronous=FULL")) {
    *error = "cannot switch state file " + path +
             " to WAL mode: " + sqlite3_errmsg(db);
    return nullptr;
  }
  return store;
}

bool StateStore::load(std::map<std::string, int>* stock, std::list<Sale>* sales,
                      std::string* error) {
  Statement units(db, "SELECT item_code, units FROM stock");
  if (!units.ok()) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  int step;
  while ((step = sqlite3_step(units.get())) == SQLITE_ROW) {
    (*stock)[units.text(0)] = static_cast<int>(units.integer(1));
  }
  if (step != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  Statement rows(db,
                 "SELECT sale_id, sale_time, item_code, item_name, "
                 "item_price, item_num, total_price, prepaid_for, cert_code, "
                 "redeemed FROM sales ORDER BY number");
  if (!rows.ok()) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
    Item item(rows.text(2), rows.text(3), static_cast<int>(rows.integer(4)));
    const bool prepaid = sqlite3_column_type(rows.get(), 7) != SQLITE_NULL;
    if (!prepaid) {
      sales->push_back(Sale::restore(
          rows.text(0), rows.text(1), item, static_cast<int>(rows.integer(5)),
          static_cast<int>(rows.integer(6)), nullptr));
      continue;
    }
    const std::string code = rows.text(8);
    CertificationCode certificationCode(code);
    if (rows.integer(9) != 0) certificationCode.markUsed(code);
    const Prepayment prepayment(static_cast<int>(rows.integer(7)),
                                certificationCode);
    sales->push_back(Sale::restore(
        rows.text(0), rows.text(1), item, static_cast<int>(rows.integer(5)),
        static_cast<int>(rows.integer(6)), &prepayment));
  }
  if (step != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

bool StateStore::addMissingStock(const std::map<std::string, int>& units) {
  if (!execute("BEGIN IMMEDIATE")) return false;
  for (const auto& [code, count] : units) {
    Statement insert(
        db, "INSERT OR IGNORE INTO stock(item_code, units) VALUES (?, ?)");
    insert.bind(1, code);
    insert.bind(2, count);
    if (!insert.run()) {
      execute("ROLLBACK");
      return false;
    }
  }
  if (execute("COMMIT")) return true;
  execute("ROLLBACK");
  return false;
}

bool StateStore::recordSale(std::int64_t number, const Sale& sale,
                            const std::string* code, int units) {
  if (!execute("BEGIN IMMEDIATE")) return false;
  bool ok;
  {
    Statement insert(db,
                     "INSERT INTO sales(number, sale_id, sale_time, item_code, "
                     "item_name, item_price, item_num, total_price, "
                     "prepaid_for, cert_code, redeemed) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, number);
    insert.bind(2, sale.getSaleId());
    insert.bind(3, sale.getSaleTime());
    insert.bind(4, sale.getItem().code);
    insert.bind(5, sale.getItem().name);
    insert.bind(6, sale.getItem().price);
    insert.bind(7, sale.getItemNum());
    insert.bind(8, sale.getTotalPrice());
    const Prepayment* prepayment = sale.getPrepayment();
    if (prepayment != nullptr) {
      insert.bind(9, prepayment->getDvmId());
      insert.bind(10, codeText(prepayment->getCertificationCode()));
      insert.bind(11, prepayment->getCertificationCode().isUsed() ? 1 : 0);
    } else {
      insert.bindNull(9);
      insert.bindNull(10);
      insert.bind(11, 0);
    }
    ok = insert.run();
    if (ok && code != nullptr) {
      Statement update(
          db,
          "INSERT INTO stock(item_code, units) VALUES (?, ?) "
          "ON CONFLICT(item_code) DO UPDATE SET units = excluded.units");
      update.bind(1, *code);
      update.bind(2, units);
      ok = update.run();
    }
  }
  if (!ok || !execute("COMMIT")) {
    execute("ROLLBACK");
    return false;
  }
  return true;
}

bool StateStore::recordRedemption(std::int64_t number) {
  Statement update(db,
                   "UPDATE sales SET redeemed = 1 "
                   "WHERE number = ? AND redeemed = 0");
  update.bind(1, number);
  return update.run() && sqlite3_changes(db) == 1;
}
