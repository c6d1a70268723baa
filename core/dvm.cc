/*
 * Runs one vending machine's trade: it sells from stock, finds and prepays drinks at other
 * machines, holds units that others prepaid here, and hands them out or releases them. A trade
 * changes memory and submits the matching StateChange under one hold of mutex_, so the queue gets
 * changes in the order memory saw them. The outcome is awaited, or called back, without that lock,
 * and a failed write is undone in memory. Talks with other machines also run without mutex_; their
 * results feed health_, which later searches and probes consult.
 */
#include "core/dvm.h"

#include <algorithm>
#include <climits>
#include <future>
#include <memory>
#include <set>

#include "core/peer_search.h"
#include "domain/mutex.h"

namespace {

// A key for finding an entry of `stocks` by code. Only the code is filled in, so the lookups rest
// on Item being ordered by its code alone.
Item probeFor(const std::string& code) { return Item(code, "", 0); }

OrderResult failed(OrderStatus status) {
  OrderResult result;
  result.status = status;
  return result;
}

// `prepaidFor` tells where the drink is collected: -1 for a plain sale here, 0 for one that
// another machine prepaid and that is collected here, otherwise the id of the machine that hands
// it out. `fromDvm` is the asking machine, or 0 when there is none.
SaleRow rowOf(const Sale& sale, int prepaidFor, int fromDvm) {
  SaleRow row;
  row.saleId = sale.getSaleId();
  row.saleTime = sale.getSaleTime();
  row.item = sale.getItem();
  row.itemNum = sale.getItemNum();
  row.totalPrice = sale.getTotalPrice();
  row.prepaidFor = prepaidFor;
  if (const Prepayment* prepayment = sale.getPrepayment()) {
    row.certCode = codeText(prepayment->getCertificationCode());
  }
  row.fromDvm = fromDvm;
  return row;
}

// When a code stored as taken at wall time `heldSince` was taken, on the
// monotonic clock; one stored in the future counts as taken now.
Clock::Steady heldAtFor(std::int64_t heldSince, std::int64_t wallNow,
                        Clock::Steady steadyNow) {
  // With wallNow 1000 and heldSince 940 the code counts as taken 60 s ago; heldSince 1010 gives
  // max(0, -10) = 0. From here on the age follows the monotonic clock, so a later step of the wall
  // clock does not expire codes early or late.
  return steadyNow -
         std::chrono::seconds(std::max<std::int64_t>(0, wallNow - heldSince));
}

// The price is widened before the multiplication, so a product beyond INT_MAX, such as 2,000,000 *
// 2,000 = 4,000,000,000, still comes out exact.
std::int64_t valueOf(const Item& item, int units) {
  return static_cast<std::int64_t>(item.price) * units;
}

EventResult exchangeResultOf(ExchangeStatus status) {
  switch (status) {
    case ExchangeStatus::kAnswered:
      return EventResult::kAnswered;
    case ExchangeStatus::kSocketFailed:
      return EventResult::kSocketFailed;
    case ExchangeStatus::kRefused:
      return EventResult::kRefused;
    case ExchangeStatus::kUnreachable:
      return EventResult::kUnreachable;
    case ExchangeStatus::kSilent:
      return EventResult::kSilent;
    case ExchangeStatus::kUnreadable:
      return EventResult::kUnreadable;
    case ExchangeStatus::kCancelled:
      return EventResult::kCancelled;
  }
  return EventResult::kUnreadable;
}

// The result of a prepayment that another machine did not take.
EventResult askedResultOf(OrderStatus status) {
  switch (status) {
    case OrderStatus::kPeerUnreachable:
      return EventResult::kUnreachable;
    case OrderStatus::kPeerUnreadable:
      return EventResult::kUnreadable;
    case OrderStatus::kPeerMismatch:
      return EventResult::kMismatch;
    // Of the failures orderForOther() passes in, only kPeerDeclined lands here: the other machine
    // answered, and said no.
    default:
      return EventResult::kRefused;
  }
}

}  // namespace

// Stock answers and prepayment answers are different types; this keeps the four fields they share,
// which is what noteExchange() works on.
template <typename Answer>
DVM::Exchanged DVM::exchangedOf(const Answer& answer) {
  return Exchanged{answer.status, answer.elapsed, answer.hedge, answer.times};
}

// Owns one round of stock questions and keeps it listed in rounds_ for as long as it lives, so
// that stopAsking() can cancel it from another thread while this one is waiting for answers.
class DVM::TrackedRound {
 public:
  TrackedRound(DVM& dvm, std::unique_ptr<StockRound> round)
      : dvm_(dvm), round_(std::move(round)) {
    MutexLock lock(dvm_.roundsMutex_);
    dvm_.rounds_.insert(round_.get());
    // Checked under the lock stopAsking() sets the flag under. A round is thus either listed when
    // stopAsking() cancels them all, or sees the flag here; none slips between the two.
    if (dvm_.stopAsking_) round_->cancel();
  }
  ~TrackedRound() {
    {
      // Off the list before it is destroyed: otherwise stopAsking() could call cancel() on a round
      // that is gone.
      MutexLock lock(dvm_.roundsMutex_);
      dvm_.rounds_.erase(round_.get());
    }
    // Destroyed with roundsMutex_ given back, so that other rounds and stopAsking() do not wait
    // for it.
    round_.reset();
  }
  TrackedRound(const TrackedRound&) = delete;
  TrackedRound& operator=(const TrackedRound&) = delete;

  StockRound& get() { return *round_; }

 private:
  DVM& dvm_;
  std::unique_ptr<StockRound> round_;
};

