// dvm_scrape_size: how large one node's /metrics scrape is with 1,000 listed
// machines, after traffic of growing faults, and how long writing it takes.
// Beside each row, the same traffic counted in a model of the layout that
// labelled the exchange histogram and the prepayment counters by machine
// (each machine's answered histogram and prepayment results at zero from the
// start). Every figure printed is measured in this run; nothing touches the
// network.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/events.h"
#include "service/metrics.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kItems = 10;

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

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int scrapes = smoke ? 3 : 50;
  std::printf(
      "\n## Scrape size with %d listed machines, %d items\n\n"
      "| traffic | bytes | KiB | series | series naming a machine | ms to "
      "write | by-machine layout: the two families, KiB (series) | this "
      "layout: the same two, KiB (series) |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|\n",
      kMachines, kItems);
  const std::vector<std::string> modelled = {
      "dvm_peer_exchange_duration_seconds", "dvm_prepayments_asked_total"};
  for (const Traffic& traffic : kTraffic) {
    Metrics metrics("1.0.0");
    metrics.setMachineSource(listedView);
    metrics.addHealthCheck([] { return Status::Ok(); });
    play(traffic, [&metrics](const Event& event) { metrics.onEvent(event); });
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < scrapes; ++i) text = metrics.exposition();
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count() /
                      scrapes;
    int named = 0;
    for (std::size_t at = text.find("peer=\""); at != std::string::npos;
         at = text.find("peer=\"", at + 1)) {
      ++named;
    }
    const std::string before = byMachineFamilies(traffic);
    const std::string after = familiesNamed(text, modelled);
    std::printf(
        "| %s | %zu | %.1f | %d | %d | %.2f | %.1f (%d) | %.1f (%d) |\n",
        traffic.name, text.size(), text.size() / 1024.0, seriesIn(text), named,
        ms, before.size() / 1024.0, seriesIn(before), after.size() / 1024.0,
        seriesIn(after));
  }
  return 0;
}
