/*
 * Answers requests about a running machine (its status, stock, codes, events, audit, backup and
 * peers) and builds the machine's catalogue, peer list and search settings from the node's
 * settings. Requests work on the DVM from the calling thread, except reloads, which run one at a
 * time on a thread that NodeControl owns. reload() and requestReload() raise a counter under
 * reloadMutex_; runReloads() sees it, calls reloadNow() and hands the result back through
 * lastReload_. A second lock, mutex_, guards settings_, which a reload changes in part.
 * stopReloading() ends the thread, at the latest from the destructor.
 */
#include "console/node_control.h"

#include <map>
#include <sstream>
#include <utility>

#include "core/state_store.h"
#include "domain/mutex.h"
#include "service/notify.h"

namespace {

StockRow rowOf(const StockLine& line) {
  return StockRow{line.item.code, line.item.name, line.item.price, line.units,
                  line.held};
}

// Called once a result is known not to be ok. The cases listed need the item or held code in their
// text, or a clearer reason; other statuses fall back to their plain name.
Refusal refusalFor(OrderStatus status, const std::string& code) {
  switch (status) {
    case OrderStatus::kUnknownItem:
      return Refusal{"unknown item \"" + code + "\""};
    case OrderStatus::kNoSuchCode:
      return Refusal{"no held code \"" + code + "\""};
    case OrderStatus::kStoreFailed:
      return Refusal{"the state file could not be written"};
    case OrderStatus::kRefused:
      return Refusal{"the units of \"" + code +
                     "\" would be out of range for its price"};
    default:
      return Refusal{orderStatusName(status)};
  }
}

// One line for a setting that differs after a reload.
template <typename T>
void noteChange(std::vector<std::string>* lines, const std::string& name,
                const T& before, const T& after) {
  // Values are compared before they are printed, so an unchanged setting adds no line and an empty
  // list means that nothing differs.
  if (before == after) return;
  std::ostringstream line;
  line << name << ": " << before << " -> " << after;
  lines->push_back(line.str());
}

// The settings that a reload reads but leaves as they are until a restart,
// one line for each that differs.
std::vector<std::string> settingsKeptUntilRestart(const NodeSettings& now,
                                                  const NodeSettings& next) {
  std::vector<std::string> fixed;
  noteChange(&fixed, "id", now.dvmId, next.dvmId);
  noteChange(&fixed, "at", std::to_string(now.x) + "," + std::to_string(now.y),
             std::to_string(next.x) + "," + std::to_string(next.y));
  noteChange(&fixed, "listen", now.listenAddress, next.listenAddress);
  noteChange(&fixed, "fleet address", now.fleetAddress, next.fleetAddress);
  noteChange(&fixed, "port", now.port, next.port);
  noteChange(&fixed, "state", now.statePath, next.statePath);
  noteChange(&fixed, "control", now.controlPath, next.controlPath);
  noteChange(&fixed, "control-group", now.controlGroup, next.controlGroup);
  noteChange(&fixed, "metrics",
             now.metricsAddress + ":" + std::to_string(now.metricsPort),
             next.metricsAddress + ":" + std::to_string(next.metricsPort));
  noteChange(&fixed, "log", now.logTarget, next.logTarget);
  noteChange(&fixed, "max-connections", now.maxConnections,
             next.maxConnections);
  noteChange(&fixed, "max-per-address", now.maxPerAddress, next.maxPerAddress);
  noteChange(&fixed, "io-threads", now.ioThreads, next.ioThreads);
  // The suffix is added to the finished lines, giving for example "port: 8000 -> 8001 (takes a
  // restart; left as it is)".
  for (std::string& line : fixed) line += " (takes a restart; left as it is)";
  return fixed;
}

// The text both shows a peer and decides whether it changed, so a field left out here cannot cause
// a "changed" line. It prints the host, not the ip that otherMachinesOf() passes on. An empty
// place drops its comma too.
std::string peerText(const PeerSetting& peer) {
  return std::to_string(peer.x) + "," + std::to_string(peer.y) + "," +
         peer.host + "," + std::to_string(peer.port) +
         (peer.place.empty() ? "" : "," + peer.place);
}

// One line for each other machine added, removed or changed.
void notePeerChanges(std::vector<std::string>* lines,
                     const std::vector<PeerSetting>& now,
                     const std::vector<PeerSetting>& next) {
  // Both maps point into the caller's vectors, so neither vector may change during the call. If an
  // id appears twice, the later entry wins. Being ordered by id, the maps list additions and
  // changes by rising id, then removals in the same order.
  std::map<int, const PeerSetting*> before;
  for (const PeerSetting& peer : now) before[peer.dvmId] = &peer;
  std::map<int, const PeerSetting*> after;
  for (const PeerSetting& peer : next) after[peer.dvmId] = &peer;
  for (const auto& [id, peer] : after) {
    const std::string name = "peer " + std::to_string(id);
    const auto old = before.find(id);
    if (old == before.end()) {
      lines->push_back(name + " added: " + peerText(*peer));
    } else {
      noteChange(lines, name, peerText(*old->second), peerText(*peer));
    }
  }
  for (const auto& [id, peer] : before) {
    if (after.count(id) == 0) {
      lines->push_back("peer " + std::to_string(id) +
                       " removed: " + peerText(*peer));
    }
  }
}

}  // namespace