// Members are initialised in the order the class declares them, and this list depends on it:
// clock_ reads the parameter `links`, so it must come before the member that moves from it, while
// ownStore_ and store_ read `this->links` and must come after. Without a store in the links the
// machine keeps its state in memory, in a store of its own.
DVM::DVM(int dvmId, Location location, std::map<Item, int> stocks,
         std::list<Item> items, std::list<Sale> sales,
         std::list<OtherDVM> otherDvms, MachineLinks links)
    : dvmId(dvmId),
      location(location),
      stocks(std::move(stocks)),
      items(std::move(items)),
      clock_(links.clock != nullptr ? *links.clock : systemClock()),
      otherDvms(std::move(otherDvms)),
      links(std::move(links)),
      ownStore_(this->links.store == nullptr ? StateStore::openInMemory(clock_)
                                             : nullptr),
      store_(this->links.store != nullptr ? this->links.store
                                          : ownStore_.get()) {
  std::map<std::string, int> units;
  for (const auto& [item, count] : this->stocks) units[item.code] = count;
  store_->addMissingStock(units);
  queue_ = std::make_unique<CommitQueue>(store_, this->links.onStateWrite);
  // Sales given at construction join the history; the codes among them that
  // are still to be handed out here are held.
  std::vector<CommitQueue::Ticket> tickets;
  for (const Sale& sale : sales) {
    const Prepayment* prepayment = sale.getPrepayment();
    const int collectAt = prepayment ? prepayment->getDvmId() : -1;
    StateChange change;
    change.sale = rowOf(sale, collectAt, 0);
    tickets.push_back(queue_->submit(std::move(change)));
    // Only an unused code with collectAt 0 is held. One to be collected at machine 3, say, is that
    // machine's to hand out, and goes into the history alone.
    if (prepayment != nullptr && collectAt == 0 &&
        !prepayment->getCertificationCode().isUsed()) {
      const std::string code = codeText(prepayment->getCertificationCode());
      held_.add(HeldCode{code, sale.getItem().code, sale.getItemNum(), 0, 0},
                clock_.steady());
    }
  }
  // Waited for only after the last is submitted, so the queue can group many sales into one
  // transaction instead of syncing each by itself.
  for (const CommitQueue::Ticket& ticket : tickets) queue_->wait(ticket);
}

// The queue goes first, while the other members still exist: its destructor writes what is left
// and runs the callbacks, and bookingWritten() uses mutex_, the stock and the held codes.
DVM::~DVM() { queue_.reset(); }

std::map<Item, int>::iterator DVM::findStock(const std::string& code) {
  return stocks.find(probeFor(code));
}

std::map<Item, int>::const_iterator DVM::findStock(
    const std::string& code) const {
  return stocks.find(probeFor(code));
}

// Call with mutex_ held. A code that a reload() has taken out of the catalogue meanwhile is passed
// over, so undoing a failed write for it changes nothing in memory.
void DVM::addUnits(const std::string& code, int delta) {
  const auto entry = findStock(code);
  if (entry != stocks.end()) entry->second += delta;
}

// The callers here have released mutex_ by this point, so a listener may query the machine. A
// booking's events come on the queue's own thread, where a listener must not wait on the queue.
void DVM::emit(const Event& event) const {
  if (links.events != nullptr) links.events->onEvent(event);
}

// Call without mutex_. A failed booking's callback needs that lock on the queue's thread; if it
// were held here, the callback would wait for the lock and this thread for the queue, both for
// ever.
WriteOutcome DVM::written(const CommitQueue::Ticket& ticket) {
  const WriteOutcome outcome = queue_->wait(ticket);
  noteWrite(outcome);
  return outcome;
}

// kNotWanted leaves the flag as it was: nothing was tried, so it says nothing about whether the
// store can write.
void DVM::noteWrite(WriteOutcome outcome) {
  if (outcome == WriteOutcome::kWritten) writesFailing_ = false;
  if (outcome == WriteOutcome::kFailed) {
    writesFailing_ = true;
    Event failure(EventKind::kStateWriteFailure);
    failure.detail = store_->path().empty() ? "memory" : store_->path();
    emit(failure);
  }
}

// Does not wait for the write, so it can be used on the queue's own thread, as a refusal from
// bookingWritten() does. The event is emitted whatever becomes of the write.
void DVM::record(Event event) {
  StateChange change;
  change.events.push_back(event);
  queue_->submit(std::move(change));
  emit(event);
}

void DVM::setHoldLimit(int unitsPerMachine) {
  MutexLock lock(mutex_);
  holdLimit_ = unitsPerMachine;
}

// Both clocks are read once, so the codes' ages all refer to the same instant. The set is built
// before mutex_ is taken, so a long list does not hold up orders, and is then merged into what is
// held already; loadHeldCodes() replaces that instead.
void DVM::restoreHeldCodes(const std::vector<HeldCode>& codes) {
  const std::int64_t wallNow = clock_.wallSeconds();
  const Clock::Steady steadyNow = clock_.steady();
  HeldCodes restored;
  for (const HeldCode& code : codes) {
    restored.append(code, heldAtFor(code.heldSince, wallNow, steadyNow));
  }
  restored.settle();
  MutexLock lock(mutex_);
  held_.merge(std::move(restored));
}

bool DVM::loadHeldCodes(std::string* error) {
  const std::int64_t wallNow = clock_.wallSeconds();
  const Clock::Steady steadyNow = clock_.steady();
  HeldCodes loaded;
  const bool read = store_->loadHeldCodes(
      [&](const HeldCode& code) {
        loaded.append(code, heldAtFor(code.heldSince, wallNow, steadyNow));
      },
      error);
  // A failed read leaves the held codes as they were, even when some had been loaded before the
  // failure.
  if (!read) return false;
  loaded.settle();
  MutexLock lock(mutex_);
  held_ = std::move(loaded);
  return true;
}

