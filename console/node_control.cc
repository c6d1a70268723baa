#include "console/node_control.h"

#include <ctime>
#include <map>
#include <sstream>
#include <utility>

namespace {

std::int64_t nowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

StockRow rowOf(const StockLine& line) {
  return StockRow{line.item.code, line.item.name, line.item.price, line.units,
                  line.held};
}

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
  if (before == after) return;
  std::ostringstream line;
  line << name << ": " << before << " -> " << after;
  lines->push_back(line.str());
}

}  // namespace

std::list<Item> catalogueOf(const NodeSettings& settings) {
  std::list<Item> items;
  for (const ItemSetting& item : settings.items) {
    items.emplace_back(item.code, item.name, item.price);
  }
  return items;
}

std::list<OtherDVM> otherMachinesOf(const NodeSettings& settings) {
  std::list<OtherDVM> others;
  for (const PeerSetting& peer : settings.peers) {
    others.emplace_back(peer.dvmId, Location(peer.x, peer.y), peer.ip,
                        peer.port, settings.timeoutMs);
  }
  return others;
}

NodeControl::NodeControl(DVM* dvm, NodeSettings settings,
                         std::function<int()> openConnections,
                         std::function<int()> boundPort)
    : dvm_(dvm),
      openConnections_(std::move(openConnections)),
      boundPort_(std::move(boundPort)),
      started_(std::chrono::steady_clock::now()),
      settings_(std::move(settings)) {}

ControlResult<StatusReport> NodeControl::status() {
  StatusReport report;
  report.machine = dvm_->getDvmId();
  report.x = dvm_->getLocation().getX();
  report.y = dvm_->getLocation().getY();
  report.version = DVM_VERSION;
  report.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - started_)
                             .count();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    report.listenAddress = settings_.listenAddress;
    report.statePath = settings_.statePath;
  }
  report.port = boundPort_ ? boundPort_() : 0;
  report.openConnections = openConnections_ ? openConnections_() : 0;
  report.heldCodes = static_cast<int>(dvm_->heldCodes().size());
  return report;
}

ControlResult<std::vector<StockRow>> NodeControl::stock() {
  std::vector<StockRow> rows;
  for (const StockLine& line : dvm_->stockLines()) rows.push_back(rowOf(line));
  return rows;
}

ControlResult<StockRow> NodeControl::restock(const std::string& code, int units,
                                             bool set) {
  const OrderResult result = dvm_->restock(code, units, set);
  if (!result.ok()) return refusalFor(result.status, code);
  for (const StockLine& line : dvm_->stockLines()) {
    if (line.item.code == code) return rowOf(line);
  }
  return Refusal{"unknown item \"" + code + "\""};
}

ControlResult<ReloadReport> NodeControl::reload() {
  std::vector<std::string> arguments;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    arguments = settings_.arguments;
  }
  // Read without the lock: resolving the peers' host names may take time.
  std::ostringstream out;
  std::ostringstream err;
  const ParsedOptions parsed = parseOptions(arguments, out, err);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!parsed.run) {
    std::string reason = err.str();
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    return Refusal{reason.empty() ? "the settings cannot be read" : reason};
  }
  const NodeSettings& next = parsed.settings;
  ReloadReport report;
  std::vector<std::string>& fixed = report.notApplied;
  noteChange(&fixed, "id", settings_.dvmId, next.dvmId);
  noteChange(&fixed, "at",
             std::to_string(settings_.x) + "," + std::to_string(settings_.y),
             std::to_string(next.x) + "," + std::to_string(next.y));
  noteChange(&fixed, "listen", settings_.listenAddress, next.listenAddress);
  noteChange(&fixed, "port", settings_.port, next.port);
  noteChange(&fixed, "state", settings_.statePath, next.statePath);
  noteChange(&fixed, "control", settings_.controlPath, next.controlPath);
  noteChange(&fixed, "control-group", settings_.controlGroup,
             next.controlGroup);
  noteChange(
      &fixed, "metrics",
      settings_.metricsAddress + ":" + std::to_string(settings_.metricsPort),
      next.metricsAddress + ":" + std::to_string(next.metricsPort));
  noteChange(&fixed, "log", settings_.logTarget, next.logTarget);
  noteChange(&fixed, "max-connections", settings_.maxConnections,
             next.maxConnections);
  noteChange(&fixed, "max-per-address", settings_.maxPerAddress,
             next.maxPerAddress);
  noteChange(&fixed, "io-threads", settings_.ioThreads, next.ioThreads);
  for (std::string& line : fixed) line += " (takes a restart; left as it is)";

  std::map<std::string, int> units;
  for (const ItemSetting& item : next.items) units[item.code] = item.count;
  report.applied =
      dvm_->reload(catalogueOf(next), units, otherMachinesOf(next));
  noteChange(&report.applied, "timeout-ms", settings_.timeoutMs,
             next.timeoutMs);
  noteChange(&report.applied, "hold-hours", settings_.holdHours,
             next.holdHours);
  settings_.items = next.items;
  settings_.peers = next.peers;
  settings_.timeoutMs = next.timeoutMs;
  settings_.holdHours = next.holdHours;
  return report;
}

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
  const std::int64_t now = nowSeconds();
  const StateStore& store = dvm_->store();
  const auto read = [&](bool held) {
    return collect<StoredCode>(
        query.limit, [&](std::int64_t before, int count) {
          return store.codesBefore(held, before, query.since, count);
        });
  };
  if (query.kind != CodesQuery::Kind::kIssued) {
    for (const StoredCode& code : read(true)) {
      report.held.push_back(HeldCodeRow{code.code, code.itemCode, code.units,
                                        code.machine, now - code.at});
    }
  }
  if (query.kind != CodesQuery::Kind::kHeld) {
    const double hours = holdHours();
    for (const StoredCode& code : read(false)) {
      IssuedCodeRow row{code.code, code.itemCode, code.units, code.machine,
                        now - code.at};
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
  std::string error;
  const std::int64_t bytes = dvm_->store().backupTo(path, &error);
  if (bytes < 0) return Refusal{error};
  return BackupReport{path, bytes};
}

ControlResult<HeldCodeRow> NodeControl::release(const std::string& code) {
  HeldCodeRow row;
  bool found = false;
  for (const HeldCode& held : dvm_->heldCodes()) {
    if (held.code != code) continue;
    row = HeldCodeRow{held.code, held.itemCode, held.units, held.fromDvm,
                      nowSeconds() - held.heldSince};
    found = true;
    break;
  }
  if (!found) return Refusal{"no held code \"" + code + "\""};
  const OrderResult result = dvm_->release(code, ReleaseReason::kOperator);
  if (!result.ok()) return refusalFor(result.status, code);
  return row;
}

ControlResult<std::vector<PeerRow>> NodeControl::peers(bool probe) {
  if (probe) dvm_->probePeers();
  const std::map<int, PeerStatus> statuses = dvm_->peerStatuses();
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
    rows.push_back(row);
  }
  return rows;
}

double NodeControl::holdHours() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.holdHours;
}
