#include "console/report_json.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The keys as dvm ctl --json prints them; reading gives the report back.
TEST(ReportJson, KeysAreTheReportsOwnAndReadBack) {
  StatusReport status;
  status.machine = 2;
  status.x = 3;
  status.y = -4;
  status.place = "1층 로비";
  status.version = "1.0.0";
  status.uptimeSeconds = 86400;
  status.listenAddress = "127.0.0.1";
  status.port = 9002;
  status.statePath = "/var/lib/dvm/state.db";
  status.openConnections = 5;
  status.heldCodes = 7;
  const json j = status;
  EXPECT_EQ(j, json::parse(R"({"machine":2,"x":3,"y":-4,"place":"1층 로비",
      "version":"1.0.0","uptime_seconds":86400,
      "listen_address":"127.0.0.1","port":9002,
      "state_path":"/var/lib/dvm/state.db","state_fault":"",
      "state_rescue":"","open_connections":5,
      "held_codes":7})"));
  const StatusReport back = j.get<StatusReport>();
  EXPECT_EQ(json(back), j);

  AuditReport audit;
  audit.machine = 1;
  audit.lastReset = "2027-01-01T00:00:00Z";
  audit.items.push_back({"01", "콜라", 1500, {}, {}});
  audit.items[0].lifetime.soldUnits = 3;
  audit.items[0].lifetime.soldValue = 4500;
  audit.sumTotals();
  const json a = audit;
  EXPECT_EQ(a.at("total").at("lifetime").at("sold_value"), 4500);
  EXPECT_EQ(a.at("items").at(0).at("since_reset").at("sold_units"), 0);
  EXPECT_EQ(json(a.get<AuditReport>()), a);

  CodesReport codes;
  codes.held.push_back({"aB3dE", "01", 2, 3, 60});
  codes.issued.push_back({"Zz9yX", "02", 1, 2, 5, true});
  const json c = codes;
  EXPECT_EQ(c, json::parse(R"([
      {"kind":"held","code":"aB3dE","item_code":"01","units":2,"from":3,
       "age_seconds":60},
      {"kind":"issued","code":"Zz9yX","item_code":"02","units":1,
       "collect_at":2,"age_seconds":5,"expired":true}])"));
  EXPECT_EQ(json(c.get<CodesReport>()), c);
}

// A reply that lacks a required key does not read; a peer row from a node
// that does not track machines' health reads with those fields empty, and
// so does the status of a node that does not tell its place.
TEST(ReportJson, MissingKeys) {
  EXPECT_THROW(json::parse(R"({"code":"01","name":"a","price":1,"units":2})")
                   .get<StockRow>(),
               json::exception);
  EXPECT_THROW(json::parse(R"({"machine":1,"last_reset":"","items":[]})")
                   .get<AuditReport>(),
               json::exception);
  const PeerRow row = json::parse(R"({"machine":2,"address":"127.0.0.1:9002",
      "last_exchange":"","result":"","round_trip_ms":0})")
                          .get<PeerRow>();
  EXPECT_EQ(row.machine, 2);
  EXPECT_EQ(row.state, "");
  EXPECT_EQ(row.lastSuccess, "");
  EXPECT_THROW(
      json::parse(R"([{"kind":"lent","code":"x"}])").get<CodesReport>(),
      json::exception);
  const StatusReport status =
      json::parse(R"({"machine":2,"x":3,"y":-4,"version":"1.0.0",
      "uptime_seconds":1,"listen_address":"127.0.0.1","port":9002,
      "state_path":"","open_connections":0,"held_codes":0})")
          .get<StatusReport>();
  EXPECT_EQ(status.machine, 2);
  EXPECT_EQ(status.place, "");
  EXPECT_THROW(json::parse(R"({"machine":2,"x":3,"y":-4,"place":"a"})")
                   .get<StatusReport>(),
               json::exception);
}

}  // namespace
