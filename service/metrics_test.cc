/*
 * Feeds events and direct calls into a Metrics object and reads the result back as Prometheus
 * text, either by calling exposition() or by scraping /metrics over HTTP. Small builders at the
 * top make the events; playScriptedDay and dayView give one fixed history and machine state that
 * the scraped exposition test and the promtool test share. Counters grow from the events, while
 * stock, listed machines and held codes come from the machine source, a callback set on the
 * object. Health checks registered on the same object decide what /healthz answers. Each test
 * builds its own objects, so counts do not carry over.
 */
#include "service/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/gzip.h"
#include "service/test_http.h"
#include "tests/process.h"
#include "tests/test_loop.h"

namespace {

Event ofKind(EventKind kind) {
  Event event(kind);
  return event;
}

// `value` is the amount for the whole sale, not the price of one unit: 3 units of item 01 at 1500
// are passed as 4500.
Event sale(const std::string& item, int units, std::int64_t value) {
  Event event(EventKind::kSale);
  event.item = item;
  event.units = units;
  event.value = value;
  return event;
}

Event released(ReleaseReason reason) {
  Event event(EventKind::kRelease);
  event.released = reason;
  event.detail = releaseReasonName(reason);
  return event;
}

// Peer 0 is passed for events that concern no other machine, and kNone where there is no outcome
// to report. Events whose duration plays no part leave `seconds` at 0.
Event withResult(EventKind kind, int peer, EventResult result,
                 const std::string& detail = "", double seconds = 0) {
  Event event(kind);
  event.peer = peer;
  event.result = result;
  event.detail = detail;
  event.seconds = seconds;
  return event;
}

// A prepayment accepted, asked of machine 2 or received from `peer`.
Event prepaid(EventKind kind, const std::string& item, int units,
              std::int64_t value, int peer = 2) {
  Event event = withResult(kind, peer, EventResult::kAccepted);
  event.item = item;
  event.units = units;
  event.value = value;
  return event;
}

// Machine 1 at (1, 2) with items 01 and 02 (01 watched at 5 units), machines
// 2, 3 and 4 beside it and two codes held, the oldest for 90 s.
MachineView dayView() {
  MachineView view;
  view.machine = 1;
  view.x = 1;
  view.y = 2;
  // After the name come the price, the units on hand, the units held and the low level. Item 02 is
  // given no low level.
  view.items = {{"01", "콜라", 1500, 6, 1, 5},
                {"02", "사이다", 1400, 8, 0, {}}};
  view.peers = {2, 3, 4};
  view.heldCodes = 2;
  view.oldestHeldSeconds = 90;
  return view;
}

// One day at a machine: sales, prepayments both ways, a pick-up, restocks,
// releases, exchanges with the others, a failed state write, and the request
// server's and the state store's own reports.
void playScriptedDay(Metrics& metrics) {
  metrics.onEvent(
      withResult(EventKind::kStart, 0, EventResult::kNone, "0.0.0.0:9000"));
  // Item 01 is sold twice, 3 units and then 1, which must add up to 2 sales, 4 units and 4500 +
  // 1500 = 6000 won.
  metrics.onEvent(sale("01", 3, 4500));
  metrics.onEvent(sale("02", 2, 2800));
  metrics.onEvent(sale("01", 1, 1500));
  // Of the five prepayments asked, the two accepted ones give item 02 its 2 + 1 = 3 prepaid units
  // and 2800 + 1400 = 4200 won. kSocketFailed has no label of its own here and is counted as
  // "other".
  metrics.onEvent(prepaid(EventKind::kPrepaymentAsked, "02", 2, 2800));
  metrics.onEvent(
      withResult(EventKind::kPrepaymentAsked, 3, EventResult::kUnreachable));
  metrics.onEvent(
      withResult(EventKind::kPrepaymentAsked, 3, EventResult::kUnrecorded));
  metrics.onEvent(prepaid(EventKind::kPrepaymentAsked, "02", 1, 1400));
  metrics.onEvent(
      withResult(EventKind::kPrepaymentAsked, 2, EventResult::kSocketFailed));
  // The accepted request gives item 01 its 3 accepted units and 4500 won. The refused one carries
  // no item and shows in the count of refused requests.
  metrics.onEvent(prepaid(EventKind::kPrepaymentReceived, "01", 3, 4500, 3));
  metrics.onEvent(withResult(EventKind::kPrepaymentReceived, 2,
                             EventResult::kRefused, "Insufficient stock"));
  metrics.onEvent(ofKind(EventKind::kRedemption));
  metrics.onEvent(ofKind(EventKind::kRestock));
  metrics.onEvent(ofKind(EventKind::kRestock));
  metrics.onEvent(released(ReleaseReason::kExpired));
  metrics.onEvent(released(ReleaseReason::kExpired));
  metrics.onEvent(released(ReleaseReason::kOperator));
  // Histogram buckets are cumulative. The 0.004 s answer falls under 0.005 and the 0.2 s one under
  // 0.25, so the first bucket holds 1 and the second 2.
  metrics.onEvent(withResult(EventKind::kPeerExchange, 2,
                             EventResult::kAnswered, "stock", 0.004));
  Event hedged = withResult(EventKind::kPeerExchange, 2, EventResult::kAnswered,
                            "prepay", 0.2);
  hedged.hedge = HedgeResult::kWon;
  metrics.onEvent(hedged);
  // Machine 3 was also unreachable for a prepayment above, yet its failure count must be 1:
  // exchange events feed that counter, prepayment outcomes do not.
  metrics.onEvent(withResult(EventKind::kPeerExchange, 3,
                             EventResult::kUnreachable, "stock", 3.0));
  metrics.onEvent(withResult(EventKind::kPeerState, 3, EventResult::kDown,
                             "unreachable; probed again after 1000 ms", 1));
  metrics.onEvent(
      withResult(EventKind::kStateWriteFailure, 0, EventResult::kNone, "disk"));
  metrics.onEvent(ofKind(EventKind::kReload));
  metrics.onEvent(ofKind(EventKind::kClockStep));
  for (int i = 0; i < 3; ++i) {
    metrics.requestServed(wire::RequestKind::kStockQuestion,
                          RequestResult::kAnswered);
  }
  metrics.requestServed(wire::RequestKind::kPrepaymentRequest,
                        RequestResult::kRefused);
  metrics.requestServed(wire::RequestKind::kUnknown,
                        RequestResult::kUnreadable);
  // Three opened less two closed leaves 1 in the open gauge. The refused connections below are
  // counted apart and do not move it.
  for (int i = 0; i < 3; ++i) metrics.connectionOpened();
  metrics.connectionClosed();
  metrics.connectionClosed();
  metrics.connectionRefused(RefusalReason::kLimit);
  metrics.connectionRefused(RefusalReason::kPerAddress);
  metrics.connectionRefused(RefusalReason::kPerAddress);
  // The first write fits the 0.0025 bucket, the second does not: that bucket holds 1 while the
  // count is 2.
  metrics.stateWritten(0.002);
  metrics.stateWritten(0.03);
}

// The series the scripted day must leave, with their exact values.
const std::vector<std::pair<std::string, std::string>> kDayAfter = {
    {"dvm_build_info{version=\"1.2.3\"}", "1"},
    {"dvm_sales_total{item=\"01\"}", "2"},
    {"dvm_sales_total{item=\"02\"}", "1"},
    {"dvm_sold_units_total{item=\"01\"}", "4"},
    {"dvm_sold_value_won_total{item=\"01\"}", "6000"},
    {"dvm_sold_value_won_total{item=\"02\"}", "2800"},
    {"dvm_prepayments_asked_total{result=\"accepted\"}", "2"},
    {"dvm_prepayments_asked_total{result=\"unreachable\"}", "1"},
    {"dvm_prepayments_asked_total{result=\"unrecorded\"}", "1"},
    {"dvm_prepayments_asked_total{result=\"other\"}", "1"},
    {"dvm_prepayments_received_total{result=\"accepted\"}", "1"},
    {"dvm_prepayments_received_total{result=\"refused\"}", "1"},
    {"dvm_redemptions_total", "1"},
    {"dvm_restocks_total", "2"},
    {"dvm_releases_total{reason=\"expired\"}", "2"},
    {"dvm_releases_total{reason=\"operator\"}", "1"},
    {"dvm_peer_exchange_duration_seconds_count{result=\"answered\"}", "2"},
    {"dvm_peer_exchange_duration_seconds_bucket{result=\"answered\",le="
     "\"0.005\"}",
     "1"},
    {"dvm_peer_exchange_duration_seconds_bucket{result=\"answered\",le="
     "\"0.25\"}",
     "2"},
    {"dvm_peer_exchange_duration_seconds_sum{result=\"unreachable\"}", "3"},
    {"dvm_state_write_failures_total", "1"},
    {"dvm_requests_total{result=\"answered\",type=\"stock\"}", "3"},
    {"dvm_requests_total{result=\"refused\",type=\"prepay\"}", "1"},
    {"dvm_requests_total{result=\"unreadable\",type=\"unknown\"}", "1"},
    {"dvm_requests_total{result=\"timeout\",type=\"stock\"}", "0"},
    {"dvm_connections_open", "1"},
    {"dvm_connections_refused_total{reason=\"limit\"}", "1"},
    {"dvm_connections_refused_total{reason=\"per_address\"}", "2"},
    {"dvm_state_write_duration_seconds_count", "2"},
    {"dvm_state_write_duration_seconds_bucket{le=\"0.0025\"}", "1"},
    {"dvm_units_on_hand{item=\"01\"}", "6"},
    {"dvm_units_held{item=\"01\"}", "1"},
    {"dvm_units_on_hand{item=\"02\"}", "8"},
    {"dvm_units_held{item=\"02\"}", "0"},
    {"dvm_machine_info{machine=\"1\",version=\"1.2.3\",x=\"1\",y=\"2\"}", "1"},
    {"dvm_item_info{item=\"01\",name=\"콜라\",price=\"1500\"}", "1"},
    {"dvm_item_info{item=\"02\",name=\"사이다\",price=\"1400\"}", "1"},
    {"dvm_item_low_units{item=\"01\"}", "5"},
    {"dvm_item_low_units{item=\"02\"}", ""},
    {"dvm_codes_held", "2"},
    {"dvm_codes_held_oldest_age_seconds", "90"},
    {"dvm_prepaid_units_total{item=\"02\"}", "3"},
    {"dvm_prepaid_value_won_total{item=\"02\"}", "4200"},
    {"dvm_accepted_units_total{item=\"01\"}", "3"},
    {"dvm_accepted_value_won_total{item=\"01\"}", "4500"},
    {"dvm_clock_steps_total", "1"},
    {"dvm_peer_hedges_total{result=\"won\"}", "1"},
    {"dvm_peer_hedges_total{result=\"lost\"}", "0"},
    {"dvm_peer_up{peer=\"2\"}", "1"},
    {"dvm_peer_up{peer=\"3\"}", "0"},
    {"dvm_peer_up{peer=\"4\"}", "1"},
    {"dvm_peer_last_success_timestamp_seconds{peer=\"3\"}", ""},
    {"dvm_peer_last_success_timestamp_seconds{peer=\"4\"}", ""},
    {"dvm_peer_failures_total{peer=\"3\",result=\"unreachable\"}", "1"},
    {"dvm_peer_failures_total{peer=\"2\",result=\"unreachable\"}", ""},
    {"dvm_healthy", "1"},
    // Present at zero before anything happens to them.
    {"dvm_prepaid_units_total{item=\"01\"}", "0"},
    {"dvm_accepted_value_won_total{item=\"02\"}", "0"},
    {"dvm_prepayments_asked_total{result=\"silent\"}", "0"},
    {"dvm_peer_exchange_duration_seconds_count{result=\"silent\"}", ""},
};

}  // namespace

