#ifndef DVM_CONSOLE_CONTROL_COMMANDS_H_
#define DVM_CONSOLE_CONTROL_COMMANDS_H_

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/machine_report.h"

// Why the machine declined an operation, in one line for the operator
// ("unknown item \"09\"", "no held code \"ab3cd\"").
struct Refusal {
  std::string reason;
};

// The value of an operation, or its refusal. Converts implicitly from either,
// so an implementation writes `return row;` or `return Refusal{"..."};`.
template <typename T>
class ControlResult {
 public:
  ControlResult(T value) : outcome_(std::move(value)) {}  // NOLINT
  ControlResult(Refusal refusal)                          // NOLINT
      : outcome_(std::move(refusal)) {}

  bool ok() const { return outcome_.index() == 0; }
  const T& value() const { return std::get<0>(outcome_); }
  const std::string& reason() const { return std::get<1>(outcome_).reason; }

 private:
  std::variant<T, Refusal> outcome_;
};

// The largest count that one restock may add or set.
constexpr int kMaxRestockUnits = 10000;

// The operator's operations on a running machine. Called on the control
// server's threads, possibly several at once, so an implementation guards
// its own state. An operation that refuses changes nothing.
class MachineControl {
 public:
  virtual ~MachineControl();

  virtual ControlResult<StatusReport> status() = 0;
  // Every catalogue entry, in catalogue order.
  virtual ControlResult<std::vector<StockRow>> stock() = 0;
  // Adds `units` (1 to kMaxRestockUnits) to the item's units on hand or,
  // with `set`, makes them `units` (0 to kMaxRestockUnits); the row after.
  virtual ControlResult<StockRow> restock(const std::string& code, int units,
                                          bool set) = 0;
  // Reads the configuration again and applies what can change while running.
  virtual ControlResult<ReloadReport> reload() = 0;
  // The counters as they stand; with `reset`, the since-reset counters then
  // start again from zero, and the report is the one read just before.
  virtual ControlResult<AuditReport> audit(bool reset) = 0;
  // Held and issued codes as `query` selects, newest first.
  virtual ControlResult<CodesReport> codes(const CodesQuery& query) = 0;
  // Voids a held code and puts its units back in stock; the code as it was.
  virtual ControlResult<HeldCodeRow> release(const std::string& code) = 0;
  // Every other machine in list order; with `probe`, each is asked a stock
  // question first and the rows show that exchange.
  virtual ControlResult<std::vector<PeerRow>> peers(bool probe) = 0;
  // Stored events as `query` selects, newest first.
  virtual ControlResult<std::vector<EventRow>> events(
      const EventsQuery& query) = 0;
  // Copies the state file, while the node runs, to the absolute `path`,
  // which must not exist yet.
  virtual ControlResult<BackupReport> backup(const std::string& path) = 0;
};

// How a field of a control request is written: as JSON, and on the command
// line of `dvm ctl`.
enum class FieldType {
  kCode,   // a string of 1 to 64 bytes
  kCount,  // a whole number from `lowest` to `highest`
  kFlag,   // true or false (default false); a flag on the command line
  kText,   // a string of 1 to 4096 bytes; `choices` lists the allowed ones
  kTime,   // seconds since the Unix epoch; on the command line an ISO 8601
           // time or an age such as 90s, 15m, 2h or 3d
  kPath,   // an absolute path; on the command line a relative one is taken
           // from the directory `dvm ctl` runs in
};

struct ControlField {
  const char* key;
  FieldType type;
  // On the command line: the option ("--limit"), or null for an argument
  // in the order listed.
  const char* option;
  const char* typeName;
  const char* help;
  bool required = false;
  int lowest = 0;
  int highest = 0;
  std::vector<std::string> choices = {};
};

// One command of the control channel, with every field it takes. `dvm ctl`
// builds its command line from the same table.
struct ControlCommand {
  const char* name;
  const char* help;
  std::vector<ControlField> fields;
};

// Every command, in the order `dvm ctl --help` lists them.
const std::vector<ControlCommand>& controlCommands();

// Answers one control request. A request is an object with "command" and the
// command's own fields; the reply is {"ok":true,"result":...} or
// {"ok":false,"kind":K,"error":"one line"}, K being "bad_request" (nothing
// was called), "refused" (the machine declined) or "failed" (the operation
// threw). Never throws. Called on the control server's threads.
nlohmann::json handleControlRequest(const nlohmann::json& request,
                                    MachineControl& machine);

#endif  // DVM_CONSOLE_CONTROL_COMMANDS_H_