// Answers from this machine's stock when it has the whole count, and asks the others only when it
// does not. Nothing is reserved: the units may be gone by the time order() is called, which checks
// for itself. `asked`, when given, receives how each machine asked or skipped came out, except
// cancelled ones.
Offer DVM::queryStock(const std::string& itemCode, int count,
                      std::vector<PeerReport>* asked) {
  Offer offer;
  offer.itemCode = itemCode;
  offer.count = count;
  std::vector<OtherDVM> others;
  SearchSettings search;
  {
    MutexLock lock(mutex_);
    const auto entry = findStock(itemCode);
    if (entry != stocks.end()) {
      // Set even when the units fall short, because order() prepays elsewhere only for an offer
      // that carries an item from this machine's catalogue.
      offer.item = entry->first;
      if (entry->second >= count) {
        offer.where = Offer::Where::kHere;
        return offer;
      }
    }
    // Copied so that the search, which may take long, runs without mutex_ and is untouched by a
    // reload() that replaces the list.
    others = std::vector<OtherDVM>(otherDvms.begin(), otherDvms.end());
    search = search_;
  }
  if (others.empty()) return offer;
  if (links.peers == nullptr) {
    for (const OtherDVM& other : others) {
      if (asked != nullptr) {
        asked->push_back({other.getDvmId(), ExchangeStatus::kSocketFailed});
      }
    }
    return offer;
  }
  PeerLink& link = *links.peers;
  // A machine that is down waits for the background probe to find it back:
  // no customer waits on it, however long its back-off.
  const std::vector<PeerHealth::Plan> plans =
      health_.plan(others, search.marksDown());
  // plans, entries and result.answers run parallel to `others`: index i is the same machine in all
  // four, and result.chosen is such an index too.
  std::vector<SearchEntry> entries;
  entries.reserve(others.size());
  for (std::size_t i = 0; i < others.size(); ++i) {
    SearchEntry entry{others[i],
                      exactDistance(location, others[i].getLocation())};
    entry.skipped = plans[i].skip;
    entry.skippedAs = plans[i].skippedAs;
    entry.hedge = plans[i].hedge;
    entry.expected = plans[i].expected;
    entries.push_back(std::move(entry));
  }
  SearchResult result;
  {
    TrackedRound round(
        *this, link.startStockRound(CheckStockRequest{itemCode, count}, dvmId));
    result = searchSuppliers(round.get(), clock_, entries, search);
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    const std::optional<StockAnswer>& answer = result.answers[i];
    if (!answer) continue;
    // A cancelled question is emitted as an event but kept out of `asked`: it was this side that
    // broke it off, so it tells nothing about the other machine.
    if (answer->status == ExchangeStatus::kCancelled) {
      noteExchange(others[i].getDvmId(), exchangedOf(*answer), "stock");
      continue;
    }
    if (asked != nullptr)
      asked->push_back({others[i].getDvmId(), answer->status});
    // A skipped machine's status is passed to the caller but not noted as an exchange, or an old
    // failure would be counted again without a new try.
    if (!entries[i].skipped) {
      noteExchange(others[i].getDvmId(), exchangedOf(*answer), "stock");
    }
  }
  if (result.chosen) {
    const OtherDVM& chosen = others[*result.chosen];
    offer.where = Offer::Where::kOther;
    offer.dvmId = chosen.getDvmId();
    offer.location = chosen.getLocation();
  }
  return offer;
}

// Takes in the result of one exchange: the machine's last status, an event for the listener, and
// its up or down state. `what` names the kind of exchange: "stock", "prepay" or "probe". Call
// without mutex_, as events are emitted.
void DVM::noteExchange(int peerId, const Exchanged& exchanged,
                       const char* what) {
  const ExchangeStatus status = exchanged.status;
  // A cancelled exchange must not overwrite what the last completed one showed.
  if (status != ExchangeStatus::kCancelled) {
    health_.noteLast(peerId, status, clock_.wallSeconds(), exchanged.elapsed);
  }
  Event event(EventKind::kPeerExchange);
  event.peer = peerId;
  event.result = exchangeResultOf(status);
  event.detail = what;
  event.seconds = std::chrono::duration<double>(exchanged.elapsed).count();
  event.hedge = exchanged.hedge;
  emit(event);
  const std::optional<PeerHealth::Change> change =
      health_.record(peerId, status, clock_.steady(), exchanged.times);
  // Most exchanges can end here, only emitted. A change that health_ reports also goes through
  // record(), so it is stored as well.
  if (!change) return;
  Event state(EventKind::kPeerState);
  state.peer = peerId;
  state.result = change->up ? EventResult::kUp : EventResult::kDown;
  state.detail = change->up
                     ? std::string("answered")
                     : std::string(exchangeStatusName(change->status)) +
                           "; probed again after " +
                           std::to_string(change->backOff.count()) + " ms";
  state.seconds = std::chrono::duration<double>(change->backOff).count();
  record(state);
}

void DVM::setSearch(const SearchSettings& settings) {
  health_.setPolicy(
      {settings.firstBackOff, settings.backOffCap, settings.hedgeFloor});
  MutexLock lock(mutex_);
  search_ = settings;
}

SearchSettings DVM::searchSettings() const {
  MutexLock lock(mutex_);
  return search_;
}

std::map<int, PeerState> DVM::peerHealth() const {
  const bool skipping = searchSettings().marksDown();
  const std::int64_t wallNow = clock_.wallSeconds();
  const Clock::Steady now = clock_.steady();
  // Steady time to wall clock, rounded up to whole seconds.
  const auto wall = [&](Clock::Steady at) {
    // Times ahead and behind both round towards the later second: a probe due in 2.3 s shows as
    // wallNow + 3, a failure 2.3 s ago as wallNow - 2.
    const auto ahead = at - now;
    return wallNow + std::chrono::ceil<std::chrono::seconds>(ahead).count();
  };
  std::map<int, PeerState> states;
  for (const auto& [peerId, health] : health_.states()) {
    PeerState state;
    state.up = health.up;
    if (!health.up) {
      state.failures = health.failures;
      state.downSince = wall(health.downSince);
      // Left out when the settings do not mark machines down, since probeDuePeers() then returns
      // at once and no such probe would come.
      if (skipping) state.nextProbe = wall(health.nextProbe);
    }
    if (health.lastSuccess) state.lastSuccess = wall(*health.lastSuccess);
    states[peerId] = state;
  }
  return states;
}

