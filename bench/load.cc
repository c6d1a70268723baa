// dvm_load: drives a node's request server on loopback with concurrent
// clients and compares it with the least one-request-per-connection server;
// times DVM::queryStocks against K loopback machines, one of them silent or
// not; and follows the node's resident memory over many requests. Every
// figure printed is measured in this run. Loopback (127.0.0.1) only; every
// loop is bounded in count and time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "core/other_dvm.h"
#include "domain/item.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/tcp_peer_link.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kStockQuestion[] =
    "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:3;";
// What the node answers to kStockQuestion; the baseline sends it as is.
constexpr char kStockAnswer[] =
    "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:3;"
    "coor_x:0;coor_y:0;";
// Bounds every wait of a client or a responder.
constexpr int kIoLimitMs = 5000;
// Listen backlog of the machines that queryStocks asks.
constexpr int kPeerBacklog = 5;

struct Settings {
  std::string section = "all";  // all, load, query or memory
  std::vector<int> clientCounts{1, 4, 16};
  int requestsPerRun = 20000;
  int rounds = 5;
  int warmupRequests = 500;
  std::vector<int> peerCounts{1, 4, 16, 64};
  int peerTimeoutMs = 200;
  int exchangeRepeats = 2000;
  int queryRepeats = 30;
  int silentRepeats = 5;
  int memoryRequests = 100000;
  int memoryClients = 4;
  int baselineBacklog = SOMAXCONN;
};

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid]
                                : (values[mid - 1] + values[mid]) / 2;
}

// The value below which a fraction `p` of the sorted `values` lie.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(p * static_cast<double>(sorted.size()));
  const std::size_t index = static_cast<std::size_t>(std::max(1.0, rank)) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

// Resident set size of this process in KiB, from /proc/self/statm.
long residentKib() {
  std::ifstream statm("/proc/self/statm");
  long sizePages = 0;
  long residentPages = 0;
  statm >> sizePages >> residentPages;
  return residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

// The host's count of connections dropped at a full listen queue
// (TcpExt ListenDrops in /proc/net/netstat); -1 when it cannot be read.
long listenDrops() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream nameStream(names), valueStream(values);
    std::string name, value;
    while (nameStream >> name && valueStream >> value) {
      if (name == "ListenDrops") return std::stol(value);
    }
  }
  return -1;
}

// Time that thread `tid` of this process has spent on a CPU, in ns, from
// /proc/self/task/TID/schedstat; 0 when it cannot be read.
long long threadCpuNs(long tid) {
  std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) +
                          "/schedstat");
  long long onCpu = 0;
  schedstat >> onCpu;
  return onCpu;
}

long currentTid() { return static_cast<long>(::syscall(SYS_gettid)); }

// Waits up to `timeoutMs` for `events` on `fd`.
bool waitFor(int fd, short events, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - Clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, kLoopback, &address.sin_addr);
  return address;
}

// A listening socket on 127.0.0.1 and an ephemeral port; -1 on failure.
int listenOnLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// One client exchange: connect, send `request`, one read of the answer,
// close. False when any step fails or takes longer than kIoLimitMs.
bool askOnce(int port, const std::string& request) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopbackAddress(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 0 ||
      (errno == EINPROGRESS && waitFor(fd, POLLOUT, kIoLimitMs))) {
    int error = 0;
    socklen_t length = sizeof(error);
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
         error == 0;
  }
  if (ok) {
    ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
  }
  if (ok) {
    char buffer[1024];
    ok = waitFor(fd, POLLIN, kIoLimitMs) &&
         ::recv(fd, buffer, sizeof(buffer), 0) > 0;
  }
  ::close(fd);
  return ok;
}