// Checks the whole path from events and machine source to what a scraper receives, first as plain
// text and then gzipped. Values are compared as text, so the number format counts too: a sum of
// 6000 must be written 6000, not 6e+03.
TEST(Metrics, ScriptedDayShowsInTheScrapedExposition) {
  Metrics metrics("1.2.3");
  metrics.serve(testServerLoop(), "127.0.0.1", 0);
  ASSERT_GT(metrics.port(), 0);
  // Source and health check must be in place before the scrape: the stock, item and listed-machine
  // samples come from the first, and dvm_healthy is 1 only with a passing check.
  metrics.setMachineSource(dayView);
  metrics.addHealthCheck([] { return Status::Ok(); });
  playScriptedDay(metrics);

  const HttpReply reply = httpRequest("127.0.0.1", metrics.port(), "/metrics");
  ASSERT_EQ(reply.status, 200) << reply.headers;
  for (const auto& [series, value] : kDayAfter) {
    EXPECT_EQ(sampleOf(reply.body, series), value) << series;
  }
  EXPECT_NE(reply.body.find("# TYPE dvm_peer_exchange_duration_seconds "
                            "histogram"),
            std::string::npos);
  EXPECT_NE(reply.body.find("# TYPE dvm_units_on_hand gauge"),
            std::string::npos);
  EXPECT_NE(reply.headers.find("text/plain; version=0.0.4"), std::string::npos)
      << reply.headers;
  // The process's own figures, as every exporter names them.
  for (const char* series :
       {"process_start_time_seconds", "process_cpu_seconds_total",
        "process_resident_memory_bytes", "process_open_fds",
        "process_max_fds"}) {
    EXPECT_NE(sampleOf(reply.body, series), "") << series;
  }
  // std::time drops the fraction of the second, so a stamp of 100.9 may meet a clock reading of
  // 100; the extra second allows for that.
  const double reached = std::stod(sampleOf(
      reply.body, "dvm_peer_last_success_timestamp_seconds{peer=\"2\"}"));
  EXPECT_LE(reached, static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_GT(reached, static_cast<double>(std::time(nullptr)) - 60);
  const double started =
      std::stod(sampleOf(reply.body, "process_start_time_seconds"));
  EXPECT_LE(started, static_cast<double>(std::time(nullptr)) + 1);
  // The lower bound is an hour here, since the process may have run many other tests before this
  // one.
  EXPECT_GT(started, static_cast<double>(std::time(nullptr)) - 3600);
  EXPECT_EQ(reply.header("Content-Encoding"), "");

  // Compressed for a client that takes gzip, as Prometheus does; the short
  // /healthz answer is not.
  HttpCall call;
  call.target = "/metrics";
  call.headers = {{"Accept-Encoding", "gzip"}};
  const HttpReply packed = httpCall("127.0.0.1", metrics.port(), call);
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_LT(packed.body.size(), reply.body.size() / 3);
  const std::optional<std::string> text =
      gzipDecompressed(packed.body, 1 << 20);
  ASSERT_TRUE(text.has_value());
  // This text comes from a second scrape, but no event was reported between the two, so the same
  // table must hold.
  for (const auto& [series, value] : kDayAfter) {
    EXPECT_EQ(sampleOf(*text, series), value) << series;
  }
  call.target = "/healthz";
  const HttpReply health = httpCall("127.0.0.1", metrics.port(), call);
  EXPECT_EQ(health.header("Content-Encoding"), "");
  EXPECT_EQ(health.body, "ok\n");
}

// Every series that names a machine, in a text exposition.
std::vector<std::string> peerSeries(const std::string& exposition) {
  std::vector<std::string> series;
  std::size_t at = 0;
  while (at < exposition.size()) {
    const std::size_t end = exposition.find('\n', at);
    const std::string line = exposition.substr(at, end - at);
    if (line[0] != '#' && line.find("peer=") != std::string::npos) {
      // Cuts at the last space, which stands before the value, so only the name and its labels are
      // kept.
      series.push_back(line.substr(0, line.rfind(' ')));
    }
    // npos + 1 would wrap round to 0 and start the text over, so a last line without a newline
    // sets the end explicitly.
    at = end == std::string::npos ? exposition.size() : end + 1;
  }
  return series;
}

// Each listed machine has dvm_peer_up from the first scrape, at 1. With
// the default search it then follows the last exchange that says something
// of the machine; where purchases skip machines marked down, it is that
// mark (a machine that mostly answers may fail once and stay up). The other
// per-machine series come only with what they count.
TEST(Metrics, PeerUpFollowsTheLastExchangeOrTheMarkOfEveryListedMachine) {
  Metrics metrics("1.2.3");
  std::atomic<bool> marksDown{false};
  // The flag is read on each call of the source, so one history of events can be viewed in both
  // modes by flipping it between two expositions.
  metrics.setMachineSource([&marksDown] {
    MachineView view;
    view.peers = {2, 3};
    view.marksDown = marksDown.load();
    return view;
  });
  EXPECT_EQ(peerSeries(metrics.exposition()),
            (std::vector<std::string>{"dvm_peer_up{peer=\"2\"}",
                                      "dvm_peer_up{peer=\"3\"}"}));
  marksDown = true;
  EXPECT_EQ(sampleOf(metrics.exposition(), "dvm_peer_up{peer=\"2\"}"), "1");
  struct Step {
    EventKind kind;
    EventResult result;
    const char* up;        // dvm_peer_up{peer="2"} after it, default search
    const char* upMarked;  // ... and where machines marked down are skipped
  };
  // The rows build on each other, so their order matters. An unreachable exchange lowers the
  // default reading at once but leaves the mark up until kDown arrives; an answer then raises the
  // default reading while the mark stays down until kUp. kSocketFailed and kCancelled say nothing
  // about the machine and keep both readings as they were. An unreadable answer still counts as
  // reached, a refused one does not.
  const std::vector<Step> steps = {
      {EventKind::kPeerExchange, EventResult::kUnreachable, "0", "1"},
      {EventKind::kPeerState, EventResult::kDown, "0", "0"},
      {EventKind::kPeerExchange, EventResult::kSocketFailed, "0", "0"},
      {EventKind::kPeerExchange, EventResult::kAnswered, "1", "0"},
      {EventKind::kPeerState, EventResult::kUp, "1", "1"},
      {EventKind::kPeerExchange, EventResult::kSilent, "0", "1"},
      {EventKind::kPeerExchange, EventResult::kCancelled, "0", "1"},
      {EventKind::kPeerExchange, EventResult::kUnreadable, "1", "1"},
      {EventKind::kPeerExchange, EventResult::kRefused, "0", "1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(eventKindName(step.kind)) + " " +
                 eventResultName(step.result));
    metrics.onEvent(withResult(step.kind, 2, step.result, "stock", 0.01));
    marksDown = false;
    EXPECT_EQ(sampleOf(metrics.exposition(), "dvm_peer_up{peer=\"2\"}"),
              step.up);
    marksDown = true;
    EXPECT_EQ(sampleOf(metrics.exposition(), "dvm_peer_up{peer=\"2\"}"),
              step.upMarked);
  }
  marksDown = false;
  // An unreadable answer reaches the machine but is no success.
  metrics.onEvent(withResult(EventKind::kPeerExchange, 3,
                             EventResult::kUnreadable, "stock", 0.01));
  const std::string text = metrics.exposition();
  EXPECT_EQ(sampleOf(text, "dvm_peer_up{peer=\"3\"}"), "1");
  EXPECT_EQ(sampleOf(text,
                     "dvm_peer_last_success_timestamp_seconds{peer="
                     "\"3\"}"),
            "");
  for (const auto& [result, count] :
       std::vector<std::pair<std::string, int>>{{"unreachable", 1},
                                                {"silent", 1},
                                                {"unreadable", 1},
                                                {"refused", 1}}) {
    EXPECT_EQ(sampleOf(text,
                       "dvm_peer_failures_total{peer=\"2\","
                       "result=\"" +
                           result + "\"}"),
              std::to_string(count))
        << result;
  }
  // A socket this node could not make is its own failure, not the
  // machine's: timed, never counted against machine 2.
  EXPECT_EQ(sampleOf(text,
                     "dvm_peer_failures_total{peer=\"2\",result="
                     "\"other\"}"),
            "");
  // The kSocketFailed step is the one timed here. The cancelled step must not land under the same
  // label, or the count would be 2.
  EXPECT_EQ(sampleOf(text,
                     "dvm_peer_exchange_duration_seconds_count{result="
                     "\"other\"}"),
            "1");
  EXPECT_NE(sampleOf(text,
                     "dvm_peer_last_success_timestamp_seconds{peer="
                     "\"2\"}"),
            "");
  // One dvm_peer_up each for machines 2 and 3, one last-success time for machine 2, four failure
  // results for machine 2 and the unreadable one of machine 3: 8 in all. The cancelled exchange
  // adds no series.
  EXPECT_EQ(peerSeries(text).size(), 2u + 1u + 4u + 1u);
}

// A machine that leaves the list leaves the scrape; without a machine view
// (during start-up) every machine heard of is written.
TEST(Metrics, PeerSeriesAreThoseOfTheListedMachines) {
  Metrics metrics("1.2.3");
  metrics.onEvent(withResult(EventKind::kPeerExchange, 5, EventResult::kRefused,
                             "stock", 0.001));
  EXPECT_EQ(
      peerSeries(metrics.exposition()),
      (std::vector<std::string>{"dvm_peer_up{peer=\"5\"}",
                                "dvm_peer_failures_total{peer=\"5\",result="
                                "\"refused\"}"}));
  // Machine 5 must vanish although its failure has been counted, and machine 6 appears without any
  // event: the list decides, not the history.
  metrics.setMachineSource([] {
    MachineView view;
    view.peers = {6};
    return view;
  });
  EXPECT_EQ(peerSeries(metrics.exposition()),
            (std::vector<std::string>{"dvm_peer_up{peer=\"6\"}"}));
}

// A thousand listed machines, each reached once and a tenth of them failed
// twice: two series for each machine and two more for each failing one.
TEST(Metrics, AThousandMachinesCostAFewSeriesEach) {
  Metrics metrics("1.2.3");
  metrics.setMachineSource([] {
    MachineView view;
    for (int peer = 2; peer <= 1001; ++peer) view.peers.push_back(peer);
    view.items = {{"01", "콜라", 1500, 6, 1, 5}};
    return view;
  });
  for (int peer = 2; peer <= 1001; ++peer) {
    metrics.onEvent(withResult(EventKind::kPeerExchange, peer,
                               EventResult::kAnswered, "stock", 0.002));
    // Peers run from 2 to 1001, so the multiples of ten are 10, 20 and so on up to 1000: 100
    // machines.
    if (peer % 10 != 0) continue;
    for (EventResult failure :
         {EventResult::kUnreachable, EventResult::kSilent}) {
      metrics.onEvent(
          withResult(EventKind::kPeerExchange, peer, failure, "stock", 1));
    }
  }
  const std::string text = metrics.exposition();
  // Each machine has dvm_peer_up and a last-success time, and each failing one a count for two
  // results: 2000 + 200 = 2200.
  EXPECT_EQ(peerSeries(text).size(), 1000u * 2 + 100u * 2);
  // 131072 bytes over 2200 series is about 59 bytes for each, so a longer series name or an added
  // label can break this bound.
  EXPECT_LE(text.size(), 128u * 1024) << text.size();
}

TEST(Metrics, UnitGaugesAreReadAtEachScrape) {
  Metrics metrics("1.2.3");
  metrics.serve(testServerLoop(), "127.0.0.1", 0);
  EXPECT_EQ(sampleOf(metrics.exposition(), "dvm_units_on_hand{item=\"01\"}"),
            "");
  std::atomic<int> onHand{10};
  metrics.setMachineSource([&onHand] {
    MachineView view;
    view.items = {{"01", "콜라", 1500, onHand.load(), 0, {}}};
    return view;
  });
  // No event announces these changes; the source is asked again for each scrape. The 0 matters: a
  // sold-out item must keep its series and read 0 rather than drop out.
  for (int units : {10, 7, 0}) {
    onHand = units;
    const HttpReply reply =
        httpRequest("127.0.0.1", metrics.port(), "/metrics");
    EXPECT_EQ(sampleOf(reply.body, "dvm_units_on_hand{item=\"01\"}"),
              std::to_string(units));
  }
}

// The last reload's result and the time of the last good one; the state
// file's faults by reason, each at 0 until it happens.
TEST(Metrics, ReloadResultAndStateFaultsFollowTheirEvents) {
  Metrics metrics("1.2.3");
  const char kOk[] = "dvm_config_last_reload_successful";
  const char kAt[] = "dvm_config_last_reload_success_timestamp_seconds";
  const char kReplaced[] = "dvm_state_fault{reason=\"replaced\"}";
  const char kDamaged[] = "dvm_state_fault{reason=\"damaged\"}";
  std::string text = metrics.exposition();
  // A new object counts as having loaded its configuration well: the result starts at 1 with a
  // time set. Refused, applied, refused must then read 0, 1, 0, so a later refusal replaces an
  // earlier success.
  EXPECT_EQ(sampleOf(text, kOk), "1");
  EXPECT_NE(sampleOf(text, kAt), "");
  EXPECT_EQ(sampleOf(text, kReplaced), "0");
  EXPECT_EQ(sampleOf(text, kDamaged), "0");

  Event reload(EventKind::kReload);
  for (const EventResult result :
       {EventResult::kRefused, EventResult::kApplied, EventResult::kRefused}) {
    reload.result = result;
    metrics.onEvent(reload);
    EXPECT_EQ(sampleOf(metrics.exposition(), kOk),
              result == EventResult::kApplied ? "1" : "0");
  }
  // The event's result picks the reason: kReplaced raises that series and leaves the damaged one
  // at 0.
  Event fault(EventKind::kStateFault);
  fault.result = EventResult::kReplaced;
  metrics.onEvent(fault);
  text = metrics.exposition();
  EXPECT_EQ(sampleOf(text, kReplaced), "1");
  EXPECT_EQ(sampleOf(text, kDamaged), "0");
}

// Four threads report 300 sales each while the main thread scrapes. Threads 0 and 2 sell item 01
// and threads 1 and 3 item 02, so each item has 600 sales, and item 02 has 600 * 2 = 1200 units. A
// lost update would show as a lower total.
TEST(Metrics, CountsEventsFromManyThreadsWhileScraped) {
  Metrics metrics("1.2.3");
  metrics.serve(testServerLoop(), "127.0.0.1", 0);
  constexpr int kThreads = 4;
  constexpr int kSalesEach = 300;
  std::vector<std::thread> sellers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the thread may still be starting; `metrics`
    // is shared on purpose.
    sellers.emplace_back([&metrics, t] {
      for (int i = 0; i < kSalesEach; ++i) {
        metrics.onEvent(sale(t % 2 == 0 ? "01" : "02", 2, 3000));
        metrics.requestServed(wire::RequestKind::kStockQuestion,
                              RequestResult::kAnswered);
        metrics.connectionOpened();
        metrics.connectionClosed();
      }
    });
  }
  for (int scrape = 0; scrape < 5; ++scrape) {
    // EXPECT lets the test go on to the joins. Returning early with a joinable thread would end
    // the whole process through std::terminate.
    EXPECT_EQ(httpRequest("127.0.0.1", metrics.port(), "/metrics").status, 200);
  }
  // Exact totals can be checked only after the sellers have finished; during the scrapes they are
  // still moving.
  for (std::thread& seller : sellers) seller.join();
  const std::string text = metrics.exposition();
  EXPECT_EQ(sampleOf(text, "dvm_sales_total{item=\"01\"}"), "600");
  EXPECT_EQ(sampleOf(text, "dvm_sold_units_total{item=\"02\"}"), "1200");
  EXPECT_EQ(sampleOf(text,
                     "dvm_requests_total{result=\"answered\",type="
                     "\"stock\"}"),
            "1200");
  EXPECT_EQ(sampleOf(text, "dvm_connections_open"), "0");
}

