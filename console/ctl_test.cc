/*
 * Runs the ctl command inside the test process and checks its exit status, both output streams and
 * the calls that reached the machine. A request goes from runCtl over a real Unix socket to a
 * ControlServer on the test loop, which passes it to handleControlRequest and so to a fake machine
 * that records each call as a line of text. The answer returns the same way and is compared as a
 * table or as parsed JSON. Every test has its own directory, socket and fake, so the recorded
 * calls start empty.
 */
#include "console/ctl.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "console/control_commands.h"
#include "console/dex.h"
#include "net/control_server.h"
#include "tests/fake_machine_control.h"
#include "tests/process.h"
#include "tests/test_loop.h"

namespace {

using nlohmann::json;

// Keeps the two streams apart, so a test can require that one stays empty while the other carries
// the answer.
struct CtlRun {
  int status;
  std::string out;
  std::string err;
};

// Adds no socket path of its own, so the tests that choose a path can call it directly; the others
// go through ctl() below.
CtlRun runWith(const std::vector<std::string>& args) {
  // The pointers refer to the strings in `args`, which outlive the call. The leading "ctl" counts
  // too: {"status"} gives an argc of 2.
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
  // A fatal failure here keeps the test body from running, so no test goes on without a server.
  void SetUp() override {
    ControlServerSettings settings;
    settings.path = path_;
    server_ = std::make_unique<ControlServer>(
        testServerLoop(), settings, [this](const json& request) {
          return handleControlRequest(request, machine_);
        });
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }

  // Names the fixture's socket explicitly, so a DVM_CONTROL set in the environment does not decide
  // where the command goes. {"stock"} becomes --control, the path, stock.
  CtlRun ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--control", path_});
    return runWith(args);
  }

  // Order matters: `path_` is built from `dir_`, and destruction runs backwards, so the server
  // goes first, while the fake its handler calls and the directory holding its socket still exist.
  TempDir dir_;
  const std::string path_ = dir_.file("control.sock");
  FakeMachineControl machine_;
  std::unique_ptr<ControlServer> server_;
};

// Compares whole outputs, so a change of one space in a table fails here.
TEST_F(CtlTest, CommandsPrintAlignedTables) {
  struct Case {
    std::vector<std::string> args;
    // Columns are aligned by display width, not bytes: a Korean syllable takes two columns. In the
    // stock table 사이다 is 6 wide and 콜라 4, so 콜라 gets two more spaces before its price.
    std::string out;
    // The call as the fake recorded it, which shows how the arguments were understood, defaults
    // included: plain "codes" arrives as all kinds, since 0, limit 100.
    std::string call;
  };
  // Ages show their two largest units and drop the rest: 125 s is 2m 05s, 4000 s is 1h 06m and
  // 90000 s is 1d 01h. A --since date without a time means midnight UTC: 2024-05-01 becomes
  // 1714521600, which is 32400 s (9 hours) before the 1714554000 of 09:00:00Z. Restocking adds by
  // default (3 + 5 = 8), while --set replaces the count.
  const std::vector<Case> cases = {
      {{"status"},
       "machine           1\n"
       "position          (1, 2)\n"
       "place             1층 로비\n"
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
       "CODE   ITEM  UNITS  AT     AGE  STATE\n"
       "x9y8z  01        1   3  1h 06m  open\n"
       "old01  02        2   3  1d 01h  expired\n",
       "codes all 0 100"},
      {{"codes", "--kind", "issued", "--since", "2024-05-01T09:00:00Z",
        "--limit", "2"},
       "held here, collected at this machine: none\n"
       "issued here, collected at another machine:\n"
       "CODE   ITEM  UNITS  AT     AGE  STATE\n"
       "x9y8z  01        1   3  1h 06m  open\n"
       "old01  02        2   3  1d 01h  expired\n"
       "(the newest 2 shown; --limit N shows more)\n",
       "codes issued 1714554000 2"},
      {{"events", "--kind", "restock", "--since", "2024-05-01"},
       "AT                        KIND     SOURCE    ITEM  UNITS  VALUE  PEER  "
       "CODE  RESULT  DETAIL\n"
       "2024-05-01T09:31:00.250Z  restock  operator  01        5     15        "
       "              add\n"
       "2024-05-01T09:00:00.000Z  start                                        "
       "              listen=127.0.0.1:9001 state=memory\n",
       "events restock 1714521600 100"},
      {{"backup", "/var/lib/dvm/copy.db"},
       "backed up to /var/lib/dvm/copy.db (40960 bytes)\n",
       "backup /var/lib/dvm/copy.db"},
      {{"release", "ab3cd"},
       "released ab3cd: 2 units of 02 (from machine 2) back in stock\n",
       "release ab3cd"},
      {{"peers"},
       "MACHINE  ADDRESS         LAST EXCHANGE         RESULT       RTT MS  "
       "STATE  DOWN SINCE            NEXT PROBE            LAST SUCCESS\n"
       "      2  127.0.0.1:9002  2024-05-01T09:30:00Z  refused           3  "
       "down   2024-05-01T09:29:58Z  2024-05-01T09:30:02Z  "
       "2024-05-01T09:29:00Z\n"
       "      3  127.0.0.1:9003  -                     never asked       -  "
       "-      -                     -                     -\n",
       "peers"},
  };
  // The cases share one fake and its list of calls keeps growing, so each case looks at the last
  // call only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const CtlRun run = ctl(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    // Calling back() on an empty list is undefined, so the test stops here if nothing was
    // recorded.
    ASSERT_FALSE(machine_.calls().empty());
    EXPECT_EQ(machine_.calls().back(), c.call);
  }
}