// The least server that answers one request per connection: accept, one
// read, one fixed reply, close, on one thread. Serves until destroyed.
class BaselineServer {
 public:
  explicit BaselineServer(int backlog) {
    listenFd = listenOnLoopback(backlog, &boundPort);
    if (listenFd < 0) throw std::runtime_error("baseline cannot listen");
    thread = std::thread(&BaselineServer::serve, this);
    while (tid == 0) std::this_thread::yield();
  }
  ~BaselineServer() {
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR);
    thread.join();
    ::close(listenFd);
  }
  BaselineServer(const BaselineServer&) = delete;
  BaselineServer& operator=(const BaselineServer&) = delete;

  int port() const { return boundPort; }
  // CPU time of the serving thread so far.
  long long cpuNs() const { return threadCpuNs(tid); }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "baseline");
    tid = currentTid();
    const std::size_t replyLength = std::strlen(kStockAnswer);
    char buffer[1024];
    while (!stopping) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (::read(fd, buffer, sizeof(buffer)) > 0) {
        ::send(fd, kStockAnswer, replyLength, MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  int listenFd = -1;
  int boundPort = 0;
  std::atomic<long> tid{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// A node as started with the built-in set-up (machine 1, 10 units each of
// 01 and 02), its request server on 127.0.0.1 and an ephemeral port,
// serving on a thread of its own until destroyed.
class NodeServer {
 public:
  NodeServer()
      : dvm(1, Location(1, 2),
            {{Item("01", "콜라", 1500), 10}, {Item("02", "사이다", 1400), 10}},
            {Item("01", "콜라", 1500), Item("02", "사이다", 1400)}, {},
            {OtherDVM(2, Location(3, 4)), OtherDVM(3, Location(5, 6))}),
        requests(&dvm, Location(0, 0)),
        server(kLoopback, 0, kDefaultTimeoutMs,
               [this](const std::string& request, const std::string& peerIp) {
                 return requests.answer(request, peerIp);
               }) {
    if (!server.open()) throw std::runtime_error("node cannot listen");
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "node-server");
      tid = currentTid();
      server.serve();
    });
    while (tid == 0) std::this_thread::yield();
  }
  ~NodeServer() {
    server.stop();
    thread.join();
  }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  int port() const { return server.port(); }
  // CPU time of the serving thread so far.
  long long cpuNs() const { return threadCpuNs(tid); }

 private:
  DVM dvm;
  const PeerRequestHandler requests;
  RequestServer server;
  std::atomic<long> tid{0};
  std::thread thread;
};

struct RunResult {
  double requestsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  double p999Us = 0;
  double maxUs = 0;
  double serverCpuUs = 0;  // serving thread's CPU time per request
  int failures = 0;
  long listenDrops = 0;
};

// `requests` exchanges with the server on `port`, shared among `clients`
// threads that each ask, read the answer and close, one after the other.
// Without `timed`, no latency is kept (and no percentile computed), so the
// run allocates nothing that grows with `requests`.
RunResult drive(int port, int clients, int requests, bool timed = true) {
  const std::string request = kStockQuestion;
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(clients);
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    if (timed) {
      latencies[c].reserve(static_cast<std::size_t>(requests / clients + 1));
    }
    threads.emplace_back([&, c] {
      started.wait();
      while (next.fetch_add(1) < requests) {
        const auto begin = Clock::now();
        if (!askOnce(port, request)) {
          ++failures;
        } else if (timed) {
          latencies[c].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - begin)
                  .count());
        }
      }
    });
  }
  const long dropsBefore = listenDrops();
  const auto begin = Clock::now();
  go.set_value();
  for (std::thread& thread : threads) thread.join();
  const double seconds = millisSince(begin) / 1000;
  const long dropsAfter = listenDrops();
  std::vector<double> all;
  for (const auto& part : latencies)
    all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  RunResult result;
  result.requestsPerSecond = (requests - failures) / seconds;
  result.p50Us = percentile(all, 0.50);
  result.p99Us = percentile(all, 0.99);
  result.p999Us = percentile(all, 0.999);
  result.maxUs = all.empty() ? 0 : all.back();
  result.failures = failures;
  result.listenDrops = dropsAfter - dropsBefore;
  return result;
}

// One measured run against a fresh `Server` built from `arguments`.
template <typename Server, typename... Arguments>
RunResult measure(const Settings& settings, int clients,
                  Arguments... arguments) {
  Server server(arguments...);
  drive(server.port(), clients, settings.warmupRequests);
  const long long cpuBefore = server.cpuNs();
  RunResult result = drive(server.port(), clients, settings.requestsPerRun);
  result.serverCpuUs = static_cast<double>(server.cpuNs() - cpuBefore) / 1000 /
                       settings.requestsPerRun;
  return result;
}

// Medians of the rates, percentiles and CPU times; the largest latency and
// the sums of failures and listen drops over all runs.
RunResult medianOf(const std::vector<RunResult>& runs) {
  std::vector<double> rps, p50, p99, p999, cpu;
  RunResult result;
  for (const RunResult& run : runs) {
    rps.push_back(run.requestsPerSecond);
    p50.push_back(run.p50Us);
    p99.push_back(run.p99Us);
    p999.push_back(run.p999Us);
    cpu.push_back(run.serverCpuUs);
    result.maxUs = std::max(result.maxUs, run.maxUs);
    result.failures += run.failures;
    result.listenDrops += run.listenDrops;
  }
  result.requestsPerSecond = median(rps);
  result.p50Us = median(p50);
  result.p99Us = median(p99);
  result.p999Us = median(p999);
  result.serverCpuUs = median(cpu);
  return result;
}

