// Kills a node that keeps its state in a file at random moments while
// several clients at once keep sending it prepayment requests, so that its
// writes hold several changes each, and checks after every restart that no
// accepted prepayment was lost, none refused was kept, and no unit was
// created or lost. In process, the same load is shown to share
// transactions.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "core/state_store.h"
#include "domain/item.h"
#include "domain/mutex.h"
#include "domain/sale.h"
#include "net/socket_message.h"
#include "service/test_http.h"
#include "tests/fake_peer.h"
#include "tests/helpers.h"
#include "tests/process.h"
#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUnitsAtStart = 20000;
constexpr int kRounds = 15;
// Clients sending at once, and each one's pause between two requests,
// which spreads the units taken over all rounds rather than selling out in
// the first.
constexpr int kClients = 8;
constexpr int kPauseMs = 5;
constexpr int kExchangeTimeoutMs = 2000;
// Every this many requests one asks for more units than the node ever
// holds, so that refusals occur whatever the speed of the machine.
constexpr int kOversizedEvery = 7;

const char kHandedOut[] = "선결제 한 음료가 제공되었습니다.";
const char kNoPrepayment[] = "이 자판기에서 선결제한 음료가 없습니다.";

enum class Answer { kAccepted, kRefused, kUnknown };

// One request text and its reply, read until the node closes the
// connection; empty when nothing came back.
std::string replyTo(int port, const std::string& request) {
  std::string reply;
  exchangeOnce(
      port, request,
      {kExchangeTimeoutMs, kExchangeTimeoutMs, ReplyRead::kUntilClosed},
      &reply);
  return reply;
}

std::string prepaymentAnswer(const std::string& units, char availability) {
  return "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:01;item_num:" +
         units + ";availability:" + availability + ";";
}

// Asks the node, as machine 2, to accept a prepayment of `units` units of
// "01" under `code`. Unknown when no whole answer arrived.
Answer askPrepayment(int port, const std::string& code, int units) {
  const std::string count = std::to_string(units);
  const std::string reply = replyTo(
      port, "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:" + code +
                ";item_code:01;item_num:" + count + ";");
  const std::string accepted = prepaymentAnswer(count, 'T');
  const std::string refused = prepaymentAnswer(count, 'F');
  if (reply == accepted) return Answer::kAccepted;
  if (reply == refused) return Answer::kRefused;
  if (accepted.compare(0, reply.size(), reply) != 0 &&
      refused.compare(0, reply.size(), reply) != 0) {
    ADD_FAILURE() << "unexpected answer to " << code << ": " << reply;
  }
  return Answer::kUnknown;
}

// The units that the node offers for a stock question of `units` units of
// "01"; -1 when it does not answer.
int offeredUnits(int port, int units) {
  const std::string reply =
      replyTo(port,
              "msg_type:req_stock;src_id:M2;dst_id:M1;item_code:01;"
              "item_num:" +
                  std::to_string(units) + ";");
  if (reply.rfind("msg_type:resp_stock;", 0) != 0) return -1;
  const std::string offered = fieldOf(reply, "item_num");
  return offered.empty() ? -1 : std::stoi(offered);
}

// What the state file holds, read through a connection of its own.
struct StoredState {
  int units = -1;
  std::map<std::string, int> prepaidUnits;  // by certification code
  std::set<std::string> redeemed;
  std::set<std::string> held;  // neither redeemed nor released
  std::vector<std::string> problems;
};