// Beyond the message, the failed second server must keep port() at 0 and leave the first one
// answering.
TEST(Metrics, ServingOnATakenPortNamesTheAddress) {
  Metrics first("1.2.3");
  first.serve(testServerLoop(), "127.0.0.1", 0);
  Metrics second("1.2.3");
  const std::string where = "127.0.0.1:" + std::to_string(first.port());
  try {
    second.serve(testServerLoop(), "127.0.0.1", first.port());
    FAIL() << "a second server on " << where;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "cannot serve metrics on " + where + ": Address already in use");
  }
  EXPECT_EQ(second.port(), 0);
  EXPECT_EQ(httpRequest("127.0.0.1", first.port(), "/metrics").status, 200);
}

// Runs each set of checks on a fresh object, because checks add up once registered. The failing
// messages are joined with "; " in the order of registration, and passing checks add nothing to
// the body.
TEST(Metrics, HealthzNamesEveryCheckThatFails) {
  struct Case {
    const char* name;
    std::vector<HealthCheck> checks;
    int status;
    std::string body;
  };
  const HealthCheck fine = [] { return Status::Ok(); };
  // With no check registered the answer is 503, so a node still starting is not taken for a ready
  // one. A line break in a message becomes a space to keep the body on one line, and an exception
  // from a check is reported as a failure instead of escaping. The throwing lambda names its
  // return type, since its body has no return to deduce Status from.
  const std::vector<Case> cases = {
      {"no check yet", {}, 503, "starting\n"},
      {"ready", {fine, fine}, 200, "ok\n"},
      {"one fails",
       {fine, [] { return Status::Error("writes to the state file fail"); }},
       503,
       "writes to the state file fail\n"},
      {"two fail, each named",
       {[] { return Status::Error("state file replaced"); }, fine,
        [] { return Status::Error("writes fail"); }},
       503,
       "state file replaced; writes fail\n"},
      {"two lines become one",
       {[] { return Status::Error("state file not writable:\nread-only"); }},
       503,
       "state file not writable: read-only\n"},
      {"check throws",
       {[]() -> Status { throw std::runtime_error("store gone"); }},
       503,
       "health check failed: store gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics metrics("1.2.3");
    metrics.serve(testServerLoop(), "127.0.0.1", 0);
    for (const HealthCheck& check : c.checks) metrics.addHealthCheck(check);
    const HttpReply reply =
        httpRequest("127.0.0.1", metrics.port(), "/healthz");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_NE(reply.headers.find("Content-Type: text/plain"), std::string::npos)
        << reply.headers;
    // The gauge has to agree with the HTTP status for the same checks.
    EXPECT_EQ(sampleOf(metrics.exposition(), "dvm_healthy"),
              c.status == 200 ? "1" : "0");
  }
}

// Two objects in one process share the server loop but not their checks. The test also fixes the
// method and path rules: POST gives 405, HEAD has the status without a body, and an unknown path
// is 404.
TEST(Metrics, HealthzOfEachEndpointIsItsOwn) {
  Metrics ready("1.2.3");
  Metrics failing("1.2.3");
  ready.serve(testServerLoop(), "127.0.0.1", 0);
  failing.serve(testServerLoop(), "127.0.0.1", 0);
  ready.addHealthCheck([] { return Status::Ok(); });
  failing.addHealthCheck([] { return Status::Error("state file lost"); });

  EXPECT_EQ(httpRequest("127.0.0.1", ready.port(), "/healthz").status, 200);
  EXPECT_EQ(httpRequest("127.0.0.1", failing.port(), "/healthz").body,
            "state file lost\n");
  EXPECT_EQ(httpRequest("127.0.0.1", ready.port(), "/healthz", "POST").status,
            405);
  const HttpReply head =
      httpRequest("127.0.0.1", ready.port(), "/healthz", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(httpRequest("127.0.0.1", ready.port(), "/other").status, 404);
}

// Lets promtool judge the full scripted exposition, which can catch format and naming problems
// that comparing chosen samples would pass over.
TEST(Metrics, PromtoolAcceptsTheExposition) {
  const std::string promtool = "/usr/bin/promtool";
  if (access(promtool.c_str(), X_OK) != 0) {
    GTEST_SKIP() << promtool
                 << " is absent (scripts/setup.sh test installs it)";
  }
  Metrics metrics("1.2.3");
  metrics.serve(testServerLoop(), "127.0.0.1", 0);
  metrics.setMachineSource(dayView);
  metrics.addHealthCheck([] { return Status::Ok(); });
  playScriptedDay(metrics);
  const HttpReply reply = httpRequest("127.0.0.1", metrics.port(), "/metrics");
  ASSERT_EQ(reply.status, 200);

  TempDir dir;
  writeFile(dir.file("metrics.txt"), reply.body);
  std::string output;
  // The shell is needed for the redirection, since promtool check metrics reads from standard
  // input. A zero exit is not enough: text it prints fails the test too.
  const int status =
      runCommand({"/bin/sh", "-c",
                  promtool + " check metrics < " + dir.file("metrics.txt")},
                 30000, &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}