// Carries code, name and price; the counts travel separately, as the units map that reloadNow()
// hands to the machine.
std::list<Item> catalogueOf(const NodeSettings& settings) {
  std::list<Item> items;
  for (const ItemSetting& item : settings.items) {
    items.emplace_back(item.code, item.name, item.price);
  }
  return items;
}

// The one timeout setting is copied into each peer, so a new timeout reaches the peers through a
// rebuilt list.
std::list<OtherDVM> otherMachinesOf(const NodeSettings& settings) {
  std::list<OtherDVM> others;
  for (const PeerSetting& peer : settings.peers) {
    others.emplace_back(peer.dvmId, Location(peer.x, peer.y), peer.ip,
                        peer.port, settings.timeoutMs, peer.place);
  }
  return others;
}

SearchSettings searchOf(const NodeSettings& settings) {
  SearchSettings search;
  search.mode = settings.searchMode;
  search.markDown = settings.markDown;
  search.hedgeFloor = std::chrono::milliseconds(settings.hedgeMs);
  return search;
}

// The reload thread starts during construction and reads the reload counters at once, so the
// members it uses must be declared before reloader_ in the class. In the same way stopping_ has to
// precede lookUp_, which is built from it.
NodeControl::NodeControl(DVM* dvm, NodeSettings settings,
                         std::function<int()> openConnections,
                         std::function<int()> boundPort, HostLookup lookUp)
    : dvm_(dvm),
      openConnections_(std::move(openConnections)),
      boundPort_(std::move(boundPort)),
      started_(std::chrono::steady_clock::now()),
      settings_(std::move(settings)),
      stopping_(std::make_shared<std::atomic<bool>>(false)),
      lookUp_(timeLimitedLookup(kLookupLimit, stopping_, std::move(lookUp))),
      reloader_([this] { runReloads(); }) {}

// The reload thread works on this object through `this`, so it has to be joined before the members
// are destroyed.
NodeControl::~NodeControl() { stopReloading(); }

// Uptime comes from the steady clock, so setting the wall clock does not disturb it. mutex_ is
// held just for the two settings copied, not while the callbacks or the machine are asked. A
// callback that was not supplied gives 0.
ControlResult<StatusReport> NodeControl::status() {
  StatusReport report;
  report.machine = dvm_->getDvmId();
  report.x = dvm_->getLocation().getX();
  report.y = dvm_->getLocation().getY();
  report.place = dvm_->getPlace();
  report.version = DVM_VERSION;
  report.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - started_)
                             .count();
  {
    MutexLock lock(mutex_);
    report.listenAddress = settings_.listenAddress;
    report.statePath = settings_.statePath;
  }
  report.port = boundPort_ ? boundPort_() : 0;
  report.openConnections = openConnections_ ? openConnections_() : 0;
  report.heldCodes = dvm_->heldSummary().codes;
  const StoreHealth health = dvm_->store().health();
  if (health.fault != StoreFault::kNone) report.stateFault = health.detail;
  report.stateRescue = health.rescue;
  return report;
}