OrderResult DVM::orderHere(const SaleRequest& request, EventSource source) {
  Event event(EventKind::kSale);
  event.source = source;
  CommitQueue::Ticket ticket;
  {
    MutexLock lock(mutex_);
    const auto entry = findStock(request.itemCode);
    if (entry == stocks.end()) return failed(OrderStatus::kUnknownItem);
    if (entry->second < request.itemNum) return failed(OrderStatus::kShort);
    const Item item = entry->first;
    const Sale sale = Sale::createStandaloneSale(
        SaleRequest{request.itemCode, request.itemNum, item});
    // Taken from memory before the write is durable, so that an order arriving meanwhile cannot
    // sell the same units. They are put back below if the write fails.
    entry->second -= request.itemNum;
    event.item = item.code;
    event.units = request.itemNum;
    event.value = valueOf(item, request.itemNum);
    StateChange change;
    change.sale = rowOf(sale, -1, 0);
    change.unitDeltas.emplace_back(item.code, -request.itemNum);
    change.events.push_back(event);
    // Submitted while mutex_ is held, so the store gets the changes in the order the stock
    // changed. submit() does not block; the wait comes after the lock is released.
    ticket = queue_->submit(std::move(change));
  }
  if (written(ticket) != WriteOutcome::kWritten) {
    MutexLock lock(mutex_);
    addUnits(request.itemCode, request.itemNum);
    return failed(OrderStatus::kStoreFailed);
  }
  emit(event);
  return OrderResult();
}

// Prepays at another machine. No units leave this one: its catalogue gives the item and price, and
// only an accepted prepayment is stored as a sale. The target is copied under the lock, as a
// reload() may replace the list while the exchange runs.
OrderResult DVM::orderForOther(int targetId, const SaleRequest& request,
                               EventSource source) {
  Item item("", "", 0);
  std::optional<OtherDVM> target;
  {
    MutexLock lock(mutex_);
    const auto entry = findStock(request.itemCode);
    if (entry == stocks.end()) return failed(OrderStatus::kUnknownItem);
    item = entry->first;
    for (const OtherDVM& other : otherDvms) {
      if (other.getDvmId() == targetId) {
        target.emplace(other);
        break;
      }
    }
  }
  if (!target) return failed(OrderStatus::kUnknownMachine);

  auto [sale, code] = Sale::createSaleForDvm(
      SaleRequest{request.itemCode, request.itemNum, item}, targetId);
  const askPrepaymentRequest ask{request.itemCode, request.itemNum, code};
  PrepaymentAnswer answer;
  // This status stands when there is no link to ask through, and becomes kPeerUnreachable below.
  answer.status = ExchangeStatus::kSocketFailed;
  if (links.peers != nullptr) {
    answer = links.peers->askPrepayment(*target, ask, dvmId,
                                        health_.hedgeFor(*target));
  }

  OrderResult result;
  result.exchange = answer.status;
  // The response is looked at only once the status is kAnswered. It must repeat the request: an
  // answer for 1 unit to a request for 2 is a mismatch, even when it says available.
  if (answer.status == ExchangeStatus::kUnreadable) {
    result.status = OrderStatus::kPeerUnreadable;
  } else if (answer.status != ExchangeStatus::kAnswered) {
    result.status = OrderStatus::kPeerUnreachable;
  } else if (answer.response.itemCode != request.itemCode ||
             answer.response.itemNum != request.itemNum) {
    result.status = OrderStatus::kPeerMismatch;
  } else if (!answer.response.availability) {
    result.status = OrderStatus::kPeerDeclined;
  }

  if (links.peers != nullptr) {
    noteExchange(targetId, exchangedOf(answer), "prepay");
  }
  Event event(EventKind::kPrepaymentAsked);
  event.source = source;
  event.item = item.code;
  event.units = request.itemNum;
  event.value = valueOf(item, request.itemNum);
  event.peer = targetId;
  event.code = code;

  CommitQueue::Ticket ticket;
  {
    MutexLock lock(mutex_);
    if (result.ok()) {
      event.result = EventResult::kAccepted;
      StateChange change;
      change.sale = rowOf(sale, targetId, 0);
      change.events.push_back(event);
      ticket = queue_->submit(std::move(change));
    }
  }
  // Without an accepted prepayment no ticket was made, so this has to return before written() is
  // reached.
  if (!result.ok()) {
    event.result = askedResultOf(result.status);
    record(event);
    return result;
  }
  // Filled in before the write is awaited, so the caller has the code and the place to collect
  // even when the result becomes kStoreFailed.
  result.location = target->getLocation();
  result.place = target->getPlace();
  result.code = code;
  if (written(ticket) != WriteOutcome::kWritten) {
    // The other machine holds the units under `code` all the same.
    result.status = OrderStatus::kStoreFailed;
    event.result = EventResult::kUnrecorded;
  }
  emit(event);
  return result;
}

OrderResult DVM::order(const Offer& offer, EventSource source) {
  // The offer may be old by now. The item is left blank, and orderHere() and orderForOther() look
  // up the current one with its price; orderHere() checks the units again too.
  const SaleRequest request{offer.itemCode, offer.count, Item("", "", 0)};
  switch (offer.where) {
    case Offer::Where::kHere:
      return orderHere(request, source);
    case Offer::Where::kOther:
      if (offer.item.code.empty()) return failed(OrderStatus::kUnknownItem);
      return orderForOther(offer.dvmId, request, source);
    case Offer::Where::kNowhere:
      break;
  }
  return failed(OrderStatus::kShort);
}

