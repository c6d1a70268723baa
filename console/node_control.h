#ifndef DVM_CONSOLE_NODE_CONTROL_H_
#define DVM_CONSOLE_NODE_CONTROL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "console/control_commands.h"
#include "console/options.h"
#include "core/dvm.h"
#include "domain/mutex.h"
#include "net/name_lookup.h"

// The catalogue and the other machines that `settings` describe.
std::list<Item> catalogueOf(const NodeSettings& settings);
std::list<OtherDVM> otherMachinesOf(const NodeSettings& settings);
SearchSettings searchOf(const NodeSettings& settings);

// The operator's operations on this node's machine, for the control channel
// and for SIGHUP. Holds the DVM without owning it, and the settings the node
// runs with, which a reload replaces where they may change while running.
// Thread-safe: the control server's threads and the signal thread call it.
// Reloads run on a thread of its own, which looks up the other machines'
// host names (with `lookUp`, each within kLookupLimit); each is recorded
// with what it changed or why it was refused.
class NodeControl : public MachineControl {
 public:
  static constexpr std::chrono::milliseconds kLookupLimit{2000};

  // `openConnections` and `boundPort` read the request server's figures.
  NodeControl(DVM* dvm, NodeSettings settings,
              std::function<int()> openConnections,
              std::function<int()> boundPort, HostLookup lookUp = lookUpNow);
  // Stops reloading first.
  ~NodeControl() override;
  NodeControl(const NodeControl&) = delete;
  NodeControl& operator=(const NodeControl&) = delete;

  ControlResult<StatusReport> status() override;
  ControlResult<std::vector<StockRow>> stock() override;
  ControlResult<StockRow> restock(const std::string& code, int units,
                                  bool set) override;
  // Waits for a reload on the reload thread, for at most kLookupLimit and
  // two seconds; refused at once while another one is asked for or runs.
  ControlResult<ReloadReport> reload() override;
  ControlResult<AuditReport> audit(bool reset) override;
  ControlResult<CodesReport> codes(const CodesQuery& query) override;
  ControlResult<HeldCodeRow> release(const std::string& code) override;
  ControlResult<std::vector<PeerRow>> peers(bool probe) override;
  ControlResult<std::vector<EventRow>> events(
      const EventsQuery& query) override;
  ControlResult<BackupReport> backup(const std::string& path) override;

  // Asks for a reload and returns at once; reloads asked for while one
  // runs make one more (the signal thread).
  void requestReload();
  // Gives up a reload in progress, its lookups included, and ends the
  // reload thread; later reloads are refused. Idempotent.
  void stopReloading();

  // The hours after which held codes are released (0: never), as reloaded.
  double holdHours() const;
  // The low-stock levels as last read, by item code.
  std::map<std::string, int> lowStock() const;

 private:
  void runReloads();
  // Reads the settings again and applies what may change while running;
  // records the reload as an event. Reload thread.
  ControlResult<ReloadReport> reloadNow();

  DVM* const dvm_;
  const std::function<int()> openConnections_;
  const std::function<int()> boundPort_;
  const std::chrono::steady_clock::time_point started_;
  mutable Mutex mutex_;
  NodeSettings settings_ GUARDED_BY(mutex_);

  const std::shared_ptr<std::atomic<bool>> stopping_;
  const HostLookup lookUp_;  // within kLookupLimit, given up at a stop
  Mutex reloadMutex_;
  CondVar reloadChanged_;
  std::uint64_t reloadsAsked_ GUARDED_BY(reloadMutex_) = 0;
  std::uint64_t reloadsDone_ GUARDED_BY(reloadMutex_) = 0;
  bool reloadRunning_ GUARDED_BY(reloadMutex_) = false;
  bool reloadStopped_ GUARDED_BY(reloadMutex_) = false;
  ControlResult<ReloadReport> lastReload_ GUARDED_BY(reloadMutex_){
      ReloadReport{}};
  std::thread reloader_;
};

#endif  // DVM_CONSOLE_NODE_CONTROL_H_
