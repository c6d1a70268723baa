/*
 * Opens a state store for tests and plants a lasting fault in its file. The trigger is stored in
 * the database itself, so it also aborts matching writes made through the store's own connection.
 */
#include "tests/state_faults.h"

#include <sqlite3.h>

#include <stdexcept>

std::unique_ptr<StateStore> openStateFile(const std::string& path) {
  std::unique_ptr<StateStore> store;
  const Status status = StateStore::open(path, false, &store);
  if (!status.ok() || !store) {
    throw std::runtime_error("open " + path + ": " + status.message());
  }
  return store;
}

void refuseStateWrites(const std::string& path, const std::string& when) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  sqlite3_busy_timeout(db, 2000);
  const std::string sql = "CREATE TRIGGER refuse " + when +
                          " BEGIN SELECT RAISE(ABORT, 'injected'); END;";
  char* message = nullptr;
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // Copied before sqlite3_free releases the text.
  const std::string reason = message != nullptr ? message : "error";
  sqlite3_free(message);
  sqlite3_close(db);
  if (status != SQLITE_OK) throw std::runtime_error(sql + ": " + reason);
}