// With --reset the tables still show the counts from before the reset, and the last line tells
// that they start again. Totals add up the items: 12 + 5 = 17 sold, 18000 + 7000 = 25000 won.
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
  // The whole list is compared: report and reset must be a single call, not one after the other.
  EXPECT_EQ(machine_.calls(), std::vector<std::string>{"audit reset"});

  // The expected text comes from formatDex itself, so this checks that the report survives the
  // trip over the socket unchanged, not the record layout.
  const CtlRun dex = ctl({"audit", "--format", "dex"});
  EXPECT_EQ(dex.status, 0) << dex.err;
  EXPECT_EQ(dex.out, formatDex(FakeMachineControl::auditReport()));
  EXPECT_EQ(machine_.calls().back(), "audit");
}

// Compares parsed values, so key order and spacing are free to change. --json is accepted both
// before and after the command.
TEST_F(CtlTest, JsonShapes) {
  const CtlRun stock = ctl({"--json", "stock"});
  EXPECT_EQ(stock.status, 0) << stock.err;
  EXPECT_EQ(json::parse(stock.out), json::parse(R"([
      {"code":"01","name":"콜라","price":1500,"units":10,"held":0},
      {"code":"02","name":"사이다","price":1400,"units":3,"held":2}])"));

  // Held and issued codes share one array and are told apart by "kind": held ones carry "from",
  // issued ones "collect_at" and "expired". Ages stay plain seconds, 125 where the table has 2m
  // 05s.
  const CtlRun codes = ctl({"codes", "--json"});
  EXPECT_EQ(codes.status, 0) << codes.err;
  EXPECT_EQ(json::parse(codes.out), json::parse(R"([
      {"kind":"held","code":"ab3cd","item_code":"02","units":2,"from":2,
       "age_seconds":125},
      {"kind":"issued","code":"x9y8z","item_code":"01","units":1,
       "collect_at":3,"age_seconds":4000,"expired":false},
      {"kind":"issued","code":"old01","item_code":"02","units":2,
       "collect_at":3,"age_seconds":90000,"expired":true}])"));

  const CtlRun audit = ctl({"--json", "audit"});
  EXPECT_EQ(audit.status, 0) << audit.err;
  const json report = json::parse(audit.out);
  EXPECT_EQ(report.at("last_reset"), "2024-05-01T09:00:00Z");
  // Index 1 is item 02, whose 5600 is the lifetime ACCEPTED WON of the audit table. The total
  // below is 4 + 2 = 6 units since the reset.
  EXPECT_EQ(report.at("items").at(1).at("lifetime").at("accepted_value"), 5600);
  EXPECT_EQ(report.at("total").at("since_reset").at("sold_units"), 6);
}

