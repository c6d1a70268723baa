#ifndef DVM_CORE_DVM_H_
#define DVM_CORE_DVM_H_

#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/offer.h"
#include "core/other_dvm.h"
#include "core/peer_link.h"
#include "core/result.h"
#include "domain/item.h"
#include "domain/sale.h"

class StateStore;

// Thrown by the throwing order operations for a machine number that is not
// in this machine's list.
class DVMNotFoundException : public std::runtime_error {
 public:
  explicit DVMNotFoundException(int dvmId);
  ~DVMNotFoundException() override;
};

// How one other machine answered during a stock query, in list order.
struct PeerReport {
  int dvmId;
  ExchangeStatus status;
};

// What a machine works with besides its own data; none of it is owned and
// all of it outlives the machine. Any of them may be null: no state file,
// no other machine reachable, no one listening for events.
struct MachineLinks {
  StateStore* store = nullptr;
  PeerLink* peers = nullptr;
  EventListener* events = nullptr;
};

// This vending machine: its number, position, catalogue, stock, sales and
// the other machines it knows. Shared by the console and the request-server
// threads: one mutex guards stocks and sales, never held while another
// machine is asked anything. With a store, every change is written to it,
// under the lock, before it is made in memory; a failed write changes
// nothing. Owns its collections; not copyable.
class DVM {
 public:
  DVM(int dvmId, Location location, std::map<Item, int> stocks,
      std::list<Item> items, std::list<Sale> sales,
      std::list<OtherDVM> otherDvms, MachineLinks links = MachineLinks());
  ~DVM();
  DVM(const DVM&) = delete;
  DVM& operator=(const DVM&) = delete;

  // Where `count` units of `itemCode` can be had: here when stocked with at
  // least `count`, else the nearest other machine that offers them (ties to
  // the earlier in the list), else nowhere. Asks every other machine at
  // once; `asked`, when given, receives how each answered.
  Offer queryStock(const std::string& itemCode, int count,
                   std::vector<PeerReport>* asked = nullptr);

  // Sells here: takes the units and records an ordinary sale, in one step.
  // kUnknownItem, kShort or kStoreFailed change nothing.
  OrderResult orderHere(const SaleRequest& request);

  // A prepaid order collected at machine `dvmId`: asks it to accept, and
  // records the sale only once it has. On kDone the result holds its
  // location and the code.
  OrderResult orderForOther(int dvmId, const SaleRequest& request);

  // Another machine's prepaid order for drinks handed out here: takes the
  // units and records a sale holding `certCode`, in one step. kRefused when
  // the code is already held here unredeemed.
  OrderResult acceptFromOther(const std::string& itemCode, int itemNum,
                              const std::string& certCode, int fromDvmId);

  // Hands out the oldest unredeemed sale holding `code` whose drinks are
  // handed out here. kNoSuchCode or kStoreFailed change nothing.
  OrderResult redeem(const std::string& code);

  // The stocked item with `code` (with its name and price); throws
  // std::runtime_error("Item not found").
  Item findItem(const std::string& code) const;

  // Takes `count` units of `code` out of stock; throws
  // std::runtime_error("Insufficient stock") when absent or short.
  void decreaseStock(const std::string& code, int count);

  // The catalogue: each item's printItem() and "\n", in list order.
  std::string queryItems() const;

  // The operations above in their throwing form: the stock report text,
  // and std::runtime_error("Item not found", "Insufficient stock",
  // "Prepayment not available", "State write failed") or
  // DVMNotFoundException for the failures.
  std::string queryStocks(std::string itemCode, int count);
  void requestOrder(SaleRequest request);
  std::pair<Location, std::string> requestOrder(int dvmId, SaleRequest request);
  void saveSaleFromOther(std::string itemCode, int itemNum,
                         std::string certCode);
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
  // Writes `sale` (and the new units of `code`, when given) to the store.
  // Called with mutex_ held.
  bool storeSaleLocked(const Sale& sale, const std::string* code, int units);
  // Takes the sale's units out of `entry` and appends the sale, storing both
  // first. Called with mutex_ held, after the units were checked.
  bool sellLocked(std::map<Item, int>::iterator entry, Sale sale);
  // True when an unredeemed sale collected here holds `code`.
  bool holdsCodeLocked(const std::string& code) const;
  void emit(const Event& event) const;

  const int dvmId;
  const Location location;
  std::map<Item, int> stocks;  // guarded by mutex_
  const std::list<Item> items;
  std::list<Sale> sales;  // guarded by mutex_
  const std::list<OtherDVM> otherDvms;
  const MachineLinks links;
  mutable std::mutex mutex_;
};

#endif  // DVM_CORE_DVM_H_