ControlResult<std::vector<StockRow>> NodeControl::stock() {
  std::vector<StockRow> rows;
  for (const StockLine& line : dvm_->stockLines()) rows.push_back(rowOf(line));
  return rows;
}

// The row is read back after the change, so its units are those at the time of reading and may
// already include a sale made in between. An item that has left the list by then ends in the
// refusal at the bottom.
ControlResult<StockRow> NodeControl::restock(const std::string& code, int units,
                                             bool set) {
  const OrderResult result = dvm_->restock(code, units, set);
  if (!result.ok()) return refusalFor(result.status, code);
  for (const StockLine& line : dvm_->stockLines()) {
    if (line.item.code == code) return rowOf(line);
  }
  return Refusal{"unknown item \"" + code + "\""};
}

// Queues a reload and waits for its result, refusing at once if one is queued or running. With 4
// asked and 4 done, this call becomes number 5 and waits until reloadsDone_ reaches 5. Giving up
// at the deadline cancels nothing: the reload goes on, and further calls are refused until it is
// done.
ControlResult<ReloadReport> NodeControl::reload() {
  MutexLock lock(reloadMutex_);
  if (reloadStopped_) return Refusal{"the node is stopping"};
  if (reloadRunning_ || reloadsAsked_ > reloadsDone_) {
    return Refusal{"another reload is in progress; see the event log"};
  }
  const std::uint64_t mine = ++reloadsAsked_;
  // The reload thread and the waiting callers share this condition, so all are woken; waking a
  // single waiter could pick a caller and leave the thread asleep.
  reloadChanged_.notifyAll();
  // Allows the name lookups their limit, plus two seconds for the rest of the reload.
  const auto deadline =
      std::chrono::steady_clock::now() + kLookupLimit + std::chrono::seconds(2);
  while (reloadsDone_ < mine && !reloadStopped_) {
    if (!reloadChanged_.waitUntil(reloadMutex_, deadline)) break;
  }
  if (reloadsDone_ < mine && !reloadStopped_) {
    return Refusal{"the reload is still running; see the event log"};
  }
  // The loop can also end because the node stops. A result that arrived before the stop is still
  // returned below.
  if (reloadsDone_ < mine) return Refusal{"the node is stopping"};
  return lastReload_;
}

// Returns without waiting, and unlike reload() is accepted while another reload runs; that request
// is then served by a further pass.
void NodeControl::requestReload() {
  {
    MutexLock lock(reloadMutex_);
    if (reloadStopped_) return;
    // Reloads asked for before one begins are that one.
    ++reloadsAsked_;
  }
  reloadChanged_.notifyAll();
}

// Sets the stop under the lock, raises the flag shared with the lookups, wakes the waiters and
// then joins. The lock must be free by the join, since the thread takes it to finish. A later call
// finds nothing to join, so an explicit stop followed by the destructor works.
void NodeControl::stopReloading() {
  {
    MutexLock lock(reloadMutex_);
    reloadStopped_ = true;
  }
  stopping_->store(true);
  reloadChanged_.notifyAll();
  if (reloader_.joinable()) reloader_.join();
}