void printRow(int clients, const char* server, const RunResult& r) {
  std::printf(
      "| %2d | %-8s | %7.0f | %7.1f | %7.1f | %8.1f | %8.1f | %13.1f | %8d | "
      "%12ld |\n",
      clients, server, r.requestsPerSecond, r.p50Us, r.p99Us, r.p999Us,
      r.maxUs / 1000, r.serverCpuUs, r.failures, r.listenDrops);
}

// Node against baseline at every client count; returns false when an
// exchange failed (a missed goal is reported, not failed).
bool runLoad(const Settings& settings) {
  std::printf(
      "\n## Request server on loopback: node against baseline\n\n"
      "%d requests per run after %d warm-up requests; %d round(s) per client "
      "count, each a node run and a baseline run in alternating order; "
      "medians over rounds. Baseline listen backlog %d. server CPU: the "
      "serving thread's CPU time per request. listen drops: the host's "
      "TcpExt ListenDrops during the runs.\n\n",
      settings.requestsPerRun, settings.warmupRequests, settings.rounds,
      settings.baselineBacklog);
  std::printf(
      "|  C | server   |   req/s |  p50 us |  p99 us | p99.9 us |   max ms | "
      "server CPU us | failures | listen drops |\n"
      "|---:|----------|--------:|--------:|--------:|---------:|---------:|"
      "--------------:|---------:|-------------:|\n");
  struct Ratio {
    int clients;
    double rps;
    double p99;
    double cpu;
  };
  std::vector<Ratio> ratios;
  bool ok = true;
  for (int clients : settings.clientCounts) {
    std::vector<RunResult> node, baseline;
    std::vector<double> rps, p99, cpu;
    for (int round = 0; round < settings.rounds; ++round) {
      if (round % 2 == 0) {
        node.push_back(measure<NodeServer>(settings, clients));
        baseline.push_back(measure<BaselineServer>(settings, clients,
                                                   settings.baselineBacklog));
      } else {
        baseline.push_back(measure<BaselineServer>(settings, clients,
                                                   settings.baselineBacklog));
        node.push_back(measure<NodeServer>(settings, clients));
      }
      rps.push_back(node.back().requestsPerSecond /
                    baseline.back().requestsPerSecond);
      p99.push_back(node.back().p99Us / baseline.back().p99Us);
      cpu.push_back(node.back().serverCpuUs / baseline.back().serverCpuUs);
    }
    const RunResult n = medianOf(node);
    const RunResult b = medianOf(baseline);
    printRow(clients, "node", n);
    printRow(clients, "baseline", b);
    ratios.push_back({clients, median(rps), median(p99), median(cpu)});
    if (n.failures > 0 || b.failures > 0) ok = false;
  }
  std::printf(
      "\nRatios node/baseline: the median over rounds of each round's "
      "ratio.\n\n"
      "|  C | req/s ratio | p99 ratio | server CPU ratio | goal (req/s >= "
      "0.90, p99 <= 2.00) |\n"
      "|---:|------------:|----------:|-----------------:|"
      "------------------------------|\n");
  for (const Ratio& ratio : ratios) {
    const bool met = ratio.rps >= 0.9 && ratio.p99 <= 2.0;
    std::printf("| %2d | %11.3f | %9.3f | %16.3f | %-28s |\n", ratio.clients,
                ratio.rps, ratio.p99, ratio.cpu, met ? "met" : "MISSED");
  }
  return ok;
}

