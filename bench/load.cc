// dvm_load: the node's request server, request handling (PeerRequestHandler
// over a DVM) and peer link on loopback, side by side in one run with two
// servers of the benchmark's own: a limit server
// (epoll on several threads, SO_REUSEPORT listeners, a fixed reply) and the
// serial accept-read-reply-close loop the node used to run. Sections:
//   load     connections per second and latency at 1 to 256 clients
//   idle     a good client's latency while 1,000 connections sit idle and
//            100 trickle one byte a second
//   fanout   one stock question to K machines at once through TcpPeerLink
//   memory   resident memory with 1,000 open connections
//   prepay   prepayments per second, 16 clients, state file against memory
// Every figure printed is measured in this run. Loopback only; every loop
// is bounded in count and every wait in time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/responder.h"
#include "console/options.h"
#include "core/dvm.h"
#include "core/other_dvm.h"
#include "core/peer_link.h"
#include "core/state_store.h"
#include "domain/item.h"
#include "domain/sale.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/socket.h"
#include "net/tcp_peer_link.h"
#include "net/wire.h"
#include "tests/helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLoopback[] = "127.0.0.1";
// Bounds every single wait of a benchmark client or responder.
constexpr int kIoLimitMs = 5000;
// Threads of the node's server and of the limit server.
constexpr int kServerThreads = 4;

// Defaults describe the full run. main lowers the repeat counts for --smoke before it reads the
// other arguments, so "--requests=5000 --smoke" still runs 5000 requests per run. The connection
// and client counts stay the same in a smoke run.
struct Settings {
  bool smoke = false;
  std::string section = "all";
  std::vector<int> clientCounts{1, 4, 16, 64, 256};
  int requestsPerRun = 20000;
  int warmupRequests = 500;
  int rounds = 3;
  int idleConnections = 1000;
  int tricklingConnections = 100;
  double idleSeconds = 8;
  std::vector<int> peerCounts{10, 50, 200};
  // Given to each OtherDVM of the fan-out section as its time limit, so a round with a silent
  // machine should last about this long. The silent time is printed divided by it.
  int peerLimitMs = 200;
  int singleRepeats = 2000;
  int fanoutRepeats = 100;
  int silentRepeats = 5;
  int memoryConnections = 1000;
  int memoryRequests = 100000;
  std::vector<int> prepayClientCounts{16, 64};
  int prepayRequests = 40000;
  int prepayRounds = 3;
  std::string prepayStates = "both";  // or "file" alone, for profiling
  int incompleteRepeats = 200;
  int floodTries = 300;
};

// ---------------------------------------------------------------- helpers

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

// Takes its values by copy, so sorting leaves the caller's order alone. An even count gives the
// mean of the middle two: {1, 3, 5, 9} gives 4. An empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid]
                                : (values[mid - 1] + values[mid]) / 2;
}

// The value below which a fraction `p` of the sorted `values` lie.
double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank, without interpolation, on values already in ascending order. With 5 values and p
  // = 0.5 the rank is ceil(2.5) = 3 and the index 2. With 4 values it is index 1, the lower of the
  // middle two, where median() would average them. The max keeps a rank of 0 from wrapping round
  // below index 0.
  if (sorted.empty()) return 0;
  const double rank = std::ceil(p * static_cast<double>(sorted.size()));
  const std::size_t index = static_cast<std::size_t>(std::max(1.0, rank)) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

// The second number in statm is the resident size in pages, so it is multiplied by the page size
// in KiB: 500 pages of 4096 bytes give 2000. Clients and servers share this process, so the figure
// covers both.
long residentKib() {
  std::ifstream statm("/proc/self/statm");
  long sizePages = 0;
  long residentPages = 0;
  statm >> sizePages >> residentPages;
  return residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of the whole process, and of the calling thread, in µs.
double processCpuUs() {
  rusage usage;
  // User and system time of all threads together, the benchmark's clients included. drive() takes
  // the clients' own time off again to get at the server's share.
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) *
             1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double threadCpuUs() {
  // Counts for the thread that calls it, so both readings of a difference have to be taken on the
  // same thread.
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 +
         static_cast<double>(now.tv_nsec) / 1e3;
}

// A blocking connection to 127.0.0.1:`port`; -1 on failure.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it. The connection may still be waiting in the
  // listener's queue at this point, which is why some sections poll the server's open count before
  // they measure.
  return fd;
}

// What machine `id` answers to a stock question from machine `asker`.
std::string stockAnswer(int id, int asker, int count) {
  // The servers here encode their reply once, before they serve, so that building it costs nothing
  // per exchange. Callers pass a count of 1, the number askOnce() expects in a good answer.
  return wire::encode(
      wire::ReplyHeader{std::to_string(id), wire::machineId(asker)},
      CheckStockResponse{asker, "01", count, 0, 0});
}

// ---------------------------------------------------------------- servers