// Body of the reload thread. Each pass takes the highest number asked for so far and serves
// everything up to it with one reload: if number 5 is running when 6, 7 and 8 are asked for, the
// next pass takes 8 and covers all three. The reload itself runs without reloadMutex_, so requests
// can still be counted or refused meanwhile.
void NodeControl::runReloads() {
  while (true) {
    std::uint64_t upTo = 0;
    {
      MutexLock lock(reloadMutex_);
      while (!reloadStopped_ && reloadsAsked_ <= reloadsDone_) {
        reloadChanged_.wait(reloadMutex_);
      }
      // A stop goes ahead of requests still waiting; their callers see reloadStopped_ and are
      // refused.
      if (reloadStopped_) return;
      upTo = reloadsAsked_;
      reloadRunning_ = true;
    }
    notify::status("reloading the configuration");
    ControlResult<ReloadReport> result = reloadNow();
    const int port = boundPort_ ? boundPort_() : 0;
    notify::status("serving on port " + std::to_string(port) +
                   (result.ok() ? "; configuration reloaded"
                                : "; reload refused: " + result.reason()));
    {
      MutexLock lock(reloadMutex_);
      reloadRunning_ = false;
      // A reload that ends once the node stops is handed to no caller.
      if (reloadStopped_) return;
      // The result and the count change under one lock, so a caller that sees its number reached
      // also finds a result at least that recent.
      lastReload_ = std::move(result);
      reloadsDone_ = upTo;
    }
    reloadChanged_.notifyAll();
  }
}

// Parses the start arguments again and applies what can change while running. A parse that fails
// leaves the machine and settings_ untouched and is recorded as a refused event.
ControlResult<ReloadReport> NodeControl::reloadNow() {
  std::vector<std::string> arguments;
  {
    MutexLock lock(mutex_);
    arguments = settings_.arguments;
  }
  // Read without the lock: looking up the peers' host names may take time.
  std::ostringstream out;
  std::ostringstream err;
  const ParsedOptions parsed = parseOptions(arguments, out, err, lookUp_);
  Event event(EventKind::kReload);
  // Tested before the parse result, so a node that is stopping applies no settings and records no
  // refusal that the stop itself may have brought about.
  if (stopping_->load()) return Refusal{"the node is stopping"};
  if (!parsed.run) {
    // The reason is what the parser printed, without trailing newlines and the five characters of
    // "dvm: ": "dvm: bad port\n" becomes "bad port".
    std::string reason = err.str();
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    if (reason.rfind("dvm: ", 0) == 0) reason.erase(0, 5);
    if (reason.empty()) reason = "the settings cannot be read";
    event.result = EventResult::kRefused;
    event.detail = reason;
    dvm_->recordEvent(event);
    return Refusal{reason};
  }
  const NodeSettings& next = parsed.settings;
  ReloadReport report;
  {
    // Held from the first comparison until the new values are copied, so other threads do not read
    // settings_ half changed. The comparisons need the old values, so the copying comes last.
    MutexLock lock(mutex_);
    report.notApplied = settingsKeptUntilRestart(settings_, next);
    std::map<std::string, int> units;
    for (const ItemSetting& item : next.items) units[item.code] = item.count;
    // This assignment replaces the whole list, so it has to come before the notes that append to
    // it.
    report.applied =
        dvm_->reload(catalogueOf(next), units, otherMachinesOf(next));
    notePeerChanges(&report.applied, settings_.peers, next.peers);
    noteChange(&report.applied, "timeout-ms", settings_.timeoutMs,
               next.timeoutMs);
    noteChange(&report.applied, "place", settings_.place, next.place);
    dvm_->setPlace(next.place);
    noteChange(&report.applied, "hold-hours", settings_.holdHours,
               next.holdHours);
    noteChange(&report.applied, "max-held-units", settings_.maxHeldUnits,
               next.maxHeldUnits);
    dvm_->setHoldLimit(next.maxHeldUnits);
    noteChange(&report.applied, "search",
               std::string(searchModeName(settings_.searchMode)),
               std::string(searchModeName(next.searchMode)));
    // Wrapped in std::string so that noteChange() compares text; as bare literals the two sides
    // would be compared as pointers.
    noteChange(&report.applied, "mark-down",
               std::string(settings_.markDown ? "true" : "false"),
               std::string(next.markDown ? "true" : "false"));
    noteChange(&report.applied, "hedge-ms", settings_.hedgeMs, next.hedgeMs);
    dvm_->setSearch(searchOf(next));
    if (settings_.lowStock != next.lowStock) {
      report.applied.push_back("low-stock levels replaced");
    }
    // Settings that wait for a restart are not copied, so later reloads report them again for as
    // long as they differ.
    settings_.items = next.items;
    settings_.peers = next.peers;
    settings_.timeoutMs = next.timeoutMs;
    settings_.holdHours = next.holdHours;
    settings_.maxHeldUnits = next.maxHeldUnits;
    settings_.searchMode = next.searchMode;
    settings_.markDown = next.markDown;
    settings_.hedgeMs = next.hedgeMs;
    settings_.lowStock = next.lowStock;
  }
  // The event holds the applied lines, then those left for a restart, joined by "; ".
  event.result = EventResult::kApplied;
  for (const std::vector<std::string>* lines :
       {&report.applied, &report.notApplied}) {
    for (const std::string& line : *lines) {
      event.detail += (event.detail.empty() ? "" : "; ") + line;
    }
  }
  if (event.detail.empty()) event.detail = "no change";
  dvm_->recordEvent(event);
  return report;
}

