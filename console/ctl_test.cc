#include "console/ctl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "console/control_commands.h"
#include "console/dex.h"
#include "net/control_server.h"
#include "tests/fake_machine_control.h"
#include "tests/process.h"

namespace {

using nlohmann::json;

struct CtlRun {
  int status;
  std::string out;
  std::string err;
};

CtlRun runWith(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"ctl"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const int status =
      runCtl(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// A control server on a fresh socket, answered by a FakeMachineControl.
class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControlServerSettings settings;
    settings.path = path_;
    server_ =
        std::make_unique<ControlServer>(settings, [this](const json& request) {
          return handleControlRequest(request, machine_);
        });
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }

  CtlRun ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--control", path_});
    return runWith(args);
  }

  TempDir dir_;
  const std::string path_ = dir_.file("control.sock");
  FakeMachineControl machine_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(CtlTest, CommandsPrintAlignedTables) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string call;
  };
  const std::vector<Case> cases = {
      {{"status"},
       "machine           1\n"
       "position          (1, 2)\n"
       "version           1.0.0\n"
       "uptime            1h 02m\n"
       "listening on      127.0.0.1:9001\n"
       "state file        none (kept in memory)\n"
       "open connections  0\n"
       "held codes        1\n",
       "status"},
      {{"stock"},
       "CODE  NAME    PRICE  UNITS  HELD\n"
       "01    콜라     1500     10     0\n"
       "02    사이다   1400      3     2\n",
       "stock"},
      {{"restock", "02", "5"},
       "CODE  NAME    PRICE  UNITS  HELD\n"
       "02    사이다   1400      8     2\n",
       "restock 02 5 add"},
      {{"restock", "01", "--set", "0"},
       "CODE  NAME  PRICE  UNITS  HELD\n"
       "01    콜라   1500      0     0\n",
       "restock 01 0 set"},
      {{"reload"},
       "applied:\n"
       "  item 01 price 1500 -> 1600\n"
       "not applied until restart:\n"
       "  port 9001 -> 9005\n",
       "reload"},
      {{"codes"},
       "held here, collected at this machine:\n"
       "CODE   ITEM  UNITS  FROM     AGE\n"
       "ab3cd  02        2     2  2m 05s\n"
       "issued here, collected at another machine:\n"
       "CODE   ITEM  UNITS  AT     AGE\n"
       "x9y8z  01        1   3  1h 06m\n",
       "codes"},
      {{"release", "ab3cd"},
       "released ab3cd: 2 units of 02 (from machine 2) back in stock\n",
       "release ab3cd"},
      {{"peers", "--probe"},
       "MACHINE  ADDRESS         LAST EXCHANGE         RESULT       RTT MS  "
       "STATE  DOWN SINCE            NEXT PROBE            LAST SUCCESS\n"
       "      2  127.0.0.1:9002  2024-05-01T09:30:00Z  refused           3  "
       "down   2024-05-01T09:29:58Z  2024-05-01T09:30:02Z  "
       "2024-05-01T09:29:00Z\n"
       "      3  127.0.0.1:9003  -                     never asked       -  "
       "-      -                     -                     -\n",
       "peers probe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const CtlRun run = ctl(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(machine_.calls().empty());
    EXPECT_EQ(machine_.calls().back(), c.call);
  }
}

TEST_F(CtlTest, AuditAsTablesAndInDexLayout) {
  const CtlRun tables = ctl({"audit", "--reset"});
  EXPECT_EQ(tables.status, 0) << tables.err;
  EXPECT_EQ(tables.out,
            "lifetime\n"
            "CODE   NAME    SOLD  SOLD WON  PREPAID  PREPAID WON  ACCEPTED  "
            "ACCEPTED WON  BY CODE  RELEASED\n"
            "01     콜라      12     18000        3         4500         2  "
            "        3000        2         0\n"
            "02     사이다     5      7000        0            0         4  "
            "        5600        1         1\n"
            "total            17     25000        3         4500         6  "
            "        8600        3         1\n"
            "\n"
            "since reset at 2024-05-01T09:00:00Z\n"
            "CODE   NAME    SOLD  SOLD WON  PREPAID  PREPAID WON  ACCEPTED  "
            "ACCEPTED WON  BY CODE  RELEASED\n"
            "01     콜라       4      6000        1         1500         0  "
            "           0        1         0\n"
            "02     사이다     2      2800        0            0         2  "
            "        2800        0         0\n"
            "total             6      8800        1         1500         2  "
            "        2800        1         0\n"
            "\n"
            "since-reset counters started again from zero\n");
  EXPECT_EQ(machine_.calls(), std::vector<std::string>{"audit reset"});

  const CtlRun dex = ctl({"audit", "--format", "dex"});
  EXPECT_EQ(dex.status, 0) << dex.err;
  EXPECT_EQ(dex.out, formatDex(FakeMachineControl::auditReport()));
  EXPECT_EQ(machine_.calls().back(), "audit");
}

