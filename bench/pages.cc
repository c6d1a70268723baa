// dvm_pages: the node's pages under slow clients, and its thread count.
// Starts the real node with every feature on (a state file, the control
// socket, metrics, the kiosk page, an event log file, the console reading
// an empty input) and
//  - counts its threads in /proc/PID/task, by name, once it serves all of
//    them and after one request of each kind;
//  - times the kiosk's GET /api/catalogue (a new connection each, one every
//    20 ms) with no other client, and while 40 client addresses hold 8
//    connections each that send one byte every 0.5 s, and then every 5 s,
//    opening again when closed; the percentiles side by side.
// Give binaries (before, after) to see them side by side in one run; the
// default is the one built beside this. Every figure printed is measured
// in this run; loopback only.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/control_client.h"
#include "tests/helpers.h"
#include "tests/slow_clients.h"
#include "tests/test_http.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kStatusRequest[] = R"({"command":"status"})";

struct Settings {
  bool smoke = false;
  std::vector<std::string> binaries;
};

// The node with every feature on; stopped with SIGTERM at destruction.
class Node {
 public:
  Node(const std::string& binary, const std::string& dir)
      : kioskPort_(freePort()), metricsPort_(freePort()) {
    control_ = dir + "/control.sock";
    pid_ = startQuietly(
        {binary, "--port", std::to_string(freePort()), "--state",
         dir + "/state.db", "--control", control_, "--metrics",
         std::string(kLoopback) + ":" + std::to_string(metricsPort_), "--kiosk",
         std::string(kLoopback) + ":" + std::to_string(kioskPort_), "--log",
         dir + "/events.log"});
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!serving()) {
      if (Clock::now() > deadline) throw std::runtime_error("no node");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Node() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  pid_t pid() const { return pid_; }
  int kioskPort() const { return kioskPort_; }

  // One request of each kind: a scrape, /healthz, the page, a control
  // request.
  bool serving() const {
    return httpRequest(kLoopback, metricsPort_, "/metrics", "GET", 1000)
                   .status == 200 &&
           httpRequest(kLoopback, metricsPort_, "/healthz", "GET", 1000)
                   .status == 200 &&
           catalogueStatus(kioskPort_, 1000) == 200 &&
           exchangeControl(control_, kStatusRequest, 1000).status ==
               ControlExchange::Status::kAnswered;
  }

  static int catalogueStatus(int port, int timeoutMs) {
    HttpCall call;
    call.target = "/api/catalogue";
    call.timeoutMs = timeoutMs;
    return httpCall(kLoopback, port, call).status;
  }

 private:
  const int kioskPort_;
  const int metricsPort_;
  std::string control_;
  pid_t pid_ = -1;
};

// Thread names and how many of each, from /proc/PID/task.
std::map<std::string, int> threadsOf(pid_t pid) {
  std::map<std::string, int> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  closedir(dir);
  return names;
}

void printThreads(const std::string& binary, const char* when,
                  const std::map<std::string, int>& names) {
  int total = 0;
  std::string parts;
  for (const auto& [name, count] : names) {
    total += count;
    parts += (parts.empty() ? "" : ", ") + std::to_string(count) + " " + name;
  }
  std::printf("| %s | %s | %d | %s |\n", binary.c_str(), when, total,
              parts.c_str());
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Catalogue requests one every 20 ms for `seconds`; the times in ms of
// those answered 200, and how many were not.
std::vector<double> timeCatalogue(int port, double seconds, int* failed) {
  std::vector<double> times;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto next = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(20);
    const auto start = Clock::now();
    const int status = Node::catalogueStatus(port, 20000);
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (status == 200) {
      times.push_back(ms);
    } else {
      ++*failed;
    }
  }
  return times;
}

// One row per slow-client load: the catalogue's times, and how many were
// not answered.
struct Row {
  std::string binary;
  std::string load;
  std::vector<double> times;
  int failed = 0;
  long opened = 0;
};

std::vector<Row> slowClients(const std::string& binary, const Node& node,
                             double seconds) {
  std::vector<Row> rows;
  for (const int periodMs : {0, 500, 5000}) {
    Row row;
    row.binary = binary;
    row.load = periodMs == 0
                   ? "none"
                   : "one byte every " + std::to_string(periodMs) + " ms";
    if (periodMs == 0) {
      row.times = timeCatalogue(node.kioskPort(), seconds, &row.failed);
    } else {
      SlowClients slow(kLoopback, node.kioskPort(), 40, 8,
                       std::chrono::milliseconds(periodMs));
      // Every slow connection open and trickling before the timing starts.
      const auto settled = Clock::now() + std::chrono::milliseconds(periodMs);
      while (Clock::now() < settled || slow.opened() < 320) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      row.times = timeCatalogue(node.kioskPort(), seconds, &row.failed);
      row.opened = slow.opened();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void printRows(const std::vector<Row>& rows, double seconds) {
  std::printf(
      "\n## The kiosk's catalogue under slow clients\n\n"
      "GET /api/catalogue on a new connection every 20 ms for %.0f s, each "
      "given 20 s; the slow clients are 40 addresses x 8 connections, each "
      "sending one byte of a request that never ends every PERIOD and "
      "opening again when closed. Load average at the end: %s.\n\n"
      "| binary | slow clients | answered | not answered | p50 ms | p99 ms | "
      "max ms | connections opened |\n|---|---|---|---|---|---|---|---|\n",
      seconds, loadAverage().c_str());
  for (const Row& row : rows) {
    std::printf("| %s | %s | %zu | %d | %.2f | %.2f | %.2f | %ld |\n",
                row.binary.c_str(), row.load.c_str(), row.times.size(),
                row.failed, percentile(row.times, 0.5),
                percentile(row.times, 0.99),
                row.times.empty()
                    ? 0.0
                    : *std::max_element(row.times.begin(), row.times.end()),
                row.opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      settings.smoke = true;
    } else if (!argument.empty() && argument[0] != '-') {
      settings.binaries.push_back(argument);
    } else {
      std::fprintf(stderr, "usage: dvm_pages [--smoke] [DVM_BINARY ...]\n");
      return 2;
    }
  }
  if (settings.binaries.empty()) settings.binaries.push_back(DVM_BINARY);
  const double seconds = settings.smoke ? 2 : 15;
  std::printf(
      "\n## Threads of a node with every feature on\n\n"
      "State file, control socket, metrics, kiosk page, event log file and "
      "the console (reading an empty input); %u CPUs, the default "
      "--io-threads. Counted in /proc/PID/task.\n\n"
      "| binary | when | threads | by name |\n|---|---|---|---|\n",
      std::thread::hardware_concurrency());
  std::vector<Row> rows;
  for (const std::string& binary : settings.binaries) {
    char dir[] = "/tmp/dvm-pages.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    {
      Node node(binary, dir);
      printThreads(binary, "serving, after a request of each kind",
                   threadsOf(node.pid()));
      for (Row& row : slowClients(binary, node, seconds)) {
        rows.push_back(std::move(row));
      }
      printThreads(binary, "after the slow clients", threadsOf(node.pid()));
    }
    std::system(("rm -rf " + std::string(dir)).c_str());
  }
  printRows(rows, seconds);
  return 0;
}
