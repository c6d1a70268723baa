// Runs the built node as a service is run: systemd notification, a graceful
// stop under load, a port that cannot be bound, the event log and its
// rotation, metrics scraped by a real Prometheus and /healthz, operator
// changes through `dvm ctl` and SIGHUP that survive a kill, automatic
// release of old held codes, a state file that is in use, and the exit
// statuses and socket mode of the control channel.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/mutex.h"
#include "service/test_http.h"
#include "service/test_prometheus.h"
#include "tests/fake_peer.h"
#include "tests/notify_socket.h"
#include "tests/process.h"
#include "tests/slow_clients.h"
#include "tests/state_faults.h"
#include "tests/test_socket.h"
#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Longer than the 2000 ms that Node passes as --timeout-ms unless told otherwise, so the node's
// own limit on a stalled exchange runs out before the test's.
constexpr int kExchangeMs = 5000;
// An upper bound, not a delay: the waits that use it end as soon as their condition holds, so a
// generous value costs time only when a test is failing.
constexpr int kStartLimitMs = 15000;
// Well below the 60000 ms exchange limit that the probe test gives its node, so a node that sat
// out its pending probe there could not end within this time.
constexpr int kStopGraceMs = 20000;

// The console's line for a completed sale. Tests count its occurrences to know that a typed
// purchase has gone through before they rely on the new stock.
const char kPaid[] = "결제가 완료되었습니다.";

// The reply to one request, read until the node closes; empty when none came.
std::string ask(int port, const std::string& request) {
  // The outcome of exchangeOnce is dropped on purpose: callers compare the text, and a missing or
  // cut-off reply fails that comparison by itself.
  std::string reply;
  exchangeOnce(port, request,
               {kExchangeMs, kExchangeMs, ReplyRead::kUntilClosed}, &reply);
  return reply;
}

// Searching backwards from position 0 makes this a test of the prefix alone, so the units reported
// do not matter. That lets it serve as the readiness check, even for a node that was given no
// --item.
bool answersStock(int port) {
  return ask(port,
             "msg_type:req_stock;src_id:M2;dst_id:M1;item_code:01;"
             "item_num:1;")
             .rfind("msg_type:resp_stock;", 0) == 0;
}

// Asks the node, as machine 2, to hold `units` of `item` under `code`:
// 'T' or 'F' as answered, '?' when no whole answer came.
char prepay(int port, const std::string& code, const std::string& item,
            int units) {
  const std::string count = std::to_string(units);
  const std::string reply =
      ask(port, "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:" + code +
                    ";item_code:" + item + ";item_num:" + count + ";");
  // The whole reply is compared, with source and destination swapped and item and count echoed.
  // For `lg001`, item 02 and 3 units, the accepted form is
  // "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:02;item_num:3;availability:T;". Any
  // deviation, a truncated reply included, falls through to '?'.
  const std::string answer =
      "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:" + item +
      ";item_num:" + count + ";availability:";
  if (reply == answer + "T;") return 'T';
  if (reply == answer + "F;") return 'F';
  return '?';
}

