#include "console/report_json.h"

#include <string>

using nlohmann::json;

void to_json(json& j, const StatusReport& report) {
  j = json{{"machine", report.machine},
           {"x", report.x},
           {"y", report.y},
           {"version", report.version},
           {"uptime_seconds", report.uptimeSeconds},
           {"listen_address", report.listenAddress},
           {"port", report.port},
           {"state_path", report.statePath},
           {"state_fault", report.stateFault},
           {"state_rescue", report.stateRescue},
           {"open_connections", report.openConnections},
           {"held_codes", report.heldCodes}};
}

void from_json(const json& j, StatusReport& report) {
  j.at("machine").get_to(report.machine);
  j.at("x").get_to(report.x);
  j.at("y").get_to(report.y);
  j.at("version").get_to(report.version);
  j.at("uptime_seconds").get_to(report.uptimeSeconds);
  j.at("listen_address").get_to(report.listenAddress);
  j.at("port").get_to(report.port);
  j.at("state_path").get_to(report.statePath);
  report.stateFault = j.value("state_fault", "");
  report.stateRescue = j.value("state_rescue", "");
  j.at("open_connections").get_to(report.openConnections);
  j.at("held_codes").get_to(report.heldCodes);
}

void to_json(json& j, const StockRow& row) {
  j = json{{"code", row.code},
           {"name", row.name},
           {"price", row.price},
           {"units", row.units},
           {"held", row.held}};
}

void from_json(const json& j, StockRow& row) {
  j.at("code").get_to(row.code);
  j.at("name").get_to(row.name);
  j.at("price").get_to(row.price);
  j.at("units").get_to(row.units);
  j.at("held").get_to(row.held);
}

void to_json(json& j, const AuditCounters& counters) {
  j = json{{"sold_units", counters.soldUnits},
           {"sold_value", counters.soldValue},
           {"prepaid_units", counters.prepaidUnits},
           {"prepaid_value", counters.prepaidValue},
           {"accepted_units", counters.acceptedUnits},
           {"accepted_value", counters.acceptedValue},
           {"handed_out_units", counters.handedOutUnits},
           {"released_units", counters.releasedUnits}};
}

void from_json(const json& j, AuditCounters& counters) {
  j.at("sold_units").get_to(counters.soldUnits);
  j.at("sold_value").get_to(counters.soldValue);
  j.at("prepaid_units").get_to(counters.prepaidUnits);
  j.at("prepaid_value").get_to(counters.prepaidValue);
  j.at("accepted_units").get_to(counters.acceptedUnits);
  j.at("accepted_value").get_to(counters.acceptedValue);
  j.at("handed_out_units").get_to(counters.handedOutUnits);
  j.at("released_units").get_to(counters.releasedUnits);
}

void to_json(json& j, const AuditRow& row) {
  j = json{{"code", row.code},
           {"name", row.name},
           {"price", row.price},
           {"lifetime", row.lifetime},
           {"since_reset", row.sinceReset}};
}

void from_json(const json& j, AuditRow& row) {
  j.at("code").get_to(row.code);
  j.at("name").get_to(row.name);
  j.at("price").get_to(row.price);
  j.at("lifetime").get_to(row.lifetime);
  j.at("since_reset").get_to(row.sinceReset);
}

void to_json(json& j, const AuditReport& report) {
  j = json{{"machine", report.machine},
           {"last_reset", report.lastReset},
           {"items", report.items},
           {"total",
            {{"lifetime", report.lifetimeTotal},
             {"since_reset", report.sinceResetTotal}}}};
}

void from_json(const json& j, AuditReport& report) {
  j.at("machine").get_to(report.machine);
  j.at("last_reset").get_to(report.lastReset);
  j.at("items").get_to(report.items);
  j.at("total").at("lifetime").get_to(report.lifetimeTotal);
  j.at("total").at("since_reset").get_to(report.sinceResetTotal);
}

void to_json(json& j, const HeldCodeRow& row) {
  j = json{{"kind", "held"},
           {"code", row.code},
           {"item_code", row.itemCode},
           {"units", row.units},
           {"from", row.fromMachine},
           {"age_seconds", row.ageSeconds}};
}