// Waits for the callback form, which calls `done` once on each of its paths. Not for the queue's
// threads: one of them would be waiting for an outcome that the queue has yet to deliver.
OrderResult DVM::acceptFromOther(const std::string& itemCode, int itemNum,
                                 const std::string& certCode, int fromDvmId,
                                 std::function<bool()> stillWanted) {
  // Shared with the callback, so that it outlives a set_value that is still
  // returning on the writer thread when get() has already returned here.
  const auto answered = std::make_shared<std::promise<OrderResult>>();
  std::future<OrderResult> result = answered->get_future();
  acceptFromOther(itemCode, itemNum, certCode, fromDvmId,
                  std::move(stillWanted),
                  [answered](const OrderResult& r) { answered->set_value(r); });
  return result.get();
}

// `done` is called without mutex_, on the caller's thread for a refusal found here and on the
// queue's thread once a write was tried. `stillWanted` is asked now, to spare work for an asker
// already gone, and again by the queue right before the transaction.
void DVM::acceptFromOther(const std::string& itemCode, int itemNum,
                          const std::string& certCode, int fromDvmId,
                          std::function<bool()> stillWanted, Accepted done) {
  Event event(EventKind::kPrepaymentReceived);
  event.source = EventSource::kPeer;
  event.item = itemCode;
  event.units = itemNum;
  event.peer = fromDvmId;
  event.code = certCode;
  OrderResult result;
  if (stillWanted && !stillWanted()) {
    result.status = OrderStatus::kAskerGone;
    refuseBooking(event, result, done);
    return;
  }
  // Nothing is held that cannot be written: what memory holds stays what
  // a rescue copy of the state keeps.
  if (store_->writesRefused()) {
    noteWrite(WriteOutcome::kFailed);
    result.status = OrderStatus::kStoreFailed;
    refuseBooking(event, result, done);
    return;
  }
  {
    // Check and booking share one hold of the lock. With 3 units left and two bookings of 2, the
    // first leaves 1 and the second finds kShort; checked apart, both could pass.
    MutexLock lock(mutex_);
    result.status = bookingRefusal(itemCode, itemNum, certCode, fromDvmId);
    if (result.ok()) {
      const auto entry = findStock(itemCode);
      const Item item = entry->first;
      const Sale sale = Sale::createSaleUsingCertCode(
          SaleRequest{itemCode, itemNum, item}, certCode);
      entry->second -= itemNum;
      held_.add(HeldCode{certCode, itemCode, itemNum, fromDvmId, 0},
                clock_.steady());
      event.value = valueOf(item, itemNum);
      event.result = EventResult::kAccepted;
      StateChange change;
      change.sale = rowOf(sale, 0, fromDvmId);
      change.unitDeltas.emplace_back(itemCode, -itemNum);
      change.events.push_back(event);
      change.stillWanted = std::move(stillWanted);
      // Submitting under mutex_ cannot block on the callback: the queue runs it on its own thread,
      // and if it needs the lock to undo the booking it waits until this scope ends.
      queue_->submit(std::move(change), [this, event, done = std::move(done)](
                                            WriteOutcome outcome) {
        bookingWritten(event, outcome, done);
      });
      return;
    }
  }
  refuseBooking(event, result, done);
}

// Call with mutex_ held; kDone means the booking may go ahead. The first rule that fails names the
// reason, so an unknown item is reported as such whatever the limit says. A code already held is
// refused, as a second booking under it could not be told from the first.
OrderStatus DVM::bookingRefusal(const std::string& itemCode, int itemNum,
                                const std::string& certCode,
                                int fromDvmId) const {
  const auto entry = findStock(itemCode);
  if (entry == stocks.end()) return OrderStatus::kUnknownItem;
  if (entry->second < itemNum) return OrderStatus::kShort;
  if (held_.contains(certCode)) return OrderStatus::kRefused;
  // The limit itself is still allowed: with a limit of 10 and 8 units held for the machine, 2 more
  // pass and 3 are refused. A limit of 0 or less means none.
  if (holdLimit_ > 0 &&
      held_.unitsOfMachine(fromDvmId) + itemNum > holdLimit_) {
    return OrderStatus::kOverLimit;
  }
  return OrderStatus::kDone;
}

// Runs on the queue's thread once the outcome is known, and so must not wait on the queue. Success
// is told only now, when the booking is durable.
void DVM::bookingWritten(const Event& event, WriteOutcome outcome,
                         const Accepted& done) {
  noteWrite(outcome);
  OrderResult booked;
  if (outcome == WriteOutcome::kWritten) {
    emit(event);
    done(booked);
    return;
  }
  {
    // Undone before the asker is told, so that whoever hears of the refusal finds the units back
    // in stock and the code gone.
    MutexLock undo(mutex_);
    addUnits(event.item, event.units);
    held_.dropNewest(event.code);
  }
  booked.status = outcome == WriteOutcome::kNotWanted
                      ? OrderStatus::kAskerGone
                      : OrderStatus::kStoreFailed;
  refuseBooking(event, booked, done);
}

void DVM::refuseBooking(Event refusal, const OrderResult& result,
                        const Accepted& tell) {
  // The event may come from a booking that was already priced; a refused one sells nothing, so its
  // value is cleared.
  refusal.value = 0;
  refusal.result = EventResult::kRefused;
  refusal.detail = orderStatusName(result.status);
  record(refusal);
  tell(result);
}

OrderResult DVM::redeem(const std::string& code, EventSource source) {
  return takeHeldCode(code, std::nullopt, source);
}

