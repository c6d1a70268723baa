// The operator's commands against the built node: listings of codes and
// events on a state file with many rows, a backup taken during a storm of
// prepayments, and the configuration check on good and bad files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/mutex.h"
#include "tests/fake_peer.h"
#include "tests/notify_socket.h"
#include "tests/process.h"
#include "tests/test_socket.h"
#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Upper bound in milliseconds for every wait on a node itself: to serve, to stop, to acknowledge
// enough bookings, and to send the next notification.
constexpr int kLimitMs = 15000;

// Tests the condition before the deadline, so it runs at least once even with a limit of 0. The
// deadline is looked at only between calls, so a slow condition can overrun the limit by the
// length of one call.
bool waitFor(const std::function<bool()>& ready, int limitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The result of the exchange is dropped on purpose of simplicity for callers: they judge by the
// text alone, each looking for the part of the reply that it needs.
std::string ask(int port, const std::string& request) {
  std::string reply;
  exchangeOnce(port, request, {5000, 5000, ReplyRead::kUntilClosed}, &reply);
  return reply;
}

// A search backwards from position 0 can match only at the very start, so this is a prefix test.
// Any other reply, or none, counts as not serving yet.
bool answersStock(int port) {
  return ask(port,
             "msg_type:req_stock;src_id:M2;dst_id:M1;item_code:01;"
             "item_num:1;")
             .rfind("msg_type:resp_stock;", 0) == 0;
}

// Machine 1 on 127.0.0.1, listing machine 2 at 127.0.0.1 (where nothing
// listens), with `more` options; its output in `dir`.
class RunningNode {
 public:
  // Launches the process and returns without waiting, so a test has to call waitServing() before
  // it talks to the node. The port is picked before the launch because the command line and the
  // names of the output files both need it.
  RunningNode(const TempDir& dir, const std::vector<std::string>& more,
              std::vector<std::string> environment = {})
      : port_(closedPort()) {
    ChildLaunch launch;
    launch.argv = {
        DVM_BINARY, "--no-console",
        "--listen", "127.0.0.1",
        "--port",   std::to_string(port_),
        "--id",     "1",
        "--peer",   "2,3,4,127.0.0.1," + std::to_string(closedPort()),
        "--item",   "01,콜라,1500,100000",
        "--item",   "02,사이다,1400,10"};
    // The options of the test come after the fixed ones.
    launch.argv.insert(launch.argv.end(), more.begin(), more.end());
    launch.environment = std::move(environment);
    // The port in the file names keeps the output of two nodes apart when one test runs both in
    // the same folder.
    launch.stdoutPath = dir.file("node" + std::to_string(port_) + ".out");
    launch.stderrPath = dir.file("node" + std::to_string(port_) + ".err");
    process_ = std::make_unique<ChildProcess>(launch);
  }

  // The wait also ends when the process exits, so a node that refuses to start is reported at once
  // instead of after the full limit. The second look at hasExited() then tells the two reasons for
  // ending apart.
  bool waitServing() {
    if (waitFor([this] { return process_->hasExited() || answersStock(port_); },
                kLimitMs) &&
        !process_->hasExited()) {
      return true;
    }
    // This failure does not end the test by itself; it adds the node's error output to the report,
    // and the false return lets the caller's ASSERT_TRUE stop there.
    ADD_FAILURE() << "node is not serving\n" << process_->errors();
    return false;
  }

  int port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  const int port_;
  // Held by pointer because the launch description is put together in the constructor's body,
  // after the members are initialised.
  std::unique_ptr<ChildProcess> process_;
};

// One finished run of the ctl command. The tests here expect status 0 for success, 1 for a request
// that was turned down, such as a backup onto an existing name, and 2 for bad usage.
struct CtlRun {
  int status;
  std::string out;
  std::string err;
};

// The socket and timeout options go before `args`, so `args` starts with the options shared by all
// commands or with the command's name, followed by its own options.
CtlRun ctl(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DVM_BINARY, "ctl",       "--control",
                                   socket,     "--timeout", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  CtlRun run;
  run.status = runCommand(argv, 30000, &run.out, &run.err);
  return run;
}

// Takes the arguments by value because it puts --json in front of them, which places it before the
// command's name. Output that is not JSON gives a discarded value rather than a parse exception,
// since exceptions are switched off in the call.
json ctlJson(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), "--json");
  const CtlRun run = ctl(socket, args);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return json::parse(run.out, nullptr, false);
}

