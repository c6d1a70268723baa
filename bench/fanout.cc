// dvm_fanout: a purchase that asks K machines in `all` mode (DVM::queryStock
// over TcpPeerLink) beside a one-thread epoll client that connects to all K
// and reads every answer, against the same K machines on loopback (the
// benchmark's epoll responder, four threads), in one run, the two taking
// turns round by round. Prints per K the median round of each and their
// ratio. Every loop is bounded in count and every wait in time.
//
//   dvm_fanout [--smoke] [--rounds=N] [--machines=K,K,...]

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/responder.h"
#include "core/dvm.h"
#include "core/events.h"
#include "core/offer.h"
#include "core/other_dvm.h"
#include "domain/item.h"
#include "net/tcp_peer_link.h"
#include "net/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kResponderThreads = 4;
constexpr int kLimitMs = 1000;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string stockAnswer(int id) {
  return wire::encode(wire::ReplyHeader{std::to_string(id), "M1"},
                      CheckStockResponse{1, "01", 0, 0, 0});
}

// K machines, numbered 2 on, each on a port of its own.
class Machines {
 public:
  explicit Machines(int count) {
    std::vector<std::vector<ResponderPort>> perThread(kResponderThreads);
    for (int i = 0; i < count; ++i) {
      int port = 0;
      const int fd = listenOn(0, false, true, &port);
      if (fd < 0) throw std::runtime_error("cannot listen");
      perThread[i % kResponderThreads].push_back(
          {fd, stockAnswer(i + 2), false});
      ports_.push_back(port);
      others_.emplace_back(i + 2, Location(i + 2, 0), "127.0.0.1", port,
                           kLimitMs);
    }
    responder_ = std::make_unique<EpollResponder>(std::move(perThread));
  }
  const std::vector<int>& ports() const { return ports_; }
  const std::list<OtherDVM>& others() const { return others_; }

 private:
  std::vector<int> ports_;
  std::list<OtherDVM> others_;
  std::unique_ptr<EpollResponder> responder_;
};

// One connection of the epoll client.
struct Pending {
  int fd = -1;
  bool sent = false;
  std::size_t length = 0;
};

// The plain client: every connection opened at once, each question sent as
// its connection is made, each answer read to the machine's close. Returns
// the answers read whole.
int epollRound(const std::vector<int>& ports, const std::string& question) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Pending> pending(ports.size());
  int left = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(ports[i]);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    epoll_event event{EPOLLOUT, {}};
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    pending[i].fd = fd;
    ++left;
  }
  int answered = 0;
  char buffer[wire::kMaxMessageBytes];
  epoll_event events[256];
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLimitMs);
  while (left > 0 && Clock::now() < deadline) {
    const int n = epoll_wait(epoll, events, 256, kLimitMs);
    for (int e = 0; e < n; ++e) {
      Pending& one = pending[events[e].data.u64];
      if (!one.sent) {
        ::send(one.fd, question.data(), question.size(), MSG_NOSIGNAL);
        one.sent = true;
        epoll_event readable{EPOLLIN, {}};
        readable.data.u64 = events[e].data.u64;
        epoll_ctl(epoll, EPOLL_CTL_MOD, one.fd, &readable);
        continue;
      }
      const ssize_t got = ::recv(one.fd, buffer, sizeof(buffer), 0);
      if (got > 0) {
        one.length += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EAGAIN) continue;
      answered += one.length > 0;
      ::close(one.fd);
      one.fd = -1;
      --left;
    }
  }
  for (const Pending& one : pending) {
    if (one.fd >= 0) ::close(one.fd);
  }
  ::close(epoll);
  return answered;
}

// A purchase that falls short here and asks every other machine.
// Counts the exchanges that hedged.
struct Hedges : EventListener {
  void onEvent(const Event& event) override {
    hedged += event.kind == EventKind::kPeerExchange &&
              event.hedge != HedgeResult::kNone;
  }
  std::atomic<int> hedged{0};
};