// The limit server: kServerThreads threads, each with its own SO_REUSEPORT
// listener on one port.
class LimitServer {
 public:
  LimitServer() {
    std::vector<std::vector<ResponderPort>> perThread;
    for (int i = 0; i < kServerThreads; ++i) {
      // port_ is 0 on the first pass, so the kernel picks a free port and listenOn stores it in
      // port_. The following passes then ask for that same port, which is how the threads come to
      // share one. The listeners therefore have to be opened one after the other.
      const int fd = listenOn(port_, true, true, &port_);
      if (fd < 0) throw std::runtime_error("limit server cannot listen");
      perThread.push_back({{fd, stockAnswer(1, 2, 1), false}});
    }
    responder_ = std::make_unique<EpollResponder>(std::move(perThread));
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<EpollResponder> responder_;
};

// The node's former loop: one thread accepts, reads once (trying first,
// then waiting up to 3 s), sends the fixed reply and closes.
class SerialServer {
 public:
  SerialServer() {
    // The listener is open before the thread starts, because serve() uses listenFd_ straight away
    // and a caller may connect to port() as soon as the constructor returns.
    listenFd_ = listenOn(0, false, false, &port_);
    if (listenFd_ < 0) throw std::runtime_error("serial server cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~SerialServer() {
    // The flag is set before the shutdown, so the accept4 that the shutdown wakes finds it when
    // the loop tests its condition. The descriptor is closed after the join, since the thread
    // could otherwise accept on a number that has been given to another socket.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  SerialServer(const SerialServer&) = delete;
  SerialServer& operator=(const SerialServer&) = delete;
  int port() const { return port_; }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "serial");
    const std::string reply = stockAnswer(1, 2, 1);
    char buffer[wire::kMaxMessageBytes];
    while (!stopping_) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The shutdown in the destructor makes accept4 fail, and this sends the thread back to the
      // loop condition, where it ends.
      if (fd < 0) continue;
      // A question that has already arrived is read without waiting. With EAGAIN the thread waits
      // up to 3 s for this one connection, and nobody else is accepted meanwhile. If the wait runs
      // out, got is still -1 and the connection is closed without a reply.
      ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got < 0 && errno == EAGAIN) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 3000) > 0)
          got = ::recv(fd, buffer, sizeof(buffer), 0);
      }
      // Whatever arrived in the one read counts as the request; its text is not looked at.
      if (got > 0) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Machine 1 as the node builds it from the built-in set-up (its catalogue,
// position and listed machines), every item with `units` on hand; its state
// in the file at `statePath` (opened as the node opens it: WAL,
// synchronous=FULL), or in memory when the path is empty.
class Machine {
 public:
  Machine(int units, const std::string& statePath) {
    // A default NodeSettings supplies the catalogue, position and peers. The same number of units
    // goes into stocks for the DVM and into unitsByCode for the store, so the file and memory runs
    // start from equal stock.
    const NodeSettings builtIn;
    std::map<Item, int> stocks;
    std::list<Item> items;
    std::map<std::string, int> unitsByCode;
    for (const ItemSetting& setting : builtIn.items) {
      const Item item(setting.code, setting.name, setting.price);
      stocks[item] = units;
      items.push_back(item);
      unitsByCode[setting.code] = units;
    }
    std::list<OtherDVM> others;
    for (const PeerSetting& peer : builtIn.peers) {
      others.emplace_back(peer.dvmId, Location(peer.x, peer.y), peer.ip,
                          peer.port, builtIn.timeoutMs);
    }
    // The store is opened and stocked before the DVM is built with a pointer to it. With an empty
    // path store_ stays null, and that null pointer in links.store is what selects the state in
    // memory.
    if (!statePath.empty()) {
      const Status opened = StateStore::open(statePath, false, &store_);
      if (!opened.ok() || !store_->addMissingStock(unitsByCode)) {
        throw std::runtime_error("cannot open " + statePath + ": " +
                                 opened.message());
      }
    }
    MachineLinks links;
    links.store = store_.get();
    // The callback captures this, so the Machine has to stay where it was built; its atomic member
    // already rules out copying and moving. The argument passed to it is ignored, as a plain count
    // of calls is enough for the changes-per-transaction figure.
    links.onStateWrite = [this](double) { ++transactions_; };
    dvm_ = std::make_unique<DVM>(builtIn.dvmId, Location(builtIn.x, builtIn.y),
                                 std::move(stocks), std::move(items),
                                 std::list<Sale>{}, std::move(others), links);
  }
  DVM* dvm() { return dvm_.get(); }
  // State transactions written since construction.
  long transactions() const { return transactions_; }

 private:
  // Members are destroyed in reverse order, so the DVM goes first, while the store it points to
  // and the counter its callback raises still exist. Keep dvm_ last.
  std::atomic<long> transactions_{0};
  std::unique_ptr<StateStore> store_;
  std::unique_ptr<DVM> dvm_;
};

// The node's request server with the node's PeerRequestHandler over
// Machine 1 on 127.0.0.1, serving on a thread of its own until destroyed.
class NodeServer {
 public:
  // `maxUnlisted` 0: the server's own share for unlisted addresses.
  explicit NodeServer(int timeoutMs = 3000, int units = 10,
                      const std::string& statePath = "",
                      int maxConnections = 8192, int maxPerAddress = 8192,
                      int maxUnlisted = 0)
      : machine_(units, statePath), handler_(machine_.dvm(), Location(0, 0)) {
    RequestServerOptions options;
    options.listenAddress = kLoopback;
    // Port 0 lets the kernel choose a free port, so several servers can follow one another in a
    // run without clashing. Clients learn the number from port().
    options.port = 0;
    options.timeoutMs = timeoutMs;
    options.ioThreads = kServerThreads;
    options.maxConnections = maxConnections;
    options.maxPerAddress = maxPerAddress;
    options.maxUnlisted = maxUnlisted;
    server_ = std::make_unique<RequestServer>(options, handler_);
    // Opening happens on the constructing thread, before serve() runs on its own. A failure can
    // thus be thrown to the caller, and the port is known when the constructor returns.
    if (!server_->open()) throw std::runtime_error("node cannot listen");
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "dvm-io");
      server_->serve();
    });
  }
  ~NodeServer() {
    // serve() has to return before the thread can be joined, and the join has to come before the
    // members go, because the thread works on server_ until then.
    server_->stopNow();
    thread_.join();
  }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;
  int port() const { return server_->port(); }
  RequestServerStats stats() const { return server_->stats(); }
  Machine& machine() { return machine_; }

 private:
  // Declared in the order they build on one another: the handler works on the machine's DVM, and
  // the server is given the handler. Reverse destruction then takes the user down before what it
  // uses.
  Machine machine_;
  PeerRequestHandler handler_;
  std::unique_ptr<RequestServer> server_;
  std::thread thread_;
};

// ---------------------------------------------------------------- clients

// One stock question from machine 2 to the server on `port` through the
// node's peer link; true when answered with one unit.
bool askOnce(TcpPeerLink& link, const std::vector<OtherDVM>& server) {
  // Asks as machine 2 for one unit of item "01". A refusal, a silent server and a wrong count come
  // back alike as false, so the callers count them together as failures.
  const std::vector<StockAnswer> answers = link.askStock(server, {"01", 1}, 2);
  return answers.size() == 1 &&
         answers[0].status == ExchangeStatus::kAnswered &&
         answers[0].response.itemNum == 1;
}

// A one-machine list, since askStock takes a list. The 5 s limit is longer than the 3 s the serial
// server may spend on a connection in front, so a question queued behind one can still be
// answered.
std::vector<OtherDVM> serverAt(int port) {
  return {OtherDVM(1, Location(0, 0), kLoopback, port, kIoLimitMs)};
}

// The figures of one drive(), or those of several runs merged by medianOf(). Latencies come from
// answered exchanges, so the percentiles say nothing about failed ones; read them together with
// failures.
struct RunResult {
  double requestsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  double serverCpuUs = 0;  // process CPU per request, client threads excluded
  int failures = 0;
};

// `requests` exchanges with the server on `port`, shared by `clients`
// threads asking one after the other.
RunResult drive(int port, int clients, int requests) {
  // One link is shared by the client threads, as a node would share its own. The threads gather at
  // the ready counter and start together on go, so that creating them is not part of the measured
  // time.
  TcpPeerLink link;
  const std::vector<OtherDVM> server = serverAt(port);
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<double> clientCpu(clients, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // Room for an even share, so that growing the vector seldom falls into the measured loop:
    // 20000 requests and 64 clients reserve 313 places. A client that gets through more than its
    // share still grows its own vector.
    latencies[c].reserve(static_cast<std::size_t>(requests / clients + 1));
    threads.emplace_back([&, c] {
      ++ready;
      while (!go) std::this_thread::yield();
      // Read after the wait for go, so the yields before it are not charged to the client. The
      // process reading, cpuBefore, is likewise taken once the threads are waiting.
      const double cpuStart = threadCpuUs();
      // fetch_add hands out the numbers 0 to requests - 1 once each, so faster clients simply do
      // more. Each thread stops at the first number past the end: with 400 requests and 4 clients
      // the counter finishes at 404.
      while (next.fetch_add(1) < requests) {
        const auto begin = Clock::now();
        if (!askOnce(link, server)) {
          ++failures;
        } else {
          latencies[c].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - begin)
                  .count());
        }
      }
      // A thread writes to its own slot of clientCpu and latencies, so no lock is needed. The
      // joins below make the results visible to the caller.
      clientCpu[c] = threadCpuUs() - cpuStart;
    });
  }
  while (ready < clients) std::this_thread::yield();
  const double cpuBefore = processCpuUs();
  const auto begin = Clock::now();
  go = true;
  for (std::thread& thread : threads) thread.join();
  const double seconds = millisSince(begin) / 1000;
  const double cpuAfter = processCpuUs();
  std::vector<double> all;
  for (const auto& part : latencies)
    all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  double clientsCpu = 0;
  for (double cpu : clientCpu) clientsCpu += cpu;
  RunResult result;
  // Failed exchanges are left out of the rate but their time is not: 20000 requests with 10
  // failures in 2 s give 9995 per second.
  result.requestsPerSecond = (requests - failures) / seconds;
  result.p50Us = percentile(all, 0.50);
  result.p99Us = percentile(all, 0.99);
  // What the process used beyond its client threads, spread over the requests, failed ones
  // included. For example, 1,000,000 µs in total less 600,000 µs of client time over 20000
  // requests gives 20 µs.
  result.serverCpuUs = (cpuAfter - cpuBefore - clientsCpu) / requests;
  result.failures = failures;
  return result;
}

// A fresh server per run, so no run inherits connections or state from the one before. The
// warm-up's result is dropped, its failures with it. Server needs a default constructor and
// port(), which is why NodeServer gives defaults to all its parameters.
template <typename Server>
RunResult measure(const Settings& settings, int clients) {
  Server server;
  drive(server.port(), clients, settings.warmupRequests);
  return drive(server.port(), clients, settings.requestsPerRun);
}