void from_json(const json& j, HeldCodeRow& row) {
  j.at("code").get_to(row.code);
  j.at("item_code").get_to(row.itemCode);
  j.at("units").get_to(row.units);
  j.at("from").get_to(row.fromMachine);
  j.at("age_seconds").get_to(row.ageSeconds);
}

void to_json(json& j, const IssuedCodeRow& row) {
  j = json{{"kind", "issued"},
           {"code", row.code},
           {"item_code", row.itemCode},
           {"units", row.units},
           {"collect_at", row.collectAt},
           {"age_seconds", row.ageSeconds},
           {"expired", row.expired}};
}

void from_json(const json& j, IssuedCodeRow& row) {
  j.at("code").get_to(row.code);
  j.at("item_code").get_to(row.itemCode);
  j.at("units").get_to(row.units);
  j.at("collect_at").get_to(row.collectAt);
  j.at("age_seconds").get_to(row.ageSeconds);
  j.at("expired").get_to(row.expired);
}

void to_json(json& j, const CodesReport& report) {
  j = json::array();
  for (const HeldCodeRow& row : report.held) j.push_back(row);
  for (const IssuedCodeRow& row : report.issued) j.push_back(row);
}

void from_json(const json& j, CodesReport& report) {
  report = CodesReport();
  for (const json& entry : j.get_ref<const json::array_t&>()) {
    const std::string kind = entry.at("kind").get<std::string>();
    if (kind == "held") {
      report.held.push_back(entry.get<HeldCodeRow>());
    } else if (kind == "issued") {
      report.issued.push_back(entry.get<IssuedCodeRow>());
    } else {
      throw json::other_error::create(501, "unknown code kind \"" + kind + "\"",
                                      &entry);
    }
  }
}

void to_json(json& j, const ReloadReport& report) {
  j = json{{"applied", report.applied}, {"not_applied", report.notApplied}};
}

void from_json(const json& j, ReloadReport& report) {
  j.at("applied").get_to(report.applied);
  j.at("not_applied").get_to(report.notApplied);
}

void to_json(json& j, const PeerRow& row) {
  j = json{{"machine", row.machine},
           {"address", row.address},
           {"last_exchange", row.lastExchange},
           {"result", row.result},
           {"round_trip_ms", row.roundTripMs},
           {"state", row.state},
           {"down_since", row.downSince},
           {"next_probe", row.nextProbe},
           {"last_success", row.lastSuccess}};
}

void from_json(const json& j, PeerRow& row) {
  j.at("machine").get_to(row.machine);
  j.at("address").get_to(row.address);
  j.at("last_exchange").get_to(row.lastExchange);
  j.at("result").get_to(row.result);
  j.at("round_trip_ms").get_to(row.roundTripMs);
  row.state = j.value("state", "");
  row.downSince = j.value("down_since", "");
  row.nextProbe = j.value("next_probe", "");
  row.lastSuccess = j.value("last_success", "");
}

void to_json(json& j, const EventRow& row) {
  j = json{
      {"number", row.number}, {"at", row.at},        {"kind", row.kind},
      {"item", row.item},     {"units", row.units},  {"value", row.value},
      {"peer", row.peer},     {"code", row.code},    {"result", row.result},
      {"detail", row.detail}, {"source", row.source}};
}

void from_json(const json& j, EventRow& row) {
  j.at("number").get_to(row.number);
  j.at("at").get_to(row.at);
  j.at("kind").get_to(row.kind);
  j.at("item").get_to(row.item);
  j.at("units").get_to(row.units);
  j.at("value").get_to(row.value);
  j.at("peer").get_to(row.peer);
  j.at("code").get_to(row.code);
  j.at("result").get_to(row.result);
  j.at("detail").get_to(row.detail);
  row.source = j.value("source", "");
}

void to_json(json& j, const BackupReport& report) {
  j = json{{"path", report.path}, {"bytes", report.bytes}};
}

void from_json(const json& j, BackupReport& report) {
  j.at("path").get_to(report.path);
  j.at("bytes").get_to(report.bytes);
}
