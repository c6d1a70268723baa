// dvm_lossy: the lossy case over TCP, twice: the nearest machine's
// handshake packets lost one time in five, then 5 % of every packet to or
// from it lost (nftables rules in a network namespace of this program's
// own, on its loopback, dropping as the packets arrive); a farther machine
// offers as well; the time limit is a second, the search nearest first.
// Two machines that ask, one hedging (--hedge-ms 10) and one not (0), buy
// in turns, the background probe run between purchases, and each prepays
// once a turn at a third machine that loses as the nearest does; prints
// for each how often the nearest machine was chosen, how long a purchase's
// search took, and how its prepayments went.
// Root only (it makes the namespace); otherwise it says so and exits 0.
//
//   dvm_lossy [--smoke] [--purchases=N]

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/responder.h"
#include "core/dvm.h"
#include "core/events.h"
#include "core/offer.h"
#include "domain/item.h"
#include "domain/sale.h"
#include "net/tcp_peer_link.h"
#include "net/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 1000;
constexpr int kGapMs = 50;

// Runs `argv` (a system tool, by its path) to its end; true on exit 0.
bool run(const std::vector<std::string>& argv) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string tool(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = folder + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string stockAnswer(int id) {
  return wire::encode(wire::ReplyHeader{std::to_string(id), "M1"},
                      CheckStockResponse{1, "01", 5, 0, 0});
}

std::string prepaymentAnswer(int id) {
  return wire::encode(wire::ReplyHeader{std::to_string(id), "M1"},
                      askPrepaymentResponse{"01", 1, true});
}

// The value at share `p` of sorted `times`.
double at(const std::vector<double>& times, double p) {
  return times[std::min(times.size() - 1,
                        static_cast<std::size_t>(p * times.size()))];
}

// Counts the hedged exchanges by result.
struct Hedges : EventListener {
  void onEvent(const Event& event) override {
    if (event.kind != EventKind::kPeerExchange) return;
    won += event.hedge == HedgeResult::kWon;
    lost += event.hedge == HedgeResult::kLost;
    failed += event.hedge == HedgeResult::kFailed;
  }
  std::atomic<int> won{0}, lost{0}, failed{0};
};

// A machine that asks the two, hedging after at least `hedgeMs`.
struct Asker {
  Asker(const std::list<OtherDVM>& others, int hedgeMs)
      : dvm(1, Location(0, 0), {{Item("01", "콜라", 1500), 0}},
            {Item("01", "콜라", 1500)}, {}, others,
            MachineLinks{nullptr, &link, &hedges, nullptr}),
        hedgeMs(hedgeMs) {
    SearchSettings search;
    search.mode = SearchMode::kNearest;
    search.hedgeFloor = std::chrono::milliseconds(hedgeMs);
    dvm.setSearch(search);
  }
  void buy() {
    auto start = Clock::now();
    nearest += dvm.queryStock("01", 1).dvmId == 2;
    times.push_back(since(start));
    dvm.probeDuePeers();
    start = Clock::now();
    prepaid +=
        dvm.orderForOther(4, SaleRequest{"01", 1, Item("01", "", 0)}).ok();
    prepayTimes.push_back(since(start));
  }
  static double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start)
        .count();
  }
  void print(int purchases) {
    std::sort(times.begin(), times.end());
    std::sort(prepayTimes.begin(), prepayTimes.end());
    std::printf(
        "| %2d | %4d of %4d (%5.1f %%) | %7.1f | %7.1f | %d / %d / %d | %4d | "
        "%7.1f | %7.1f |\n",
        hedgeMs, nearest, purchases, 100.0 * nearest / purchases,
        at(times, 0.5), at(times, 0.99), hedges.won.load(), hedges.lost.load(),
        hedges.failed.load(), prepaid, at(prepayTimes, 0.99),
        prepayTimes.back());
  }

  TcpPeerLink link;
  Hedges hedges;
  DVM dvm;
  const int hedgeMs;
  int nearest = 0;
  int prepaid = 0;
  std::vector<double> times;
  std::vector<double> prepayTimes;
};

int measure(int purchases) {
  const std::string ip = tool("ip");
  const std::string nft = tool("nft");
  if (ip.empty() || nft.empty() || unshare(CLONE_NEWNET) != 0 ||
      !run({ip, "link", "set", "lo", "up"})) {
    std::printf("skipped: needs root, ip and nft for a network namespace\n");
    return 0;
  }
  // Machines 2 and 3 offer, at distances 1 and 5; machine 4, farther than
  // a search goes, takes the prepayments.
  std::vector<std::vector<ResponderPort>> lanes(3);
  std::list<OtherDVM> others;
  int ports[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const int fd = listenOn(0, false, true, &ports[i]);
    if (fd < 0) return 1;
    lanes[i].push_back(
        {fd, i < 2 ? stockAnswer(i + 2) : prepaymentAnswer(i + 2), false});
    others.emplace_back(i + 2, Location(i == 0 ? 1 : 4 * i + 1, 0), "127.0.0.1",
                        ports[i], kLimitMs);
  }
  const EpollResponder machines(std::move(lanes));
  const std::string port =
      "{ " + std::to_string(ports[0]) + ", " + std::to_string(ports[2]) + " }";
  const struct {
    const char* what;
    std::vector<std::string> rules;
  } cases[] = {
      {"loses its handshake packets one time in five",
       {"tcp dport " + port +
        " tcp flags & (syn | ack) == syn numgen random mod 5 == 0 drop"}},
      {"loses 5 % of every packet either way",
       {"tcp dport " + port + " numgen random mod 100 < 5 drop",
        "tcp sport " + port + " numgen random mod 100 < 5 drop"}},
  };
  if (!run({nft, "add table inet dvmloss"}) ||
      !run({nft,
            "add chain inet dvmloss in { type filter hook input priority 0; "
            "policy accept; }"})) {
    std::printf("skipped: the nftables table could not be made\n");
    return 0;
  }
  for (const auto& lossy : cases) {
    bool made = run({nft, "flush chain inet dvmloss in"});
    for (const std::string& rule : lossy.rules) {
      made = made && run({nft, "add rule inet dvmloss in " + rule});
    }
    if (!made) {
      std::printf("skipped: the nftables rule could not be made\n");
      return 0;
    }
    Asker hedging(others, 10);
    Asker plain(others, 0);
    for (int i = 0; i < purchases; ++i) {
      hedging.buy();
      plain.buy();
      std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
    }
    std::printf(
        "The nearest machine %s; limit %d ms, nearest first, a purchase each "
        "%d ms or so.\n\n"
        "| --hedge-ms | nearest chosen | p50 ms | p99 ms | hedges won / lost "
        "/ failed | prepaid | p99 ms | slowest ms |\n"
        "|---:|---:|---:|---:|---|---:|---:|---:|\n",
        lossy.what, kLimitMs, kGapMs);
    hedging.print(purchases);
    plain.print(purchases);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int purchases = 500;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      purchases = 10;
    } else if (argument.rfind("--purchases=", 0) == 0) {
      purchases = std::max(1, std::atoi(argument.c_str() + 12));
    } else {
      std::fprintf(stderr, "usage: dvm_lossy [--smoke] [--purchases=N]\n");
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::printf("skipped: needs root for a network namespace\n");
    return 0;
  }
  // The namespace is this thread's; the machines and askers start in it.
  int status = 1;
  std::thread inside([&] { status = measure(purchases); });
  inside.join();
  return status;
}