TEST_F(CtlTest, JsonShapes) {
  const CtlRun stock = ctl({"--json", "stock"});
  EXPECT_EQ(stock.status, 0) << stock.err;
  EXPECT_EQ(json::parse(stock.out), json::parse(R"([
      {"code":"01","name":"콜라","price":1500,"units":10,"held":0},
      {"code":"02","name":"사이다","price":1400,"units":3,"held":2}])"));

  const CtlRun codes = ctl({"codes", "--json"});
  EXPECT_EQ(codes.status, 0) << codes.err;
  EXPECT_EQ(json::parse(codes.out), json::parse(R"([
      {"kind":"held","code":"ab3cd","item_code":"02","units":2,"from":2,
       "age_seconds":125},
      {"kind":"issued","code":"x9y8z","item_code":"01","units":1,
       "collect_at":3,"age_seconds":4000}])"));

  const CtlRun audit = ctl({"--json", "audit"});
  EXPECT_EQ(audit.status, 0) << audit.err;
  const json report = json::parse(audit.out);
  EXPECT_EQ(report.at("last_reset"), "2024-05-01T09:00:00Z");
  EXPECT_EQ(report.at("items").at(1).at("lifetime").at("accepted_value"), 5600);
  EXPECT_EQ(report.at("total").at("since_reset").at("sold_units"), 6);
}

TEST_F(CtlTest, RefusalsExitOneAndBadUsageTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"restock", "09", "3"},
       1,
       "dvm ctl: restock refused: unknown item \"09\"\n"},
      {{"release", "zzzzz"},
       1,
       "dvm ctl: release refused: no held code \"zzzzz\"\n"},
      {{"restock", "01", "20000"},
       2,
       "dvm ctl: restock: \"units\" must be a whole number 1 to 10000, not "
       "20000\n"},
      {{"restock", "01", "--set", "-1"},
       2,
       "dvm ctl: restock: \"units\" must be a whole number 0 to 10000, not "
       "-1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const CtlRun run = ctl(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(machine_.calls(),
            (std::vector<std::string>{"restock 09 3 add", "release zzzzz"}));

  machine_.failWith("state file write failed");
  const CtlRun failed = ctl({"stock"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "dvm ctl: stock failed: state file write failed\n");
}

TEST_F(CtlTest, UsageErrorsExitTwoAndAskNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"sell"},
      {"restock", "01"},
      {"restock", "01", "five"},
      {"restock", "01", "5", "--set", "6"},
      {"release"},
      {"audit", "--format", "xml"},
      {"--json", "audit", "--format", "dex"},
  };
  for (const auto& args : cases) {
    const CtlRun run = ctl(args);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.err.rfind("dvm ctl: ", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const CtlRun noControl = runWith({"status"});
  EXPECT_EQ(noControl.status, 2);
  EXPECT_EQ(noControl.err.rfind("dvm ctl: --control is required", 0), 0u)
      << noControl.err;
  EXPECT_TRUE(machine_.calls().empty());
}

TEST(CtlNoNodeTest, NoNodeAtThePathExitsTwo) {
  TempDir dir;
  const std::string missing = dir.file("missing.sock");
  CtlRun run = runWith({"--control", missing, "status"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "dvm ctl: no node at " + missing + ": No such file or directory\n");

  // A socket left behind by a node that has gone.
  const std::string stale = dir.file("stale.sock");
  {
    FakeMachineControl machine;
    ControlServerSettings settings;
    settings.path = stale;
    ControlServer server(settings, [&machine](const json& request) {
      return handleControlRequest(request, machine);
    });
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_EQ(std::rename(stale.c_str(), (stale + ".kept").c_str()), 0);
  }
  ASSERT_EQ(std::rename((stale + ".kept").c_str(), stale.c_str()), 0);
  run = runWith({"--control", stale, "stock"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "dvm ctl: no node at " + stale + ": Connection refused\n");
}

}  // namespace