// Polls `ready` every `pollMs` for at most `limitMs`.
bool waitFor(const std::function<bool()>& ready, int limitMs, int pollMs = 20) {
  // The steady clock keeps the limit right when the system time is changed during a test.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  // The condition is tried before the deadline is looked at, so it runs at least once, even with a
  // limit of 0. The deadline is checked only between calls: a slow condition, such as one that
  // starts a process, can run past it.
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

// Counts overlapping matches as well, because the search resumes one byte after the last hit: "aa"
// is found twice in "aaa". The texts passed here do not overlap themselves, so for them it is a
// plain count.
int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// What one `dvm ctl` run left behind. The status starts at -1, so a run that was not carried out
// cannot be mistaken for success.
struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Puts --control before the caller's arguments, so `args` starts with the subcommand or with an
// option such as --json. Does not judge the status; callers that expect failure read it
// themselves.
CtlRun ctl(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DVM_BINARY, "ctl", "--control", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  CtlRun run;
  run.status = runCommand(argv, 30000, &run.out, &run.err);
  return run;
}

// The result of `dvm ctl --json ARGS`; null (and a test failure) when the
// command did not succeed.
json ctlJson(const std::string& socket, std::vector<std::string> args) {
  // Goes in front of the subcommand, which makes args[1] the subcommand's name in the message
  // below. The caller must therefore pass at least one argument.
  args.insert(args.begin(), "--json");
  const CtlRun run = ctl(socket, args);
  if (run.status != 0) {
    // This marks the test as failed at once. Inside a polled condition a single failed command
    // fails the test, even when a later poll succeeds.
    ADD_FAILURE() << "dvm ctl " << args[1] << " exited " << run.status << ": "
                  << run.err;
    return json();
  }
  // With exceptions off, malformed output becomes a discarded value instead of a throw. It is
  // neither an array nor an object, so the callers' shape checks and comparisons fail in the
  // ordinary way.
  return json::parse(run.out, nullptr, false);
}

// The node with `args` (and a time limit of 2000 ms unless they set one),
// serving on 127.0.0.1 at a port of its own, its
// output in `dir`; its console reads a pipe when `console`, otherwise
// /dev/null. Killed when destroyed. Not copyable; use from one thread.
class Node {
 public:
  // Picks the port and launches the node, but does not wait for it to serve: call waitServing()
  // before sending requests, or wait for the ready notification. The `dir` must outlive the Node,
  // since its output files are there.
  Node(const TempDir& dir, std::vector<std::string> args, bool console,
       std::vector<std::string> environment = {})
      : port_(closedPort()) {
    ChildLaunch launch;
    launch.argv = {DVM_BINARY, "--listen", "127.0.0.1", "--port",
                   std::to_string(port_)};
    // The default is added only when the caller gave none, so the option is not passed twice. The
    // search matches a separate argument, so the "--timeout-ms=N" spelling would not be
    // recognised.
    if (std::find(args.begin(), args.end(), "--timeout-ms") == args.end()) {
      launch.argv.insert(launch.argv.end(), {"--timeout-ms", "2000"});
    }
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.environment = std::move(environment);
    launch.input = console ? ChildInput::kPipe : ChildInput::kNull;
    // The file names are fixed, so two Nodes built on one directory share them. Tests that need a
    // second Node in the same directory end the first one before they start it.
    launch.stdoutPath = dir.file("node.out");
    launch.stderrPath = dir.file("node.err");
    process_ = std::make_unique<ChildProcess>(launch);
  }

  // The options most tests start with, then `more`: machine 1 listing
  // machine 2 at 127.0.0.1 (where nothing listens), with 01 콜라 at 1500 and
  // 02 사이다 at 1400, 10 units each.
  static std::vector<std::string> standard(std::vector<std::string> more) {
    // The peer's port comes from closedPort(), so an exchange that the node starts with machine 2
    // fails quickly instead of reaching a real machine. `more` goes last, and the constructor
    // still finds a --timeout-ms in it.
    std::vector<std::string> args = {
        "--id",   "1",
        "--peer", "2,3,4,127.0.0.1," + std::to_string(closedPort()),
        "--item", "01,콜라,1500,10",
        "--item", "02,사이다,1400,10"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Waits until the node answers a stock question; false (with its output
  // in a test failure) when it ended or did not answer in time.
  bool waitServing() {
    // An exited process also ends the wait, so a node that dies at startup is reported immediately
    // and not after the full 15 seconds.
    const bool serving =
        waitFor([this] { return process_->hasExited() || answersStock(port_); },
                kStartLimitMs);
    // The wait can end for either reason, so the exit is checked again. An answer on the port from
    // a process that has since ended does not count as serving.
    if (serving && !process_->hasExited()) return true;
    ADD_FAILURE() << "node is not serving on port " << port_ << "\n"
                  << process_->output() << process_->errors();
    return false;
  }

  // Waits until the console has written `text` `times` times.
  bool waitConsole(const std::string& text, int times) {
    // Counts from the start of the output, so `times` is cumulative: after one completed sale, the
    // next one is awaited with 2, not 1. More occurrences than asked for also satisfy it.
    const bool seen = process_->waitUntilOutput(
        [&](const std::string& out) { return occurrences(out, text) >= times; },
        kStartLimitMs);
    if (!seen) {
      ADD_FAILURE() << "console did not show \"" << text << "\" " << times
                    << " times:\n"
                    << process_->output();
    }
    return seen;
  }

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  int port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  const int port_;
  // Created at the end of the constructor, once the launch options are complete; destroying it is
  // what ends the node when a test returns early.
  std::unique_ptr<ChildProcess> process_;
};

// The exit code of a wait status; -1 when the process did not exit.
int exitCode(int status) {
  // WIFEXITED has to come first. For a process killed by signal 9 the wait status is 9, from which
  // WEXITSTATUS alone would give 0 and make a killed node look like a clean exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compares whole lines, as a notification may carry several assignments in one message. "READY=1"
// is found between other lines, but not inside a longer line such as "XREADY=1". A last line
// without a newline counts too.
bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  for (std::string each; std::getline(lines, each);) {
    if (each == line) return true;
  }
  return false;
}

// The certification codes of the prepayments received that the state file
// holds, read through a connection of its own.
std::set<std::string> receivedCodes(const std::string& path) {
  std::set<std::string> codes;
  sqlite3* db = nullptr;
  // Opened read-only, so that looking at the stored codes cannot create or alter the file under
  // test.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    // SQLite normally hands out a connection even when opening fails, so it has to be closed on
    // this path as well, after its error text has been read.
    sqlite3_close(db);
    return codes;
  }
  // Waits up to 5 seconds for a lock held by another connection before a read gives up with a busy
  // error.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT cert_code FROM sales WHERE prepaid_for = 0",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  // A failed prepare leaves the statement null, which skips the loop; finalizing null below does
  // nothing. The function then returns an empty set, with the failure already recorded.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* code = sqlite3_column_text(stmt, 0);
    // A NULL column arrives as a null pointer, which must not be turned into a string directly.
    codes.insert(code ? reinterpret_cast<const char*>(code) : "");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return codes;
}

// The event lines of a log file, each without its leading time stamp.
std::vector<std::string> eventLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(readFile(path));
  for (std::string line; std::getline(text, line);) {
    // The stamp is taken to be what precedes the first blank. Cutting it off lets tests compare
    // complete lines, since the rest is the same from run to run. A line without a blank is kept
    // whole.
    const auto blank = line.find(' ');
    lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return lines;
}

// 46656, the number of values that three base-36 digits can tell apart. The storm's clients stop
// below it because a higher number would repeat an earlier code.
constexpr int kCodesPerClient = 36 * 36 * 36;

// The five-character code of request `n` (below kCodesPerClient) of client
// `client` (0 to 9): 'c', the client, `n` in three base-36 digits.
std::string freshCode(int client, int n) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string code = "c" + std::to_string(client);
  // The scale runs through 1296, 36 and 1, and integer division then makes it 0. For client 3 and
  // n = 1300 the digits are 1300 / 1296 = 1, 36 % 36 = 0 and 1300 % 36 = 4, which gives "c3104".
  // The client's digit keeps codes of different clients apart.
  for (int scale = 36 * 36; scale > 0; scale /= 36) {
    code += kDigits[n / scale % 36];
  }
  return code;
}

// Counts exact matches of the whole line, so a line with one more field is not counted. Tests use
// it to show that an event was written once and not twice.
int countLine(const std::vector<std::string>& lines, const std::string& line) {
  int found = 0;
  for (const std::string& each : lines) found += each == line;
  return found;
}

TEST(NodeService,
     NotifiesReadyWhenServingAndStoppingOnSigtermThenExitsCleanly) {
  // Declared before the node, so it is destroyed after it: the directory outlives the process that
  // writes into it. The other tests keep the same order.
  TempDir dir;
  // Bound before the node starts; a notification sent to a path where nobody listens yet would be
  // lost.
  NotifySocket notifications(dir.file("notify"));
  ASSERT_TRUE(notifications.bound());
  const std::string state = dir.file("state.db");
  Node node(dir, Node::standard({"--state", state}), false,
            {"NOTIFY_SOCKET=" + dir.file("notify")});

  const std::string ready = notifications.next(kStartLimitMs);
  ASSERT_TRUE(hasLine(ready, "READY=1")) << ready << node.process().errors();
  EXPECT_TRUE(answersStock(node.port()));
  // An empty result means that no message came within 200 ms: readiness is announced once, and
  // stopping is not announced before it is asked for.
  EXPECT_EQ(notifications.next(200), "");

  const int status = node.process().stop(kStopGraceMs);
  // Read after the process has ended, which works because the message waits in the test's own
  // socket until it is fetched.
  EXPECT_TRUE(hasLine(notifications.next(1000), "STOPPING=1"));
  EXPECT_EQ(exitCode(status), 0) << node.process().errors();
  EXPECT_TRUE(exists(state));
  // SQLite removes these two side files when the last connection closes in order. Finding one here
  // would mean that the node ended without closing its database.
  EXPECT_FALSE(exists(state + "-wal"));
  EXPECT_FALSE(exists(state + "-shm"));
}

TEST(NodeService, SigtermDuringAStormKeepsExactlyThePrepaymentsAnsweredT) {
  TempDir dir;
  const std::string state = dir.file("state.db");
  // Far more than the storm can use up, so that a request for one unit is not refused for lack of
  // stock. Refusals come from the requests for kUnits + 1.
  constexpr int kUnits = 100000;
  Node node(
      dir,
      {"--id", "1", "--peer", "2,3,4,127.0.0.1," + std::to_string(closedPort()),
       "--item", "01,콜라,1500," + std::to_string(kUnits), "--state", state},
      false);
  ASSERT_TRUE(node.waitServing());

  // Eight clients; every third request is a stock question, and about one
  // prepayment in five asks for more than the node holds, so that some are
  // answered F whatever the timing. SIGTERM comes once 300 were accepted.
  Mutex mutex;
  std::map<std::string, char> answers;  // guarded by mutex
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < 8; ++client) {
    clients.emplace_back([&, client] {
      // The flag is read without the mutex, hence atomic. A client that is in the middle of a
      // request finishes it and records the answer before it sees the flag.
      for (int n = 0; !stop && n < kCodesPerClient; ++n) {
        if (n % 3 == 2) {
          answersStock(node.port());
          continue;
        }
        // A fresh code for each prepayment ties a row in the state file to exactly one recorded
        // answer.
        const std::string codeText = freshCode(client, n);
        // Of n = 0 to 14, five are stock questions (2, 5, 8, 11, 14) and ten are prepayments.
        // Among those ten, 4 and 9 ask for 100001 units, which gives the one in five; 14 would
        // too, but is a stock question.
        const char answer =
            prepay(node.port(), codeText, "01", n % 5 == 4 ? kUnits + 1 : 1);
        if (answer == 'T') ++accepted;
        MutexLock lock(mutex);
        answers[codeText] = answer;
      }
    });
  }
  // EXPECT and not ASSERT: returning from the test here would destroy threads that are still
  // joinable, which terminates the whole test program.
  EXPECT_TRUE(waitFor([&] { return accepted >= 300; }, 60000));
  // The node is stopped while the clients are still asking, and the flag is set afterwards. The
  // other way round, the load would be gone before the shutdown began and the test would prove
  // nothing about it.
  const int status = node.process().stop(kStopGraceMs);
  stop = true;
  // After the joins no other thread touches `answers`, so it is read below without the lock.
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(exitCode(status), 0) << node.process().errors();

  const std::set<std::string> stored = receivedCodes(state);
  std::map<char, int> tally;
  for (const auto& [code, answer] : answers) {
    ++tally[answer];
    // '?' counts as not stored: a hold whose answer did not reach the asker must not stay in the
    // file, or units would be set aside for a code that nobody was promised.
    EXPECT_EQ(stored.count(code), answer == 'T' ? 1u : 0u)
        << code << " answered " << answer;
  }
  const std::string summary = "answered T " + std::to_string(tally['T']) +
                              ", F " + std::to_string(tally['F']) +
                              ", nothing " + std::to_string(tally['?']);
  EXPECT_GE(tally['T'], 300) << summary;
  EXPECT_GE(tally['F'], 1) << summary;
  // The loop above looks only at codes that the clients recorded. Equal sizes also rule out a
  // stored code that is in none of their answers.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(tally['T']));
}

// A console whose output is a pipe that its reader has closed: the writes
// fail (SIGPIPE is ignored), the menu stops, and the server goes on.
TEST(NodeService, ClosedConsoleOutputLeavesTheServerRunning) {
  TempDir dir;
  const int port = closedPort();
  // Serves as the state file and as a mark in the command line. The node is a child of the shell,
  // so the test has no process handle for it and finds it by this path.
  const std::string marker = dir.file("node.db");
  ChildLaunch launch;
  launch.argv = {"/bin/sh", "-c",
                 std::string(DVM_BINARY) + " --listen 127.0.0.1 --port " +
                     std::to_string(port) + " --state " + marker +
                     " --peer 2,3,4,127.0.0.1," + std::to_string(closedPort()) +
                     " | head -c 10 >/dev/null"};
  launch.input = ChildInput::kPipe;
  launch.stdoutPath = dir.file("out");
  launch.stderrPath = dir.file("err");
  ChildProcess shell(launch);
  // The menu is written again for every line typed, after head has gone.
  for (int i = 0; i < 20; ++i) shell.write("3\n");
  EXPECT_TRUE(waitFor([port] { return answersStock(port); }, 20000));
  // Gives the failing console writes time to take effect; the second question below then catches a
  // server that went down shortly after it first answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(answersStock(port)) << readFile(dir.file("err"));
  // Matches against full command lines, so the shell is found as well as the node, because its -c
  // text contains the same path.
  runCommand({"/usr/bin/pkill", "-TERM", "-f", marker}, 10000);
  shell.closeInput();
  EXPECT_TRUE(waitFor([&shell] { return shell.hasExited(); }, 20000));
}

// Under a hard limit of 300 descriptors, the default 2048 connections do
// not fit: the node says so in one line and accepts only what fits. Idle
// connections beyond that are closed at once, no accept fails, and once
// they are gone the node answers again.
TEST(NodeService, OpenFileLimitBelowTheSettingsLowersWhatIsAccepted) {
  TempDir dir;
  const int port = closedPort();
  ChildLaunch launch;
  launch.argv = {"/usr/bin/prlimit",
                 "--nofile=300:300",
                 DVM_BINARY,
                 "--listen",
                 "127.0.0.1",
                 "--port",
                 std::to_string(port),
                 "--peer",
                 "2,3,4,127.0.0.1," + std::to_string(closedPort())};
  launch.input = ChildInput::kNull;
  launch.stdoutPath = dir.file("node.out");
  launch.stderrPath = dir.file("node.err");
  ChildProcess node(launch);
  ASSERT_TRUE(waitFor([&] { return node.hasExited() || answersStock(port); },
                      kStartLimitMs))
      << node.errors();
  const std::string line =
      "dvm: the open-file limit 300 is below the 2095 descriptors that "
      "--max-connections 2048 needs with the 47 kept for the node itself and "
      "1 other machine; accepting at most 253 connections\n";
  EXPECT_EQ(node.errors(), line);

  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = -1;
    if (connectTo("127.0.0.1", port, kExchangeMs, &fd) ==
        ConnectStatus::kConnected) {
      idle.push_back(fd);
    }
  }
  // Those past what fits are closed by the node at once; the others stay
  // open until the node's 3 s time limit. Of the 253 that fit, 190 are the
  // unlisted room and 63 kept for listed machines: 127.0.0.1, listed, holds
  // half the first (counted as unlisted, as nobody is looked up until then)
  // and its share of the second, half of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int closedAtOnce = 0;
  for (int fd : idle) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) ++closedAtOnce;
  }
  EXPECT_GE(closedAtOnce, 400 - 253);
  EXPECT_EQ(static_cast<int>(idle.size()) - closedAtOnce, 190 / 2 + 63 / 2);
  for (int fd : idle) closeSocket(fd);
  EXPECT_TRUE(waitFor([&] { return answersStock(port); }, kStartLimitMs));
  EXPECT_EQ(node.errors(), line) << "no accept failed";
  EXPECT_EQ(WEXITSTATUS(node.stop(kStopGraceMs)), 0);
}