// A machine on 127.0.0.1 and an ephemeral port for DVM::queryStocks to
// question: answers every stock question offering 1 unit, or, when silent,
// reads it and answers nothing until the asker closes. One thread; serves
// until destroyed.
class PeerResponder {
 public:
  PeerResponder(int dvmId, bool silent)
      : reply("msg_type:resp_stock;src_id:" + std::to_string(dvmId) +
              ";dst_id:M1;item_code:01;item_num:1;coor_x:0;coor_y:0;"),
        silent(silent) {
    listenFd = listenOnLoopback(kPeerBacklog, &boundPort);
    if (listenFd < 0) throw std::runtime_error("peer cannot listen");
    thread = std::thread(&PeerResponder::serve, this);
  }
  ~PeerResponder() {
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR);
    thread.join();
    ::close(listenFd);
  }
  PeerResponder(const PeerResponder&) = delete;
  PeerResponder& operator=(const PeerResponder&) = delete;

  int port() const { return boundPort; }

 private:
  void serve() {
    char buffer[1024];
    while (!stopping) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (waitFor(fd, POLLIN, kIoLimitMs) &&
          ::read(fd, buffer, sizeof(buffer)) > 0) {
        if (silent) {
          // Held until the asker gives up and closes.
          if (waitFor(fd, POLLIN, kIoLimitMs)) {
            [[maybe_unused]] const ssize_t n =
                ::read(fd, buffer, sizeof(buffer));
          }
        } else {
          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }

  const std::string reply;
  const bool silent;
  int listenFd = -1;
  int boundPort = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// K machines on loopback, the one at `silentIndex` silent (-1: none).
class PeerSet {
 public:
  PeerSet(int count, int silentIndex, int timeoutMs) {
    for (int i = 0; i < count; ++i) {
      responders.push_back(
          std::make_unique<PeerResponder>(i + 2, i == silentIndex));
      others.emplace_back(i + 2, Location(i + 1, 0), kLoopback,
                          responders.back()->port(), timeoutMs);
    }
  }

  // Machine 1 at (0, 0) holding no units of 01, so every query asks all of
  // the machines.
  std::unique_ptr<DVM> newAsker() const {
    const Item cola("01", "콜라", 1500);
    return std::make_unique<DVM>(
        1, Location(0, 0), std::map<Item, int>{{cola, 0}},
        std::list<Item>{cola}, std::list<Sale>{}, others,
        MachineLinks{nullptr, &link, nullptr, nullptr});
  }

  const std::list<OtherDVM>& machines() const { return others; }

 private:
  std::vector<std::unique_ptr<PeerResponder>> responders;
  std::list<OtherDVM> others;
  mutable TcpPeerLink link;
};

// Times `repeats` calls of queryStocks("01", 1) and checks each report
// against `expected`; returns the times in ms, empty on a wrong report.
std::vector<double> timeQueries(DVM* dvm, int repeats,
                                const std::string& expected) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto begin = Clock::now();
    const std::string report = dvm->queryStocks("01", 1);
    times.push_back(millisSince(begin));
    if (report != expected) {
      std::fprintf(stderr, "unexpected stock report: %s\n", report.c_str());
      return {};
    }
  }
  return times;
}

// DVM::queryStocks against K machines, all answering and with one silent;
// returns false on a failed exchange or a wrong report.
bool runQuery(const Settings& settings) {
  std::printf(
      "\n## DVM::queryStocks against K machines on loopback\n\n"
      "Time limit of one exchange %d ms. Medians over %d queries (all "
      "answering) and %d queries (one silent).\n\n",
      settings.peerTimeoutMs, settings.queryRepeats, settings.silentRepeats);
  double exchangeMs = 0;
  {
    PeerSet one(1, -1, settings.peerTimeoutMs);
    const OtherDVM& peer = one.machines().front();
    std::vector<double> times;
    for (int i = 0; i < settings.exchangeRepeats; ++i) {
      const auto begin = Clock::now();
      TcpPeerLink link;
      const std::vector<StockAnswer> answers =
          link.askStock({peer}, CheckStockRequest{"01", 1}, 1);
      const CheckStockResponse response = answers[0].response;
      times.push_back(millisSince(begin));
      if (response.itemNum != 1) {
        std::fprintf(stderr, "exchange failed\n");
        return false;
      }
    }
    exchangeMs = median(times);
    std::printf("One exchange (one stock question), median of %d: %.3f ms\n\n",
                settings.exchangeRepeats, exchangeMs);
  }
  std::printf(
      "|  K | all answering ms | per machine ms | K x exchange ms | one silent "
      "ms | limit + all answering ms | silent - that ms | bounded |\n"
      "|---:|-----------------:|---------------:|----------------:|"
      "--------------:|-------------------------:|-----------------:|"
      "---------|\n");
  const std::string nearest =
      "flag:other;item_code:01;count:1;x:1;y:0;target: 2";
  // The streams' own messages for the silent machine would drown the table.
  std::ostringstream discard;
  for (int k : settings.peerCounts) {
    double allMs = 0;
    {
      PeerSet peers(k, -1, settings.peerTimeoutMs);
      const auto dvm = peers.newAsker();
      dvm->queryStocks("01", 1);
      const std::vector<double> times =
          timeQueries(dvm.get(), settings.queryRepeats, nearest);
      if (times.empty()) return false;
      allMs = median(times);
    }
    double silentMs = 0;
    {
      // The silent one is the nearest machine, so the query must wait it
      // out and then pick the next nearest.
      PeerSet peers(k, 0, settings.peerTimeoutMs);
      const auto dvm = peers.newAsker();
      const std::string expected =
          k == 1 ? "flag:not_available;item_code:01"
                 : "flag:other;item_code:01;count:1;x:2;y:0;target: 3";
      std::streambuf* const err = std::cerr.rdbuf(discard.rdbuf());
      const std::vector<double> times =
          timeQueries(dvm.get(), settings.silentRepeats, expected);
      std::cerr.rdbuf(err);
      discard.str("");
      if (times.empty()) return false;
      silentMs = median(times);
    }
    const double bound = settings.peerTimeoutMs + allMs;
    const bool bounded = silentMs <= bound;
    std::printf(
        "| %2d | %16.3f | %14.3f | %15.3f | %13.3f | %24.3f | %16.3f | %-7s "
        "|\n",
        k, allMs, allMs / k, k * exchangeMs, silentMs, bound, silentMs - bound,
        bounded ? "yes" : "NO");
  }
  return true;
}