StoredState readStoredState(const std::string& path) {
  StoredState state;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    state.problems.push_back("cannot open " + path);
    return state;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT units FROM stock WHERE item_code = '01'",
                         -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    state.units = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  if (sqlite3_prepare_v2(db,
                         "SELECT cert_code, item_num, item_code, prepaid_for, "
                         "redeemed, released FROM sales ORDER BY number",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    state.problems.push_back(sqlite3_errmsg(db));
  }
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    const std::string code = text ? reinterpret_cast<const char*>(text) : "";
    const unsigned char* item = sqlite3_column_text(stmt, 2);
    if (item == nullptr ||
        std::string(reinterpret_cast<const char*>(item)) != "01" ||
        sqlite3_column_type(stmt, 3) == SQLITE_NULL ||
        sqlite3_column_int(stmt, 3) != 0) {
      state.problems.push_back("not a received prepayment: " + code);
    }
    if (!state.prepaidUnits.emplace(code, sqlite3_column_int(stmt, 1)).second) {
      state.problems.push_back("recorded twice: " + code);
    }
    if (sqlite3_column_int(stmt, 4) != 0) state.redeemed.insert(code);
    if (sqlite3_column_int(stmt, 4) == 0 && sqlite3_column_int(stmt, 5) == 0) {
      state.held.insert(code);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return state;
}

// Every prepayment request sent so far, by code, with what became of it.
// All members are guarded by `mutex`.
struct Ledger {
  Mutex mutex;
  std::map<std::string, int> unitsAsked;
  std::set<std::string> accepted;  // answered T, or found recorded
  std::set<std::string> refused;   // answered F
  std::set<std::string> unknown;   // no answer before the kill
  std::set<std::string> lost;      // unknown and not recorded
};

// Sends prepayment requests one after another until `stop` is set.
void sendRequests(int port, std::atomic<bool>* stop, Ledger* ledger,
                  std::atomic<int>* counter) {
  while (!stop->load()) {
    const int index = counter->fetch_add(1);
    const std::string code = codeFor(index);
    const int units = index % kOversizedEvery == kOversizedEvery - 1
                          ? kUnitsAtStart + 1
                          : 1 + index % 3;
    {
      MutexLock lock(ledger->mutex);
      ledger->unitsAsked[code] = units;
    }
    const Answer answer = askPrepayment(port, code, units);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    MutexLock lock(ledger->mutex);
    if (answer == Answer::kAccepted) {
      ledger->accepted.insert(code);
    } else if (answer == Answer::kRefused) {
      ledger->refused.insert(code);
    } else {
      ledger->unknown.insert(code);
    }
  }
}

// Checks a freshly started node against its file and the ledger, and
// settles the requests whose answers were lost with the previous node.
void checkAfterRestart(const std::string& path, int port, Ledger* ledger) {
  const StoredState stored = readStoredState(path);
  for (const std::string& problem : stored.problems) ADD_FAILURE() << problem;
  ASSERT_GE(stored.units, 0);
  MutexLock lock(ledger->mutex);
  int prepaid = 0;
  for (const auto& [code, units] : stored.prepaidUnits) {
    prepaid += units;
    const auto asked = ledger->unitsAsked.find(code);
    if (asked == ledger->unitsAsked.end()) {
      ADD_FAILURE() << "recorded but never sent: " << code;
      continue;
    }
    EXPECT_EQ(units, asked->second) << code;
    EXPECT_EQ(ledger->refused.count(code), 0u) << "refused but kept: " << code;
    if (ledger->unknown.erase(code) == 1) ledger->accepted.insert(code);
  }
  for (const std::string& code : ledger->accepted) {
    EXPECT_EQ(stored.prepaidUnits.count(code), 1u)
        << "accepted but lost: " << code;
  }
  ledger->lost.insert(ledger->unknown.begin(), ledger->unknown.end());
  ledger->unknown.clear();
  EXPECT_EQ(stored.units + prepaid, kUnitsAtStart);
  EXPECT_TRUE(stored.redeemed.empty());

  EXPECT_EQ(offeredUnits(port, stored.units), stored.units);
  EXPECT_EQ(offeredUnits(port, stored.units + 1), 0);
}

// A state file at `path` of `units` units of "01", padded past the size up
// to which every start checks every page before it serves.
void makeLargeFile(const std::string& path, int units) {
  std::unique_ptr<StateStore> store;
  ASSERT_TRUE(StateStore::open(path, false, &store).ok());
  ASSERT_TRUE(store->addMissingStock({{"01", units}}));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 2000);
  EXPECT_EQ(sqlite3_exec(db,
                         "INSERT INTO meta(key, value) VALUES ('padding', "
                         "zeroblob(3000000))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// With a large file (true), every start after a kill copies the WAL into
// the file and checks its pages in the background while it serves.
class StateCrashTest : public testing::TestWithParam<bool> {
 protected:
  // Starts the node on the state file with the console reading `input`
  // and waits until it answers.
  std::unique_ptr<ChildProcess> startNode(int port,
                                          const std::string& input = "") {
    ChildLaunch launch;
    launch.argv = {DVM_BINARY,
                   "--state",
                   path,
                   "--port",
                   std::to_string(port),
                   "--listen",
                   "127.0.0.1",
                   "--id",
                   "1",
                   "--peer",
                   "2,3,4,127.0.0.1," + std::to_string(closedPort()),
                   "--item",
                   "01,콜라,1500," + std::to_string(kUnitsAtStart),
                   "--timeout-ms",
                   "1000"};
    launch.input = ChildInput::kFile;
    launch.inputPath = dir.file("console.txt");
    writeFile(launch.inputPath, input);
    launch.stdoutPath = outputPath;
    launch.stderrPath = outputPath;
    auto node = std::make_unique<ChildProcess>(launch);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (offeredUnits(port, 0) < 0) {
      if (node->hasExited() || Clock::now() > deadline) {
        ADD_FAILURE() << "node did not start: " << readFile(outputPath);
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return node;
  }

  TempDir dir;
  const std::string path = dir.file("state.db");
  const std::string outputPath = dir.file("output.txt");
};

TEST_P(StateCrashTest, KilledNodeKeepsEveryAcceptedPrepaymentAndNoOther) {
  if (GetParam()) {
    makeLargeFile(path, kUnitsAtStart);
    ASSERT_FALSE(HasFatalFailure());
  }
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 250);
  const auto testDeadline = Clock::now() + std::chrono::seconds(45);

  Ledger ledger;
  std::atomic<int> counter{0};
  for (int round = 0; round < kRounds && Clock::now() < testDeadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int port = closedPort();
    std::unique_ptr<ChildProcess> node = startNode(port);
    ASSERT_NE(node, nullptr);
    checkAfterRestart(path, port, &ledger);
    if (HasFatalFailure()) return;

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(sendRequests, port, &stop, &ledger, &counter);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    stop = true;
    node->kill();
    for (std::thread& client : clients) client.join();
  }

  const std::set<std::string> accepted = [&] {
    const int port = closedPort();
    std::unique_ptr<ChildProcess> node = startNode(port);
    if (node) checkAfterRestart(path, port, &ledger);
    return ledger.accepted;
  }();
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(accepted.size(), 4u);
  ASSERT_FALSE(ledger.refused.empty());
  const std::string refusedCode = *ledger.refused.begin();

  // Three accepted codes at the console, once each; then one of them again
  // and a refused code, neither of which hands anything out.
  const std::vector<std::string> atConsole(accepted.begin(),
                                           std::next(accepted.begin(), 3));
  std::string input;
  for (const std::string& code : atConsole) input += "2\n" + code + "\n\n";
  input += "2\n" + atConsole.front() + "\n" + refusedCode + "\n";
  {
    const int port = closedPort();
    std::unique_ptr<ChildProcess> node = startNode(port, input);
    ASSERT_NE(node, nullptr);
    std::string output;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto count = [&output](const std::string& text) {
      int found = 0;
      for (auto at = output.find(text); at != std::string::npos;
           at = output.find(text, at + 1)) {
        ++found;
      }
      return found;
    };
    while (count(kNoPrepayment) < 2 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      output = readFile(outputPath);
    }
    node->kill();
    output = readFile(outputPath);
    EXPECT_EQ(count(kHandedOut), 3) << output;
    EXPECT_EQ(count(kNoPrepayment), 2) << output;
  }

  const StoredState stored = readStoredState(path);
  EXPECT_EQ(stored.redeemed,
            std::set<std::string>(atConsole.begin(), atConsole.end()));
  if (GetParam()) {
    EXPECT_GT(std::filesystem::file_size(path), 1u << 20);
  }

  std::unique_ptr<StateStore> store;
  const Status opened = StateStore::open(path, false, &store);
  ASSERT_TRUE(opened.ok()) << opened.message();
  std::string error;
  std::map<std::string, int> units;
  std::vector<HeldCode> held;
  ASSERT_TRUE(store->load(&units, &held, &error)) << error;
  ASSERT_EQ(units.count("01"), 1u);
  const Item cola("01", "콜라", 1500);
  DVM dvm(1, Location(1, 2), {{cola, units["01"]}}, {cola}, {}, {},
          MachineLinks{store.get(), nullptr, nullptr, nullptr});
  dvm.restoreHeldCodes(held);
  for (const std::string& code : accepted) {
    const bool redeemedAtConsole =
        std::find(atConsole.begin(), atConsole.end(), code) != atConsole.end();
    EXPECT_EQ(dvm.processPrepaidItem(code), !redeemedAtConsole) << code;
    EXPECT_FALSE(dvm.processPrepaidItem(code)) << code;
  }
  for (const std::set<std::string>* never : {&ledger.refused, &ledger.lost}) {
    for (const std::string& code : *never) {
      EXPECT_FALSE(dvm.processPrepaidItem(code)) << code;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, StateCrashTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Large" : "Small";
                         });

// The load above against a machine in this process, its writes counted:
// prepayments from several clients at once share transactions, every one
// answered T is in the file afterwards, and nothing else is.
TEST(StateGroupCommitTest, ConcurrentPrepaymentsShareTransactions) {
  constexpr int kEach = 100;
  TempDir dir;
  const std::string path = dir.file("group.db");
  std::unique_ptr<StateStore> store;
  const Status opened = StateStore::open(path, false, &store);
  ASSERT_TRUE(opened.ok()) << opened.message();
  ASSERT_TRUE(store->addMissingStock({{"01", kUnitsAtStart}}));
  std::atomic<int> transactions{0};
  const Item cola("01", "콜라", 1500);
  auto dvm = std::make_unique<DVM>(
      1, Location(1, 2), std::map<Item, int>{{cola, kUnitsAtStart}},
      std::list<Item>{cola}, std::list<Sale>{}, otherMachines(),
      MachineLinks{store.get(), tcpPeerLink(), nullptr,
                   [&transactions](double) { ++transactions; }});
  auto served = std::make_unique<ServingMachine>(dvm.get(), 5000);
  ASSERT_TRUE(served->isServing());

  Ledger ledger;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  const int before = transactions.load();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int r = 0; r < kEach; ++r) {
        const std::string code = codeFor(c * kEach + r);
        const int units = 1 + r % 3;
        const Answer answer = askPrepayment(served->port(), code, units);
        MutexLock lock(ledger.mutex);
        ledger.unitsAsked[code] = units;
        if (answer == Answer::kAccepted) ledger.accepted.insert(code);
      }
    });
  }
  while (ready < kClients) std::this_thread::yield();
  go = true;
  for (std::thread& client : clients) client.join();
  const int written = transactions.load() - before;
  served.reset();
  dvm.reset();
  store.reset();

  const int changes = kClients * kEach;
  EXPECT_EQ(ledger.accepted.size(), static_cast<std::size_t>(changes));
  EXPECT_LT(written, changes) << "no transaction held more than one change";
  std::printf("%d prepayments from %d clients in %d transactions\n", changes,
              kClients, written);
  const StoredState stored = readStoredState(path);
  for (const std::string& problem : stored.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(stored.prepaidUnits.size(), ledger.accepted.size());
  int prepaid = 0;
  for (const auto& [code, units] : stored.prepaidUnits) {
    EXPECT_EQ(ledger.accepted.count(code), 1u) << code;
    EXPECT_EQ(units, ledger.unitsAsked[code]) << code;
    prepaid += units;
  }
  EXPECT_EQ(stored.units + prepaid, kUnitsAtStart);
}

// What is done to the state file under a running node.
enum class Change { kCopyOver, kMoveOver, kRemove, kSymlinkSwap, kReadOnly };

struct ChangeCase {
  const char* name;
  Change change;
};

// Runs `argv` and expects it to succeed.
void mustRun(const std::vector<std::string>& argv) {
  std::string output;
  ASSERT_EQ(runCommand(argv, 30000, &output), 0) << argv[0] << ": " << output;
}

// The state file changed under a running node that holds acknowledged
// bookings: the node refuses to acknowledge more, writes a rescue copy
// holding every one of them and names it in standard error, the event
// log, /healthz and `dvm ctl status`; a start without the documented
// recovery is refused, and the recovery (stop, put the copy in place of the
// file, start) brings every code back. The
// read-only case runs the node in a mount namespace of its own (unshare)
// and bind-mounts the file read-only there when the test runs as root (as
// root ignores file modes); otherwise it takes the write bits away.
class StateRescueTest : public testing::TestWithParam<ChangeCase> {
 protected:
  static constexpr int kBookings = 30;

  std::unique_ptr<ChildProcess> start(bool inNamespace) {
    ChildLaunch launch;
    if (inNamespace) {
      launch.argv = {"/usr/bin/unshare", "-m", "--propagation", "private"};
    }
    const std::vector<std::string> node = {
        DVM_BINARY,
        "--state",
        path,
        "--port",
        std::to_string(port),
        "--listen",
        "127.0.0.1",
        "--id",
        "1",
        "--peer",
        "2,3,4,127.0.0.1," + std::to_string(closedPort()),
        "--item",
        "01,콜라,1500," + std::to_string(kUnitsAtStart),
        "--log",
        log,
        "--control",
        control,
        "--metrics",
        "127.0.0.1:" + std::to_string(metricsPort),
        "--no-console"};
    launch.argv.insert(launch.argv.end(), node.begin(), node.end());
    launch.stdoutPath = output;
    launch.stderrPath = output;
    auto child = std::make_unique<ChildProcess>(launch);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (offeredUnits(port, 0) < 0) {
      if (child->hasExited() || Clock::now() > deadline) {
        ADD_FAILURE() << "node did not start: " << readFile(output);
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
  }

  // A state file of another node at `file`, holding no codes.
  void otherStateFile(const std::string& file) {
    std::unique_ptr<StateStore> other;
    ASSERT_TRUE(StateStore::open(file, false, &other).ok());
    ASSERT_TRUE(other->addMissingStock({{"01", 7}}));
  }

  void change(Change what, pid_t node) {
    const std::string other = dir.file("other.db");
    switch (what) {
      case Change::kCopyOver:
        otherStateFile(other);
        mustRun({"/bin/cp", other, path});
        break;
      case Change::kMoveOver:
        otherStateFile(other);
        mustRun({"/bin/mv", other, path});
        break;
      case Change::kRemove:
        mustRun({"/bin/rm", path});
        break;
      case Change::kSymlinkSwap:
        otherStateFile(other);
        mustRun({"/bin/ln", "-sfn", other, path});
        break;
      case Change::kReadOnly:
        if (::geteuid() == 0) {
          const std::string into = "--target=" + std::to_string(node);
          mustRun({"/usr/bin/nsenter", into, "-m", "/bin/mount", "--bind", path,
                   path});
          mustRun({"/usr/bin/nsenter", into, "-m", "/bin/mount", "-o",
                   "remount,bind,ro", path});
        } else {
          mustRun({"/bin/chmod", "0444", path});
        }
        break;
    }
  }

  // The rescue copy that /healthz names, once it does.
  std::string rescueNamedByHealth() {
    const std::string marker = "rescue copy: ";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const HttpReply health =
          httpRequest("127.0.0.1", metricsPort, "/healthz");
      const auto at = health.body.find(marker);
      if (health.status == 503 && at != std::string::npos) {
        std::string named = health.body.substr(at + marker.size());
        named.erase(named.find_last_not_of("\r\n ") + 1);
        return named;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "/healthz named no rescue copy: " << readFile(output);
    return "";
  }

  TempDir dir;
  const std::string path = dir.file("state.db");
  const std::string log = dir.file("events.log");
  const std::string control = dir.file("control.sock");
  const std::string output = dir.file("node.out");
  const int port = closedPort();
  const int metricsPort = closedPort();
};

TEST_P(StateRescueTest, EveryAcknowledgedBookingComesBackFromTheRescueCopy) {
  const Change what = GetParam().change;
  if (what == Change::kSymlinkSwap) {
    // The node makes the file that the link names.
    ASSERT_EQ(::symlink(dir.file("first.db").c_str(), path.c_str()), 0);
  }
  const bool inNamespace = what == Change::kReadOnly && ::geteuid() == 0;
  std::unique_ptr<ChildProcess> node = start(inNamespace);
  ASSERT_NE(node, nullptr);
  std::set<std::string> acknowledged;
  for (int i = 0; i < kBookings; ++i) {
    const std::string code = codeFor(i);
    ASSERT_EQ(askPrepayment(port, code, 1), Answer::kAccepted) << code;
    acknowledged.insert(code);
  }

  change(what, node->pid());
  if (inNamespace) {
    // A start on the read-only file, as the node sees it, is refused.
    std::string said;
    EXPECT_EQ(runCommand({"/usr/bin/nsenter",
                          "--target=" + std::to_string(node->pid()), "-m",
                          DVM_BINARY, "--state", path, "--check-config"},
                         30000, nullptr, &said),
              2);
    EXPECT_EQ(said, "dvm: cannot use state file " + path +
                        ": it cannot be written (Read-only file system)\n");
  }
  const std::string rescue = rescueNamedByHealth();
  ASSERT_FALSE(rescue.empty());
  EXPECT_EQ(rescue.rfind(path + ".rescue-", 0), 0u) << rescue;
  EXPECT_EQ(askPrepayment(port, codeFor(kBookings), 1), Answer::kRefused);
  EXPECT_NE(readFile(output).find(rescue), std::string::npos)
      << readFile(output);
  bool logged = false;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    logged = logged || (line.find("event=state_fault") != std::string::npos &&
                        line.find(rescue) != std::string::npos);
  }
  EXPECT_TRUE(logged) << readFile(log);
  std::string status;
  EXPECT_EQ(runCommand({DVM_BINARY, "ctl", "--control", control, "status"},
                       30000, &status),
            0);
  EXPECT_NE(status.find("rescue copy       " + rescue), std::string::npos)
      << status;

  const StoredState rescued = readStoredState(rescue);
  for (const std::string& problem : rescued.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(rescued.held, acknowledged);
  EXPECT_EQ(rescued.units, kUnitsAtStart - kBookings);

  // The recovery: stop the node, put the rescue copy in place, start.
  ASSERT_TRUE(WIFEXITED(node->stop(20000)));
  node.reset();
  if (what != Change::kReadOnly) {
    // Started without the recovery, the node does not take what is at the
    // path (made writable again, a read-only file is still its own).
    std::string said;
    EXPECT_EQ(
        runCommand({DVM_BINARY, "--state", path, "--listen", "127.0.0.1",
                    "--port", std::to_string(closedPort()), "--no-console"},
                   30000, nullptr, &said),
        2);
    EXPECT_EQ(said,
              "dvm: state file " + path +
                  (what == Change::kRemove
                       ? " is missing, but " + path +
                             ".lock shows that a node kept its state there: "
                             "put the file back (or its rescue copy " +
                             rescue +
                             "), or start with --state-init to begin with an "
                             "empty state on purpose\n"
                       : " is not the state that " + path +
                             ".lock shows a node last kept there (was another "
                             "file moved or copied over it?): put that state "
                             "back (its rescue copy is " +
                             rescue + "), or start with --state-init to take " +
                             path + " as this node's state on purpose\n"));
  }
  ASSERT_EQ(::rename(rescue.c_str(), path.c_str()), 0) << std::strerror(errno);
  node = start(false);
  ASSERT_NE(node, nullptr);
  for (const std::string& code : acknowledged) {
    // A code that is still held here is not taken a second time.
    EXPECT_EQ(askPrepayment(port, code, 1), Answer::kRefused) << code;
  }
  EXPECT_EQ(offeredUnits(port, kUnitsAtStart - kBookings),
            kUnitsAtStart - kBookings);
  EXPECT_EQ(offeredUnits(port, kUnitsAtStart - kBookings + 1), 0);
  node->stop(20000);
  const StoredState restored = readStoredState(path);
  EXPECT_EQ(restored.held, acknowledged);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StateRescueTest,
    testing::Values(ChangeCase{"CopyOver", Change::kCopyOver},
                    ChangeCase{"MoveOver", Change::kMoveOver},
                    ChangeCase{"Remove", Change::kRemove},
                    ChangeCase{"SymlinkSwap", Change::kSymlinkSwap},
                    ChangeCase{"ReadOnly", Change::kReadOnly}),
    [](const testing::TestParamInfo<ChangeCase>& info) {
      return std::string(info.param.name);
    });

// A large file found damaged after a crash: the node, started at once on
// it, serves while it checks the file's pages, and then turns /healthz.
TEST(StateCheckAfterACrashTest, DamageInALargeFileIsFoundWhileTheNodeServes) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  makeLargeFile(path, 10);
  ASSERT_FALSE(HasFatalFailure());
  const int port = closedPort();
  const int metricsPort = closedPort();
  const std::string output = dir.file("node.out");
  const auto start = [&] {
    ChildLaunch launch;
    launch.argv = {DVM_BINARY,
                   "--state",
                   path,
                   "--port",
                   std::to_string(port),
                   "--listen",
                   "127.0.0.1",
                   "--item",
                   "01,콜라,1500,10",
                   "--metrics",
                   "127.0.0.1:" + std::to_string(metricsPort),
                   "--no-console"};
    launch.stdoutPath = output;
    launch.stderrPath = output;
    auto node = std::make_unique<ChildProcess>(launch);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (offeredUnits(port, 0) < 0 && !node->hasExited() &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return node;
  };
  start()->kill();
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  // An overflow page in the middle of the padding points nowhere.
  std::string bytes = readFile(path);
  ASSERT_GT(bytes.size(), 1u << 20);
  bytes.replace((bytes.size() / 4096 / 2) * 4096, 4, 4, '\xff');
  writeFile(path, bytes);

  std::unique_ptr<ChildProcess> node = start();
  ASSERT_EQ(offeredUnits(port, 10), 10) << readFile(output);
  HttpReply health;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while ((health = httpRequest("127.0.0.1", metricsPort, "/healthz")).status !=
             503 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find(path + " is damaged"), std::string::npos)
      << health.body;
  EXPECT_EQ(offeredUnits(port, 10), 10);
  node->stop(20000);
}

// A node that finds its state file gone where an earlier node left its
// lock refuses to start, and says how to start empty on purpose.
TEST(StateMissingTest, RemovedFileStopsTheStartUntilAnEmptyStartIsAsked) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  {
    std::unique_ptr<StateStore> store;
    ASSERT_TRUE(StateStore::open(path, false, &store).ok());
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const std::vector<std::string> node = {DVM_BINARY,
                                         "--state",
                                         path,
                                         "--listen",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(closedPort()),
                                         "--no-console"};
  std::string out;
  std::string err;
  EXPECT_EQ(runCommand(node, 30000, &out, &err), 2);
  EXPECT_EQ(err, "dvm: state file " + path + " is missing, but " + path +
                     ".lock shows that a node kept its state there: put the "
                     "file back, or start with --state-init to begin with an "
                     "empty state on purpose\n");
  std::vector<std::string> check = node;
  check.push_back("--check-config");
  EXPECT_EQ(runCommand(check, 30000, &out, &err), 2);
  EXPECT_NE(err.find("is missing, but"), std::string::npos) << err;
  std::vector<std::string> empty = check;
  empty.push_back("--state-init");
  EXPECT_EQ(runCommand(empty, 30000, &out, &err), 0) << err;
}

}  // namespace