// Descriptors the process `pid` has open.
int openDescriptors(pid_t pid) {
  int count = 0;
  DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (folder == nullptr) return -1;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count;
}

// Under a hard limit of 2400 descriptors the kiosk, metrics and the control
// socket, each held at its most connections, leave the request server the
// connections the node says it accepts: a flood of them past that is
// closed at once, and no accept fails for want of a descriptor.
TEST(NodeService, OpenFileLimitKeepsRoomForTheKioskMetricsAndControl) {
  TempDir dir;
  const int port = closedPort();
  const int kiosk = closedPort();
  const int metrics = closedPort();
  const std::string control = dir.file("control.sock");
  ChildLaunch launch;
  launch.argv = {
      "/usr/bin/prlimit", "--nofile=2400:2400",
      DVM_BINARY,         "--no-console",
      "--listen",         "127.0.0.1",
      "--port",           std::to_string(port),
      "--kiosk",          "127.0.0.1:" + std::to_string(kiosk),
      "--metrics",        "127.0.0.1:" + std::to_string(metrics),
      "--control",        control,
      "--peer",           "2,3,4,127.0.0.1," + std::to_string(closedPort())};
  launch.stdoutPath = dir.file("node.out");
  launch.stderrPath = dir.file("node.err");
  ChildProcess node(launch);
  ASSERT_TRUE(waitFor([&] { return node.hasExited() || answersStock(port); },
                      kStartLimitMs))
      << node.errors();
  const int idle = openDescriptors(node.pid());
  EXPECT_NE(node.errors().find(
                "dvm: the open-file limit 2400 is below the 4252 descriptors "
                "that --max-connections 2048 needs with the 2204 kept for the "
                "node itself, 1 other machine, the kiosk, metrics and the "
                "control socket; accepting at most 196 connections\n"),
            std::string::npos)
      << node.errors();

  // 64 addresses of 8 connections each fill the kiosk's 512 (8 from one
  // address at most) and the metrics endpoint's 512, and are opened again
  // as they are cut; the control socket holds its 64.
  SlowClients kioskClients("127.0.0.1", kiosk, 64, 8,
                           std::chrono::milliseconds(100));
  SlowClients metricsClients("127.0.0.1", metrics, 64, 8,
                             std::chrono::milliseconds(100));
  std::vector<int> controls;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s",
                  control.c_str());
    ASSERT_EQ(
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
        0);
    controls.push_back(fd);
  }
  // Nearly all of them at once: the kiosk's and metrics' are cut and
  // opened again all the time.
  EXPECT_TRUE(
      waitFor([&] { return openDescriptors(node.pid()) >= idle + 1000; },
              kStartLimitMs))
      << openDescriptors(node.pid()) << " open, " << idle << " when idle";

  // Past the request server's room, from 16 unlisted addresses.
  std::vector<int> asking;
  for (int i = 0; i < 2048; ++i) {
    const int fd =
        connectFrom("127.0.2." + std::to_string(i % 16 + 1), "127.0.0.1", port);
    if (fd >= 0) asking.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(node.errors().find("Accept failed"), std::string::npos)
      << node.errors() << openDescriptors(node.pid()) << " open";

  kioskClients.stop();
  metricsClients.stop();
  for (int fd : asking) ::close(fd);
  for (int fd : controls) ::close(fd);
  EXPECT_TRUE(waitFor([&] { return answersStock(port); }, kStartLimitMs));
  EXPECT_EQ(WEXITSTATUS(node.stop(kStopGraceMs)), 0) << node.errors();
}