// Formats in UTC whatever the time zone of the machine. The input has whole seconds, so the
// milliseconds are a fixed .000: isoTime(0, true) is 1970-01-01T00:00:00.000Z and isoTime(0,
// false) is 1970-01-01T00:00:00Z.
std::string isoTime(std::int64_t seconds, bool millis) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[40];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
  return std::string(text) + (millis ? ".000Z" : "Z");
}

// Runs `sql` on the file at `path` through a connection of its own.
void execute(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion in a helper leaves only the helper. The test is marked as failed but goes on
  // after the call.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(result, SQLITE_OK) << (message ? message : "") << "\n" << sql;
  // SQLite allocates the message, so it must be released with sqlite3_free, which accepts the null
  // left by a successful run.
  sqlite3_free(message);
  sqlite3_close(db);
}

// The first column of every row of `sql` on the file at `path`.
std::vector<std::string> column(const std::string& path,
                                const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> values;
  // Opening read-only keeps a missing file from being created. A failure to open or prepare is not
  // reported here; it shows as an empty list, which the caller's comparison then has to catch.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // A NULL column has no text pointer and is stored as an empty string, so the list still
        // has one entry for each row.
        values.push_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    // The statement has to be finalized before the close, because sqlite3_close refuses a
    // connection that still has open statements. Finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
  }
  // Needed after a failed open too, since SQLite usually hands back a connection object even then.
  sqlite3_close(db);
  return values;
}

// 20,000 sales, numbered 1 to 20,000 and recorded one second apart ending
// now: every fourth (n % 4 == 1) a code held here from machine 2, every
// fourth (n % 4 == 2) a code issued here for machine 3, the others sold
// here; and 20,000 events one second apart, restocks where n % 10 == 0 and
// sales otherwise.
constexpr int kRows = 20000;

// Row n is recorded at base + n, so every count and boundary in the test follows from n. The
// tables must already exist. One transaction around all 40,000 inserts spares a commit for each of
// them.
void fillHistory(const std::string& path, std::int64_t base) {
  std::string sql = "BEGIN;";
  for (int n = 1; n <= kRows; ++n) {
    const std::string at = std::to_string(base + n);
    const std::string number = std::to_string(n);
    // The code carries its row number: n = 5 gives held code h5 with prepaid_for 0 and from_dvm 2,
    // n = 6 gives issued code i6 with prepaid_for 3, and n = 7 and n = 8 are plain sales without a
    // code.
    if (n % 4 == 1) {
      sql +=
          "INSERT INTO sales(number, sale_id, sale_time, item_code, "
          "item_name, item_price, item_num, total_price, prepaid_for, "
          "cert_code, from_dvm, recorded_at) VALUES (" +
          number + ", 'S', 'T', '01', '콜라', 1500, 1, 1500, 0, 'h" + number +
          "', 2, " + at + ");";
    } else if (n % 4 == 2) {
      sql +=
          "INSERT INTO sales(number, sale_id, sale_time, item_code, "
          "item_name, item_price, item_num, total_price, prepaid_for, "
          "cert_code, recorded_at) VALUES (" +
          number + ", 'S', 'T', '02', '사이다', 1400, 2, 2800, 3, 'i" + number +
          "', " + at + ");";
    } else {
      sql +=
          "INSERT INTO sales(number, sale_id, sale_time, item_code, "
          "item_name, item_price, item_num, total_price, recorded_at) "
          "VALUES (" +
          number + ", 'S', 'T', '01', '콜라', 1500, 1, 1500, " + at + ");";
    }
    // Events store their time as text with milliseconds, while sales store seconds as a number.
    // Row 20 is a restock and row 21 a sale.
    sql += "INSERT INTO events(at, kind, item_code, units) VALUES ('" +
           isoTime(base + n, true) + "', '" +
           (n % 10 == 0 ? "restock" : "sale") + "', '01', 1);";
  }
  sql += "COMMIT;";
  execute(path, sql);
}

