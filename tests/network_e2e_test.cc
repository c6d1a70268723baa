// Three dvm processes that question each other over TCP, driven at their
// consoles and checked over the wire: once on loopback with a port each,
// once in three network namespaces joined by a bridge, every machine on
// port 9000 at an address of its own (root and iproute2 only). Every
// machine is configured from a TOML file of its own.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "net/socket_message.h"
#include "tests/fake_peer.h"
#include "tests/process.h"
#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMachines = 3;
constexpr int kExchangeTimeoutMs = 2000;
constexpr int kCommandTimeoutMs = 10000;
// Generous bounds: sanitizer builds start and answer slowly.
constexpr int kStartTimeoutMs = 20000;
constexpr int kDialogueTimeoutMs = 15000;

constexpr char kPressEnter[] = "계속하려면 Enter를 누르세요...\n";
constexpr char kCodePrompt[] = "Enter your prepayment code : ";
constexpr char kHandedOut[] = "선결제 한 음료가 제공되었습니다.\n\n";
constexpr char kNotHere[] = "이 자판기에서 선결제한 음료가 없습니다.\n\n";

// One machine of the network: its number, position and the units of item
// 01 (콜라, 1500 won) it starts with. Machine 1 falls short of five units;
// machine 2 is nearer to it than machine 3.
struct MachinePlan {
  int id;
  int x;
  int y;
  int units;
};
constexpr std::array<MachinePlan, kMachines> kPlan = {{
    {1, 1, 2, 1},
    {2, 3, 4, 10},
    {3, 5, 6, 10},
}};

enum class Layout { kLoopback, kNamespaces };

void PrintTo(Layout layout, std::ostream* out) {
  *out << (layout == Layout::kLoopback ? "Loopback" : "Namespaces");
}