TEST(NodeService, PortInUseWithoutConsoleExitsOneNamingTheAddress) {
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is 0, so the kernel picks a free one and getsockname() below reads it
  // back. The socket stays open until the node has ended, which is what makes the node's own bind
  // fail.
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  ASSERT_EQ(listen(held, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length),
            0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  std::string out;
  std::string err;
  const int status =
      runCommand({DVM_BINARY, "--listen", "127.0.0.1", "--port", port, "--peer",
                  "2,3,4,127.0.0.1," + std::to_string(closedPort())},
                 30000, &out, &err);
  close(held);
  EXPECT_EQ(status, 1) << out << err;
  EXPECT_NE(err.find("Bind failed\n"), std::string::npos) << err;
  EXPECT_NE(err.find("dvm: cannot listen on 127.0.0.1:" + port +
                     ": Address already in use\n"),
            std::string::npos)
      << err;
  // The banner on standard output would tell an operator that the node is serving, so it must not
  // appear when the port could not be had.
  EXPECT_EQ(out.find("DVM Controller Server is running"), std::string::npos)
      << out;
}

TEST(NodeService, MetricsPortInUseExitsOneNamingTheAddress) {
  Listener held;
  ASSERT_EQ(held.open("127.0.0.1", 0), Listener::Status::kListening);
  const std::string where = "127.0.0.1:" + std::to_string(held.port());

  std::string out;
  std::string err;
  const int status =
      runCommand({DVM_BINARY, "--listen", "127.0.0.1", "--port",
                  std::to_string(closedPort()), "--metrics", where, "--peer",
                  "2,3,4,127.0.0.1," + std::to_string(closedPort())},
                 30000, &out, &err);
  EXPECT_EQ(status, 1) << out << err;
  // Equality, not a search: this must be the sole message, which also shows that the node's
  // service port was not what failed.
  EXPECT_EQ(err, "dvm: cannot serve metrics on " + where +
                     ": Address already in use\n");
  EXPECT_EQ(out.find("DVM Controller Server is running"), std::string::npos)
      << out;
}

// /healthz is 503 from a failed state write until a write succeeds.
TEST(NodeService, HealthTurnsWhileStateWritesFail) {
  TempDir dir;
  const std::string state = dir.file("state.db");
  const int metricsPort = closedPort();
  Node node(dir,
            Node::standard({"--state", state, "--metrics",
                            "127.0.0.1:" + std::to_string(metricsPort)}),
            true);
  ASSERT_TRUE(node.waitServing());
  ASSERT_EQ(httpRequest("127.0.0.1", metricsPort, "/healthz").status, 200);

  // The trigger rejects inserts into the sales table and nothing else, so the state file remains
  // open and readable while a hold cannot be recorded.
  refuseStateWrites(state, "BEFORE INSERT ON sales");
  // A hold that cannot be written is refused and not accepted from memory, as the asker would
  // otherwise rely on a promise that a restart forgets.
  EXPECT_EQ(prepay(node.port(), "wf001", "02", 1), 'F');
  HttpReply health = httpRequest("127.0.0.1", metricsPort, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "writes to the state file " + state + " fail\n");
  // The newlines on both sides tie the match to a complete sample line, so a HELP or TYPE comment
  // that mentions the name cannot satisfy it.
  EXPECT_NE(httpRequest("127.0.0.1", metricsPort, "/metrics")
                .body.find("\ndvm_healthy 0\n"),
            std::string::npos);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(state.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // The node has the same file open, so the DROP may have to wait for its lock.
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  // Still failing until a write has gone through.
  EXPECT_EQ(httpRequest("127.0.0.1", metricsPort, "/healthz").status, 503);
  EXPECT_EQ(prepay(node.port(), "wf002", "02", 1), 'T');
  health = httpRequest("127.0.0.1", metricsPort, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
}

// Stock questions whose asker resets right after asking (as a search does
// once a nearer machine decided) are counted as asker_gone of their type,
// never as errors, and leave nothing in the event log.
TEST(NodeService, StockQuestionsGivenUpByTheirAskerAreNoErrors) {
  TempDir dir;
  const std::string log = dir.file("events.log");
  const int metricsPort = closedPort();
  Node node(dir,
            Node::standard({"--log", log, "--metrics",
                            "127.0.0.1:" + std::to_string(metricsPort)}),
            false);
  ASSERT_TRUE(node.waitServing());
  constexpr int kAsked = 20;
  for (int i = 0; i < kAsked; ++i) {
    int fd = -1;
    ASSERT_EQ(connectTo("127.0.0.1", node.port(), kExchangeMs, &fd),
              ConnectStatus::kConnected);
    ASSERT_TRUE(sendText(fd,
                         "msg_type:req_stock;src_id:M2;dst_id:M1;item_code:01;"
                         "item_num:1;"));
    // Lingering for 0 seconds makes the close send a reset instead of an orderly end, so a reply
    // that the node writes afterwards runs into an error.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    closeSocket(fd);
  }
  // Gives -1 for a series that is not exposed, so the checks for 0 below also require the error
  // counters to be present.
  const auto sample = [&](const std::string& series) {
    const std::string text = sampleOf(
        httpRequest("127.0.0.1", metricsPort, "/metrics").body, series);
    return text.empty() ? -1 : std::stoi(text);
  };
  const std::string gone =
      "dvm_requests_total{result=\"asker_gone\",type=\"stock\"}";
  // Each question is counted answered once read; a reply that then found
  // its asker gone is counted again, as asker_gone.
  EXPECT_TRUE(waitFor(
      [&] { return sample(gone) >= 1 && sample("dvm_connections_open") == 0; },
      kStartLimitMs))
      << httpRequest("127.0.0.1", metricsPort, "/metrics").body;
  for (const char* type : {"unknown", "stock", "prepay"}) {
    EXPECT_EQ(
        sample(std::string("dvm_requests_total{result=\"error\",type=\"") +
               type + "\"}"),
        0)
        << type;
  }
  for (const std::string& line : eventLines(log)) {
    EXPECT_TRUE(line.find("event=start") != std::string::npos) << line;
  }
}

TEST(NodeService, EventLogHasOneLinePerOperationAndFollowsARename) {
  TempDir dir;
  const std::string log = dir.file("events.log");
  const std::string control = dir.file("control.sock");
  Node node(dir, Node::standard({"--log", log, "--control", control}), true);
  ASSERT_TRUE(node.waitServing());
  ASSERT_TRUE(node.process().write("1\n01 2\n\n"));
  ASSERT_TRUE(node.waitConsole(kPaid, 1));
  EXPECT_EQ(prepay(node.port(), "lg001", "02", 3), 'T');
  EXPECT_EQ(ctl(control, {"restock", "01", "5"}).status, 0);
  EXPECT_EQ(ctl(control, {"release", "lg001"}).status, 0);

  const std::vector<std::string> expected = {
      "machine=1 event=sale source=console item=01 units=2 value=3000",
      "machine=1 event=prepayment_received source=peer item=02 units=3 "
      "value=4200 peer=2 code=lg001 result=accepted",
      "machine=1 event=restock source=operator item=01 units=5 value=13 "
      "detail=add",
      "machine=1 event=release source=operator item=02 units=3 peer=2 "
      "code=lg001 detail=operator"};
  waitFor(
      [&] {
        const std::vector<std::string> lines = eventLines(log);
        for (const std::string& line : expected) {
          if (countLine(lines, line) == 0) return false;
        }
        return true;
      },
      kStartLimitMs);
  const std::vector<std::string> before = eventLines(log);
  for (const std::string& line : expected) {
    EXPECT_EQ(countLine(before, line), 1) << line << "\n" << readFile(log);
  }

  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_TRUE(node.process().sendSignal(SIGUSR1));
  ASSERT_TRUE(waitFor([&] { return exists(log); }, kStartLimitMs));
  EXPECT_EQ(ctl(control, {"restock", "02", "--set", "4"}).status, 0);
  const std::string afterRename =
      "machine=1 event=restock source=operator item=02 units=-6 value=4 "
      "detail=set";
  EXPECT_TRUE(
      waitFor([&] { return countLine(eventLines(log), afterRename) == 1; },
              kStartLimitMs))
      << readFile(log);
  EXPECT_EQ(eventLines(log + ".1"), before);
}

TEST(NodeService, PrometheusScrapesTheNodeAndHealthFollowsTheStateFileLock) {
  if (access(kPrometheusBinary, X_OK) != 0) {
    GTEST_SKIP() << kPrometheusBinary
                 << " is absent (scripts/setup.sh test installs it)";
  }
  TempDir dir;
  const std::string state = dir.file("state.db");
  const int metricsPort = closedPort();
  Node node(dir,
            Node::standard({"--state", state, "--metrics",
                            "127.0.0.1:" + std::to_string(metricsPort)}),
            true);
  ASSERT_TRUE(node.waitServing());
  // Three sales in one write: 2 and then 1 of item 01, and 4 of item 02. The console takes them
  // one after another, and the third payment line shows that it is through.
  ASSERT_TRUE(node.process().write("1\n01 2\n\n1\n01 1\n\n1\n02 4\n\n"));
  ASSERT_TRUE(node.waitConsole(kPaid, 3));
  EXPECT_EQ(prepay(node.port(), "mt001", "02", 1), 'T');

  // From 10 units each, item 01 has 10 - 3 = 7 left and item 02 has 10 - 4 - 1 = 5, with the one
  // prepaid unit held. dvm_sales_total counts purchases, not units, hence 2 and 1. The values are
  // 3 * 1500 = 4500 and 4 * 1400 = 5600. An empty result means that the samples matched in time.
  EXPECT_EQ(
      scrapeUntil(
          "127.0.0.1:" + std::to_string(metricsPort),
          {{"dvm_units_on_hand", "item", {{"01", 7}, {"02", 5}}},
           {"dvm_units_held", "item", {{"01", 0}, {"02", 1}}},
           {"dvm_sales_total", "item", {{"01", 2}, {"02", 1}}},
           {"dvm_sold_value_won_total", "item", {{"01", 4500}, {"02", 5600}}},
           {"dvm_prepayments_received_total",
            "result",
            {{"accepted", 1}, {"refused", 0}}}},
          std::chrono::seconds(60)),
      "");

  const HttpReply exposition =
      httpRequest("127.0.0.1", metricsPort, "/metrics");
  ASSERT_EQ(exposition.status, 200);
  const std::string text = dir.file("metrics.txt");
  writeFile(text, exposition.body);
  std::string lint;
  // promtool reads the exposition from standard input, so a shell is used to redirect the saved
  // file into it.
  EXPECT_EQ(runCommand({"/bin/sh", "-c",
                        "exec /usr/bin/promtool check metrics < " + text},
                       30000, &lint),
            0)
      << lint;

  HttpReply health = httpRequest("127.0.0.1", metricsPort, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(state.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  // Asked while the lock is held. The rollback follows before any check, so a failed expectation
  // cannot leave the file locked for the node.
  health = httpRequest("127.0.0.1", metricsPort, "/healthz");
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(health.status, 503);
  // One newline, at the very end, means that the reason is a single line, which suits monitoring
  // that shows the body as it is.
  EXPECT_EQ(occurrences(health.body, "\n"), 1) << health.body;
  EXPECT_EQ(health.body.back(), '\n');
  EXPECT_NE(health.body.find(state), std::string::npos) << health.body;

  health = httpRequest("127.0.0.1", metricsPort, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
}

// The price lines of a sale of one unit of 01 콜라 at `price`.
std::string colaLine(int price) {
  const std::string won = std::to_string(price) + "원";
  return "음료 가격 총 " + won + " (콜라 (01) 1개 " + won + " * 1)";
}

TEST(NodeService, OperatorChangesSurviveAKillAndARestart) {
  TempDir dir;
  const std::string config = dir.file("node.toml");
  const std::string state = dir.file("state.db");
  const std::string control = dir.file("control.sock");
  // Built once, so the rewritten configurations differ in nothing but the prices, and a reload has
  // no other change to apply.
  const std::string peer =
      "peer = \"2,3,4,127.0.0.1," + std::to_string(closedPort()) + "\"\n";
  // The configured stock stays at 10 on each rewrite. After the restart the node must keep the
  // counts from the state file and not go back to this number.
  const auto writeConfig = [&](int colaPrice, int ciderPrice) {
    writeFile(config, "id = 1\n" + peer + "item = [\"01,콜라," +
                          std::to_string(colaPrice) + ",10\", \"02,사이다," +
                          std::to_string(ciderPrice) + ",10\"]\n");
  };
  const std::vector<std::string> args = {"--config", config,      "--state",
                                         state,      "--control", control};
  writeConfig(1500, 1400);
  {
    Node node(dir, args, true);
    ASSERT_TRUE(node.waitServing());
    ASSERT_TRUE(node.process().write("1\n01 1\n\n"));
    ASSERT_TRUE(node.waitConsole(kPaid, 1));
    EXPECT_EQ(ctl(control, {"restock", "01", "5"}).status, 0);
    EXPECT_EQ(ctl(control, {"restock", "02", "--set", "3"}).status, 0);
    EXPECT_EQ(prepay(node.port(), "hold1", "01", 2), 'T');
    EXPECT_EQ(prepay(node.port(), "hold2", "02", 1), 'T');
    EXPECT_EQ(ctl(control, {"release", "hold2"}).status, 0);

    writeConfig(1700, 1400);
    const CtlRun reload = ctl(control, {"reload"});
    EXPECT_EQ(reload.status, 0) << reload.err;
    EXPECT_NE(reload.out.find("price of 01: 1500 -> 1700"), std::string::npos)
        << reload.out;
    ASSERT_TRUE(node.process().write("1\n01 1\n\n"));
    ASSERT_TRUE(node.waitConsole(kPaid, 2));
    const std::string console = node.process().output();
    // One line at each price: the reload applied to the second sale and did not alter the first.
    EXPECT_EQ(occurrences(console, colaLine(1500)), 1) << console;
    EXPECT_EQ(occurrences(console, colaLine(1700)), 1) << console;

    writeConfig(1700, 1600);
    // The second way to reload. A signal gives no reply, so the new price is looked for in the
    // stock list.
    ASSERT_TRUE(node.process().sendSignal(SIGHUP));
    // Each poll starts a process, so the interval is 200 ms instead of the default 20.
    EXPECT_TRUE(waitFor(
        [&] {
          const json stock = ctlJson(control, {"stock"});
          return stock.is_array() && stock.size() == 2 &&
                 stock[1].value("price", 0) == 1600;
        },
        kStartLimitMs, 200));
    // Ends the node with no chance to save anything, so what the second node knows must have been
    // written when each change was made.
    node.process().kill();
  }

  Node node(dir, args, false);
  ASSERT_TRUE(node.waitServing());
  // Item 01: 10 - 1 sold + 5 - 2 held - 1 sold = 11. Item 02: set to 3, one unit held and released
  // again, so 3. The prices are those of the last configuration.
  EXPECT_EQ(ctlJson(control, {"stock"}), json::parse(R"([
      {"code": "01", "name": "콜라", "price": 1700, "units": 11, "held": 2},
      {"code": "02", "name": "사이다", "price": 1600, "units": 3, "held": 0}
  ])"));
  json codes = ctlJson(control, {"codes"});
  ASSERT_TRUE(codes.is_array() && codes.size() == 1) << codes.dump();
  EXPECT_GE(codes[0].value("age_seconds", -1), 0);
  // The age depends on how long the restart took, so it is checked on its own and removed to let
  // the rest be compared exactly.
  codes[0].erase("age_seconds");
  EXPECT_EQ(codes[0], json::parse(R"({"kind": "held", "code": "hold1",
      "item_code": "01", "units": 2, "from": 2})"));
  const json audit = ctlJson(control, {"audit"});
  ASSERT_TRUE(audit.contains("items")) << audit.dump();
  EXPECT_EQ(audit["items"][0]["code"], "01");
  EXPECT_EQ(audit["items"][0]["price"], 1700);
  EXPECT_EQ(audit["items"][0]["lifetime"]["sold_units"], 2);
  // The lifetime value adds up what was charged at the time, 3200, rather than two units at the
  // current price, 3400.
  EXPECT_EQ(audit["items"][0]["lifetime"]["sold_value"], 1500 + 1700);
  EXPECT_EQ(audit["items"][0]["lifetime"]["accepted_units"], 2);
  EXPECT_EQ(audit["items"][1]["lifetime"]["released_units"], 1);
}

TEST(NodeService, HeldCodeIsReleasedWhenItsHoldHoursHavePassed) {
  TempDir dir;
  const std::string log = dir.file("events.log");
  const std::string control = dir.file("control.sock");
  Node node(dir,
            Node::standard(
                {"--hold-hours", "0.0005", "--log", log, "--control", control}),
            false);
  ASSERT_TRUE(node.waitServing());
  ASSERT_EQ(prepay(node.port(), "ex001", "01", 3), 'T');

  // The initial stock: after the release the 3 units are back on hand and nothing is held. The
  // 0.0005 hours given above are 1.8 seconds, long enough for the hold to be answered first.
  const json restored = json::parse(R"([
      {"code": "01", "name": "콜라", "price": 1500, "units": 10, "held": 0},
      {"code": "02", "name": "사이다", "price": 1400, "units": 10, "held": 0}
  ])");
  EXPECT_TRUE(waitFor(
      [&] {
        return ctlJson(control, {"codes"}) == json::array() &&
               ctlJson(control, {"stock"}) == restored;
      },
      30000, 200))
      << ctl(control, {"codes"}).out << ctl(control, {"stock"}).out;
  const std::string expired =
      "machine=1 event=release item=01 units=3 peer=2 code=ex001 "
      "detail=expired";
  EXPECT_TRUE(waitFor([&] { return countLine(eventLines(log), expired) == 1; },
                      kStartLimitMs))
      << readFile(log);
}

// Machine 2 fails its first exchange at once, and then holds the
// connection of the background probe that follows without answering (the
// time limit is a minute). While that probe waits, a held code past its
// hold time is released all the same; SIGTERM stops the node while machine
// 2 still holds the probe's connection, the probe logged as cancelled.
TEST(NodeService, ProbeInFlightDelaysNeitherHeldCodeReleaseNorTheStop) {
  // Declared before the peer, whose handler refers to both, so that they are still alive while the
  // peer is being destroyed.
  std::atomic<bool> letGo{false};
  std::atomic<int> asked{0};
  FakePeer two(FakePeer::Mode::kReply, [&](const std::string&) {
    if (++asked > 1) {
      // At most 6000 waits of 10 ms, a minute, so that a test which fails before it sets the flag
      // does not block for ever in the peer.
      for (int wait = 0; wait < 6000 && !letGo; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return std::string();
  });
  TempDir dir;
  const std::string log = dir.file("events.log");
  const std::string control = dir.file("control.sock");
  // Not the standard options, because machine 2 must be the fake peer. 0.0003 hours are 1.08
  // seconds, far below the 60-second exchange limit, so a release that had to wait for the probe
  // would miss the 15 seconds allowed below.
  Node node(
      dir,
      {"--id", "1", "--peer", "2,3,4,127.0.0.1," + std::to_string(two.port()),
       "--item", "01,콜라,1500,10", "--search", "nearest", "--timeout-ms",
       "60000", "--hold-hours", "0.0003", "--log", log, "--control", control},
      false);
  ASSERT_TRUE(node.waitServing());
  // Causes the first exchange, which the peer ends with an empty reply. The status is not checked;
  // what matters is the second request, awaited next, which shows that the background probe has
  // arrived and is being held.
  ctl(control, {"peers", "--probe"});
  ASSERT_TRUE(waitFor([&] { return asked >= 2; }, kStartLimitMs))
      << readFile(log);

  ASSERT_EQ(prepay(node.port(), "ex001", "01", 3), 'T');
  const std::string expired =
      "machine=1 event=release item=01 units=3 peer=2 code=ex001 "
      "detail=expired";
  EXPECT_TRUE(waitFor([&] { return countLine(eventLines(log), expired) == 1; },
                      kStartLimitMs))
      << readFile(log);

  EXPECT_EQ(exitCode(node.process().stop(kStopGraceMs)), 0);
  // Set after the stop has been checked. Letting go earlier would allow the probe to end by
  // itself, and its cancellation would not be tested.
  letGo = true;
  const std::vector<std::string> lines = eventLines(log);
  std::vector<std::string> probes;
  for (const std::string& line : lines) {
    if (line.find("event=peer_exchange peer=2 ") != std::string::npos) {
      // The duration differs from run to run, so the line is cut before it and the remainder
      // compared exactly.
      probes.push_back(line.substr(0, line.find(" seconds=")));
    }
  }
  EXPECT_EQ(probes, (std::vector<std::string>{
                        "machine=1 event=peer_exchange peer=2 result=silent "
                        "detail=probe",
                        "machine=1 event=peer_exchange peer=2 "
                        "result=cancelled detail=probe"}))
      << readFile(log);
  ASSERT_FALSE(lines.empty());
  // The stop event comes last, so the cancelled probe was logged before the node closed its log.
  EXPECT_NE(lines.back().find("event=stop"), std::string::npos)
      << readFile(log);
}

TEST(NodeService, SecondNodeOnTheSameStateFileExitsTwoNamingTheFile) {
  TempDir dir;
  const std::string state = dir.file("state.db");
  Node node(dir, Node::standard({"--state", state}), false);
  ASSERT_TRUE(node.waitServing());

  std::string out;
  std::string err;
  // Status 2 sets this apart from a port that cannot be bound, which exits with 1. The port is a
  // different one, so the state file is the sole conflict.
  EXPECT_EQ(runCommand({DVM_BINARY, "--listen", "127.0.0.1", "--port",
                        std::to_string(closedPort()), "--state", state},
                       30000, &out, &err),
            2);
  EXPECT_EQ(occurrences(err, "\n"), 1) << err;
  EXPECT_EQ(err.rfind("dvm: ", 0), 0u) << err;
  EXPECT_NE(err.find(state), std::string::npos) << err;
  EXPECT_EQ(out, "");
  // The refused start must not have disturbed the node that owns the file.
  EXPECT_TRUE(answersStock(node.port()));
}

TEST(NodeService, CtlExitStatusesAndControlSocketMode) {
  TempDir dir;
  const std::string control = dir.file("control.sock");
  Node node(dir, Node::standard({"--control", control}), false);
  ASSERT_TRUE(node.waitServing());

  struct stat info = {};
  ASSERT_EQ(stat(control.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask removes the file type and keeps the permission and special bits: the owner may read
  // and write, and nobody else has access.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 1 is for a well-formed request that the node turns down, such as an unknown code or
  // item. Status 2 is for wrong usage: a missing or zero count, an unknown subcommand, one
  // argument too many.
  const std::vector<Case> cases = {
      {{"release", "NOPE1"}, 1},   {{"restock", "09", "1"}, 1},
      {{"restock", "01"}, 2},      {{"restock", "01", "0"}, 2},
      {{"frobnicate"}, 2},         {{"status"}, 0},
      {{"restock", "01", "1"}, 0}, {{"release", "NOPE1", "x"}, 2},
  };
  for (const Case& c : cases) {
    const CtlRun run = ctl(control, c.args);
    const std::string name =
        c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(run.status, c.status) << name << "\n" << run.out << run.err;
    // Output and errors do not mix: success writes to standard output alone, failure to standard
    // error alone, so scripts can use either without filtering.
    if (c.status == 0) {
      EXPECT_EQ(run.err, "") << name;
      EXPECT_NE(run.out, "") << name;
    } else {
      EXPECT_EQ(run.out, "") << name;
      EXPECT_EQ(run.err.rfind("dvm ctl: ", 0), 0u) << name << ": " << run.err;
    }
  }
  const json status = ctlJson(control, {"status"});
  EXPECT_EQ(status.value("machine", 0), 1);
  EXPECT_EQ(status.value("port", 0), node.port());
  // 10 units plus the one successful restock of 1; the rejected restocks have changed nothing.
  EXPECT_EQ(ctlJson(control, {"stock"})[0].value("units", 0), 11);
}

}  // namespace

// A state file replaced under the running node (a real mv) is noticed:
// nothing more is acknowledged, /healthz and the metrics turn, the event
// log says why, and a second node cannot start on the replaced path.
TEST(NodeService, StateFileReplacedUnderTheNodeIsNeverAcknowledgedInto) {
  TempDir dir;
  const std::string state = dir.file("state.db");
  const std::string log = dir.file("events.log");
  const int metricsPort = closedPort();
  Node node(dir,
            Node::standard({"--state", state, "--log", log, "--metrics",
                            "127.0.0.1:" + std::to_string(metricsPort)}),
            true);
  ASSERT_TRUE(node.waitServing());
  ASSERT_TRUE(node.process().write("1\n01 1\n\n"));
  ASSERT_TRUE(node.waitConsole(kPaid, 1));
  EXPECT_EQ(prepay(node.port(), "mv001", "02", 1), 'T');
  ASSERT_EQ(httpRequest("127.0.0.1", metricsPort, "/healthz").status, 200);

  const std::string other = dir.file("other.db");
  writeFile(other, "not a state file");
  // Both paths are in one directory, so mv is a rename: the path now leads to another file, while
  // the node's open descriptor still refers to the old one. Writes would succeed there and be lost
  // to whoever opens the path.
  ASSERT_EQ(runCommand({"/bin/mv", other, state}, 30000), 0);
  HttpReply health;
  EXPECT_TRUE(waitFor(
      [&] {
        // Stored outside the lambda so that the body of the last reply can be examined after the
        // wait.
        health = httpRequest("127.0.0.1", metricsPort, "/healthz");
        return health.status == 503;
      },
      kStartLimitMs));
  EXPECT_NE(health.body.find(state), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("replaced"), std::string::npos) << health.body;

  EXPECT_EQ(prepay(node.port(), "mv002", "02", 1), 'F');
  ASSERT_TRUE(node.process().write("1\n01 1\n\n"));
  // The console turns the sale down with its wrong-input message. Waiting for it ensures that the
  // purchase has been handled before the payment lines are counted, which must still be one.
  ASSERT_TRUE(
      node.waitConsole("메뉴를 잘못 입력하셨습니다. 다시 입력해주세요.", 1));
  EXPECT_EQ(occurrences(node.process().output(), kPaid), 1);
  const std::string exposition =
      httpRequest("127.0.0.1", metricsPort, "/metrics").body;
  EXPECT_NE(exposition.find("dvm_state_fault{reason=\"replaced\"} 1"),
            std::string::npos)
      << exposition;
  EXPECT_TRUE(waitFor(
      [&] {
        for (const std::string& line : eventLines(log)) {
          if (line.find("event=state_fault") != std::string::npos &&
              line.find("result=replaced") != std::string::npos &&
              line.find(state) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      kStartLimitMs))
      << readFile(log);

  std::string err;
  EXPECT_EQ(runCommand({DVM_BINARY, "--listen", "127.0.0.1", "--port",
                        std::to_string(closedPort()), "--state", state},
                       30000, nullptr, &err),
            2);
  // The path now holds plain text, and yet the message is about a file in use and not about its
  // contents: the first node's claim covers the path even after the replacement.
  EXPECT_NE(err.find("in use by another node"), std::string::npos) << err;
}

// A large state file that was stopped cleanly is served at once; its page
// check runs meanwhile, and damage it finds turns /healthz and is told in
// the event log.
TEST(NodeService, DamageFoundByTheBackgroundPageCheckTurnsHealth) {
  TempDir dir;
  const std::string state = dir.file("state.db");
  {
    // A first run creates the tables and stops in order, which leaves a complete database that the
    // test can enlarge and then edit as a plain file.
    Node first(dir, Node::standard({"--state", state}), false);
    ASSERT_TRUE(first.waitServing());
    ASSERT_EQ(exitCode(first.process().stop(kStopGraceMs)), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
  // At 4092 content bytes per overflow page of 4096, the padding takes over 700 pages, so the
  // middle of the file is sure to lie within it and not in a table that the node needs for
  // serving.
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO meta(key, value) VALUES ('padding', "
                         "zeroblob(3000000))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string bytes = readFile(state);
  ASSERT_GT(bytes.size(), 1u << 20);
  // With a write-ahead log beside it, the main file might not be the whole truth, and an edit
  // there could be hidden by a page from the log.
  ASSERT_FALSE(exists(state + "-wal"));
  // An overflow page in the middle of the padding points nowhere.
  bytes.replace((bytes.size() / 4096 / 2) * 4096, 4, 4, '\xff');
  writeFile(state, bytes);

  const std::string log = dir.file("events.log");
  const int metricsPort = closedPort();
  Node node(dir,
            Node::standard({"--state", state, "--log", log, "--metrics",
                            "127.0.0.1:" + std::to_string(metricsPort)}),
            false);
  // Succeeds in spite of the damage, because the node serves before its page check has come to a
  // result.
  ASSERT_TRUE(node.waitServing());
  HttpReply health;
  EXPECT_TRUE(waitFor(
      [&] {
        health = httpRequest("127.0.0.1", metricsPort, "/healthz");
        return health.status == 503;
      },
      kStartLimitMs));
  EXPECT_NE(health.body.find("damaged"), std::string::npos) << health.body;
  EXPECT_TRUE(waitFor(
      [&] {
        for (const std::string& line : eventLines(log)) {
          if (line.find("event=state_fault") != std::string::npos &&
              line.find("result=damaged") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      kStartLimitMs))
      << readFile(log);
  // Damage turns the health report but does not stop the service: stock questions are still
  // answered.
  EXPECT_TRUE(answersStock(node.port()));
  // Stopped first, so that the node's last writes are finished when the test opens the file.
  ASSERT_EQ(exitCode(node.process().stop(kStopGraceMs)), 0);
  // Damage leaves the file writable: the fault is in its events table too.
  ASSERT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM events WHERE kind = "
                               "'state_fault' AND result = 'damaged'",
                               -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  // Exactly one row, although /healthz was polled repeatedly: the fault is recorded when it is
  // found and not again for each health request.
  EXPECT_EQ(sqlite3_column_int(count, 0), 1);
  sqlite3_finalize(count);
  sqlite3_close(db);
}
