/*
 * Answers control requests from canned data and logs them for a test to inspect. Each request
 * passes through record() first, which logs the line and throws if a failure is set, so a failed
 * or refused call still shows up in calls(). Stock and held codes are live state under mutex_:
 * restock() and release() change what stock() and codes() return later. The other answers are
 * constants.
 */
#include "tests/fake_machine_control.h"

#include <stdexcept>

#include "domain/mutex.h"

void FakeMachineControl::record(const std::string& call) {
  MutexLock lock(mutex_);
  calls_.push_back(call);
  // Throws only after the line is stored. An empty failure text means no failure, so failWith("")
  // lets calls succeed again.
  if (!failure_.empty()) throw std::runtime_error(failure_);
}

std::vector<std::string> FakeMachineControl::calls() const {
  MutexLock lock(mutex_);
  return calls_;
}

void FakeMachineControl::failWith(const std::string& text) {
  MutexLock lock(mutex_);
  failure_ = text;
}

ControlResult<StatusReport> FakeMachineControl::status() {
  record("status");
  StatusReport report;
  report.machine = 1;
  report.x = 1;
  report.y = 2;
  report.place = "1층 로비";
  report.version = "1.0.0";
  report.uptimeSeconds = 3725;
  report.listenAddress = "127.0.0.1";
  report.port = 9001;
  report.statePath = "";
  report.openConnections = 0;
  // Fixed, so it stays 1 even after release() has emptied held_.
  report.heldCodes = 1;
  return report;
}

ControlResult<std::vector<StockRow>> FakeMachineControl::stock() {
  record("stock");
  // Locked only after record() has returned, because record() takes the same mutex itself.
  MutexLock lock(mutex_);
  return stock_;
}

ControlResult<StockRow> FakeMachineControl::restock(const std::string& code,
                                                    int units, bool set) {
  record("restock " + code + " " + std::to_string(units) +
         (set ? " set" : " add"));
  MutexLock lock(mutex_);
  for (StockRow& row : stock_) {
    if (row.code != code) continue;
    // The row returned carries the new count: adding 5 to item 01's initial 10 gives 15, while
    // setting 5 gives 5.
    row.units = set ? units : row.units + units;
    return row;
  }
  return Refusal{"unknown item \"" + code + "\""};
}

ControlResult<ReloadReport> FakeMachineControl::reload() {
  record("reload");
  return ReloadReport{{"item 01 price 1500 -> 1600"}, {"port 9001 -> 9005"}};
}

AuditReport FakeMachineControl::auditReport() {
  AuditReport report;
  report.machine = 1;
  report.lastReset = "2024-05-01T09:00:00Z";
  AuditRow cola{"01", "콜라", 1500, {}, {}};
  // Amounts agree with the unit price: 12 × 1500 = 18000 and 3 × 1500 = 4500.
  cola.lifetime = {12, 18000, 3, 4500, 2, 3000, 2, 0};
  cola.sinceReset = {4, 6000, 1, 1500, 0, 0, 1, 0};
  AuditRow cider{"02", "사이다", 1400, {}, {}};
  cider.lifetime = {5, 7000, 0, 0, 4, 5600, 1, 1};
  cider.sinceReset = {2, 2800, 0, 0, 2, 2800, 0, 0};
  report.items = {cola, cider};
  report.sumTotals();
  return report;
}

ControlResult<AuditReport> FakeMachineControl::audit(bool reset) {
  // A reset changes only the recorded line; the counters returned stay the same.
  record(reset ? "audit reset" : "audit");
  return auditReport();
}

ControlResult<CodesReport> FakeMachineControl::codes(const CodesQuery& query) {
  // Indexed by the enum's numeric value, so the order here must match CodesQuery::Kind.
  const char* kinds[] = {"all", "held", "issued"};
  record("codes " + std::string(kinds[static_cast<int>(query.kind)]) + " " +
         std::to_string(query.since) + " " + std::to_string(query.limit));
  CodesReport report;
  if (query.kind != CodesQuery::Kind::kIssued) {
    MutexLock lock(mutex_);
    report.held = held_;
  }
  if (query.kind != CodesQuery::Kind::kHeld) {
    report.issued = {{"x9y8z", "01", 1, 3, 4000, false},
                     {"old01", "02", 2, 3, 90000, true}};
  }
  return report;
}

ControlResult<std::vector<EventRow>> FakeMachineControl::events(
    const EventsQuery& query) {
  // An empty kind is logged as "-". The filters are recorded but not applied: both events come
  // back, newest first.
  record("events " + (query.kind.empty() ? "-" : query.kind) + " " +
         std::to_string(query.since) + " " + std::to_string(query.limit));
  EventRow restock;
  restock.number = 7;
  restock.at = "2024-05-01T09:31:00.250Z";
  restock.kind = "restock";
  restock.item = "01";
  restock.units = 5;
  restock.value = 15;
  restock.detail = "add";
  restock.source = "operator";
  EventRow start;
  start.number = 1;
  start.at = "2024-05-01T09:00:00.000Z";
  start.kind = "start";
  start.detail = "listen=127.0.0.1:9001 state=memory";
  start.source = "node";
  return std::vector<EventRow>{restock, start};
}

ControlResult<BackupReport> FakeMachineControl::backup(
    const std::string& path) {
  record("backup " + path);
  // Needs a slash on both sides: "/tmp/missing/a.db" is refused, "/tmp/missing" is not. No file is
  // written either way.
  if (path.find("/missing/") != std::string::npos) {
    return Refusal{"cannot create " + path + ": No such file or directory"};
  }
  return BackupReport{path, 40960};
}

ControlResult<HeldCodeRow> FakeMachineControl::release(
    const std::string& code) {
  record("release " + code);
  MutexLock lock(mutex_);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->code != code) continue;
    // Copied before the erase, which invalidates the iterator. Releasing the same code again is
    // refused.
    const HeldCodeRow row = *it;
    held_.erase(it);
    return row;
  }
  return Refusal{"no held code \"" + code + "\""};
}

ControlResult<std::vector<PeerRow>> FakeMachineControl::peers(bool probe) {
  record(probe ? "peers probe" : "peers");
  // Probing leaves no trace: a later call without it again reports machine 2 as down.
  if (probe) {
    return std::vector<PeerRow>{
        {2, "127.0.0.1:9002", "2024-05-01T09:30:00Z", "answered", 3, "up", "",
         "", "2024-05-01T09:30:00Z"},
        {3, "127.0.0.1:9003", "2024-05-01T09:30:03Z", "silent", 3000, "down",
         "2024-05-01T09:30:03Z", "2024-05-01T09:30:05Z", ""}};
  }
  return std::vector<PeerRow>{
      {2, "127.0.0.1:9002", "2024-05-01T09:30:00Z", "refused", 3, "down",
       "2024-05-01T09:29:58Z", "2024-05-01T09:30:02Z", "2024-05-01T09:29:00Z"},
      {3, "127.0.0.1:9003", "", "", 0, "", "", "", ""}};
}