// With 7 units, `set` to 10 gives after = 10 and delta = 3, while adding 10 gives after = 17 and
// delta = 10. A set may lower the count: to 4 it gives delta = -3. The event carries the delta as
// units and the new count as value.
OrderResult DVM::restock(const std::string& itemCode, int units, bool set) {
  Event event(EventKind::kRestock);
  event.source = EventSource::kOperator;
  int delta = 0;
  CommitQueue::Ticket ticket;
  {
    MutexLock lock(mutex_);
    const auto entry = findStock(itemCode);
    if (entry == stocks.end()) return failed(OrderStatus::kUnknownItem);
    // Added up in long long, so that a sum beyond INT_MAX is seen and refused below instead of
    // overflowing.
    const long long after = set ? static_cast<long long>(units)
                                : static_cast<long long>(entry->second) + units;
    if (units < 0 || after < 0 || after > INT_MAX ||
        !entry->first.priceFits(static_cast<int>(after))) {
      return failed(OrderStatus::kRefused);
    }
    delta = static_cast<int>(after - entry->second);
    entry->second = static_cast<int>(after);
    event.item = itemCode;
    event.units = delta;
    event.value = after;
    event.detail = set ? "set" : "add";
    StateChange change;
    change.unitDeltas.emplace_back(itemCode, delta);
    change.events.push_back(event);
    ticket = queue_->submit(std::move(change));
  }
  if (written(ticket) != WriteOutcome::kWritten) {
    MutexLock lock(mutex_);
    // Takes the delta back rather than restoring the old count, since other orders may have
    // changed the count while the write was awaited.
    addUnits(itemCode, -delta);
    return failed(OrderStatus::kStoreFailed);
  }
  emit(event);
  return OrderResult();
}

// Takes units out by an operator's hand, without a sale. It is logged as a restock with negative
// units: taking 2 of 7 gives units -2 and value 5, the count left. More than the stock holds is
// refused, not cut down to what is there.
OrderResult DVM::takeUnits(const std::string& itemCode, int count) {
  Event event(EventKind::kRestock);
  event.source = EventSource::kOperator;
  CommitQueue::Ticket ticket;
  {
    MutexLock lock(mutex_);
    const auto entry = findStock(itemCode);
    if (entry == stocks.end()) return failed(OrderStatus::kUnknownItem);
    if (count < 0 || entry->second < count) {
      return failed(OrderStatus::kShort);
    }
    entry->second -= count;
    event.item = itemCode;
    event.units = -count;
    event.value = entry->second;
    event.detail = "take";
    StateChange change;
    change.unitDeltas.emplace_back(itemCode, -count);
    change.events.push_back(event);
    ticket = queue_->submit(std::move(change));
  }
  if (written(ticket) != WriteOutcome::kWritten) {
    MutexLock lock(mutex_);
    addUnits(itemCode, count);
    return failed(OrderStatus::kStoreFailed);
  }
  emit(event);
  return OrderResult();
}

OrderResult DVM::release(const std::string& code, ReleaseReason reason) {
  return takeHeldCode(code, reason,
                      reason == ReleaseReason::kOperator
                          ? EventSource::kOperator
                          : EventSource::kNode);
}

// Both ways a held code ends. Without a reason it is redeemed: the units left the stock when the
// code was booked, so only the code goes. With one it is released, and the units return to stock
// as well.
OrderResult DVM::takeHeldCode(const std::string& code,
                              std::optional<ReleaseReason> reason,
                              EventSource source) {
  const bool backToStock = reason.has_value();
  Event event(backToStock ? EventKind::kRelease : EventKind::kRedemption);
  event.source = source;
  HeldCode taken;
  Clock::Steady takenAt;
  CommitQueue::Ticket ticket;
  {
    MutexLock lock(mutex_);
    // Taken out of memory before the write, so that a second request with the same code gets
    // kNoSuchCode instead of the same drinks.
    std::optional<HeldCodes::Taken> found = held_.takeOldest(code);
    if (!found) return failed(OrderStatus::kNoSuchCode);
    taken = std::move(found->code);
    takenAt = found->heldAt;
    event.item = taken.itemCode;
    event.units = taken.units;
    event.peer = taken.fromDvm;
    event.code = code;
    if (reason) {
      event.released = *reason;
      event.detail = releaseReasonName(*reason);
    }
    StateChange change;
    if (backToStock) {
      addUnits(taken.itemCode, taken.units);
      change.releaseCode = code;
      change.unitDeltas.emplace_back(taken.itemCode, taken.units);
    } else {
      change.redeemCode = code;
    }
    change.events.push_back(event);
    ticket = queue_->submit(std::move(change));
  }
  if (written(ticket) != WriteOutcome::kWritten) {
    MutexLock lock(mutex_);
    if (backToStock) addUnits(taken.itemCode, -taken.units);
    // Back under the time it was first taken: a failed write does not make the code any younger,
    // and it still expires when it would have.
    held_.add(taken, takenAt);
    return failed(OrderStatus::kStoreFailed);
  }
  emit(event);
  OrderResult result;
  result.itemCode = taken.itemCode;
  result.units = taken.units;
  return result;
}

int DVM::releaseExpired(std::int64_t maxAgeSeconds) {
  std::vector<std::string> expired;
  {
    MutexLock lock(mutex_);
    // The codes are only collected here. release() takes mutex_ itself and waits for the store, so
    // it has to be called after this scope has ended.
    expired = held_.takenBefore(clock_.steady() -
                                std::chrono::seconds(maxAgeSeconds));
  }
  int released = 0;
  for (const std::string& code : expired) {
    // Adds 1 for a code released and 0 for one that failed, for instance because it was redeemed
    // after the list was made.
    released += release(code, ReleaseReason::kExpired).ok();
  }
  return released;
}

