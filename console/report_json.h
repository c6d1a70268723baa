#ifndef DVM_CONSOLE_REPORT_JSON_H_
#define DVM_CONSOLE_REPORT_JSON_H_

#include <nlohmann/json.hpp>

#include "core/machine_report.h"

// The JSON form of the machine's reports, as the control channel sends them
// and `dvm ctl --json` prints them. Keys are lower-case words joined by
// underscores. Reading throws nlohmann::json::exception on a missing key or
// a value of the wrong type. Any thread.

void to_json(nlohmann::json& j, const StatusReport& report);
void from_json(const nlohmann::json& j, StatusReport& report);
void to_json(nlohmann::json& j, const StockRow& row);
void from_json(const nlohmann::json& j, StockRow& row);
void to_json(nlohmann::json& j, const AuditCounters& counters);
void from_json(const nlohmann::json& j, AuditCounters& counters);
void to_json(nlohmann::json& j, const AuditRow& row);
void from_json(const nlohmann::json& j, AuditRow& row);
void to_json(nlohmann::json& j, const AuditReport& report);
void from_json(const nlohmann::json& j, AuditReport& report);
void to_json(nlohmann::json& j, const HeldCodeRow& row);
void from_json(const nlohmann::json& j, HeldCodeRow& row);
void to_json(nlohmann::json& j, const IssuedCodeRow& row);
void from_json(const nlohmann::json& j, IssuedCodeRow& row);
// One list: held codes ("kind":"held"), then issued ones ("kind":"issued").
void to_json(nlohmann::json& j, const CodesReport& report);
void from_json(const nlohmann::json& j, CodesReport& report);
void to_json(nlohmann::json& j, const ReloadReport& report);
void from_json(const nlohmann::json& j, ReloadReport& report);
void to_json(nlohmann::json& j, const EventRow& row);
void from_json(const nlohmann::json& j, EventRow& row);
void to_json(nlohmann::json& j, const BackupReport& report);
void from_json(const nlohmann::json& j, BackupReport& report);
void to_json(nlohmann::json& j, const PeerRow& row);
void from_json(const nlohmann::json& j, PeerRow& row);

#endif  // DVM_CONSOLE_REPORT_JSON_H_