// Each figure gets its own median, so the rate and the p99 of one row may come from different
// rounds. Failures are added up instead, so that one bad round cannot disappear behind two good
// ones.
RunResult medianOf(const std::vector<RunResult>& runs) {
  std::vector<double> rps, p50, p99, cpu;
  RunResult result;
  for (const RunResult& run : runs) {
    rps.push_back(run.requestsPerSecond);
    p50.push_back(run.p50Us);
    p99.push_back(run.p99Us);
    cpu.push_back(run.serverCpuUs);
    result.failures += run.failures;
  }
  result.requestsPerSecond = median(rps);
  result.p50Us = median(p50);
  result.p99Us = median(p99);
  result.serverCpuUs = median(cpu);
  return result;
}

// ---------------------------------------------------------------- sections

bool runLoad(const Settings& settings) {
  std::printf(
      "\n## (a) Connections per second: node, limit and serial servers\n\n"
      "Each client thread asks one stock question per connection through "
      "TcpPeerLink, one after the other. %d requests per run after %d "
      "warm-up requests; %d round(s) per client count, the three servers in "
      "rotating order; medians over rounds. node and limit: %d threads each. "
      "server CPU: process CPU time per request minus the client threads'.\n\n",
      settings.requestsPerRun, settings.warmupRequests, settings.rounds,
      kServerThreads);
  std::printf(
      "|   C | server |   req/s |  p50 us |  p99 us | server CPU us | "
      "failures |\n|----:|--------|--------:|--------:|--------:|"
      "--------------:|---------:|\n");
  struct Ratio {
    int clients;
    double rps;
    double p99;
    double serialRps;
  };
  std::vector<Ratio> ratios;
  bool ok = true;
  for (int clients : settings.clientCounts) {
    std::vector<RunResult> node, limit, serial;
    std::vector<double> rps, p99, serialRps;
    for (int round = 0; round < settings.rounds; ++round) {
      for (int turn = 0; turn < 3; ++turn) {
        // Rotates who goes first: round 0 runs node, limit, serial; round 1 limit, serial, node;
        // round 2 serial, node, limit. After the three turns each list has gained one run, so
        // back() below means this round's.
        switch ((round + turn) % 3) {
          case 0:
            node.push_back(measure<NodeServer>(settings, clients));
            break;
          case 1:
            limit.push_back(measure<LimitServer>(settings, clients));
            break;
          case 2:
            serial.push_back(measure<SerialServer>(settings, clients));
            break;
        }
      }
      // Compared within the round, where the runs lie close together in time, so a slow spell of
      // the machine tends to touch both sides. The median is then taken over these ratios, and can
      // differ from the ratio of the medians in the table above.
      rps.push_back(node.back().requestsPerSecond /
                    limit.back().requestsPerSecond);
      p99.push_back(node.back().p99Us / limit.back().p99Us);
      serialRps.push_back(serial.back().requestsPerSecond /
                          limit.back().requestsPerSecond);
    }
    const auto row = [clients](const char* name, const RunResult& r) {
      std::printf("| %3d | %-6s | %7.0f | %7.1f | %7.1f | %13.1f | %8d |\n",
                  clients, name, r.requestsPerSecond, r.p50Us, r.p99Us,
                  r.serverCpuUs, r.failures);
    };
    const RunResult n = medianOf(node), l = medianOf(limit),
                    s = medianOf(serial);
    row("node", n);
    row("limit", l);
    row("serial", s);
    ratios.push_back({clients, median(rps), median(p99), median(serialRps)});
    // Failures of any of the three servers fail the section. A missed speed goal changes the
    // printed word and leaves the exit status alone.
    if (n.failures + l.failures + s.failures > 0) ok = false;
  }
  std::printf(
      "\nRatios to the limit server (median over rounds of each round's "
      "ratio).\n\n"
      "|   C | node req/s | node p99 | serial req/s | goal (node req/s >= "
      "0.80) |\n|----:|-----------:|---------:|-------------:|"
      "---------------------------|\n");
  for (const Ratio& r : ratios) {
    std::printf("| %3d | %10.3f | %8.3f | %12.3f | %-25s |\n", r.clients, r.rps,
                r.p99, r.serialRps, r.rps >= 0.8 ? "met" : "MISSED");
  }
  return ok;
}

// Connections that send nothing, and connections that send a stock
// question one byte a second, each opened again when the server closes it.
// Kept by one thread until destroyed.
class Loiterers {
 public:
  Loiterers(int port, int idle, int trickling) : port_(port) {
    // The first `idle` entries send nothing and those after them trickle: with 1000 and 100,
    // indexes 1000 to 1099. They are all connected before the keeping thread starts, so fds_ has
    // one user at a time.
    for (int i = 0; i < idle + trickling; ++i) {
      const int fd = connectTo(port);
      if (fd < 0) throw std::runtime_error("loiterer cannot connect");
      fds_.push_back({fd, i >= idle, 0});
    }
    thread_ = std::thread([this] { keep(); });
  }
  ~Loiterers() {
    // The thread notices the flag after its current pass, whose poll lasts 50 ms at most. The
    // descriptors are closed after the join because the thread may replace them until then.
    stopping_ = true;
    thread_.join();
    for (const Loiterer& l : fds_) ::close(l.fd);
  }
  Loiterers(const Loiterers&) = delete;
  Loiterers& operator=(const Loiterers&) = delete;
  int reopened() const { return reopened_; }
  int bytesSent() const { return bytes_; }

 private:
  struct Loiterer {
    int fd;
    bool trickling;
    std::size_t sent;
  };

  void keep() {
    const std::string question =
        "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:1;";
    std::vector<pollfd> entries(fds_.size());
    auto nextByte = Clock::now();
    while (!stopping_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        // Filled anew on each pass, because an entry that was opened again has a different
        // descriptor.
        entries[i] = {fds_[i].fd, POLLIN, 0};
      }
      ::poll(entries.data(), entries.size(), 50);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        // POLLIN is raised for data and also for the server's close. Data is read and dropped, and
        // the connection stays until a later pass; a recv of 0 or an error falls through to the
        // reopening below.
        if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[256];
        if (::recv(fds_[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
          continue;  // the error reply; the close follows
        }
        ::close(fds_[i].fd);
        fds_[i].fd = connectTo(port_);
        // The new connection starts its question from the first byte again.
        fds_[i].sent = 0;
        ++reopened_;
        if (fds_[i].fd < 0) return;
      }
      if (Clock::now() >= nextByte) {
        // Advanced by a second from the planned time and not from now, so a late pass does not
        // slow the pace. The first bytes go out at once, since nextByte starts at the current
        // time.
        nextByte += std::chrono::seconds(1);
        for (Loiterer& l : fds_) {
          // The question has 62 characters, so it would take about a minute at this pace, far
          // beyond the server's 3 s limit. A connection that did get through it would send nothing
          // more.
          if (!l.trickling || l.sent >= question.size()) continue;
          if (::send(l.fd, question.data() + l.sent, 1, MSG_NOSIGNAL) == 1) {
            ++l.sent;
            ++bytes_;
          }
        }
      }
    }
  }

  const int port_;
  std::vector<Loiterer> fds_;  // used by the keeping thread only
  std::atomic<bool> stopping_{false};
  std::atomic<int> reopened_{0};
  std::atomic<int> bytes_{0};
  std::thread thread_;
};

// A good client's exchanges, one after the other, for `seconds`.
std::vector<double> goodClient(int port, double seconds, int* failures) {
  TcpPeerLink link;
  const std::vector<OtherDVM> server = serverAt(port);
  std::vector<double> latencies;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // The clock is tested between exchanges, so the last one may run past the end. Failures are
  // added to *failures and not reset, which lets runIdle sum them over several calls.
  while (Clock::now() < end) {
    const auto begin = Clock::now();
    if (!askOnce(link, server)) {
      ++*failures;
      continue;
    }
    latencies.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - begin)
            .count());
  }
  // Sorted here because callers pass the result to percentile() and take back() as the longest
  // exchange.
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