// Replaces the catalogue and the list of machines while the machine runs, and returns a line for
// each difference found in the items. An item's units come from memory if it is on sale now, else
// from the store, else from `newUnits`, else they are 0.
std::vector<std::string> DVM::reload(std::list<Item> newItems,
                                     const std::map<std::string, int>& newUnits,
                                     std::list<OtherDVM> newOthers) {
  std::vector<std::string> changes;
  std::map<std::string, int> stored;
  {
    std::string error;
    // Read before mutex_ is taken, so orders do not wait for the store. These counts may lag
    // behind memory, which is why they serve only items that are not in `stocks`.
    store_->load(&stored, nullptr, &error);
  }
  std::map<std::string, int> missing;
  {
    MutexLock lock(mutex_);
    // A new map rather than changes in place: the items are the keys, and a map's keys cannot be
    // given a new name or price. Orders wait on mutex_ meanwhile, and so see the old catalogue or
    // the new one, not a mixture.
    std::map<Item, int> next;
    for (const Item& item : newItems) {
      const auto current = findStock(item.code);
      int units = 0;
      if (current != stocks.end()) {
        units = current->second;
        if (current->first.price != item.price) {
          changes.push_back("price of " + item.code + ": " +
                            std::to_string(current->first.price) + " -> " +
                            std::to_string(item.price));
        }
        if (current->first.name != item.name) {
          changes.push_back("name of " + item.code + ": " +
                            current->first.name + " -> " + item.name);
        }
      } else if (stored.count(item.code) > 0) {
        units = stored[item.code];
        changes.push_back("item " + item.code + " back in the catalogue");
      } else {
        const auto configured = newUnits.find(item.code);
        units = configured == newUnits.end() ? 0 : configured->second;
        // Neither memory nor the store knows this item, so its first count is handed to the store
        // after the lock is released.
        missing[item.code] = units;
        changes.push_back("item " + item.code + " added");
      }
      next[item] = units;
    }
    for (const auto& [item, units] : stocks) {
      if (next.find(item) == next.end()) {
        changes.push_back("item " + item.code + " left the catalogue");
      }
    }
    stocks = std::move(next);
    items = std::move(newItems);
    otherDvms = std::move(newOthers);
    std::set<int> listed;
    for (const OtherDVM& other : otherDvms) listed.insert(other.getDvmId());
    health_.keepOnly(listed);
  }
  if (!missing.empty()) store_->addMissingStock(missing);
  return changes;
}

// Unlike record(), waits for the write and returns whether it succeeded, so it must not be called
// on the queue's threads. The event is emitted in both cases.
bool DVM::recordEvent(const Event& event) {
  StateChange change;
  change.events.push_back(event);
  const bool ok =
      queue_->wait(queue_->submit(std::move(change))) == WriteOutcome::kWritten;
  emit(event);
  return ok;
}

void DVM::noteEvent(const Event& event) { record(event); }

bool DVM::resetAudit() {
  Event event(EventKind::kReload);
  event.source = EventSource::kOperator;
  event.detail = "audit counters reset";
  StateChange change;
  // The reset and the event telling of it travel in one change, so they are written together.
  change.resetCounters = true;
  change.events.push_back(event);
  return queue_->wait(queue_->submit(std::move(change))) ==
         WriteOutcome::kWritten;
}

// Asks every listed machine now, whether or not its back-off has run out; probeDuePeers() asks
// only those that are due.
void DVM::probePeers() {
  std::vector<OtherDVM> others;
  {
    MutexLock lock(mutex_);
    others = std::vector<OtherDVM>(otherDvms.begin(), otherDvms.end());
  }
  probe(others);
}

void DVM::probeDuePeers() {
  if (links.peers == nullptr || !searchSettings().marksDown()) return;
  {
    MutexLock lock(roundsMutex_);
    if (stopAsking_) return;
  }
  const std::vector<int> due = health_.claimDue(clock_.steady());
  if (due.empty()) return;
  std::vector<OtherDVM> others;
  {
    MutexLock lock(mutex_);
    for (const OtherDVM& other : otherDvms) {
      // The binary search needs the ids from claimDue() in ascending order.
      if (std::binary_search(due.begin(), due.end(), other.getDvmId())) {
        others.push_back(other);
      }
    }
  }
  probe(others);
  // Claimed machines that have left the list meanwhile.
  for (const int id : due) health_.drop(id);
}

std::chrono::milliseconds DVM::untilProbeDue(std::chrono::milliseconds most) {
  if (links.peers == nullptr || !searchSettings().marksDown()) return most;
  {
    MutexLock lock(roundsMutex_);
    // Once asking has stopped, probeDuePeers() does nothing, so an overdue probe must not give 0
    // here: a caller that sleeps for this time would spin.
    if (stopAsking_) return most;
  }
  const std::optional<Clock::Steady> due = health_.nextDue();
  if (!due) return most;
  // Rounded up so that the caller does not wake just before the time. With `most` at 1000 ms, a
  // probe due in 250.4 ms gives 251, one overdue by 30 ms gives 0, and one due in 5 s gives 1000.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*due - clock_.steady());
  return std::clamp(left, std::chrono::milliseconds(0), most);
}

