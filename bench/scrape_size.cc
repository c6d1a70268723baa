// dvm_scrape_size: how large one node's /metrics scrape is with 1,000 listed
// machines, after traffic of growing faults: the text, and the whole HTTP
// answer that a client taking gzip (as Prometheus does) gets from the
// node's metrics server on loopback; and how long writing and compressing
// it take. Then, for the same traffic, a model of the layout that labelled
// the exchange histogram and the prepayment counters by machine (each
// machine's answered histogram and prepayment results at zero from the
// start). Every figure printed is measured in this run.
#include <poll.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "net/gzip.h"
#include "net/server_loop.h"
#include "net/socket.h"
#include "service/metrics.h"
#include "tests/test_socket.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kItems = 10;
constexpr double kGoalKiB = 128;

// One row of traffic: every machine answered at least once, and a share of
// them failed in some ways.
struct Traffic {
  const char* name;
  bool answered;                      // every listed machine answered once
  int failingPct;                     // of the machines, these failed ...
  std::vector<EventResult> failures;  // ... once in each of these ways
};

const std::vector<Traffic> kTraffic = {
    {"listed, no traffic", false, 0, {}},
    {"every machine answered", true, 0, {}},
    {"and 10 % failed 2 ways",
     true,
     10,
     {EventResult::kUnreachable, EventResult::kSilent}},
    {"and 30 % failed 3 ways",
     true,
     30,
     {EventResult::kUnreachable, EventResult::kSilent, EventResult::kRefused}},
    {"and all failed 4 ways",
     true,
     100,
     {EventResult::kUnreachable, EventResult::kSilent, EventResult::kRefused,
      EventResult::kUnreadable}},
};

std::string itemCode(int i) {
  char code[16];
  std::snprintf(code, sizeof code, "%02d", i + 1);
  return code;
}

MachineView listedView() {
  MachineView view;
  view.machine = 1;
  for (int i = 0; i < kItems; ++i) {
    view.items.push_back({itemCode(i), "item", 1000, 10, 1, std::nullopt});
  }
  for (int peer = 2; peer <= kMachines + 1; ++peer) view.peers.push_back(peer);
  return view;
}

Event exchange(int peer, EventResult result, double seconds) {
  Event event(EventKind::kPeerExchange);
  event.peer = peer;
  event.result = result;
  event.detail = "stock";
  event.seconds = seconds;
  return event;
}

// What `traffic` leaves: each exchange, sales of every item, and a
// prepayment accepted by every tenth machine.
template <typename Sink>
void play(const Traffic& traffic, Sink&& sink) {
  for (int i = 0; i < kItems; ++i) {
    Event sale(EventKind::kSale);
    sale.item = itemCode(i);
    sale.units = 1;
    sale.value = 1000;
    sink(sale);
  }
  for (int peer = 2; peer <= kMachines + 1; ++peer) {
    if (traffic.answered) {
      sink(exchange(peer, EventResult::kAnswered, 0.002));
    }
    if ((peer - 2) % 100 < traffic.failingPct) {
      for (EventResult failure : traffic.failures) {
        sink(exchange(peer, failure, 1.0));
      }
    }
    if (traffic.answered && peer % 10 == 0) {
      Event asked(EventKind::kPrepaymentAsked);
      asked.peer = peer;
      asked.result = EventResult::kAccepted;
      asked.item = itemCode(peer % kItems);
      asked.units = 1;
      asked.value = 1000;
      sink(asked);
    }
  }
}

int seriesIn(const std::string& text) {
  int series = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (text[at] != '#') ++series;
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return series;
}

// The by-machine layout: the exchange histogram by machine and result (the
// answered one of each machine at zero from the start), and the prepayments
// asked by machine and each of their 8 results at zero. Only the families
// that differ are modelled; the rest of the scrape is the node's own.
std::string byMachineFamilies(const Traffic& traffic) {
  using prometheus::Histogram;
  const Histogram::BucketBoundaries buckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  prometheus::Registry registry;
  auto& histogram = prometheus::BuildHistogram()
                        .Name("dvm_peer_exchange_duration_seconds")
                        .Help("Time of one exchange with another machine.")
                        .Register(registry);
  auto& asked = prometheus::BuildCounter()
                    .Name("dvm_prepayments_asked_total")
                    .Help(
                        "Prepaid orders this machine asked another to "
                        "hold, by the other machine and how it ended.")
                    .Register(registry);
  const char* results[] = {"accepted",   "refused",  "unreachable", "silent",
                           "unreadable", "mismatch", "unrecorded",  "other"};
  for (int peer = 2; peer <= kMachines + 1; ++peer) {
    const std::string name = std::to_string(peer);
    histogram.Add({{"peer", name}, {"result", "answered"}}, buckets);
    for (const char* result : results) {
      asked.Add({{"peer", name}, {"result", result}});
    }
  }
  play(traffic, [&](const Event& event) {
    const std::string peer = std::to_string(event.peer);
    if (event.kind == EventKind::kPeerExchange) {
      histogram
          .Add({{"peer", peer}, {"result", eventResultName(event.result)}},
               buckets)
          .Observe(event.seconds);
    } else if (event.kind == EventKind::kPrepaymentAsked) {
      asked.Add({{"peer", peer}, {"result", "accepted"}}).Increment();
    }
  });
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

// The same two families in this node's scrape.
std::string familiesNamed(const std::string& text,
                          const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at + 1);
    for (const std::string& name : names) {
      const std::size_t from = line[0] == '#' ? line.find(name) : 0;
      if (from != std::string::npos &&
          line.compare(from, name.size(), name) == 0) {
        out += line;
        break;
      }
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// One row's figures.
struct Row {
  std::string text;        // one exposition
  std::size_t wire = 0;    // the whole gzip answer: status line, head, body
  bool wireWhole = false;  // its body is the gzip of a text of that size
  double writeMs = 0;
  double gzipMs = 0;
};

// Every byte of the answer to `request` from 127.0.0.1:port, as the server
// sent it.
std::string fetched(int port, const std::string& request) {
  int fd = -1;
  if (connectTo("127.0.0.1", port, 2000, &fd) != ConnectStatus::kConnected) {
    return "";
  }
  std::string answer;
  if (sendText(fd, request)) {
    char buffer[16384];
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 5000) == 1) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  closeSocket(fd);
  return answer;
}

template <typename Work>
double msPerRun(int runs, Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) work();
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
             .count() /
         runs;
}