bool runIdle(const Settings& settings) {
  std::printf(
      "\n## (b) A good client among idle and trickling connections\n\n"
      "The node's server (time limit 3 s, %d threads). One good client asks "
      "stock questions one after the other for %.0f s, first alone, then "
      "while %d connections send nothing and %d send a stock question one "
      "byte a second (each opened again when the server closes it at its "
      "time limit).\n\n",
      kServerThreads, settings.idleSeconds, settings.idleConnections,
      settings.tricklingConnections);
  NodeServer node(3000);
  int failures = 0;
  // A short warm-up whose latencies are dropped. Its failures still count towards the section's
  // result.
  goodClient(node.port(), 0.2, &failures);
  const std::vector<double> alone =
      goodClient(node.port(), settings.idleSeconds, &failures);
  std::vector<double> among;
  int reopened = 0, bytes = 0;
  RequestServerStats during;
  {
    Loiterers loiterers(node.port(), settings.idleConnections,
                        settings.tricklingConnections);
    // A client's connect succeeds as soon as the kernel has queued it, before the server has taken
    // it. Without this wait the good client would be measured among fewer loiterers than the table
    // claims.
    while (node.stats().open <
           settings.idleConnections + settings.tricklingConnections) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    among = goodClient(node.port(), settings.idleSeconds, &failures);
    // Read while the loiterers are still there. The end of this block closes their connections,
    // and the open count would then no longer describe the measured situation.
    during = node.stats();
    reopened = loiterers.reopened();
    bytes = loiterers.bytesSent();
  }
  std::printf(
      "| good client | exchanges | p50 us | p99 us | max ms |\n"
      "|---|---:|---:|---:|---:|\n");
  std::printf("| alone | %zu | %.1f | %.1f | %.1f |\n", alone.size(),
              percentile(alone, 0.5), percentile(alone, 0.99),
              alone.empty() ? 0 : alone.back() / 1000);
  std::printf("| among loiterers | %zu | %.1f | %.1f | %.1f |\n", among.size(),
              percentile(among, 0.5), percentile(among, 0.99),
              among.empty() ? 0 : among.back() / 1000);
  // Above 1 means the loiterers cost the good client time: 300 µs among them against 200 µs alone
  // gives 1.5, within the goal of 2.
  const double ratio = percentile(among, 0.99) / percentile(alone, 0.99);
  std::printf(
      "\np99 ratio %.3f (goal <= 2.00: %s). Open connections at the end: "
      "%lld; loiterers opened again after the time limit: %d; trickled "
      "bytes: %d; server counts: %lld incomplete, %lld empty; failed "
      "good exchanges: %d.\n",
      ratio, ratio <= 2.0 ? "met" : "MISSED",
      static_cast<long long>(during.open), reopened, bytes,
      static_cast<long long>(during.incomplete),
      static_cast<long long>(during.empty), failures);
  if (!settings.smoke) {
    // The former serial loop, for contrast: one idle connection in front.
    SerialServer serial;
    const int idle = connectTo(serial.port());
    // Gives the serial thread time to accept the idle connection and begin its 3 s wait for it.
    // The question asked next should then take nearly those 3 s, still inside the 5 s limit of
    // serverAt().
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TcpPeerLink link;
    const auto begin = Clock::now();
    const bool answered = askOnce(link, serverAt(serial.port()));
    std::printf(
        "\nThe serial loop with one idle connection in front: the good "
        "client's exchange took %.0f ms (%s).\n",
        millisSince(begin), answered ? "answered" : "failed");
    ::close(idle);
  }
  return failures == 0;
}

// K machines on loopback served by four epoll threads; every fifth one
// silent when asked. Serves until destroyed.
class PeerFarm {
 public:
  PeerFarm(int count, bool withSilent, int limitMs) {
    std::vector<std::vector<ResponderPort>> perThread(4);
    // Machines are dealt to the four threads in turn, so K = 10 gives them 3, 3, 2 and 2. Numbers
    // start at 2 because machine 1 is the one that asks.
    for (int i = 0; i < count; ++i) {
      const int id = i + 2;
      int port = 0;
      const int fd = listenOn(0, false, true, &port);
      if (fd < 0) throw std::runtime_error("peer cannot listen");
      // Indexes 4, 9, 14 and so on: with K = 10 the silent machines are numbers 6 and 11. The flag
      // goes to the responder and into silent_, so check() knows what to expect.
      const bool silent = withSilent && i % 5 == 4;
      perThread[i % 4].push_back({fd, stockAnswer(id, 1, 1), silent});
      peers_.emplace_back(id, Location(id, 0), kLoopback, port, limitMs);
      silent_.push_back(silent);
    }
    responder_ = std::make_unique<EpollResponder>(std::move(perThread));
  }
  const std::vector<OtherDVM>& peers() const { return peers_; }
  // True when every answer has the status its machine should give.
  bool check(const std::vector<StockAnswer>& answers) const {
    // Answers are matched to machines by position, so this relies on askStock returning them in
    // the order of peers(). A missing or an extra answer fails the check outright.
    if (answers.size() != peers_.size()) return false;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const ExchangeStatus want =
          silent_[i] ? ExchangeStatus::kSilent : ExchangeStatus::kAnswered;
      if (answers[i].status != want) return false;
    }
    return true;
  }

 private:
  // peers_ and silent_ run in parallel: index i of both is the same machine, number i + 2.
  std::vector<OtherDVM> peers_;
  std::vector<bool> silent_;
  std::unique_ptr<EpollResponder> responder_;
};

bool runFanout(const Settings& settings) {
  std::printf(
      "\n## (c) One stock question to K machines through TcpPeerLink\n\n"
      "Machines on loopback answer at once (four epoll threads); time limit "
      "%d ms. single: one machine, median of %d; caller CPU: the calling "
      "thread's CPU time per exchange there. bound = single + (K - 1) x "
      "caller CPU. All answering: median of %d rounds; a fifth silent: "
      "median of %d rounds.\n\n",
      settings.peerLimitMs, settings.singleRepeats, settings.fanoutRepeats,
      settings.silentRepeats);
  TcpPeerLink link;
  double singleMs = 0, cpuMs = 0;
  {
    PeerFarm one(1, false, settings.peerLimitMs);
    std::vector<double> times, cpu;
    for (int i = 0; i < settings.singleRepeats; ++i) {
      const auto begin = Clock::now();
      const double cpuBegin = threadCpuUs();
      const std::vector<StockAnswer> answers =
          link.askStock(one.peers(), {"01", 1}, 1);
      cpu.push_back((threadCpuUs() - cpuBegin) / 1000);
      times.push_back(millisSince(begin));
      // The section ends here on a failure, because the bound for every K below is built from this
      // single exchange.
      if (!one.check(answers)) {
        std::fprintf(stderr, "single exchange failed\n");
        return false;
      }
    }
    singleMs = median(times);
    cpuMs = median(cpu);
  }
  std::printf("single exchange %.3f ms, caller CPU %.3f ms\n\n", singleMs,
              cpuMs);
  std::printf(
      "|   K | all answering ms | bound ms | ratio | goal (<= 1.20) | K x "
      "single ms | a fifth silent ms | / limit |\n"
      "|----:|-----------------:|---------:|------:|----------------|"
      "-------------:|------------------:|--------:|\n");
  bool ok = true;
  for (int k : settings.peerCounts) {
    double allMs = 0, silentMs = 0;
    {
      PeerFarm farm(k, false, settings.peerLimitMs);
      // An unmeasured first question to the new farm, so that its first accepts do not weigh on
      // the median.
      link.askStock(farm.peers(), {"01", 1}, 1);
      std::vector<double> times;
      for (int i = 0; i < settings.fanoutRepeats; ++i) {
        const auto begin = Clock::now();
        const std::vector<StockAnswer> answers =
            link.askStock(farm.peers(), {"01", 1}, 1);
        times.push_back(millisSince(begin));
        if (!farm.check(answers)) ok = false;
      }
      allMs = median(times);
    }
    {
      // A separate farm, so the silent machines have no part in the timing above. These rounds are
      // expected to last about the whole time limit, which is why they are repeated far less
      // often: 5 rounds of 200 ms are already a second per K.
      PeerFarm farm(k, true, settings.peerLimitMs);
      std::vector<double> times;
      for (int i = 0; i < settings.silentRepeats; ++i) {
        const auto begin = Clock::now();
        const std::vector<StockAnswer> answers =
            link.askStock(farm.peers(), {"01", 1}, 1);
        times.push_back(millisSince(begin));
        if (!farm.check(answers)) ok = false;
      }
      silentMs = median(times);
    }
    // One full exchange plus the caller's own work for the other machines, as though waiting
    // overlapped completely. With single = 0.1 ms, CPU = 0.02 ms and K = 50 it is 0.1 + 49 x 0.02
    // = 1.08 ms, and the goal of 1.20 allows about 1.30 ms.
    const double bound = singleMs + (k - 1) * cpuMs;
    const double ratio = allMs / bound;
    std::printf(
        "| %3d | %16.3f | %8.3f | %5.2f | %-14s | %13.3f | %17.1f | %7.3f |\n",
        k, allMs, bound, ratio, ratio <= 1.2 ? "met" : "MISSED", k * singleMs,
        silentMs, silentMs / settings.peerLimitMs);
  }
  if (!ok) std::printf("\nSome answers had the wrong status.\n");
  return ok;
}

