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
  virtual ControlResult<CodesReport> codes() = 0;
  // Voids a held code and puts its units back in stock; the code as it was.
  virtual ControlResult<HeldCodeRow> release(const std::string& code) = 0;
  // Every other machine in list order; with `probe`, each is asked a stock
  // question first and the rows show that exchange.
  virtual ControlResult<std::vector<PeerRow>> peers(bool probe) = 0;
};

// Answers one control request. A request is an object with "command" and the
// command's own fields; the reply is {"ok":true,"result":...} or
// {"ok":false,"kind":K,"error":"one line"}, K being "bad_request" (nothing
// was called), "refused" (the machine declined) or "failed" (the operation
// threw). Never throws. Called on the control server's threads.
nlohmann::json handleControlRequest(const nlohmann::json& request,
                                    MachineControl& machine);

#endif  // DVM_CONSOLE_CONTROL_COMMANDS_H_
