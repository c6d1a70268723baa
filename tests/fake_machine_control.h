#ifndef DVM_TESTS_FAKE_MACHINE_CONTROL_H_
#define DVM_TESTS_FAKE_MACHINE_CONTROL_H_

#include <mutex>
#include <string>
#include <vector>

#include "console/control_commands.h"
#include "domain/mutex.h"

// A machine for the control channel's tests: two items (01 콜라 1500 ×10,
// 02 사이다 1400 ×3 of which 2 held), one held and two issued codes (one
// expired), two peers (the second silent when probed), two events, fixed
// counters; a backup into a folder named "missing" is refused. Records every
// call as one line ("restock 01 5 add", "audit reset", ...). Refuses an unknown
// item or code; `failWith` makes every call throw that text. Safe from several
// threads at once.
class FakeMachineControl : public MachineControl {
 public:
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

  std::vector<std::string> calls() const;
  void failWith(const std::string& text);

  // The counters audit() reports.
  static AuditReport auditReport();

 private:
  void record(const std::string& call);

  mutable Mutex mutex_;
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
  std::string failure_ GUARDED_BY(mutex_);
  std::vector<StockRow> stock_ GUARDED_BY(mutex_) = {
      {"01", "콜라", 1500, 10, 0}, {"02", "사이다", 1400, 3, 2}};
  std::vector<HeldCodeRow> held_ GUARDED_BY(mutex_) = {
      {"ab3cd", "02", 2, 2, 125}};
};

#endif  // DVM_TESTS_FAKE_MACHINE_CONTROL_H_