// Keeps the order of the rows, so comparing the result with a list checks the sorting as well. A
// row without the key gives an empty string and does not shorten the list.
std::vector<std::string> fieldOfAll(const json& rows, const char* key) {
  std::vector<std::string> values;
  for (const json& row : rows) values.push_back(row.value(key, ""));
  return values;
}

TEST(Operator, CodesAndEventsFilterAndPageAStateFileWithManyRows) {
  TempDir dir;
  const std::string state = dir.file("state.db");
  const std::string control = dir.file("control.sock");
  const std::vector<std::string> options = {
      "--state", state, "--control", control, "--hold-hours", "24"};
  {
    // This first run exists only to create the state file and its tables. It is stopped before the
    // rows are written, and a second node then starts on the filled file.
    RunningNode first(dir, options);
    ASSERT_TRUE(first.waitServing());
    first.process().stop(kLimitMs);
  }
  // The newest row is 1,000 s old; the oldest 20,999 s: with a hold time
  // of 24 h nothing has expired, so shift the issued codes a day back.
  const std::int64_t base = std::time(nullptr) - kRows - 1000;
  fillHistory(state, base);
  // Touches only issued codes, rows 2, 6, up to 9998, which makes 2,500. The youngest of them, row
  // 9998, becomes 11,002 + 86,400 = 97,402 s old, past the 24 hours. Older rows only get older, so
  // the order of the listing stays the same.
  execute(state,
          "UPDATE sales SET recorded_at = recorded_at - 86400 "
          "WHERE prepaid_for > 0 AND number <= 10000");
  RunningNode node(dir, options);
  ASSERT_TRUE(node.waitServing());

  // Held codes, newest first, as many as asked.
  const json held =
      ctlJson(control, {"codes", "--kind", "held", "--limit", "3"});
  // The largest n up to 20,000 with n % 4 == 1 is 19,997, and the held codes before it follow in
  // steps of 4.
  EXPECT_EQ(fieldOfAll(held, "code"),
            (std::vector<std::string>{"h19997", "h19993", "h19989"}));
  EXPECT_EQ(fieldOfAll(held, "kind"),
            (std::vector<std::string>{"held", "held", "held"}));

  // Every issued code since a time, across many stretches of the store;
  // those older than the hold time are expired.
  const json issued =
      ctlJson(control, {"codes", "--kind", "issued", "--limit", "10000"});
  ASSERT_EQ(issued.size(), static_cast<std::size_t>(kRows / 4));
  EXPECT_EQ(issued.front().value("code", ""), "i19998");
  EXPECT_EQ(issued.back().value("code", ""), "i2");
  int expired = 0;
  // Adds one for each true flag. A row without the flag counts as not expired here, while the
  // check of the front row below defaults to true, so a missing flag fails there.
  for (const json& row : issued) expired += row.value("expired", false);
  EXPECT_EQ(expired, 10000 / 4);
  EXPECT_FALSE(issued.front().value("expired", true));

  const json recent = ctlJson(
      control,
      {"codes", "--since", isoTime(base + 19001, false), "--limit", "10000"});
  // Rows 19,001 to 20,000 are 1,000 sales, half of them with codes. The count needs h19001, which
  // lies exactly on the given time, so the bound is inclusive.
  ASSERT_EQ(recent.size(), 500u);  // 250 held and 250 issued
  // The held codes come first as a group and the issued ones after them. A listing merged by time
  // would begin with i19998 and end with h19001.
  EXPECT_EQ(recent.front().value("code", ""), "h19997");
  EXPECT_EQ(recent.back().value("code", ""), "i19002");

  // Without options at most 100 of each kind, with a note in the table.
  EXPECT_EQ(ctlJson(control, {"codes"}).size(), 200u);
  // Run without --json, because the note about the limit belongs to the table meant for people.
  const CtlRun table = ctl(control, {"codes", "--kind", "held"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("(the newest 100 shown; --limit N shows more)"),
            std::string::npos)
      << table.out;

  // Events by kind and time, newest first.
  const json restocks =
      ctlJson(control, {"events", "--kind", "restock", "--limit", "10000"});
  // Every tenth of the 20,000 events is a restock, the newest being row 20,000 itself.
  ASSERT_EQ(restocks.size(), static_cast<std::size_t>(kRows / 10));
  EXPECT_EQ(restocks.front().value("at", ""), isoTime(base + kRows, true));
  const json since =
      ctlJson(control, {"events", "--kind", "sale", "--since",
                        isoTime(base + 15001, false), "--limit", "10000"});
  // Rows 15,001 to 20,000 are 5,000 events, less 500 restocks. The event at the bound must be
  // included although it is stored with .000Z and asked for with a plain Z; comparing the two as
  // text would sort it before the bound and lose it.
  ASSERT_EQ(since.size(), 4500u);
  EXPECT_EQ(since.back().value("at", ""), isoTime(base + 15001, true));
  // The node's own events (its starts and stops) are the newest.
  const json newest = ctlJson(control, {"events", "--limit", "1"});
  // Fatal, because the next line reads the first element. The filled rows end 1,000 s in the past,
  // so the start of the second node is newer than all of them.
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].value("kind", ""), "start");
  // An unknown kind is bad usage that lists the kinds, not an empty answer.
  const CtlRun unknown = ctl(control, {"events", "--kind", "sael"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("{sale,prepayment_asked,"), std::string::npos)
      << unknown.err;
}