Row measure(const Traffic& traffic, ServerLoop& loop, int runs) {
  Metrics metrics("1.0.0");
  metrics.setMachineSource(listedView);
  metrics.addHealthCheck([] { return Status::Ok(); });
  play(traffic, [&metrics](const Event& event) { metrics.onEvent(event); });
  Row row;
  row.writeMs = msPerRun(runs, [&] { row.text = metrics.exposition(); });
  std::string packed;
  row.gzipMs = msPerRun(runs, [&] { packed = gzipCompressed(row.text); });

  metrics.serve(loop, "127.0.0.1", 0);
  const std::string answer =
      fetched(metrics.port(),
              "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: "
              "gzip\r\nConnection: close\r\n\r\n");
  row.wire = answer.size();
  const std::size_t head = answer.find("\r\n\r\n");
  const std::optional<std::string> served =
      head == std::string::npos
          ? std::nullopt
          : gzipDecompressed(std::string_view(answer).substr(head + 4),
                             16u << 20);
  // The process's figures change between two scrapes by a few digits.
  row.wireWhole = answer.rfind("HTTP/1.1 200 ", 0) == 0 &&
                  answer.find("\r\nContent-Encoding: gzip\r\n") < head &&
                  served && served->size() + 64 > row.text.size() &&
                  served->size() < row.text.size() + 64;
  return row;
}

int namingAMachine(const std::string& text) {
  int named = 0;
  for (std::size_t at = text.find("peer=\""); at != std::string::npos;
       at = text.find("peer=\"", at + 1)) {
    ++named;
  }
  return named;
}

const char* within(std::size_t bytes) {
  return bytes / 1024.0 <= kGoalKiB ? "yes" : "no";
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int runs = smoke ? 3 : 50;
  ServerLoop loop(1);
  std::printf(
      "\n## Scrape size with %d listed machines, %d items\n\n"
      "| traffic | series | series naming a machine | text, bytes | text, "
      "KiB | gzip on the wire, bytes | gzip on the wire, KiB | text within "
      "%.0f KiB | gzip within %.0f KiB | ms to write | ms to gzip |\n"
      "|---|---:|---:|---:|---:|---:|---:|---|---|---:|---:|\n",
      kMachines, kItems, kGoalKiB, kGoalKiB);
  std::vector<std::string> texts;
  for (const Traffic& traffic : kTraffic) {
    const Row row = measure(traffic, loop, runs);
    if (!row.wireWhole) {
      std::fprintf(stderr, "the gzip answer for \"%s\" is not the scrape\n",
                   traffic.name);
      return 1;
    }
    std::printf(
        "| %s | %d | %d | %zu | %.1f | %zu | %.1f | %s | %s | %.2f | %.2f |\n",
        traffic.name, seriesIn(row.text), namingAMachine(row.text),
        row.text.size(), row.text.size() / 1024.0, row.wire, row.wire / 1024.0,
        within(row.text.size()), within(row.wire), row.writeMs, row.gzipMs);
    texts.push_back(row.text);
  }

  std::printf(
      "\n## The two families that named the machine, by layout\n\n"
      "| traffic | by-machine layout: the two families, KiB (series) | this "
      "layout: the same two, KiB (series) |\n"
      "|---|---:|---:|\n");
  const std::vector<std::string> modelled = {
      "dvm_peer_exchange_duration_seconds", "dvm_prepayments_asked_total"};
  for (std::size_t i = 0; i < kTraffic.size(); ++i) {
    const std::string before = byMachineFamilies(kTraffic[i]);
    const std::string after = familiesNamed(texts[i], modelled);
    std::printf("| %s | %.1f (%d) | %.1f (%d) |\n", kTraffic[i].name,
                before.size() / 1024.0, seriesIn(before), after.size() / 1024.0,
                seriesIn(after));
  }
  return 0;
}
