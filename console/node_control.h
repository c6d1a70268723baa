#ifndef DVM_CONSOLE_NODE_CONTROL_H_
#define DVM_CONSOLE_NODE_CONTROL_H_

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "console/control_commands.h"
#include "console/options.h"
#include "core/dvm.h"

// The catalogue and the other machines that `settings` describe.
std::list<Item> catalogueOf(const NodeSettings& settings);
std::list<OtherDVM> otherMachinesOf(const NodeSettings& settings);

// The operator's operations on this node's machine, for the control channel
// and for SIGHUP. Holds the DVM without owning it, and the settings the node
// runs with, which a reload replaces where they may change while running.
// Thread-safe: the control server's threads and the signal thread call it.
class NodeControl : public MachineControl {
 public:
  // `openConnections` and `boundPort` read the request server's figures.
  NodeControl(DVM* dvm, NodeSettings settings,
              std::function<int()> openConnections,
              std::function<int()> boundPort);

  ControlResult<StatusReport> status() override;
  ControlResult<std::vector<StockRow>> stock() override;
  ControlResult<StockRow> restock(const std::string& code, int units,
                                  bool set) override;
  ControlResult<ReloadReport> reload() override;
  ControlResult<AuditReport> audit(bool reset) override;
  ControlResult<CodesReport> codes(const CodesQuery& query) override;
  ControlResult<HeldCodeRow> release(const std::string& code) override;
  ControlResult<std::vector<PeerRow>> peers(bool probe) override;
  ControlResult<std::vector<EventRow>> events(
      const EventsQuery& query) override;
  ControlResult<BackupReport> backup(const std::string& path) override;

  // The hours after which held codes are released (0: never), as reloaded.
  double holdHours() const;

 private:
  DVM* const dvm_;
  const std::function<int()> openConnections_;
  const std::function<int()> boundPort_;
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;
  NodeSettings settings_;  // guarded by mutex_
};

#endif  // DVM_CONSOLE_NODE_CONTROL_H_
