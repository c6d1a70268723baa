// dvm_operator_reads: what operator reads and scrapes cost the machine, and
// how long a stop takes. Sections:
//   reads  stock answers per second on loopback while operator threads loop
//          on status, stock, /metrics or the full codes listing, with no
//          held codes and with many, side by side in one run
//   prepay durable prepayments per second (state file) while /metrics or
//          /healthz is asked in a loop, against none
//   stop   SIGTERM to exit of the real node, without and with metrics (and
//          with a metrics client that keeps its connection open)
// Every figure printed is measured in this run. Loopback only; every loop is
// bounded in count or time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console/node_control.h"
#include "console/options.h"
#include "core/dvm.h"
#include "core/state_store.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/server_loop.h"
#include "net/socket.h"
#include "net/tcp_peer_link.h"
#include "service/metrics.h"
#include "tests/helpers.h"
#include "tests/test_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLoopback[] = "127.0.0.1";
constexpr int kClients = 8;
// Both measureReads and measurePrepay start this many operator threads, and the printed table
// texts take the number from here, so the text and the load stay in step.
constexpr int kOperators = 4;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. The middle is at size / 2: index
// 3 of 7 values, index 0 of one, the upper of the two middle values for an even count. No values
// give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One HTTP GET of `path` on loopback; true on a complete 200 answer.
bool httpGet(int port, const std::string& path) {
  int fd = -1;
  if (connectTo(kLoopback, port, 2000, &fd) != ConnectStatus::kConnected) {
    return false;
  }
  // If sending fails, the receive loop is skipped, the reply stays empty and the comparison below
  // gives false.
  bool ok = sendText(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply;
  std::string chunk;
  while (ok && receiveOnce(fd, 2000, &chunk)) reply += chunk;
  closeSocket(fd);
  // "HTTP/1.1 200" is 12 characters long. A shorter or empty reply compares unequal, so it counts
  // as a failure and raises no error.
  return reply.compare(0, 12, "HTTP/1.1 200") == 0;
}

// Machine 1 of the built-in set-up with `held` codes held for machine 2,
// its request server on loopback, its operator interface and its metrics,
// as the node wires them.
class Bench {
 public:
  // `statePath` empty: the machine's state in memory.
  explicit Bench(int held, const std::string& statePath = "") {
    const NodeSettings builtIn;
    std::map<Item, int> stocks;
    std::list<Item> items;
    for (const ItemSetting& setting : builtIn.items) {
      const Item item(setting.code, setting.name, setting.price);
      // Each prepayment asks for one unit of 01, so even if each takes one, a 3 s run would need
      // over 333,000 bookings a second to use up the million.
      stocks[item] = 1'000'000;
      items.push_back(item);
    }
    // With no state path, links keeps its defaults and the machine gets no store from here.
    MachineLinks links;
    if (!statePath.empty()) {
      std::map<std::string, int> units;
      for (const auto& [item, count] : stocks) units[item.code] = count;
      const Status opened = StateStore::open(statePath, false, &store_);
      // The order of the two tests matters: store_ is used only after open has reported success.
      // Either failure ends the construction with an exception, before any server thread exists.
      if (!opened.ok() || !store_->addMissingStock(units)) {
        throw std::runtime_error("cannot open " + statePath);
      }
      // Only a plain pointer is handed over; store_ keeps ownership and has to outlive dvm_.
      links.store = store_.get();
    }
    dvm_ =
        std::make_unique<DVM>(1, Location(1, 2), stocks, items,
                              std::list<Sale>{}, std::list<OtherDVM>{}, links);
    std::vector<HeldCode> codes;
    codes.reserve(static_cast<std::size_t>(held));
    // Taken from the machine's own clock, so that the ages it works out for the held codes agree
    // with the times written below.
    const std::int64_t now = dvm_->clock().wallSeconds();
    for (int i = 0; i < held; ++i) {
      // Items alternate and times are spread over the last hour, wrapping after 3600 codes: i =
      // 3601 is odd, so it gets "02" and a time 1 s before now.
      codes.push_back(
          HeldCode{codeFor(i), i % 2 == 0 ? "01" : "02", 1, 2, now - i % 3600});
    }
    // Done before the request server starts, so that the first stock question already meets the
    // full set of held codes.
    dvm_->restoreHeldCodes(codes);
    // Both callbacks return a constant 0, so what is asked through them adds next to nothing to
    // the cost of a status or stock call.
    control_ = std::make_unique<NodeControl>(
        dvm_.get(), builtIn, [] { return 0; }, [] { return 0; });
    metrics_ = std::make_unique<Metrics>("bench");
    // The callbacks below capture this pointer by value. It stays valid for them because metrics_
    // is declared after dvm_ and is therefore destroyed first.
    DVM* const dvm = dvm_.get();
    metrics_->setMachineSource([dvm] {
      MachineView view;
      view.machine = dvm->getDvmId();
      for (const StockLine& line : dvm->stockLines()) {
        view.items.push_back(ItemView{line.item.code, line.item.name,
                                      line.item.price, line.units, line.held,
                                      std::nullopt});
      }
      // A scrape takes a summary, a count and an oldest age, where the codes listing load asks for
      // the held codes themselves. Comparing those two rows shows what the difference costs.
      const HeldSummary summary = dvm->heldSummary();
      view.heldCodes = summary.codes;
      view.oldestHeldSeconds = summary.oldestAgeSeconds;
      return view;
    });
    // The node's checks of the state file.
    metrics_->addHealthCheck([dvm]() -> Status {
      return dvm->store().isWritable() ? Status::Ok()
                                       : Status::Error("cannot be written");
    });
    metrics_->addHealthCheck([dvm]() -> Status {
      return dvm->stateWritesFailing() ? Status::Error("writes fail")
                                       : Status::Ok();
    });
    // Port 0 lets the system choose a free port, which metricsPort() then reports; nothing here
    // depends on a fixed port being free.
    metrics_->serve(loop_, kLoopback, 0);
    handler_ = std::make_unique<PeerRequestHandler>(dvm, Location(1, 2));
    RequestServerOptions options;
    options.listenAddress = kLoopback;
    options.port = 0;
    options.ioThreads = 4;
    options.maxConnections = 8192;
    options.maxPerAddress = 8192;
    server_ = std::make_unique<RequestServer>(options, *handler_);
    // Opened here and not on the serving thread, so that port() can be used once the constructor
    // returns and a failure is thrown while there is no running thread to join.
    if (!server_->open()) throw std::runtime_error("cannot listen");
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~Bench() {
    // The order matters: stopNow ends serve(), which lets the join finish, and only then are the
    // members destroyed that the serving thread uses. Destroying a thread that is still joinable
    // would terminate the process.
    server_->stopNow();
    serving_.join();
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  int port() const { return server_->port(); }
  int metricsPort() const { return metrics_->port(); }
  NodeControl& control() { return *control_; }
  DVM& dvm() { return *dvm_; }

 private:
  // The members are destroyed in reverse order of declaration, so each one comes after those it
  // refers to: the server goes before its handler, handler, metrics and control before the
  // machine, and the machine before its store.
  ServerLoop loop_;
  std::unique_ptr<StateStore> store_;
  std::unique_ptr<DVM> dvm_;
  std::unique_ptr<NodeControl> control_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<PeerRequestHandler> handler_;
  std::unique_ptr<RequestServer> server_;
  std::thread serving_;
};

// measurePrepay returns this type too, with bookings in place of stock answers. The failures of
// client and operator threads are added up in one count.
struct ReadFigures {
  double answersPerSecond;
  double operatorCallsPerSecond;
  int failures;
};

// Stock questions from kClients threads for `seconds` while kOperators
// threads call `operatorCall` in a loop (none when it is empty).
ReadFigures measureReads(Bench& bench, double seconds,
                         const std::function<bool()>& operatorCall) {
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::atomic<long> calls{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The bench's own server listed as a peer, so the questions take the same TCP path as those
  // between machines. The clients ask as machine 2.
  const std::vector<OtherDVM> server = {
      OtherDVM(1, Location(1, 2), kLoopback, bench.port(), 3000)};
  TcpPeerLink link;
  if (operatorCall) {
    for (int i = 0; i < kOperators; ++i) {
      threads.emplace_back([&] {
        while (!stop) {
          if (operatorCall()) {
            ++calls;
          } else {
            ++failures;
          }
        }
      });
    }
  }
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const std::vector<StockAnswer> got =
            link.askStock(server, CheckStockRequest{"01", 1}, 2);
        // One machine is asked, so a good result is exactly one entry with the status kAnswered;
        // anything else is a failure.
        if (got.size() == 1 && got[0].status == ExchangeStatus::kAnswered) {
          ++answers;
        } else {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Read before the joins, so that waiting for the last calls to finish does not lengthen the time
  // the counts are divided by.
  const double elapsed = secondsSince(start);
  // The threads hold references to this function's locals, so they must have ended before it
  // returns; joining also makes the counts final.
  for (std::thread& thread : threads) thread.join();
  return {answers / elapsed, calls / elapsed, failures.load()};
}

void runReads(bool smoke) {
  const std::vector<int> helds =
      smoke ? std::vector<int>{0, 20'000} : std::vector<int>{0, 200'000};
  const double seconds = smoke ? 0.3 : 3;
  std::printf(
      "\n## Operator reads against held codes\n\n"
      "Stock answers per second from %d client threads on loopback while %d "
      "operator threads loop on one call, %.1f s each, machine in memory.\n\n"
      "| operator load | held codes | stock answers/s | operator calls/s | "
      "failures |\n|---|---:|---:|---:|---:|\n",
      kClients, kOperators, seconds);
  struct Load {
    const char* name;
    std::function<bool(Bench&)> call;
  };
  // The null call becomes an empty function, for which runReads passes on an empty one and
  // measureReads starts no operator threads. In the listing, 1u << 30 is about 1.07 billion, far
  // above the 200,000 codes held at most, so each completed listing counts as a success.
  const std::vector<Load> loads = {
      {"none", nullptr},
      {"status", [](Bench& b) { return b.control().status().ok(); }},
      {"stock", [](Bench& b) { return b.control().stock().ok(); }},
      {"/metrics scrape",
       [](Bench& b) { return httpGet(b.metricsPort(), "/metrics"); }},
      {"codes listing (every held code)",
       [](Bench& b) { return b.dvm().heldCodes().size() < 1u << 30; }},
  };
  for (const Load& load : loads) {
    for (const int held : helds) {
      // A new machine and server for each row, so that no row starts with what an earlier load
      // left behind.
      Bench bench(held);
      std::function<bool()> call;
      // Captures by reference; both bench and load outlive the call to measureReads, which joins
      // its threads before it returns.
      if (load.call) call = [&bench, &load] { return load.call(bench); };
      const ReadFigures figures = measureReads(bench, seconds, call);
      std::printf("| %s | %d | %.0f | %.0f | %d |\n", load.name, held,
                  figures.answersPerSecond, figures.operatorCallsPerSecond,
                  figures.failures);
      std::fflush(stdout);
    }
  }
}

// Prepayments from machine 2 booked straight on the machine by 16 threads
// for `seconds`, each acknowledged once durable, while kOperators threads
// ask `path` of the metrics endpoint in a loop (none when empty).
ReadFigures measurePrepay(Bench& bench, double seconds,
                          const std::string& path) {
  std::atomic<bool> stop{false};
  std::atomic<long> booked{0};
  std::atomic<long> calls{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  if (!path.empty()) {
    for (int i = 0; i < kOperators; ++i) {
      threads.emplace_back([&] {
        while (!stop) {
          if (httpGet(bench.metricsPort(), path)) {
            ++calls;
          } else {
            ++failures;
          }
        }
      });
    }
  }
  // One counter shared by the booking threads: each atomic increment hands out a different number,
  // so no two bookings ask for the same one. It starts far above the numbers the constructor uses
  // for held codes.
  std::atomic<int> next{1'000'000};
  const auto start = Clock::now();
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const std::string code = codeFor(next++);
        if (bench.dvm().acceptFromOther("01", 1, code, 2).ok()) {
          ++booked;
        } else {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = secondsSince(start);
  for (std::thread& thread : threads) thread.join();
  return {booked / elapsed, calls / elapsed, failures.load()};
}

void runPrepay(bool smoke) {
  const double seconds = smoke ? 0.3 : 3;
  // A writable array and not a pointer to a literal, because mkdtemp writes the chosen name over
  // the X characters.
  char dir[] = "/tmp/dvm-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::printf(
      "\n## Durable prepayments against scrapes\n\n"
      "Prepayments booked per second by 16 threads on a state file "
      "(synchronous=FULL) while %d threads ask the metrics endpoint in a "
      "loop, %.1f s each.\n\n"
      "| endpoint load | prepayments/s | endpoint answers/s | failures |\n"
      "|---|---:|---:|---:|\n",
      kOperators, seconds);
  int round = 0;
  for (const char* path : {"", "/metrics", "/healthz"}) {
    // The round number gives each load a state file of its own, so no load starts on the bookings
    // of the one before.
    const std::string file =
        std::string(dir) + "/state" + std::to_string(round++) + ".db";
    ReadFigures figures{};
    {
      // The inner block destroys the bench, and with it the store, before the files are removed;
      // figures is declared outside so that it survives.
      Bench bench(0, file);
      figures = measurePrepay(bench, seconds, path);
    }
    // SQLite in WAL mode keeps the last two beside the database. A name that does not exist just
    // makes unlink fail, which is ignored. The directory must be empty for the rmdir after the
    // loop.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ::unlink((file + suffix).c_str());
    }
    std::printf("| %s | %.0f | %.0f | %d |\n", *path ? path : "none",
                figures.answersPerSecond, figures.operatorCallsPerSecond,
                figures.failures);
    std::fflush(stdout);
  }
  ::rmdir(dir);
}

// Starts the node (standard input /dev/null), waits until it answers a
// stock question, optionally opens an idle connection to its metrics
// endpoint, sends SIGTERM and returns the milliseconds until it has exited.
double stopMillis(const std::string& binary, bool metrics, bool idleClient) {
  const int port = freePort();
  const int metricsPort = freePort();
  std::vector<std::string> args = {binary,
                                   "--listen",
                                   kLoopback,
                                   "--port",
                                   std::to_string(port),
                                   "--peer",
                                   "2,3,4,127.0.0.1,1",
                                   "--timeout-ms",
                                   "1000"};
  if (metrics) {
    args.push_back("--metrics");
    args.push_back(std::string(kLoopback) + ":" + std::to_string(metricsPort));
  }
  const pid_t pid = startQuietly(args);
  TcpPeerLink link;
  const std::vector<OtherDVM> server = {
      OtherDVM(1, Location(1, 2), kLoopback, port, 1000)};
  const auto start = Clock::now();
  bool up = false;
  // Tries for up to 15 s, with 5 ms between attempts. Giving up does not return here, because the
  // node still has to be stopped.
  while (!up && secondsSince(start) < 15) {
    const std::vector<StockAnswer> got =
        link.askStock(server, CheckStockRequest{"01", 1}, 2);
    up = got.size() == 1 && got[0].status == ExchangeStatus::kAnswered;
    // With metrics on, the endpoint has to answer as well; if it does not, up falls back to false
    // and both checks are repeated.
    if (metrics && up) up = httpGet(metricsPort, "/healthz");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int idle = -1;
  if (up && idleClient) {
    connectTo(kLoopback, metricsPort, 2000, &idle);
    // The blank line that ends the headers is left out, so the request stays incomplete and the
    // connection is still waiting when the signal arrives.
    sendText(idle, "GET /metrics HTTP/1.1\r\n");
  }
  const auto stopping = Clock::now();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  const double millis =
      std::chrono::duration<double, std::milli>(Clock::now() - stopping)
          .count();
  // Closed only after the time is taken, so that the client is connected during the whole stop.
  if (idle >= 0) closeSocket(idle);
  // Thrown only now, so that a node that did not answer has already been signalled and reaped and
  // is not left running.
  if (!up) throw std::runtime_error("the node did not answer");
  return millis;
}

void runStop(bool smoke) {
  // An odd count makes the median one real middle measurement. With the single smoke round, median
  // and slowest are the same value.
  const int rounds = smoke ? 1 : 7;
  std::printf(
      "\n## Stop times\n\nSIGTERM to the exit of the real node (no console, "
      "state in memory), median of %d stops.\n\n"
      "| node | median ms | slowest ms |\n|---|---:|---:|\n",
      rounds);
  struct Case {
    const char* name;
    bool metrics;
    bool idle;
  };
  for (const Case& c :
       {Case{"without metrics", false, false},
        Case{"with --metrics", true, false},
        Case{"with --metrics and an idle metrics client", true, true}}) {
    std::vector<double> millis;
    for (int i = 0; i < rounds; ++i) {
      millis.push_back(stopMillis(DVM_BINARY, c.metrics, c.idle));
    }
    std::printf("| %s | %.1f | %.1f |\n", c.name, median(millis),
                *std::max_element(millis.begin(), millis.end()));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  std::string section = "all";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg.rfind("--section=", 0) == 0) {
      // The prefix "--section=" is 10 characters long, so "--section=stop" leaves "stop".
      section = arg.substr(10);
    } else {
      std::fprintf(stderr,
                   "usage: dvm_operator_reads [--smoke] "
                   "[--section=reads|prepay|stop|all]\n");
      return 2;
    }
  }
  // Writing to a connection the other side has closed then fails with an error in that call, where
  // the default action of SIGPIPE would end the whole benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (section == "reads" || section == "all") runReads(smoke);
    if (section == "prepay" || section == "all") runPrepay(smoke);
    if (section == "stop" || section == "all") runStop(smoke);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dvm_operator_reads: %s\n", error.what());
    return 1;
  }
  return 0;
}