struct Purchase {
  Purchase(const Machines& machines, int hedgeMs)
      : dvm(1, Location(0, 0), {{Item("01", "콜라", 1500), 0}},
            {Item("01", "콜라", 1500)}, {}, machines.others(),
            MachineLinks{nullptr, &link, &hedges, nullptr}) {
    SearchSettings search;
    search.hedgeFloor = std::chrono::milliseconds(hedgeMs);
    dvm.setSearch(search);
  }

  // The machines that answered.
  int round() {
    std::vector<PeerReport> asked;
    dvm.queryStock("01", 1, &asked);
    return static_cast<int>(
        std::count_if(asked.begin(), asked.end(), [](const PeerReport& report) {
          return report.status == ExchangeStatus::kAnswered;
        }));
  }

  TcpPeerLink link;
  Hedges hedges;
  DVM dvm;
};

bool runFanout(int machines, int rounds, int hedgeMs) {
  const Machines farm(machines);
  wire::StockQuestion question;
  question.srcId = "M1";
  question.itemCode = "01";
  question.itemNum = 1;
  const std::string text = wire::encode(question);
  Purchase purchase(farm, hedgeMs);
  std::vector<double> node, plain;
  // One round each first, unmeasured: event loops, caches, the machines'
  // first accepts.
  purchase.round();
  epollRound(farm.ports(), text);
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    // Each goes first every other round, so that neither always meets the
    // other's leftovers (sockets still being freed).
    int byNode = 0;
    int byPlain = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        byNode = purchase.round();
        node.push_back(millisSince(start));
      } else {
        byPlain = epollRound(farm.ports(), text);
        plain.push_back(millisSince(start));
      }
    }
    ratios.push_back(node.back() / plain.back());
    if (byNode != machines || byPlain != machines) {
      std::fprintf(stderr, "K=%d: %d and %d of %d answered\n", machines, byNode,
                   byPlain, machines);
      return false;
    }
  }
  const double nodeMs = median(node);
  const double plainMs = median(plain);
  std::printf("| %5d | %9.2f | %9.2f | %5.2f | %5.2f | %7.2f |\n", machines,
              nodeMs, plainMs, nodeMs / plainMs, median(ratios),
              static_cast<double>(purchase.hedges.hedged) / (rounds + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Three descriptors a machine: its listener, and both ends of a question.
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  int rounds = 51;
  int hedgeMs = SearchSettings().hedgeFloor.count();
  std::vector<int> counts{200, 1000};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      rounds = 3;
      counts = {50};
    } else if (argument.rfind("--hedge-ms=", 0) == 0) {
      hedgeMs = std::max(0, std::atoi(argument.c_str() + 11));
    } else if (argument.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(argument.c_str() + 9));
    } else if (argument.rfind("--machines=", 0) == 0) {
      counts.clear();
      for (const char* at = argument.c_str() + 11; *at != '\0';) {
        counts.push_back(std::max(1, std::atoi(at)));
        const char* comma = std::strchr(at, ',');
        at = comma == nullptr ? "" : comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: dvm_fanout [--smoke] [--rounds=N] "
                   "[--machines=K,K,...] [--hedge-ms=MS]\n");
      return 2;
    }
  }
  std::printf(
      "One stock question to K machines: a purchase in all mode "
      "(DVM::queryStock over TcpPeerLink) and a one-thread epoll client, "
      "taking turns; median of %d rounds each (ratio: of the medians; "
      "paired: the median of each round's ratio); --hedge-ms %d (hedged: "
      "exchanges of a purchase that hedged).\n\n"
      "|     K |  node ms  | epoll ms  | ratio | paired | hedged  |\n"
      "|------:|----------:|----------:|------:|-------:|--------:|\n",
      rounds, hedgeMs);
  for (const int count : counts) {
    if (!runFanout(count, rounds, hedgeMs)) return 1;
  }
  return 0;
}
