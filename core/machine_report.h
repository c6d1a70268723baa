#ifndef DVM_CORE_MACHINE_REPORT_H_
#define DVM_CORE_MACHINE_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

// What a running machine tells its operator: plain values, filled by the
// machine core and read by the control channel. Amounts are whole won; times
// are ISO 8601 UTC texts such as "2024-05-01T09:30:00Z".

struct StatusReport {
  int machine = 0;
  int x = 0;
  int y = 0;
  std::string place;  // where it stands, in words; empty: none given
  std::string version;
  std::int64_t uptimeSeconds = 0;
  std::string listenAddress;
  int port = 0;
  std::string statePath;    // empty: stock and sales are kept in memory
  std::string stateFault;   // what is wrong with the state file; empty: ok
  std::string stateRescue;  // its rescue copy, once written; empty: none
  int openConnections = 0;
  int heldCodes = 0;
};

// One catalogue entry: units on hand, free to sell, and units set aside
// (no longer on hand) for codes that are still to be collected here.
struct StockRow {
  std::string code;
  std::string name;
  int price = 0;
  int units = 0;
  int held = 0;
};

// The counters of one item, or of all items, over one period.
struct AuditCounters {
  std::int64_t soldUnits = 0;  // sold here and handed out at once
  std::int64_t soldValue = 0;
  std::int64_t prepaidUnits = 0;  // paid here, collected at another machine
  std::int64_t prepaidValue = 0;
  std::int64_t acceptedUnits = 0;  // paid at another machine, set aside here
  std::int64_t acceptedValue = 0;
  std::int64_t handedOutUnits = 0;  // handed out here against a code
  std::int64_t releasedUnits = 0;   // set aside here, then released to stock

  AuditCounters& operator+=(const AuditCounters& other);
};

bool operator==(const AuditCounters& a, const AuditCounters& b);

struct AuditRow {
  std::string code;
  std::string name;
  int price = 0;
  AuditCounters lifetime;
  AuditCounters sinceReset;
};

// The counters since the state was created (`lifetime`) and since the last
// reset (`sinceReset`), per item in catalogue order and in total.
struct AuditReport {
  int machine = 0;
  std::string lastReset;  // empty: never reset
  std::vector<AuditRow> items;
  AuditCounters lifetimeTotal;
  AuditCounters sinceResetTotal;

  // Sets both totals to the sums over `items`.
  void sumTotals();
};

// A code that another machine's customer paid for and collects here.
struct HeldCodeRow {
  std::string code;
  std::string itemCode;
  int units = 0;
  int fromMachine = 0;
  std::int64_t ageSeconds = 0;
};

// A code that a customer paid for here and collects at another machine.
struct IssuedCodeRow {
  std::string code;
  std::string itemCode;
  int units = 0;
  int collectAt = 0;
  std::int64_t ageSeconds = 0;
  // Older than this machine's hold time: the holding machine, held to the
  // same hold time, no longer honours it.
  bool expired = false;
};

struct CodesReport {
  std::vector<HeldCodeRow> held;
  std::vector<IssuedCodeRow> issued;
};

// Rows a listing returns unless asked for fewer, and at most.
constexpr int kDefaultListingRows = 100;
constexpr int kMaxListingRows = 10000;

// Which codes a listing shows, newest first: of `kind`, recorded at or
// after `since` (seconds since the Unix epoch; 0: any time), at most
// `limit` of each kind.
struct CodesQuery {
  enum class Kind { kAll, kHeld, kIssued };
  Kind kind = Kind::kAll;
  std::int64_t since = 0;
  int limit = kDefaultListingRows;
};

// Which events a listing shows, newest first: of `kind` (empty: every
// kind), at or after `since` (as in CodesQuery), at most `limit`.
struct EventsQuery {
  std::string kind;
  std::int64_t since = 0;
  int limit = kDefaultListingRows;
};

// One stored event; texts are empty and numbers 0 where the kind has none.
struct EventRow {
  std::int64_t number = 0;
  std::string at;  // ISO 8601 UTC with milliseconds
  std::string kind;
  std::string item;
  std::int64_t units = 0;
  std::int64_t value = 0;
  int peer = 0;
  std::string code;
  std::string result;
  std::string detail;
  std::string source;  // "console", "kiosk", "peer", "operator", "node";
                       // empty in rows stored before events had one
};

// A copy of the state file made while the node runs.
struct BackupReport {
  std::string path;
  std::int64_t bytes = 0;
};

// What a reload of the configuration changed, and what it could not change
// while running; one line per setting.
struct ReloadReport {
  std::vector<std::string> applied;
  std::vector<std::string> notApplied;
};

// One other machine and the last exchange with it. `result` is one of
// "answered", "refused", "unreachable", "silent", "unreadable",
// "socket_failed", or empty (with `lastExchange` empty) when never asked.
struct PeerRow {
  int machine = 0;
  std::string address;  // host:port
  std::string lastExchange;
  std::string result;
  std::int64_t roundTripMs = 0;
  // "up", "down", or empty when never asked; the times are UTC timestamps,
  // empty when they do not apply (next probe: only while down and skipped).
  std::string state;
  std::string downSince;
  std::string nextProbe;
  std::string lastSuccess;
};

#endif  // DVM_CORE_MACHINE_REPORT_H_