// The bash completion of the package offers what the node holds: the item
// codes to restock and the held codes to release; and the commands, options
// and kinds from the program's own help.
TEST(Operator, CompletionOffersTheNodesItemsAndHeldCodes) {
  TempDir dir;
  const std::string control = dir.file("control.sock");
  RunningNode node(dir, {"--control", control});
  ASSERT_TRUE(node.waitServing());
  // Books code Ab3cD for machine 2, which gives the node the one held code that the release cases
  // expect to be offered.
  ASSERT_NE(ask(node.port(),
                "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:Ab3cD;"
                "item_code:02;item_num:1;")
                .find("availability:T;"),
            std::string::npos);

  const std::string script = dir.file("complete.sh");
  // Stands in for the two bash-completion helpers, so the test does not need that package. The
  // script's arguments become the command line, with the last one as the word under the cursor.
  // The stub for file names offers the marker FILES, so an unwanted fallback to files would show
  // in the output.
  writeFile(script,
            "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]};"
            " prev=${COMP_WORDS[COMP_CWORD-1]}; words=(\"${COMP_WORDS[@]}\");"
            " cword=$COMP_CWORD; }\n"
            "_filedir() { COMPREPLY=(FILES); }\n"
            "source " DVM_SOURCE_DIR
            "/packaging/completion/dvm\n"
            "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _dvm\n"
            "echo \"${COMPREPLY[*]}\"\n");
  // The program's path becomes word 0 and the last of `words` is the one being completed; an empty
  // last word means the cursor stands after a space.
  const auto complete = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"/bin/bash", script, DVM_BINARY});
    std::string out;
    std::string err;
    EXPECT_EQ(runCommand(words, 30000, &out, &err), 0) << err;
    return out;
  };
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  // Offers are joined by spaces and ended by echo's newline, so a bare newline means that nothing
  // was offered, as for a release code starting with x when only Ab3cD is held.
  const std::vector<Case> cases = {
      {{"ctl", "--control", control, "restock", ""}, "01 02\n"},
      {{"ctl", "--control", control, "release", ""}, "Ab3cD\n"},
      {{"ctl", "--control", control, "release", "x"}, "\n"},
      {{"ctl", "events", "--kind", "peer_"}, "peer_exchange peer_state\n"},
      {{"ctl", "codes", "--kind", ""}, "held issued\n"},
      {{"ctl", "rel"}, "reload release\n"},
      {{"--state"}, "--state --state-init\n"},
      {{"--port", ""}, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(complete(c.words), c.offered);
  }
}

