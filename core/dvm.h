#ifndef DVM_CORE_DVM_H_
#define DVM_CORE_DVM_H_

#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/other_dvm.h"
#include "domain/item.h"
#include "domain/sale.h"

class StateStore;

// Thrown for a machine number that is not in this machine's list.
class DVMNotFoundException : public std::runtime_error {
 public:
  explicit DVMNotFoundException(int dvmId);
  ~DVMNotFoundException() override;
};

// This vending machine: its number, position, catalogue, stock, sales and
// the other machines it knows. Shared by the console and the request-server
// threads: one mutex guards stocks and sales, and it is never held while
// another machine is asked anything. Owns its collections; not copyable.
// With a store, every change is written to it, under the lock, before it is
// made in memory; a failed write throws "State write failed" and changes
// nothing.
class DVM {
 public:
  DVM(int dvmId, Location location, std::map<Item, int> stocks,
      std::list<Item> items, std::list<Sale> sales,
      std::list<OtherDVM> otherDvms, StateStore* store = nullptr);
  ~DVM();
  DVM(const DVM&) = delete;
  DVM& operator=(const DVM&) = delete;

  // The stocked item with `code` (with its name and price); throws
  // std::runtime_error("Item not found").
  Item findItem(const std::string& code) const;

  // Takes `count` units of `code` out of stock; throws
  // std::runtime_error("Insufficient stock") when absent or short.
  void decreaseStock(const std::string& code, int count);

  // The catalogue: each item's printItem() and "\n", in list order.
  std::string queryItems() const;

  // The stock report for `count` units of `itemCode`: "this" when stocked
  // here, else the nearest other machine that offers it ("other"), else
  // "not_available". Questions other machines one after the other.
  std::string queryStocks(std::string itemCode, int count);

  // Serves an order here: takes the units and records an ordinary sale, in
  // one step. Throws "Item not found" or "Insufficient stock".
  void requestOrder(SaleRequest request);

  // A prepaid order collected at machine `dvmId`: asks it to accept, and
  // records the sale only once it has. Returns its location and the code.
  // Throws "Item not found", "Prepayment not available",
  // DVMNotFoundException, or what the peer client throws.
  std::pair<Location, std::string> requestOrder(int dvmId, SaleRequest request);

  // Records a prepayment made elsewhere for drinks handed out here: takes
  // the units and records a sale holding `certCode`, in one step.
  // Throws "Item not found" or "Insufficient stock".
  void saveSaleFromOther(std::string itemCode, int itemNum,
                         std::string certCode);

  // Redeems the oldest unredeemed sale holding `code` whose drinks are
  // handed out here (received codes, or sales for this machine's number).
  // Throws "State write failed" when the redemption cannot be stored.
  bool processPrepaidItem(std::string code);

  // True when `code` is stocked here with at least `count` units.
  bool isAvailableHere(const std::string& code, int count) const;

  // True when `srcId` is "M<n>" for a listed machine n whose address is
  // `ip`.
  bool isKnownPeer(const std::string& srcId, const std::string& ip) const;

  int getDvmId() const;
  const Location& getLocation() const;
  const std::list<OtherDVM>& getOtherDvms() const;
  // Units on hand of `code`, or -1 when it is not stocked.
  int unitsOf(const std::string& code) const;
  // A copy of the stock map and of the sales, taken under the lock.
  std::map<Item, int> stockSnapshot() const;
  std::list<Sale> salesSnapshot() const;

 private:
  std::map<Item, int>::iterator findStockLocked(const std::string& code);
  std::map<Item, int>::const_iterator findStockLocked(
      const std::string& code) const;
  // Writes `sale` (and the new units of `code`, when given) to the store;
  // throws when that fails. Called with mutex_ held.
  void storeSaleLocked(const Sale& sale, const std::string* code, int units);
  // Throws "Insufficient stock" unless `entry` holds `count` units. Checked
  // before a sale is built, so its total never exceeds what stock can hold.
  static void checkUnits(std::map<Item, int>::const_iterator entry, int count);
  // Takes the sale's units out of `entry` and appends the sale, storing both
  // first. Called with mutex_ held, after checkUnits.
  void sellLocked(std::map<Item, int>::iterator entry, Sale sale);

  const int dvmId;
  const Location location;
  std::map<Item, int> stocks;  // guarded by mutex_
  const std::list<Item> items;
  std::list<Sale> sales;  // guarded by mutex_
  const std::list<OtherDVM> otherDvms;
  StateStore* const store;  // not owned; may be null
  mutable std::mutex mutex_;
};

#endif  // DVM_CORE_DVM_H_