// Every way `dvm ctl` can fail, as text on standard error and with --json
// as one JSON object on standard output, with its exit status.
TEST_F(CtlTest, ErrorsHaveDistinctExitStatusesAndJsonForms) {
  // A regular file, a socket nobody accepts on any more, and a socket that
  // accepts but never answers.
  const std::string file = dir_.file("plain");
  { std::ofstream(file) << "x"; }
  // Closing a bound socket leaves its file behind, so a connect finds the path but is refused,
  // unlike the missing path, which fails with "No such file or directory".
  const std::string stale = dir_.file("stale.sock");
  const std::string hung = dir_.file("hung.sock");
  const int staleFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const int hungFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  for (const auto& [fd, path] :
       {std::make_pair(staleFd, stale), std::make_pair(hungFd, hung)}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  // The kernel completes connections into the backlog without an accept call, so the client
  // connects and then waits in vain for a reply. The backlog of 4 leaves room for both runs of the
  // case.
  ASSERT_EQ(::listen(hungFd, 4), 0);
  ::close(staleFd);
  const std::string missing = dir_.file("missing.sock");

  struct Case {
    std::vector<std::string> args;  // --control path_ unless one is given
    int status;
    // Appears only in the JSON form; the text form shows the message and the exit status.
    std::string kind;
    // The start of the message. The loop below compares the text form whole for every kind but
    // bad_usage.
    std::string error;
  };
  // Status 2 covers two kinds: bad_usage for a malformed command line, and bad_request for a
  // well-formed value outside its range, such as 20000 units where 10000 is the most.
  const std::vector<Case> cases = {
      {{"restock", "09", "3"},
       1,
       "refused",
       "restock refused: unknown item \"09\""},
      {{"release", "zzzzz"},
       1,
       "refused",
       "release refused: no held code \"zzzzz\""},
      {{"backup", "/x/missing/copy.db"},
       1,
       "refused",
       "backup refused: cannot create /x/missing/copy.db: No such file or "
       "directory"},
      {{"peers", "--probe"},
       1,
       "peer_failed",
       "peers: no answer from machine 3 (silent)"},
      {{"restock", "01", "20000"},
       2,
       "bad_request",
       "restock: \"units\" must be a whole number 0 to 10000, not 20000"},
      {{"codes", "--limit", "0"},
       2,
       "bad_request",
       "codes: \"limit\" must be a whole number 1 to 10000, not 0"},
      {{},
       2,
       "bad_usage",
       "a command is needed: status, stock, restock, reload, audit, codes, "
       "release, peers, events, backup"},
      {{"sell"}, 2, "bad_usage", ""},
      {{"stauts"},
       2,
       "bad_usage",
       "unknown command \"stauts\"; did you mean \"status\"?"},
      {{"events", "--limt", "3"},
       2,
       "bad_usage",
       "unknown option \"--limt\"; did you mean \"--limit\"?"},
      {{"--jsno", "status"},
       2,
       "bad_usage",
       "unknown option \"--jsno\"; did you mean \"--json\"?"},
      {{"restock", "01"}, 2, "bad_usage", ""},
      {{"restock", "01", "five"}, 2, "bad_usage", ""},
      {{"restock", "01", "5", "--set", "6"}, 2, "bad_usage", ""},
      {{"release"}, 2, "bad_usage", ""},
      {{"audit", "--format", "xml"}, 2, "bad_usage", ""},
      {{"audit", "--format", "dex"}, 2, "bad_usage", ""},  // with --json
      {{"codes", "--kind", "redeemed"}, 2, "bad_usage", ""},
      {{"events", "--since", "yesterday"}, 2, "bad_usage", ""},
      {{"events", "--kind", "sael"},
       2,
       "bad_usage",
       "--kind: sael not in {sale,prepayment_asked,"},
      {{"--timeout", "0", "status"}, 2, "bad_usage", ""},
      {{"--control", missing, "status"},
       3,
       "not_reachable",
       "no node at " + missing + ": No such file or directory"},
      {{"--control", file, "status"},
       3,
       "not_reachable",
       "no node at " + file + ": it is a regular file, not a socket"},
      {{"--control", stale, "status"},
       3,
       "not_reachable",
       "no node at " + stale + ": Connection refused"},
      {{"--control", hung, "--timeout", "0.2", "status"},
       3,
       "no_reply",
       "no reply from the node at " + hung + ": Connection timed out"},
  };
  // Runs each case as text and again with --json, and expects the same exit status from both.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--control") == args.end()) {
      args.insert(args.begin(), {"--control", path_});
    }
    SCOPED_TRACE(testing::PrintToString(args));
    // A failed probe is the one error that still has a result: the table goes to standard output
    // beside the message, and the JSON object holds "result" as well as "error".
    const bool printsTable = c.kind == "peer_failed";
    // This command line is wrong only together with --json. Its text form would succeed and add an
    // "audit" call to the list checked at the end.
    if (c.args != std::vector<std::string>{"audit", "--format", "dex"}) {
      const CtlRun text = runWith(args);
      EXPECT_EQ(text.status, c.status);
      EXPECT_EQ(text.out.empty(), !printsTable) << text.out;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(text.err.rfind("dvm ctl: " + c.error, 0), 0u) << text.err;
      if (c.kind != "bad_usage") {
        EXPECT_EQ(text.err, "dvm ctl: " + c.error + "\n");
      }
    }
    args.insert(args.begin(), "--json");
    const CtlRun asJson = runWith(args);
    EXPECT_EQ(asJson.status, c.status);
    EXPECT_EQ(asJson.err, "");
    // With exceptions off, bad JSON gives a discarded value, which is no object, so the assertion
    // fails and prints the output.
    const json reply = json::parse(asJson.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << asJson.out;
    // The default is true, so a reply without "ok" fails too.
    EXPECT_EQ(reply.value("ok", true), false);
    EXPECT_EQ(reply.value("kind", ""), c.kind);
    EXPECT_EQ(reply.value("error", "").rfind(c.error, 0), 0u) << asJson.out;
    EXPECT_EQ(reply.contains("result"), printsTable);
  }
  ::close(hungFd);
  // Four cases reach the machine, each twice, once per output form. The out-of-range values are
  // absent, so they are turned down before the machine is asked.
  EXPECT_EQ(machine_.calls(),
            (std::vector<std::string>{
                "restock 09 3 add", "restock 09 3 add", "release zzzzz",
                "release zzzzz", "backup /x/missing/copy.db",
                "backup /x/missing/copy.db", "peers probe", "peers probe"}));

  // A failure inside the node reads "failed" where a refusal reads "refused"; both exit with 1.
  machine_.failWith("state file write failed");
  const CtlRun failed = ctl({"stock"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "dvm ctl: stock failed: state file write failed\n");
}

// Changes the environment of the whole process, so the variable is removed again before the
// default path is tried.
TEST_F(CtlTest, SocketPathFromOptionThenEnvironmentThenDefault) {
  ASSERT_EQ(::setenv("DVM_CONTROL", path_.c_str(), 1), 0);
  CtlRun run = runWith({"status"});
  EXPECT_EQ(run.status, 0) << run.err;
  // DVM_CONTROL still names the live socket here, so status 3 shows that the option wins.
  run = runWith({"--control", dir_.file("other.sock"), "status"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("other.sock"), std::string::npos) << run.err;
  ASSERT_EQ(::unsetenv("DVM_CONTROL"), 0);
  // The default path is recognised by the error that names it, so this step relies on no node
  // answering there.
  run = runWith({"status"});
  EXPECT_NE(run.err.find(kDefaultControlPath), std::string::npos) << run.err;

  // A relative backup path is the caller's, made absolute.
  run = ctl({"backup", "copy.db"});
  EXPECT_EQ(run.status, 0) << run.err;
  // runCtl runs in this process, so the caller's directory is the test's own.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof(here)), nullptr);
  EXPECT_EQ(machine_.calls().back(),
            "backup " + std::string(here) + "/copy.db");
}

}  // namespace