std::string findIp() {
  for (const char* path :
       {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// Three namespaces, one per machine, each with eth0 at 10.201.0.N/24 wired
// to a bridge in a fourth namespace. Names carry this process's id, so
// parallel runs do not meet. Every namespace made is deleted on
// destruction, and with it every link inside. Not copyable.
class BridgedNamespaces {
 public:
  explicit BridgedNamespaces(std::string ip)
      : ip_(std::move(ip)), prefix_("dvmt" + std::to_string(getpid()) + "-") {}
  ~BridgedNamespaces() {
    for (auto name = made_.rbegin(); name != made_.rend(); ++name) {
      runCommand({ip_, "netns", "del", *name}, kCommandTimeoutMs);
    }
  }
  BridgedNamespaces(const BridgedNamespaces&) = delete;
  BridgedNamespaces& operator=(const BridgedNamespaces&) = delete;

  std::string machine(int id) const { return prefix_ + std::to_string(id); }
  static std::string address(int id) {
    return "10.201.0." + std::to_string(id);
  }

  // Deletes what runs killed before their clean-up left, then makes the
  // bridge namespace; false when this host allows none, with the reason in
  // `why`.
  bool open(std::string* why) {
    removeStale();
    return add(bridge(), why);
  }

  // Makes the machines' namespaces and wires them up; false with the
  // failing command and its output in `why`.
  bool wire(std::string* why) {
    if (!run({"-n", bridge(), "link", "add", "br0", "type", "bridge"}, why) ||
        !run({"-n", bridge(), "link", "set", "br0", "up"}, why)) {
      return false;
    }
    for (const MachinePlan& plan : kPlan) {
      const std::string port = "p" + std::to_string(plan.id);
      const std::string ns = machine(plan.id);
      if (!add(ns, why) ||
          !run({"-n", bridge(), "link", "add", port, "type", "veth", "peer",
                "name", "eth0", "netns", ns},
               why) ||
          !run({"-n", bridge(), "link", "set", port, "master", "br0"}, why) ||
          !run({"-n", bridge(), "link", "set", port, "up"}, why) ||
          !run({"-n", ns, "addr", "add", address(plan.id) + "/24", "dev",
                "eth0"},
               why) ||
          !run({"-n", ns, "link", "set", "eth0", "up"}, why) ||
          !run({"-n", ns, "link", "set", "lo", "up"}, why)) {
        return false;
      }
    }
    return true;
  }

 private:
  std::string bridge() const { return prefix_ + "br"; }

  // Namespaces named for a process of this kind that no longer runs.
  void removeStale() {
    static const std::regex kOurs("dvmt([0-9]+)-.*");
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/run/netns", error)) {
      const std::string name = entry.path().filename().string();
      std::smatch match;
      if (!std::regex_match(name, match, kOurs)) continue;
      const long owner = std::stol(match[1]);
      if (::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
        runCommand({ip_, "netns", "del", name}, kCommandTimeoutMs);
      }
    }
  }

  bool add(const std::string& name, std::string* why) {
    if (!run({"netns", "add", name}, why)) return false;
    made_.push_back(name);
    return true;
  }

  bool run(std::vector<std::string> args, std::string* why) {
    args.insert(args.begin(), ip_);
    std::string output;
    if (runCommand(args, kCommandTimeoutMs, &output) == 0) return true;
    *why = "";
    for (const std::string& arg : args) *why += arg + " ";
    *why += "failed: " + output;
    return false;
  }

  const std::string ip_;
  const std::string prefix_;
  std::vector<std::string> made_;
};

// One request and its reply over a fresh connection, made from inside the
// network namespace `netns` when it is not empty. Empty on any failure.
std::string exchange(const std::string& netns, const std::string& ip, int port,
                     const std::string& request) {
  std::string reply;
  auto ask = [&] {
    if (!netns.empty()) {
      const int fd =
          open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (!entered) return;
    }
    exchangeOnce(
        port, request,
        {kExchangeTimeoutMs, kExchangeTimeoutMs, ReplyRead::kOneRead, ip},
        &reply);
  };
  if (netns.empty()) {
    ask();
  } else {
    // A namespace is entered by one thread alone; this one ends after.
    std::thread inside(ask);
    inside.join();
  }
  return reply;
}

std::string stockQuestion(int units) {
  return "msg_type:req_stock;src_id:M9;dst_id:0;item_code:01;item_num:" +
         std::to_string(units) + ";";
}

std::string prepaidBlock(int x, int y, const std::string& code) {
  const std::string at = "(" + std::to_string(x) + ", " + std::to_string(y) +
                         ") 위치의 자판기에서 ";
  return "\n현재 해당 자판기에서 구매가 불가합니다.\n" + at +
         "구매가 가능합니다.\n\n"
         "음료 가격 총 7500원 (콜라 (01) 5개 1500원 * 5)\n"
         "\n결제가 완료되었습니다.\n"
         "인증코드: " +
         code + "\n" + at + "인증코드를 입력하면 음료를 받을 수 있습니다.\n" +
         kClosing;
}

// What one purchase at a console wrote, and the code it showed, if any.
struct Purchase {
  std::string transcript;
  std::string code;
};

class NetworkE2e : public testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (GetParam() == Layout::kNamespaces) {
      openNamespaces();
      if (IsSkipped() || HasFatalFailure()) return;
    } else {
      std::set<int> taken;
      for (const MachinePlan& plan : kPlan) {
        int port = closedPort();
        for (int tries = 0; tries < 20 && taken.count(port) > 0; ++tries) {
          port = closedPort();
        }
        taken.insert(port);
        ports_[plan.id] = port;
        addresses_[plan.id] = "127.0.0.1";
      }
    }
    start(2, ChildInput::kPipe);
    start(3, ChildInput::kNull);
    start(1, ChildInput::kPipe);
    for (int id = 1; id <= kMachines; ++id) {
      waitUntilServing(id);
      if (HasFatalFailure()) return;
    }
  }

  void TearDown() override {
    for (auto& machine : machines_) machine.reset();
  }

  void openNamespaces() {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string ip = findIp();
    if (ip.empty()) GTEST_SKIP() << "iproute2 (the ip command) is missing";
    namespaces_ = std::make_unique<BridgedNamespaces>(ip);
    std::string why;
    if (!namespaces_->open(&why)) {
      GTEST_SKIP() << "this host allows no network namespace: " << why;
    }
    ASSERT_TRUE(namespaces_->wire(&why)) << why;
    for (const MachinePlan& plan : kPlan) {
      ports_[plan.id] = 9000;
      addresses_[plan.id] = BridgedNamespaces::address(plan.id);
    }
    ip_ = ip;
  }

  std::string netnsOf(int id) const {
    return namespaces_ ? namespaces_->machine(id) : "";
  }

  ChildProcess& machine(int id) { return *machines_[id]; }

  void start(int id, ChildInput input) {
    const MachinePlan& plan = kPlan[id - 1];
    ChildLaunch launch;
    if (namespaces_) launch.argv = {ip_, "netns", "exec", netnsOf(id)};
    // Each machine is configured from a file of its own, as deployed.
    std::string config = "id = " + std::to_string(id) + "\n" + "at = \"" +
                         std::to_string(plan.x) + "," + std::to_string(plan.y) +
                         "\"\n" + "listen = \"" + addresses_[id] + "\"\n" +
                         "port = " + std::to_string(ports_[id]) + "\n" +
                         "timeout-ms = " + std::to_string(kExchangeTimeoutMs) +
                         "\n" + "item = [\"01,콜라,1500," +
                         std::to_string(plan.units) + "\"]\n" + "peer = [\n";
    for (const MachinePlan& other : kPlan) {
      if (other.id == id) continue;
      config += "  \"" + std::to_string(other.id) + "," +
                std::to_string(other.x) + "," + std::to_string(other.y) + "," +
                addresses_[other.id] + "," + std::to_string(ports_[other.id]) +
                "\",\n";
    }
    config += "]\n";
    const std::string configPath =
        dir_.file("machine" + std::to_string(id) + ".toml");
    writeFile(configPath, config);
    launch.argv.insert(launch.argv.end(), {DVM_BINARY, "--config", configPath});
    launch.input = input;
    launch.stdoutPath = dir_.file("out" + std::to_string(id));
    launch.stderrPath = dir_.file("err" + std::to_string(id));
    machines_[id] = std::make_unique<ChildProcess>(launch);
  }

  // Asks machine `id` (from machine 1's network) how many of `units` units
  // of 01 it offers: the reply's item_num, or a note saying what was wrong.
  std::string offered(int id, int units) {
    const std::string reply =
        exchange(netnsOf(1), addresses_[id], ports_[id], stockQuestion(units));
    const SocketMessage message = SocketMessage::deserialize(reply);
    if (message.msgType != "resp_stock" ||
        message.srcId != std::to_string(id) || message.dstId != "M9") {
      return "<no stock answer from machine " + std::to_string(id) + ": " +
             reply + ">";
    }
    const auto num = message.msgContent.find("item_num");
    return num == message.msgContent.end() ? "<no item_num>" : num->second;
  }

  void waitUntilServing(int id) {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (Clock::now() < deadline && !machine(id).hasExited()) {
      if (offered(id, 0) == "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "machine " << id << " does not answer; its errors:\n"
           << machine(id).errors();
  }

  // Writes `input` to machine `id`'s console and waits for `until` to
  // appear after what it had written before.
  std::string converse(int id, const std::string& input,
                       const std::string& until) {
    const std::size_t mark = machine(id).output().size();
    EXPECT_TRUE(machine(id).write(input)) << "machine " << id;
    EXPECT_TRUE(machine(id).waitForOutput(until, mark, kDialogueTimeoutMs))
        << "machine " << id << " never wrote \"" << until << "\"; it wrote:\n"
        << machine(id).output().substr(mark) << "\nerrors:\n"
        << machine(id).errors();
    return machine(id).output().substr(mark);
  }

  // Buys five units of 01 at machine 1's console.
  Purchase buyFiveAtMachineOne() {
    Purchase purchase;
    purchase.transcript = converse(1, "1\n01 5\n\n", kPressEnter);
    std::smatch match;
    static const std::regex kCode("인증코드: ([A-Za-z0-9]{5})\n");
    if (std::regex_search(purchase.transcript, match, kCode)) {
      purchase.code = match[1];
    }
    return purchase;
  }

  TempDir dir_;
  std::string ip_;
  std::unique_ptr<BridgedNamespaces> namespaces_;
  std::array<std::string, kMachines + 1> addresses_;
  std::array<int, kMachines + 1> ports_ = {};
  // Declared last, so every child is killed before the namespaces go.
  std::array<std::unique_ptr<ChildProcess>, kMachines + 1> machines_;
};

TEST_P(NetworkE2e, PrepaysAtNearestMachineWhereTheCodeIsRedeemedOnce) {
  const Purchase purchase = buyFiveAtMachineOne();
  ASSERT_EQ(purchase.code.size(), 5u) << purchase.transcript;
  EXPECT_NE(purchase.transcript.find(prepaidBlock(3, 4, purchase.code)),
            std::string::npos)
      << purchase.transcript;

  EXPECT_EQ(offered(2, 6), "0");
  EXPECT_EQ(offered(2, 5), "5");
  EXPECT_EQ(offered(3, 10), "10");

  const std::string pickUp =
      converse(2, "2\n" + purchase.code + "\n\n", kPressEnter);
  EXPECT_NE(pickUp.find(std::string(kCodePrompt) + kHandedOut + kClosing),
            std::string::npos)
      << pickUp;
  const std::string again = converse(2, "2\n" + purchase.code + "\n",
                                     std::string(kCodePrompt) + kNotHere);
  EXPECT_EQ(again.find(kHandedOut), std::string::npos) << again;
  EXPECT_EQ(offered(2, 5), "5");

  const std::string atBuyer = converse(1, "2\n" + purchase.code + "\n",
                                       std::string(kCodePrompt) + kNotHere);
  EXPECT_EQ(atBuyer.find(kHandedOut), std::string::npos) << atBuyer;
}

// True once every thread of process `pid` has stopped (its state is 'T'),
// checked for at most 5 s: a stop signal takes a moment to reach a busy
// process's threads, and one that is still running may yet answer.
bool waitStopped(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end != std::string::npos && end + 2 < text.size() &&
        text[end + 2] == 'T') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_P(NetworkE2e, SkipsTheNearerMachineWhileItIsFrozenOrGone) {
  ASSERT_TRUE(machine(2).sendSignal(SIGSTOP));
  ASSERT_TRUE(waitStopped(machine(2).pid()));
  const Purchase whileFrozen = buyFiveAtMachineOne();
  // The frozen machine was waited for up to its time limit, not forever:
  // the purchase ended (within the dialogue's generous bound) and machine 1
  // says that machine 2's answer never came.
  EXPECT_NE(machine(1).errors().find("Failed to receive response\n"),
            std::string::npos)
      << machine(1).errors();
  ASSERT_EQ(whileFrozen.code.size(), 5u) << whileFrozen.transcript;
  EXPECT_NE(whileFrozen.transcript.find(prepaidBlock(5, 6, whileFrozen.code)),
            std::string::npos)
      << whileFrozen.transcript;
  EXPECT_EQ(offered(3, 6), "0");
  EXPECT_EQ(offered(3, 5), "5");

  machine(2).kill();
  const Purchase whileGone = buyFiveAtMachineOne();
  ASSERT_EQ(whileGone.code.size(), 5u) << whileGone.transcript;
  EXPECT_NE(whileGone.transcript.find(prepaidBlock(5, 6, whileGone.code)),
            std::string::npos)
      << whileGone.transcript;
  EXPECT_NE(whileGone.code, whileFrozen.code);
  EXPECT_EQ(offered(3, 1), "0");

  const Purchase nowhere = buyFiveAtMachineOne();
  EXPECT_NE(nowhere.transcript.find("\n요청하신 음료(01)는 현재 재고가 "
                                    "없습니다.\n" +
                                    kClosing),
            std::string::npos)
      << nowhere.transcript;
  EXPECT_TRUE(nowhere.code.empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, NetworkE2e,
                         testing::Values(Layout::kLoopback,
                                         Layout::kNamespaces),
                         [](const testing::TestParamInfo<Layout>& info) {
                           return testing::PrintToString(info.param);
                         });

}  // namespace