bool runMemory(const Settings& settings) {
  std::printf(
      "\n## (d) Resident memory of the node's server\n\n"
      "RSS from /proc/self/statm of the process holding the server and its "
      "clients (the clients' sockets hold no user memory). Time limit 60 s "
      "so that the open connections stay.\n\n"
      "| when | open connections | RSS KiB |\n|---|---:|---:|\n");
  NodeServer node(60000);
  int failures = 0;
  const auto row = [&](const char* when) {
    std::printf("| %s | %lld | %ld |\n", when,
                static_cast<long long>(node.stats().open), residentKib());
  };
  // Brings the server to its working size first, so that memory it takes for its first requests is
  // not counted as the cost of open connections.
  drive(node.port(), 4, 1000);
  row("after 1,000 requests");
  long before = residentKib();
  std::vector<int> open;
  for (int i = 0; i < settings.memoryConnections; ++i) {
    const int fd = connectTo(node.port());
    if (fd < 0) {
      ++failures;
      break;
    }
    open.push_back(fd);
  }
  // One deadline serves both waits below: 5 s for the connections to be taken in, and 5 s more for
  // them to be gone. When it passes, the section goes on with whatever has been reached.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kIoLimitMs);
  while (node.stats().open < static_cast<long long>(open.size()) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Read before row() prints, while the connections are open. Growth since `before` is shared out
  // over them: 4000 KiB more with 1000 connections is 4.00 KiB each.
  const long with = residentKib();
  row("connections open");
  for (int fd : open) ::close(fd);
  while (node.stats().open > 0 &&
         Clock::now() < deadline + std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  row("closed again");
  // Shows whether memory keeps growing with requests once the connections are closed: compare this
  // row with the one before it.
  failures += drive(node.port(), 4, settings.memoryRequests).failures;
  row("after that many more requests");
  std::printf(
      "\n%zu connections: %.2f KiB each; %d failures; %d more requests\n",
      open.size(),
      open.empty() ? 0.0
                   : static_cast<double>(with - before) /
                         static_cast<double>(open.size()),
      failures, settings.memoryRequests);
  return failures == 0;
}

struct PrepayResult {
  double perSecond = 0;  // answered T, per second
  int accepted = 0;
  int other = 0;  // answered F, or failed
  long transactions = 0;
};

// `requests` prepayment requests of one unit from listed machine 2, each
// with a fresh code, shared by `clients` threads asking one after the other
// through TcpPeerLink; the node's state in the file at `statePath`, or in
// memory when empty.
PrepayResult drivePrepayments(int clients, int requests,
                              const std::string& statePath) {
  // A new server, and a new state file when one is named, for each call. That is what allows the
  // codes to start from codeFor(0) again in the next run.
  NodeServer node(kIoLimitMs, 100000000, statePath);
  TcpPeerLink link;
  const OtherDVM server(1, Location(0, 0), kLoopback, node.port(), kIoLimitMs);
  std::atomic<int> next{0};
  std::atomic<int> accepted{0};
  std::atomic<int> other{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      ++ready;
      while (!go) std::this_thread::yield();
      // The number drawn decides the code as well as the end of the loop, so no two requests of a
      // run carry the same code, whichever thread sends them.
      for (int i = next.fetch_add(1); i < requests; i = next.fetch_add(1)) {
        const PrepaymentAnswer answer =
            link.askPrepayment(server, {"01", 1, codeFor(i)}, 2, HedgeDelays{});
        if (answer.status == ExchangeStatus::kAnswered &&
            answer.response.availability && answer.response.itemNum == 1) {
          ++accepted;
        } else {
          ++other;
        }
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  // The counter runs from the construction of the machine, so the value before the start is taken
  // off and only the measured prepayments' transactions remain.
  const long transactionsBefore = node.machine().transactions();
  const auto begin = Clock::now();
  go = true;
  for (std::thread& thread : threads) thread.join();
  const double seconds = millisSince(begin) / 1000;
  PrepayResult result;
  result.accepted = accepted;
  result.other = other;
  result.perSecond = accepted / seconds;
  result.transactions = node.machine().transactions() - transactionsBefore;
  // Cross-checks the clients' count against the DVM. The codes are distinct, so 40000 acceptances
  // must leave 40000 held codes. A mismatch is added to other, which makes runPrepay fail.
  if (node.machine().dvm()->heldCodes().size() !=
      static_cast<std::size_t>(accepted)) {
    result.other += 1;  // a T answer without a held code
  }
  return result;
}

// A fresh directory under /tmp for the state files, removed with them.
class StateDirectory {
 public:
  StateDirectory() {
    // mkdtemp replaces the X's in place, so it needs a writable array, and the path can be copied
    // from it afterwards.
    char pattern[] = "/tmp/dvm-load-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("cannot make a directory under /tmp");
    }
    path_ = pattern;
  }
  ~StateDirectory() {
    // Removes the database, SQLite's -wal and -shm files beside it, and the .lock file. Names that
    // do not exist are passed over, and rmdir needs the directory empty. The stores should be
    // closed by then, so runPrepay declares the directory before anything that uses it.
    for (const std::string& file : files_) {
      for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
        ::unlink((file + suffix).c_str());
      }
    }
    ::rmdir(path_.c_str());
  }
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;
  // A new file name in the directory.
  std::string newFile() {
    // The number is the count of names handed out so far: state0.db, then state1.db. The list
    // never shrinks, so a name is not given twice.
    files_.push_back(path_ + "/state" + std::to_string(files_.size()) + ".db");
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// One accepted prepayment as the node books it: its sale, a unit taken
// and its event.
StateChange bookingChange(int index) {
  // The sale id and the code come from index, so bookings with different indexes do not collide.
  // The rest is constant, and the -1 in unitDeltas matches the sale's itemNum of 1.
  const Item item("01", "콜라", 1500);
  SaleRow row;
  row.saleId = "SALE_" + std::to_string(index);
  row.saleTime = "Sat Jan  2 21:00:00 2027";
  row.item = item;
  row.itemNum = 1;
  row.totalPrice = item.price;
  row.prepaidFor = 0;
  row.certCode = codeFor(index);
  row.fromDvm = 2;
  StateChange change;
  change.sale = row;
  change.unitDeltas.emplace_back(item.code, -1);
  Event event(EventKind::kPrepaymentReceived);
  event.source = EventSource::kPeer;
  event.item = item.code;
  event.units = 1;
  event.value = item.price;
  event.peer = 2;
  event.code = row.certCode;
  event.result = EventResult::kAccepted;
  change.events.push_back(event);
  return change;
}

// What this disk and SQLite do alone at a batch size: transactions of
// `batch` prepayments written and synced one after the other by one
// thread, no network and no second thread, and bare fdatasyncs of as many
// bytes as such a transaction's WAL frames.
struct BareRates {
  double framesPerTransaction = 0;
  double commitsPerSecond = 0;  // StateStore::write then sync
  double commitP50Us = 0;
  double syncsPerSecond = 0;  // pwrite of the frames, then fdatasync
  double syncP50Us = 0;
};

// Seconds each run lasts at most (and transactions at most).
constexpr double kBareSeconds = 0.6;
// Whichever of the two limits is reached first ends the loop; it applies to the commit run and to
// the bare sync run separately.
constexpr int kBareMost = 20000;

double walFrames(const std::string& path) {
  struct stat info {};
  // A WAL file has a 32-byte header and then frames of a 24-byte header and one page, taken here
  // as 4096 bytes: 41232 bytes are (41232 - 32) / 4120 = 10 frames. A file that is absent or
  // shorter than its header holds none.
  if (::stat((path + "-wal").c_str(), &info) != 0 || info.st_size < 32) {
    return 0;
  }
  return static_cast<double>(info.st_size - 32) / (4096 + 24);
}

BareRates measureBare(const std::string& path, int batch) {
  BareRates rates;
  std::unique_ptr<StateStore> store;
  if (!StateStore::open(path, false, &store).ok() ||
      !store->addMissingStock({{"01", 100000000}})) {
    throw std::runtime_error("cannot open " + path);
  }
  const double framesBefore = walFrames(path);
  std::vector<double> micros;
  int index = 1000000;
  const auto begin = Clock::now();
  while (millisSince(begin) < kBareSeconds * 1000 &&
         static_cast<int>(micros.size()) < kBareMost) {
    // The changes are built before the clock of this commit starts, so commitP50Us leaves that
    // work out. commitsPerSecond is taken over the whole loop and includes it.
    std::vector<StateChange> changes;
    for (int i = 0; i < batch; ++i) changes.push_back(bookingChange(index++));
    std::vector<StateChange*> pointers;
    // Pointers are collected once the vector is full, since a push_back that reallocates would
    // leave earlier ones dangling.
    for (StateChange& change : changes) pointers.push_back(&change);
    const auto start = Clock::now();
    store->write(pointers);
    store->sync();
    micros.push_back(millisSince(start) * 1000);
    // Frames counted over the first transactions, before a checkpoint
    // starts the WAL again.
    if (micros.size() == 20) {
      rates.framesPerTransaction = (walFrames(path) - framesBefore) / 20;
    }
  }
  rates.commitsPerSecond = micros.size() / (millisSince(begin) / 1000);
  std::sort(micros.begin(), micros.end());
  rates.commitP50Us = percentile(micros, 0.5);
  // The store is closed before the bare syncs are timed, so that it does not use the disk beside
  // them.
  store.reset();

  // The bare sync: a file of 4 MiB written over in place, as the WAL is
  // once it has started again after a checkpoint.
  const std::string bare = path + ".bare";
  const int fd = ::open(bare.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + bare);
  const std::size_t frame = 4096 + 24;
  const std::size_t span = 1000 * frame;
  // 1000 frames, 4,120,000 bytes, are written and synced first. The timed writes then land inside
  // a file whose length no longer changes, which leaves fdatasync with little besides the data
  // itself.
  const std::string zeros(span, '\0');
  const bool ready =
      ::pwrite(fd, zeros.data(), span, 0) == static_cast<ssize_t>(span) &&
      ::fsync(fd) == 0;
  // Rounded to whole frames, at least one: 3.6 per transaction becomes 4, and a figure that was
  // not measured (0) becomes 1.
  const int frames =
      std::max(1, static_cast<int>(std::lround(rates.framesPerTransaction)));
  const std::string page(frame, 'x');
  micros.clear();
  std::size_t offset = 0;
  const auto syncBegin = Clock::now();
  while (ready && millisSince(syncBegin) < kBareSeconds * 1000 &&
         static_cast<int>(micros.size()) < kBareMost) {
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
      // Goes back to the start when the next frame would not fit. As span is a whole number of
      // frames, this happens after exactly 1000 of them.
      if (offset + frame > span) offset = 0;
      if (::pwrite(fd, page.data(), frame, static_cast<off_t>(offset)) < 0) {
        break;
      }
      offset += frame;
    }
    ::fdatasync(fd);
    micros.push_back(millisSince(start) * 1000);
  }
  rates.syncsPerSecond = micros.size() / (millisSince(syncBegin) / 1000);
  std::sort(micros.begin(), micros.end());
  rates.syncP50Us = percentile(micros, 0.5);
  ::close(fd);
  ::unlink(bare.c_str());
  return rates;
}

// The medians of one client count's rounds.
struct PrepaySummary {
  int clients;
  double durable, memory, ratio;
  double perTransaction;  // prepayments per transaction with the file
};

// The disk's and SQLite's own rates at each client count's batch size, and
// the ratio they leave room for: a client's exchange in memory (C over the
// memory rate) against that exchange plus one bare commit.
void printBareRates(const std::vector<PrepaySummary>& summaries,
                    StateDirectory* directory) {
  std::printf(
      "\nBare rates at the same batch sizes, measured here: one thread "
      "writing a transaction of B prepayments through StateStore::write and "
      "syncing it, one after the other (no network), in a new file; then "
      "pwrite of as many WAL frames into a 4 MiB file written over in place "
      "and fdatasync. Ceiling: (C / memory T/s) / (C / memory T/s + one bare "
      "commit).\n\n"
      "|   C | B | WAL frames per transaction | commits/s | commit p50 us | "
      "prepayments/s | fdatasyncs/s | fdatasync p50 us | ceiling (commit) | "
      "ceiling (fdatasync) |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const PrepaySummary& s : summaries) {
    // Batch size as seen in the file runs: 15.7 prepayments per transaction gives 16. With no
    // transactions recorded the median is 0, and a batch of 1 is used.
    const int batch =
        std::max(1, static_cast<int>(std::lround(s.perTransaction)));
    const BareRates bare = measureBare(directory->newFile(), batch);
    // With C clients asking one after the other, an exchange lasts C divided by the rate: 16
    // clients at 80000/s give 200 µs. A bare commit of 100 µs on top leaves a ceiling of 200 / 300
    // = 0.67.
    const double exchangeUs = s.memory > 0 ? s.clients / s.memory * 1e6 : 0.0;
    std::printf(
        "| %3d | %d | %.1f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f "
        "|\n",
        s.clients, batch, bare.framesPerTransaction, bare.commitsPerSecond,
        bare.commitP50Us, bare.commitsPerSecond * batch, bare.syncsPerSecond,
        bare.syncP50Us, exchangeUs / (exchangeUs + bare.commitP50Us),
        exchangeUs / (exchangeUs + bare.syncP50Us));
  }
}

bool runPrepay(const Settings& settings) {
  std::printf(
      "\n## (e) Prepayments per second: state file against memory\n\n"
      "The node's server and PeerRequestHandler over a DVM of the built-in "
      "set-up with 100,000,000 units of each item, so none is refused. C "
      "client threads send %d prepayment requests of one unit from listed "
      "machine 2 through TcpPeerLink, each with a fresh code, one after the "
      "other; only T answers count. file: a new state file under /tmp "
      "(WAL, each transaction's WAL synced before its changes are "
      "answered, the next one written while the last one syncs); memory: the "
      "same tables in memory. %d round(s) per "
      "client count, the two in alternating order; medians over rounds.\n\n",
      settings.prepayRequests, settings.prepayRounds);
  StateDirectory directory;
  bool ok = true;
  std::printf(
      "|   C | round | state | T answers | other | T/s | changes per "
      "transaction |\n|---:|---:|---|---:|---:|---:|---:|\n");
  std::vector<PrepaySummary> summaries;
  for (const int clients : settings.prepayClientCounts) {
    std::vector<double> durable, memory, ratios, batches;
    for (int round = 0; round < settings.prepayRounds; ++round) {
      PrepayResult inFile, inMemory;
      for (int turn = 0; turn < 2; ++turn) {
        // Even rounds run the file first and odd rounds memory first, so neither state has the
        // same place in every round.
        if ((round + turn) % 2 == 0) {
          inFile = drivePrepayments(clients, settings.prepayRequests,
                                    directory.newFile());
        } else if (settings.prepayStates == "both") {
          inMemory = drivePrepayments(clients, settings.prepayRequests, "");
        }
      }
      // Besides printing, this records failure: a single prepayment that was not accepted turns ok
      // false. The rows are printed after both turns, the file first, whichever ran first.
      const auto row = [&](const char* name, const PrepayResult& r) {
        std::printf("| %3d | %d | %s | %d | %d | %.0f | %.1f |\n", clients,
                    round + 1, name, r.accepted, r.other, r.perSecond,
                    r.transactions > 0 ? static_cast<double>(r.accepted) /
                                             static_cast<double>(r.transactions)
                                       : 0.0);
        if (r.other > 0) ok = false;
      };
      row("file", inFile);
      if (settings.prepayStates == "both") row("memory", inMemory);
      durable.push_back(inFile.perSecond);
      memory.push_back(inMemory.perSecond);
      ratios.push_back(inFile.perSecond / inMemory.perSecond);
      // Prepayments that shared a transaction: 40000 accepted in 2500 transactions is 16. Their
      // median becomes the batch size of the bare measurement.
      if (inFile.transactions > 0) {
        batches.push_back(static_cast<double>(inFile.accepted) /
                          static_cast<double>(inFile.transactions));
      }
    }
    summaries.push_back({clients, median(durable), median(memory),
                         median(ratios), median(batches)});
  }
  std::printf(
      "\n|   C | file T/s | memory T/s | file / memory | goal (>= 0.70 at 16, "
      ">= 0.9 at 64) | goal (>= 45,000/s at 64) |\n"
      "|---:|---:|---:|---:|---|---|\n");
  for (const PrepaySummary& s : summaries) {
    // The ratio goal depends on the client count, 0.9 from 64 clients on and 0.70 below. The
    // absolute rate is judged at 64 clients and shown as "-" elsewhere. Neither affects the
    // returned result.
    std::printf("| %3d | %.0f | %.0f | %.3f | %s | %s |\n", s.clients,
                s.durable, s.memory, s.ratio,
                s.ratio >= (s.clients >= 64 ? 0.9 : 0.70) ? "met" : "MISSED",
                s.clients != 64        ? "-"
                : s.durable >= 45000.0 ? "met"
                                       : "MISSED");
  }
  // Comes last because it needs the batch sizes found above. Its files go into the same directory
  // and are removed with it.
  printBareRates(summaries, &directory);
  return ok;
}

// ---------------------------------------------------------------- incomplete

// Sends `text` on a fresh connection (then half-closes when `halfClose`)
// and reads until the server closes; the milliseconds to the close, or -1
// when nothing came back within 5 s.
double answerTime(int port, const std::string& text, bool halfClose) {
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  const auto start = Clock::now();
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  // Closes the sending side alone: the server sees that no more text can follow, while the reply
  // can still be read.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::size_t received = 0;
  while (true) {
    pollfd entry{fd, POLLIN, 0};
    // The 5 s apply to each wait and not to the whole exchange.
    if (::poll(&entry, 1, 5000) <= 0) break;
    char buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // A recv of 0 is the server's close and ends the timing, so the result includes the close and
    // not just the reply's arrival.
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  const double ms = millisSince(start);
  ::close(fd);
  // A connection closed without a single byte is also -1, since the point is to time an answer.
  return received > 0 ? ms : -1;
}

bool runIncomplete(const Settings& settings) {
  // The limits come from a default RequestServerOptions, so the heading and the goals below follow
  // the server's defaults if those change.
  const RequestServerOptions defaults;
  std::printf(
      "\n## (f) Time to answer an incomplete request\n\n"
      "The node's server (time limit %d ms, quiet time %d ms). One client "
      "sends each text on a fresh connection and waits for the reply and "
      "the close, %d times, one after the other. Goal: quiet time plus one "
      "exchange, never the time limit.\n\n"
      "| text | sent | median ms | p99 ms | max ms | goal |\n"
      "|---|---|---:|---:|---:|---|\n",
      defaults.timeoutMs, defaults.quietMs, settings.incompleteRepeats);
  NodeServer node(defaults.timeoutMs);
  struct Case {
    const char* name;
    std::string text;
    bool halfClose;
    bool complete;
  };
  // The same cut question is sent twice, once followed by silence and once half-closed, to compare
  // a client that might still send with one that cannot. The last text lacks its final semicolon,
  // so its count of 1 could still be the start of 12.
  const std::vector<Case> cases = {
      {"whole stock question",
       "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:1;", false,
       true},
      {"stock question without item_num",
       "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;", false, false},
      {"stock question without item_num",
       "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;", true, false},
      {"a single word", "hello", false, false},
      {"prepayment cut inside its count",
       "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:aB3dE;"
       "item_code:01;item_num:1",
       false, false},
  };
  bool ok = true;
  for (const Case& c : cases) {
    std::vector<double> times;
    for (int i = 0; i < settings.incompleteRepeats; ++i) {
      const double ms = answerTime(node.port(), c.text, c.halfClose);
      // A missing answer fails the section and is left out of the times, so the percentiles cover
      // the answered tries.
      if (ms < 0) {
        ok = false;
        continue;
      }
      times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    const double worst = times.empty() ? 0 : times.back();
    // A whole or half-closed text leaves nothing to wait for, so it must be answered in under half
    // the quiet time, which shows that the wait was skipped. The others get the quiet time plus 50
    // ms. With a quiet time of 200 ms the bounds would be 100 and 250 ms.
    const double bound = c.complete || c.halfClose ? defaults.quietMs / 2.0
                                                   : defaults.quietMs + 50.0;
    std::printf("| %s | %s | %.2f | %.2f | %.2f | %s |\n", c.name,
                c.halfClose ? "then half-closed" : "then silence",
                percentile(times, 0.5), percentile(times, 0.99), worst,
                !times.empty() && worst < bound ? "met" : "MISSED");
  }
  return ok;
}

// ---------------------------------------------------------------- flood

// A blocking connection to 127.0.0.1:`port` from `from`; -1 on failure.
int connectFrom(const std::string& from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Binding with port 0 fixes the source address and leaves the port to the kernel. On Linux the
  // whole 127 block belongs to loopback, so these addresses need no set-up.
  sockaddr_in source = loopbackAddress(0);
  inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  const sockaddr_in target = loopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) !=
          0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target),
                sizeof(target)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `perAddress` idle connections from each of `addresses`, each opened again
// as soon as the server closes it. Kept by one thread until destroyed.
class Flood {
 public:
  Flood(int port, const std::vector<std::string>& addresses, int perAddress)
      : port_(port) {
    for (const std::string& from : addresses) {
      for (int i = 0; i < perAddress; ++i) {
        // A connection that fails is kept with descriptor -1 and tried again by keep(), so a
        // server that is already full does not stop the flood from being built.
        fds_.push_back({connectFrom(from, port_), from});
      }
    }
    thread_ = std::thread([this] { keep(); });
  }
  ~Flood() {
    // The thread is joined before the descriptors are closed, since it replaces them while it
    // runs. Entries whose last attempt failed hold -1 and are skipped.
    stopping_ = true;
    thread_.join();
    for (const Member& m : fds_) {
      if (m.fd >= 0) ::close(m.fd);
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  int reopened() const { return reopened_; }

 private:
  struct Member {
    int fd;
    std::string from;
  };
  void keep() {
    std::vector<pollfd> entries(fds_.size());
    while (!stopping_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        // poll ignores an entry with a negative descriptor, so failed members can stay in the
        // list.
        entries[i] = {fds_[i].fd, POLLIN, 0};
      }
      ::poll(entries.data(), entries.size(), 20);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        // An open connection without an event is left alone. The rest are replaced: those with
        // something to read, which may be a refusal or the close, and those that have no
        // descriptor. Nothing is read from them first.
        if (fds_[i].fd >= 0 &&
            !(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          continue;
        }
        if (fds_[i].fd >= 0) ::close(fds_[i].fd);
        fds_[i].fd = connectFrom(fds_[i].from, port_);
        // Counts attempts, whether or not the new connection succeeded.
        ++reopened_;
      }
    }
  }

  const int port_;
  std::vector<Member> fds_;  // used by the keeping thread only
  std::atomic<bool> stopping_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

bool runFlood(const Settings& settings) {
  constexpr int kMaxConnections = 2048;
  constexpr int kMaxPerAddress = 512;
  const int flooders = 4;
  // In the full run 4 x 600 = 2400 connections are wanted, more than the 2048 the server takes,
  // and 600 is over the 512 allowed per address. Even at 512 each, the four addresses could fill
  // all 2048 places, so the per-address limit alone leaves no room. The smoke run's 400 stay below
  // these limits.
  const int each = settings.smoke ? 100 : 600;
  std::printf(
      "\n## (g) A listed machine during a flood from other addresses\n\n"
      "The node's server with the node's limits (%d connections, %d per "
      "address, time limit 3 s). %d unlisted addresses (127.0.0.4 on) hold "
      "%d idle connections each, each opened again as soon as the server "
      "closes it. Meanwhile listed machine 2, from its own address "
      "127.0.0.1, asks %d stock questions one after the other, each on a "
      "fresh connection with a 3 s limit. kept quarter: the server as it "
      "is; none: every connection open to unlisted addresses.\n\n"
      "| room for unlisted | listed answered | of | p50 ms | p99 ms | open in "
      "the flood | refused unlisted | refused per address | refused limit |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n",
      kMaxConnections, kMaxPerAddress, flooders, each, settings.floodTries);
  std::vector<std::string> addresses;
  for (int a = 0; a < flooders; ++a) {
    addresses.push_back("127.0.0." + std::to_string(4 + a));
  }
  bool ok = true;
  for (const bool kept : {true, false}) {
    // 0 keeps the server's own share for unlisted addresses, 1536 of 2048 by the table;
    // kMaxConnections gives them every place. The flood is declared after the node, so its thread
    // ends before the server stops.
    NodeServer node(3000, 10, "", kMaxConnections, kMaxPerAddress,
                    kept ? 0 : kMaxConnections);
    Flood flood(node.port(), addresses, each);
    // Lets the flood settle before the first question. The open count is taken here, before the
    // questions, while the refusals are read afterwards and cover the whole life of the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const RequestServerStats before = node.stats();
    TcpPeerLink link;
    const std::vector<OtherDVM> server = serverAt(node.port());
    int answered = 0;
    std::vector<double> times;
    for (int i = 0; i < settings.floodTries; ++i) {
      const auto begin = Clock::now();
      if (askOnce(link, server)) {
        ++answered;
        times.push_back(millisSince(begin));
      }
    }
    const RequestServerStats after = node.stats();
    std::sort(times.begin(), times.end());
    std::printf("| %s | %d | %d | %.2f | %.2f | %lld | %lld | %lld | %lld |\n",
                kept ? "kept quarter (1536)" : "none (2048)", answered,
                settings.floodTries, percentile(times, 0.5),
                percentile(times, 0.99), static_cast<long long>(before.open),
                static_cast<long long>(after.refusedUnlisted),
                static_cast<long long>(after.refusedPerAddress),
                static_cast<long long>(after.refusedLimit));
    // The run without kept places is there for contrast, so its unanswered questions do not miss
    // the goal.
    if (kept && answered != settings.floodTries) ok = false;
  }
  std::printf(
      "\nGoal: with the kept quarter, every question of the listed machine "
      "answered: %s.\n",
      ok ? "met" : "MISSED");
  return true;
}

bool readNumber(const std::string& argument, const std::string& name,
                int* value) {
  // The prefix must stand at the start and includes the "=", so "requests" does not match
  // --prepay-requests=N. False means another option, which lets main chain the calls; a value that
  // is no number makes stoi throw, and main answers with the usage text.
  const std::string prefix = "--" + name + "=";
  if (argument.rfind(prefix, 0) != 0) return false;
  *value = std::stoi(argument.substr(prefix.size()));
  return true;
}

// --prepay-clients=C: one client count in place of the list.
bool readPrepayClients(const std::string& argument, Settings* settings) {
  int clients = 0;
  if (!readNumber(argument, "prepay-clients", &clients)) return false;
  settings->prepayClientCounts = {clients};
  return true;
}

void usage() {
  std::fprintf(stderr,
               "usage: dvm_load [--smoke] "
               "[--section=all|load|idle|fanout|memory|prepay|incomplete|"
               "flood] "
               "[--requests=N] [--rounds=N] [--prepay-clients=C] "
               "[--prepay-requests=N] [--prepay-rounds=N] "
               "[--prepay-state=both|file]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Looked for before the other arguments are read, so that its small counts act as defaults that
  // explicit options then replace, wherever they stand.
  if (std::find(arguments.begin(), arguments.end(), "--smoke") !=
      arguments.end()) {
    settings.smoke = true;
    settings.requestsPerRun = 400;
    settings.warmupRequests = 50;
    settings.rounds = 1;
    settings.idleSeconds = 1;
    settings.singleRepeats = 100;
    settings.fanoutRepeats = 5;
    settings.silentRepeats = 1;
    settings.memoryRequests = 2000;
    settings.prepayRequests = 2000;
    settings.prepayRounds = 1;
    settings.incompleteRepeats = 10;
    settings.floodTries = 20;
  }
  try {
    for (const std::string& argument : arguments) {
      if (argument == "--smoke") continue;
      // The numbers passed to substr here and below are the lengths of the prefixes, 10 and 15. An
      // argument that none of the readers recognises ends the program with the usage text and
      // status 2, before any section has run.
      if (argument.rfind("--section=", 0) == 0) {
        settings.section = argument.substr(10);
      } else if (argument.rfind("--prepay-state=", 0) == 0) {
        settings.prepayStates = argument.substr(15);
      } else if (!readNumber(argument, "requests", &settings.requestsPerRun) &&
                 !readNumber(argument, "rounds", &settings.rounds) &&
                 !readPrepayClients(argument, &settings) &&
                 !readNumber(argument, "prepay-requests",
                             &settings.prepayRequests) &&
                 !readNumber(argument, "prepay-rounds",
                             &settings.prepayRounds)) {
        usage();
        return 2;
      }
    }
  } catch (const std::exception&) {
    usage();
    return 2;
  }
  const std::map<std::string, std::function<bool(const Settings&)>> sections = {
      {"memory", runMemory}, {"load", runLoad},
      {"idle", runIdle},     {"fanout", runFanout},
      {"prepay", runPrepay}, {"incomplete", runIncomplete},
      {"flood", runFlood}};
  // Checked before anything is measured, so a mistyped section name does not end in a run that
  // does nothing and reports success.
  if (settings.section != "all" && sections.count(settings.section) == 0) {
    usage();
    return 2;
  }
  // Both ends of a loopback connection are descriptors of this process, hence the factor 2: 1000
  // idle and 100 trickling connections need 2 x 1100 + 64 = 2264. Too low a limit is reported and
  // the run goes on.
  const long files = raiseOpenFileLimit();
  if (files >= 0 &&
      files <
          2 * (settings.idleConnections + settings.tricklingConnections) + 64) {
    std::fprintf(stderr, "open-file limit %ld is too low for the idle run\n",
                 files);
  }
  bool ok = true;
  // An order of its own, since the map would go by name. Memory comes first, while the process has
  // not yet grown from the other sections' work.
  for (const char* name :
       {"memory", "load", "idle", "fanout", "prepay", "incomplete", "flood"}) {
    if (settings.section == "all" || settings.section == name) {
      // The section is called on the left of &&, so it runs even when an earlier one has failed,
      // and one failure is enough to make the exit status 1.
      ok = sections.at(name)(settings) && ok;
      std::fflush(stdout);
    }
  }
  return ok ? 0 : 1;
}