TEST(Operator, BackupDuringAStormHoldsEveryAcknowledgedBooking) {
  TempDir dir;
  const std::string state = dir.file("state.db");
  const std::string control = dir.file("control.sock");
  RunningNode node(dir, {"--state", state, "--control", control});
  ASSERT_TRUE(node.waitServing());

  Mutex mutex;
  std::vector<std::string> acknowledged;  // guarded by mutex
  std::atomic<bool> stop{false};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // everything else is shared by reference.
    askers.emplace_back([&, t] {
      // The cap keeps the counter within four digits, so each code has five characters and none
      // repeats.
      for (int i = 0; !stop && i < 10000; ++i) {
        char code[16];
        // The letter tells the threads apart: thread 2 at i = 37 asks with c0037.
        std::snprintf(code, sizeof(code), "%c%04d", 'a' + t, i);
        const std::string reply =
            ask(node.port(), std::string("msg_type:req_prepay;src_id:M2;"
                                         "dst_id:M1;cert_code:") +
                                 code + ";item_code:01;item_num:1;");
        // Only a code whose booking was confirmed goes on the list. A refused or failed request
        // promises nothing, so the copy need not hold it.
        if (reply.find("availability:T;") == std::string::npos) continue;
        MutexLock lock(mutex);
        acknowledged.push_back(code);
      }
    });
  }
  // Waits for 400 confirmed bookings, so that the backup has something to prove and starts while
  // the askers are still busy.
  ASSERT_TRUE(waitFor(
      [&] {
        MutexLock lock(mutex);
        return acknowledged.size() >= 400;
      },
      kLimitMs));
  std::vector<std::string> before;
  {
    MutexLock lock(mutex);
    // Taken before the backup is asked for. These codes must be in the copy; those confirmed later
    // may or may not be, depending on when the copy was made.
    before = acknowledged;
  }
  const std::string copy = dir.file("copy.db");
  const CtlRun backup = ctl(control, {"backup", copy});
  // Set only after the backup has returned, so that bookings can keep arriving while it runs.
  stop = true;
  // The threads are joined before the next fatal assertion, because leaving the test with a
  // joinable thread would end the whole program.
  for (std::thread& asker : askers) asker.join();
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out.rfind("backed up to " + copy + " (", 0), 0u)
      << backup.out;
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  // The mask drops the file type bits. Only the owner may read and write the copy.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // SQLite answers this check with a single row, ok, when it finds no damage.
  EXPECT_EQ(column(copy, "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
  const std::vector<std::string> codes =
      column(copy, "SELECT cert_code FROM sales WHERE prepaid_for = 0");
  const std::set<std::string> inCopy(codes.begin(), codes.end());
  int missing = 0;
  for (const std::string& code : before) missing += inCopy.count(code) == 0;
  EXPECT_EQ(missing, 0) << "of " << before.size() << " acknowledged before";

  // The copy is a state file a node starts on, and the same name is not
  // written over.
  EXPECT_EQ(ctl(control, {"backup", copy}).status, 1);
  // The first node is still running on its own socket, so the second needs another.
  const std::string control2 = dir.file("control2.sock");
  RunningNode restored(dir, {"--state", copy, "--control", control2});
  ASSERT_TRUE(restored.waitServing());
  const json held =
      ctlJson(control2, {"codes", "--kind", "held", "--limit", "10000"});
  // At least as many, not exactly as many, because the copy may also hold bookings confirmed after
  // the list was taken.
  EXPECT_GE(held.size(), before.size());
}

TEST(Operator, CheckConfigReportsWhatWouldRunOrTheFirstFault) {
  TempDir dir;
  const std::string state = dir.file("state.db");
  const std::string good = dir.file("good.toml");
  writeFile(good,
            "id = 2\nat = \"3,4\"\nport = " + std::to_string(closedPort()) +
                "\nstate = \"" + state + "\"\ncontrol = \"" +
                dir.file("c.sock") + "\"\npeer = \"1,1,2,127.0.0.1,9101\"\n");
  {
    // Lets a node create a real state file and stops it, so that nothing else writes to the file
    // while its bytes are compared before and after the checks.
    RunningNode made(dir, {"--state", state});
    ASSERT_TRUE(made.waitServing());
    made.process().stop(kLimitMs);
  }
  const std::string before = readFile(state);
  writeFile(dir.file("empty.db"), "");
  // Long enough to be read as a database but without SQLite's header, unlike the empty file, which
  // has an error of its own.
  writeFile(dir.file("foreign.db"), std::string(4096, 'x'));
  const std::string bad = dir.file("bad.toml");
  // The faulty value stands on the second line, which the expected error names.
  writeFile(bad, "id = 2\nport = 1.5\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // in the output for 0, in the one error line for 2
  };
  // Covers both spellings, the --check-config option and the check-config command with a file. The
  // empty state file is listed twice: refused as it is, accepted with --state-init.
  const std::vector<Case> cases = {
      {{"--check-config", "--config", good},
       0,
       "state            " + state + " (schema version 2, "},
      {{"check-config", good}, 0, "machine          2 at (3, 4)\n"},
      {{"check-config", good, "--state", dir.file("new.db")},
       0,
       "(new: created at the first start)"},
      {{"--check-config", "--state", dir.file("empty.db")}, 2, "is empty"},
      {{"--check-config", "--state", dir.file("empty.db"), "--state-init"},
       0,
       "(new: created at the first start)"},
      {{"--check-config", "--state", dir.file("foreign.db")},
       2,
       "is not this node's database"},
      {{"--check-config", "--state", dir.file("none/state.db")},
       2,
       "cannot be created"},
      {{"--check-config", "--control", dir.file("none/c.sock")},
       2,
       "--control \"" + dir.file("none/c.sock") + "\": the folder "},
      {{"--check-config", "--log", dir.file("none/events.log")},
       2,
       "--log \"" + dir.file("none/events.log") + "\": the folder "},
      {{"check-config", bad}, 2, "line 2: port must be a whole number"},
      {{"check-config"}, 2, "check-config needs the configuration FILE"},
      {{"--check-config", "--port", "0"}, 2, "--port"},
      {{"--check-config", "--prot", "9102"},
       2,
       "unknown option --prot; did you mean --port?\n"},
      {{"--bogus"}, 2, "unknown option --bogus\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {DVM_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string out;
    std::string err;
    EXPECT_EQ(runCommand(argv, 30000, &out, &err), c.status) << out << err;
    // The two streams exclude each other: a good configuration leaves the error stream empty, and
    // a bad one prints nothing but an error beginning with the program's name.
    if (c.status == 0) {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
      EXPECT_NE(out.find("configuration ok\n"), std::string::npos) << out;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(err.rfind("dvm: ", 0), 0u) << err;
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
  }
  // Nothing was changed or made.
  EXPECT_EQ(readFile(state), before);
  // The -wal and -shm files are what SQLite puts beside a database in write-ahead mode, so a check
  // that opened the file carelessly could leave them behind. The name new.db was accepted by a
  // case above but must not have been created.
  for (const char* name : {"state.db-wal", "state.db-shm", "new.db"}) {
    EXPECT_NE(::access(dir.file(name).c_str(), F_OK), 0) << name;
  }
  // The case with --state-init was accepted for this file, yet the check must leave the
  // initialising to a real start.
  EXPECT_EQ(readFile(dir.file("empty.db")), "");

  // While a node runs on the file, as a reload checks it.
  RunningNode running(dir, {"--state", state});
  ASSERT_TRUE(running.waitServing());
  std::string out;
  // The good configuration names the same state file that the running node has open, and the check
  // must still pass.
  EXPECT_EQ(runCommand({DVM_BINARY, "check-config", good}, 30000, &out), 0)
      << out;
}

// The node's own servers cannot share a port (0.0.0.0 takes it on every
// address), and a port that something else holds is named, unless the node
// that answers at the control socket holds it: a reload keeps its ports.
TEST(Operator, CheckConfigRefusesPortsTheStartCouldNotListenOn) {
  TempDir dir;
  Listener taken;
  // Port 0 lets the system choose a free port. The listener stays open to the end of the test, so
  // that port remains taken for the cases below.
  ASSERT_EQ(taken.open("127.0.0.1", 0), Listener::Status::kListening);
  const std::string held = std::to_string(taken.port());
  const std::string p = std::to_string(closedPort());
  const std::string q = std::to_string(closedPort());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // the error line for 2, in the output for 0
  };
  const std::vector<Case> cases = {
      {{"--listen", "127.0.0.1", "--port", p, "--metrics", "127.0.0.1:" + p},
       2,
       "dvm: --metrics 127.0.0.1:" + p + " clashes with --listen 127.0.0.1 " +
           "--port " + p + ": both would listen on port " + p +
           " of 127.0.0.1\n"},
      {{"--port", p, "--kiosk", "127.0.0.1:" + p},
       2,
       "dvm: --kiosk 127.0.0.1:" + p + " clashes with --listen 0.0.0.0 " +
           "--port " + p + ": 0.0.0.0 takes port " + p + " of every address\n"},
      {{"--listen", "127.0.0.1", "--port", p, "--metrics", "0.0.0.0:" + q,
        "--kiosk", "127.0.0.2:" + q},
       2,
       "dvm: --kiosk 127.0.0.2:" + q + " clashes with --metrics 0.0.0.0:" + q +
           ": 0.0.0.0 takes port " + q + " of every address\n"},
      {{"--listen", "127.0.0.1", "--port", held},
       2,
       "dvm: --listen 127.0.0.1 --port " + held +
           ": cannot listen on 127.0.0.1:" + held +
           ": Address already in use\n"},
      {{"--listen", "127.0.0.1", "--port", p, "--kiosk", "127.0.0.1:" + held},
       2,
       "dvm: --kiosk 127.0.0.1:" + held + ": cannot listen on 127.0.0.1:" +
           held + ": Address already in use\n"},
      // Port 0 takes any free port; other addresses do not clash.
      {{"--listen", "127.0.0.1", "--port", p, "--metrics", "127.0.0.1:0",
        "--kiosk", "127.0.0.2:" + p},
       0,
       "ports            free\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {DVM_BINARY, "--check-config"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string out;
    std::string err;
    EXPECT_EQ(runCommand(argv, 30000, &out, &err), c.status) << out << err;
    if (c.status == 0) {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
      // The whole error output is compared, not a part of it, so a second message would fail the
      // case too.
      EXPECT_EQ(err, c.text);
    }
  }

  const std::string control = dir.file("control.sock");
  RunningNode node(dir, {"--control", control});
  ASSERT_TRUE(node.waitServing());
  std::string out;
  std::string err;
  // The node really holds this port, as the listener held its own above. Here the control socket
  // is given and answered, which turns the refusal into status 0.
  EXPECT_EQ(
      runCommand({DVM_BINARY, "--check-config", "--listen", "127.0.0.1",
                  "--port", std::to_string(node.port()), "--control", control},
                 30000, &out, &err),
      0)
      << err;
  EXPECT_NE(out.find("ports            held by the node that answers at " +
                     control + "\n"),
            std::string::npos)
      << out;
}

// The service manager hears what the node is doing: serving, reloading
// (and how the reload ended), stopping.
TEST(Operator, StatusLinesTellServingReloadingAndStopping) {
  TempDir dir;
  // Bound before the node is launched, so that the first notification already has a receiver.
  NotifySocket manager(dir.file("notify"));
  ASSERT_TRUE(manager.bound());
  const std::string control = dir.file("control.sock");
  const std::string config = dir.file("node.toml");
  writeFile(config, "hold-hours = 2\n");
  RunningNode node(dir, {"--config", config, "--control", control},
                   {"NOTIFY_SOCKET=" + dir.file("notify")});
  // The datagrams up to the first that holds `line`, joined.
  const auto until = [&manager](const std::string& line) {
    std::string seen;
    for (int i = 0; i < 20; ++i) {
      const std::string next = manager.next(kLimitMs);
      seen += next + "|";
      if (next.empty() || next.find(line) != std::string::npos) break;
    }
    return seen;
  };
  // Used again below, since the lines after a reload must still begin with the serving status.
  const std::string serving =
      "STATUS=serving on port " + std::to_string(node.port());
  EXPECT_NE(until("READY=1").find("READY=1\n" + serving), std::string::npos);

  EXPECT_EQ(ctl(control, {"reload"}).status, 0);
  EXPECT_NE(
      until("STATUS=reloading").find("STATUS=reloading the configuration"),
      std::string::npos);
  // The announcement says reloading, which does not contain reloaded, so this call reads past it
  // to the result.
  EXPECT_NE(until("reloaded").find(serving + "; configuration reloaded"),
            std::string::npos);

  // A text where a number was accepted before makes the reload fail. The node must keep serving
  // and report the refusal behind its usual status.
  writeFile(config, "hold-hours = \"soon\"\n");
  EXPECT_EQ(ctl(control, {"reload"}).status, 1);
  EXPECT_NE(until("refused").find(serving + "; reload refused: "),
            std::string::npos);

  // The signal goes to the process directly, and the node has to name it in the status it sends
  // together with STOPPING=1.
  node.process().sendSignal(SIGTERM);
  EXPECT_NE(until("STOPPING=1").find("STOPPING=1\nSTATUS=stopping: SIGTERM"),
            std::string::npos);
}

}  // namespace
