#ifndef DVM_CORE_STATE_STORE_H_
#define DVM_CORE_STATE_STORE_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "domain/item.h"
#include "domain/sale.h"

struct sqlite3;

// The durable state of one machine in a SQLite file: units on hand per item
// code, and every sale with its prepayment and redeemed flag. Sales are
// numbered 1, 2, ... in the order they were recorded. Each write is one
// synchronous transaction; a false result means nothing was changed. Not
// thread-safe: its owner (the DVM, under its lock) serialises the calls.
class StateStore {
 public:
  // Opens FILE, creating this node's schema when the file is new or empty.
  // Null, with a one-line reason in `error`, when the file cannot be opened
  // or is not this node's database, or is damaged.
  static std::unique_ptr<StateStore> open(const std::string& path,
                                          std::string* error);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Stored units per item code, and the sales oldest first.
  bool load(std::map<std::string, int>* stock, std::list<Sale>* sales,
            std::string* error);

  // Stores `units` for every code that the file does not hold yet.
  bool addMissingStock(const std::map<std::string, int>& units);

  // Records sale number `number`; when `code` is not null, also sets the
  // units of `code` to `units`, in the same transaction.
  bool recordSale(std::int64_t number, const Sale& sale,
                  const std::string* code, int units);

  // Marks the code of sale number `number` as redeemed.
  bool recordRedemption(std::int64_t number);

 private:
  explicit StateStore(sqlite3* db);
  bool execute(const char* sql);

  sqlite3* const db;
};

#endif  // DVM_CORE_STATE_STORE_H_