// Lists the catalogue's items first, then items known just from their lifetime counters, which get
// no name or price. The counters are copied before any reset, so the report shows them as they
// stood before it. If the reset fails, the caller gets the refusal in place of the report.
ControlResult<AuditReport> NodeControl::audit(bool reset) {
  const Counters counters = dvm_->store().counters();
  AuditReport report;
  report.machine = dvm_->getDvmId();
  report.lastReset = counters.resetAt;
  std::map<std::string, bool> listed;
  for (const StockLine& line : dvm_->stockLines()) {
    AuditRow row;
    row.code = line.item.code;
    row.name = line.item.name;
    row.price = line.item.price;
    const auto lifetime = counters.lifetime.find(row.code);
    // An item without a counter yet keeps the row's initial values.
    if (lifetime != counters.lifetime.end()) {
      row.lifetime = lifetime->second;
    }
    const auto since = counters.sinceReset.find(row.code);
    if (since != counters.sinceReset.end()) {
      row.sinceReset = since->second;
    }
    listed[row.code] = true;
    report.items.push_back(row);
  }
  // Items that left the catalogue keep their history.
  for (const auto& [code, lifetime] : counters.lifetime) {
    if (listed.count(code) > 0) continue;
    AuditRow row;
    row.code = code;
    row.lifetime = lifetime;
    const auto since = counters.sinceReset.find(code);
    if (since != counters.sinceReset.end()) {
      row.sinceReset = since->second;
    }
    report.items.push_back(row);
  }
  report.sumTotals();
  if (reset && !dvm_->resetAudit()) {
    return Refusal{"the state file could not be written"};
  }
  return report;
}

namespace {

// Up to `limit` rows of a listing, newest first, reading the store one
// stretch at a time; `read(before, count)` reads one.
template <typename Row, typename Read>
std::vector<Row> collect(int limit, Read read) {
  std::vector<Row> rows;
  // 0 asks for the newest rows, and a page whose next is 0 ends the listing. With a limit of 50, a
  // first page of 20 rows and next 81 leads to read(81, 30). A page may be empty and still have a
  // next, so the loop does not stop on empty rows.
  std::int64_t before = 0;
  while (static_cast<int>(rows.size()) < limit) {
    ListingPage<Row> page = read(before, limit - static_cast<int>(rows.size()));
    for (Row& row : page.rows) rows.push_back(std::move(row));
    if (page.next == 0) break;
    before = page.next;
  }
  return rows;
}

}  // namespace