// The node's resident memory at start and as requests are answered.
bool runMemory(const Settings& settings) {
  std::printf(
      "\n## Resident memory of the node process\n\n"
      "%d clients; RSS from /proc/self/statm (the process holds the node and "
      "the clients).\n\n",
      settings.memoryClients);
  std::printf("| answered requests | RSS KiB |\n|---:|---:|\n");
  NodeServer node;
  std::printf("| %d (at start) | %ld |\n", 0, residentKib());
  const int warmup = std::min(1000, settings.memoryRequests);
  int answered = 0;
  int failures = 0;
  const auto driveTo = [&](int target) {
    const RunResult run =
        drive(node.port(), settings.memoryClients, target - answered, false);
    failures += run.failures;
    answered = target;
    std::printf("| %d | %ld |\n", answered, residentKib());
  };
  driveTo(warmup);
  if (settings.memoryRequests / 2 > warmup)
    driveTo(settings.memoryRequests / 2);
  driveTo(settings.memoryRequests);
  if (failures > 0) std::printf("\n%d exchanges failed\n", failures);
  return failures == 0;
}

bool readNumber(const std::string& argument, const std::string& name,
                int* value) {
  const std::string prefix = "--" + name + "=";
  if (argument.rfind(prefix, 0) != 0) return false;
  *value = std::stoi(argument.substr(prefix.size()));
  return true;
}

void usage() {
  std::fprintf(stderr,
               "usage: dvm_load [--smoke] [--section=all|load|query|memory] "
               "[--requests=N] [--rounds=N] [--memory-requests=N] "
               "[--baseline-backlog=N]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (std::find(arguments.begin(), arguments.end(), "--smoke") !=
      arguments.end()) {
    settings.requestsPerRun = 500;
    settings.rounds = 1;
    settings.warmupRequests = 50;
    settings.exchangeRepeats = 50;
    settings.queryRepeats = 3;
    settings.silentRepeats = 1;
    settings.memoryRequests = 2000;
  }
  try {
    for (const std::string& argument : arguments) {
      if (argument == "--smoke") continue;
      if (argument.rfind("--section=", 0) == 0) {
        settings.section = argument.substr(10);
      } else if (!readNumber(argument, "requests", &settings.requestsPerRun) &&
                 !readNumber(argument, "rounds", &settings.rounds) &&
                 !readNumber(argument, "memory-requests",
                             &settings.memoryRequests) &&
                 !readNumber(argument, "baseline-backlog",
                             &settings.baselineBacklog)) {
        usage();
        return 2;
      }
    }
  } catch (const std::exception&) {
    usage();
    return 2;
  }
  const std::string& section = settings.section;
  if (section != "all" && section != "load" && section != "query" &&
      section != "memory") {
    usage();
    return 2;
  }
  bool ok = true;
  if (section == "all" || section == "memory") ok = runMemory(settings) && ok;
  if (section == "all" || section == "load") ok = runLoad(settings) && ok;
  if (section == "all" || section == "query") ok = runQuery(settings) && ok;
  std::fflush(stdout);
  return ok ? 0 : 1;
}