// Asks the machines for one unit of the first item in stock. What they have does not matter: only
// the status and timing of each answer are noted. With an empty stock there is no code to ask for,
// and nothing is sent.
void DVM::probe(const std::vector<OtherDVM>& others) {
  std::string code;
  {
    MutexLock lock(mutex_);
    if (stocks.empty()) return;
    code = stocks.begin()->first.code;
  }
  if (others.empty() || links.peers == nullptr) return;
  TrackedRound round(
      *this, links.peers->startStockRound(CheckStockRequest{code, 1}, dvmId));
  // Planned without skipping, since machines that are down are the very ones a probe has to reach.
  const std::vector<PeerHealth::Plan> plans = health_.plan(others, false);
  for (std::size_t i = 0; i < others.size(); ++i) {
    // A probe waits the whole limit for a handshake: no customer waits on
    // it, and a machine now slower to connect than measured is measured
    // again.
    HedgeDelays hedge = plans[i].hedge;
    hedge.giveUp = false;
    round.get().ask(others[i], i, hedge);
  }
  // Counts one answer for each machine asked, in whatever order they come; the index given to
  // ask() tells whose it is. next() gets no deadline here, and the loop ends early when it has no
  // answer to give.
  for (std::size_t left = others.size(); left > 0; --left) {
    const auto answer = round.get().next(Clock::Steady::max());
    if (!answer || answer->first >= others.size()) break;
    noteExchange(others[answer->first].getDvmId(), exchangedOf(answer->second),
                 "probe");
  }
}

// Wakes threads that wait for stock answers in queryStock() or probe(). The flag stays set, so
// rounds begun later are cancelled as they start.
void DVM::stopAsking() {
  MutexLock lock(roundsMutex_);
  stopAsking_ = true;
  for (StockRound* round : rounds_) round->cancel();
}

std::vector<StockLine> DVM::stockLines() const {
  MutexLock lock(mutex_);
  std::vector<StockLine> lines;
  // Goes by `items` to keep the order of the catalogue list, while `stocks` is sorted by its keys.
  // Held units are counted apart, as they have already left the stock.
  for (const Item& item : items) {
    const auto entry = findStock(item.code);
    lines.push_back(StockLine{entry == stocks.end() ? item : entry->first,
                              entry == stocks.end() ? 0 : entry->second,
                              static_cast<int>(std::min<long long>(
                                  held_.unitsOfItem(item.code), INT_MAX))});
  }
  return lines;
}

std::vector<HeldCode> DVM::heldCodes() const {
  const std::int64_t wallNow = clock_.wallSeconds();
  MutexLock lock(mutex_);
  return held_.list(clock_.steady(), wallNow);
}

std::optional<HeldCode> DVM::heldCode(const std::string& code) const {
  const std::int64_t wallNow = clock_.wallSeconds();
  MutexLock lock(mutex_);
  std::optional<HeldCodes::Taken> found = held_.findOldest(code);
  if (!found) return std::nullopt;
  // The age comes from the monotonic clock and heldSince is worked back from it: held for 90 s at
  // wallNow 1000 gives 910. After a step of the wall clock the age is still right, and heldSince
  // fits the new time.
  found->code.ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                               clock_.steady() - found->heldAt)
                               .count();
  found->code.heldSince = wallNow - found->code.ageSeconds;
  return std::move(found->code);
}

HeldSummary DVM::heldSummary() const {
  MutexLock lock(mutex_);
  HeldSummary summary;
  summary.codes = static_cast<int>(held_.size());
  // With no code held there is no oldest one, and the age keeps its default.
  if (const std::optional<Clock::Steady> oldest = held_.oldest()) {
    summary.oldestAgeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                   clock_.steady() - *oldest)
                                   .count();
  }
  return summary;
}

bool DVM::stateWritesFailing() const { return writesFailing_; }

std::map<int, PeerStatus> DVM::peerStatuses() const {
  return health_.lastExchanges();
}

std::optional<Item> DVM::itemFor(const std::string& code) const {
  MutexLock lock(mutex_);
  const auto entry = findStock(code);
  if (entry == stocks.end()) return std::nullopt;
  return entry->first;
}

std::string DVM::queryItems() const {
  MutexLock lock(mutex_);
  std::string text;
  for (const Item& item : items) text += item.printItem() + "\n";
  return text;
}

bool DVM::isAvailableHere(const std::string& code, int count) const {
  MutexLock lock(mutex_);
  const auto entry = findStock(code);
  return entry != stocks.end() && entry->second >= count;
}

bool DVM::isKnownPeer(const std::string& srcId, const std::string& ip) const {
  MutexLock lock(mutex_);
  for (const OtherDVM& other : otherDvms) {
    // Both must match: machine 3 has to call itself "M3" and come from the address listed for it.
    // Addresses are compared as text, so another spelling of the same address does not match.
    if (srcId == "M" + std::to_string(other.getDvmId()) &&
        ip == other.getIp()) {
      return true;
    }
  }
  return false;
}

bool DVM::isListedAddress(const std::string& ip) const {
  MutexLock lock(mutex_);
  for (const OtherDVM& other : otherDvms) {
    if (ip == other.getIp()) return true;
  }
  return false;
}

// Read without mutex_, as the methods here do not change the id or the location after
// construction. The place can be replaced by setPlace(), so getPlace() locks and returns a copy.
int DVM::getDvmId() const { return dvmId; }

const Location& DVM::getLocation() const { return location; }

std::string DVM::getPlace() const {
  const MutexLock lock(mutex_);
  return place_;
}

void DVM::setPlace(std::string place) {
  const MutexLock lock(mutex_);
  place_ = std::move(place);
}

std::list<OtherDVM> DVM::getOtherDvms() const {
  MutexLock lock(mutex_);
  return otherDvms;
}

// None for a code that is not in the catalogue, as against 0 for an item that is sold out.
std::optional<int> DVM::unitsOf(const std::string& code) const {
  MutexLock lock(mutex_);
  const auto entry = findStock(code);
  if (entry == stocks.end()) return std::nullopt;
  return entry->second;
}

std::map<Item, int> DVM::stockSnapshot() const {
  MutexLock lock(mutex_);
  return stocks;
}

// Sales are read from the store, not from memory, so one that is still waiting in the queue is not
// in the list yet.
std::list<Sale> DVM::salesSnapshot() const { return store_->sales(); }