ControlResult<CodesReport> NodeControl::codes(const CodesQuery& query) {
  CodesReport report;
  const std::int64_t now = dvm_->clock().wallSeconds();
  const StateStore& store = dvm_->store();
  const auto read = [&](bool held) {
    return collect<StoredCode>(
        query.limit, [&](std::int64_t before, int count) {
          return store.codesBefore(held, before, query.since, count);
        });
  };
  // Ages from the stored times, never below 0 after a step of the clock.
  const auto age = [now](std::int64_t at) {
    return std::max<std::int64_t>(0, now - at);
  };
  // A kind other than kIssued or kHeld passes both tests and fills both lists. The limit applies
  // to each list separately.
  if (query.kind != CodesQuery::Kind::kIssued) {
    for (const StoredCode& code : read(true)) {
      report.held.push_back(HeldCodeRow{code.code, code.itemCode, code.units,
                                        code.machine, age(code.at)});
    }
  }
  if (query.kind != CodesQuery::Kind::kHeld) {
    const double hours = holdHours();
    for (const StoredCode& code : read(false)) {
      IssuedCodeRow row{code.code, code.itemCode, code.units, code.machine,
                        age(code.at)};
      // Judged by the hold time now in force, which a reload may have changed. 0 hours or less
      // means no expiry. The comparison is strict: at 1.5 hours a code aged 5400 seconds is still
      // good, and one aged 5401 has expired.
      row.expired = hours > 0 && row.ageSeconds > hours * 3600;
      report.issued.push_back(row);
    }
  }
  return report;
}

ControlResult<std::vector<EventRow>> NodeControl::events(
    const EventsQuery& query) {
  const StateStore& store = dvm_->store();
  return collect<EventRow>(query.limit, [&](std::int64_t before, int count) {
    return store.eventsBefore(query.kind, before, query.since, count);
  });
}

ControlResult<BackupReport> NodeControl::backup(const std::string& path) {
  std::int64_t bytes = 0;
  const Status copied = dvm_->store().backupTo(path, &bytes);
  if (!copied.ok()) return Refusal{copied.message()};
  return BackupReport{path, bytes};
}

ControlResult<HeldCodeRow> NodeControl::release(const std::string& code) {
  const std::optional<HeldCode> held = dvm_->heldCode(code);
  if (!held) return Refusal{"no held code \"" + code + "\""};
  // Copied before the release, because the caller is told what was held. The code may go between
  // the two calls, so the outcome of release() decides whether the row is returned.
  const HeldCodeRow row{held->code, held->itemCode, held->units, held->fromDvm,
                        held->ageSeconds};
  const OrderResult result = dvm_->release(code, ReleaseReason::kOperator);
  if (!result.ok()) return refusalFor(result.status, code);
  return row;
}

// A probe, when asked for, comes before the reads so that they can reflect it. Statuses and health
// are read separately and matched by machine id; a peer missing from either keeps the initial
// values of those fields.
ControlResult<std::vector<PeerRow>> NodeControl::peers(bool probe) {
  if (probe) dvm_->probePeers();
  const std::map<int, PeerStatus> statuses = dvm_->peerStatuses();
  const std::map<int, PeerState> states = dvm_->peerHealth();
  std::vector<PeerRow> rows;
  for (const OtherDVM& other : dvm_->getOtherDvms()) {
    PeerRow row;
    row.machine = other.getDvmId();
    row.address = other.getIp() + ":" + std::to_string(other.getPort());
    const auto status = statuses.find(other.getDvmId());
    if (status != statuses.end()) {
      row.lastExchange = utcTimestamp(status->second.at);
      row.result = exchangeStatusName(status->second.status);
      row.roundTripMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            status->second.elapsed)
                            .count();
    }
    const auto state = states.find(other.getDvmId());
    if (state != states.end()) {
      const PeerState& known = state->second;
      row.state = known.up ? "up" : "down";
      if (!known.up) row.downSince = utcTimestamp(known.downSince);
      // A time of 0 stands for none, so the field is left unset instead of showing the start of
      // the epoch.
      if (known.nextProbe != 0) row.nextProbe = utcTimestamp(known.nextProbe);
      if (known.lastSuccess != 0) {
        row.lastSuccess = utcTimestamp(known.lastSuccess);
      }
    }
    rows.push_back(row);
  }
  return rows;
}

double NodeControl::holdHours() const {
  MutexLock lock(mutex_);
  return settings_.holdHours;
}

// Returns a copy made under the lock, so the caller can go through it while a reload replaces the
// levels.
std::map<std::string, int> NodeControl::lowStock() const {
  MutexLock lock(mutex_);
  return settings_.lowStock;
}
