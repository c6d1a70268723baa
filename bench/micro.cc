// Micro benchmarks of the pure functions on the request path: the wire
// codec as the asking machine and the request server use it, the stock
// report reader, the two request answers and the supplier search. Each reports
// operations per second as items_per_second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/dvm.h"
#include "core/offer.h"
#include "core/other_dvm.h"
#include "core/peer_link.h"
#include "core/peer_search.h"
#include "core/stock_report.h"
#include "domain/item.h"
#include "domain/sale.h"
#include "net/request_handler.h"
#include "net/wire.h"

namespace {

constexpr char kStockQuestion[] =
    "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:3;";
constexpr char kStockAnswer[] =
    "msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:3;"
    "coor_x:0;coor_y:0;";
// From a machine that is not listed, so the answer is F and nothing is
// recorded however often it is asked.
constexpr char kPrepaymentRequest[] =
    "msg_type:req_prepay;src_id:M7;dst_id:M1;cert_code:aB3dE;item_code:01;"
    "item_num:3;";

// Machine 1 as started with the built-in set-up: 10 units each of 01 and 02,
// machines 2 and 3 listed.
std::unique_ptr<DVM> newMachine() {
  const Item cola("01", "콜라", 1500);
  const Item cider("02", "사이다", 1400);
  return std::make_unique<DVM>(
      1, Location(1, 2), std::map<Item, int>{{cola, 10}, {cider, 10}},
      std::list<Item>{cola, cider}, std::list<Sale>{},
      std::list<OtherDVM>{OtherDVM(2, Location(3, 4)),
                          OtherDVM(3, Location(5, 6))});
}

// What a machine asking another writes: the stock question.
void BM_WireEncodeStockQuestion(benchmark::State& state) {
  wire::StockQuestion question;
  question.srcId = "M1";
  question.itemCode = "01";
  question.itemNum = 3;
  for (auto _ : state) {
    std::string text = wire::encode(question);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireEncodeStockQuestion);

// What it reads back: whether the answer is whole, then its values.
void BM_WireDecodeStockAnswer(benchmark::State& state) {
  const std::string text = kStockAnswer;
  if (!wire::decodeStockAnswer(text)) {
    state.SkipWithError("the stock answer does not decode");
    return;
  }
  for (auto _ : state) {
    const bool whole =
        wire::isCompleteReply(wire::ReplyKind::kStockAnswer, text);
    auto answer = wire::decodeStockAnswer(text);
    benchmark::DoNotOptimize(whole);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireDecodeStockAnswer);

// What the request server does with each read, then the handler with the
// whole request: is it complete, of which kind, its values. Argument 0: a
// stock question; 1: a prepayment request.
void BM_WireReadRequest(benchmark::State& state) {
  const bool stock = state.range(0) == 0;
  const std::string text = stock ? kStockQuestion : kPrepaymentRequest;
  state.SetLabel(stock ? "stock" : "prepay");
  for (auto _ : state) {
    const bool whole = wire::isCompleteRequest(text);
    const wire::RequestKind kind = wire::requestKind(text);
    benchmark::DoNotOptimize(whole);
    benchmark::DoNotOptimize(kind);
    if (stock) {
      auto question = wire::decodeStockQuestion(text);
      benchmark::DoNotOptimize(question);
    } else {
      auto request = wire::decodePrepaymentRequest(text);
      benchmark::DoNotOptimize(request);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireReadRequest)->Arg(0)->Arg(1);

// Argument 0: a "this" report; 1: an "other" report.
void BM_ParseStockReport(benchmark::State& state) {
  const std::string text = state.range(0) == 0
                               ? writeThisReport("01", 3000, "콜라 (01)", 2)
                               : writeOtherReport("01", 11, 3, 4, 2);
  state.SetLabel(state.range(0) == 0 ? "this" : "other");
  for (auto _ : state) {
    auto report = parseStockReport(text);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseStockReport)->Arg(0)->Arg(1);

void BM_AnswerStockQuestion(benchmark::State& state) {
  const std::unique_ptr<DVM> dvm = newMachine();
  const std::string request = kStockQuestion;
  const Location location(0, 0);
  for (auto _ : state) {
    std::string reply =
        PeerRequestHandler(dvm.get(), location).answerStockQuestion(request);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerStockQuestion);

void BM_AnswerPrepaymentRequest(benchmark::State& state) {
  const std::unique_ptr<DVM> dvm = newMachine();
  const std::string request = kPrepaymentRequest;
  const std::string peerIp = "127.0.0.1";
  const PeerRequestHandler handler(dvm.get(), Location(0, 0));
  const std::string first = handler.answerPrepaymentRequest(request, peerIp);
  if (first.find("availability:F;") == std::string::npos) {
    state.SkipWithError("the prepayment request was accepted");
    return;
  }
  for (auto _ : state) {
    std::string reply = handler.answerPrepaymentRequest(request, peerIp);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  if (dvm->unitsOf("01") != 10 || !dvm->salesSnapshot().empty()) {
    state.SkipWithError("answering F changed the stock or the sales");
  }
}
BENCHMARK(BM_AnswerPrepaymentRequest);

}  // namespace

// The supplier search over a fleet of `range(0)` other machines spread
// evenly on a grid around this one, one in ten offering, every machine
// answering at once: `range(1)` 0 asks every machine, 1 nearest first.
// Reports the questions asked per search as `questions`.
class TableLink : public PeerLink {
 public:
  explicit TableLink(std::map<int, int> offered)
      : offered_(std::move(offered)) {}

  std::unique_ptr<StockRound> startStockRound(const CheckStockRequest&,
                                              int ownDvmId) override {
    return std::make_unique<Round>(*this, ownDvmId);
  }
  PrepaymentAnswer askPrepayment(const OtherDVM&, const askPrepaymentRequest&,
                                 int, HedgeDelays) override {
    return PrepaymentAnswer();
  }
  std::int64_t asked = 0;

 private:
  class Round : public StockRound {
   public:
    Round(TableLink& link, int ownDvmId) : link_(link), ownDvmId_(ownDvmId) {}
    void ask(const OtherDVM& peer, std::size_t tag, HedgeDelays) override {
      ++link_.asked;
      StockAnswer answer;
      answer.status = ExchangeStatus::kAnswered;
      answer.response = CheckStockResponse{
          ownDvmId_, "01", link_.offered_.at(peer.getDvmId()), 0, 0};
      answers_.emplace_back(tag, answer);
    }
    std::optional<std::pair<std::size_t, StockAnswer>> next(
        Clock::Steady) override {
      if (answers_.empty()) return std::nullopt;
      auto answer = answers_.front();
      answers_.pop_front();
      return answer;
    }
    void cancel() override {
      for (auto& answer : answers_) {
        answer.second.status = ExchangeStatus::kCancelled;
      }
    }

   private:
    TableLink& link_;
    const int ownDvmId_;
    std::deque<std::pair<std::size_t, StockAnswer>> answers_;
  };

  const std::map<int, int> offered_;
};

void BM_SupplierSearch(benchmark::State& state) {
  constexpr int kFleets = 64;  // the same places, offers drawn anew
  const int machines = static_cast<int>(state.range(0));
  int side = 1;
  while (side * side < machines + 1) ++side;
  std::mt19937 random(1);
  std::map<int, int> offered;
  std::vector<std::vector<SearchEntry>> fleets(kFleets);
  const Location here(side / 2 * 10, side / 2 * 10);
  for (int fleet = 0, base = 0; fleet < kFleets; ++fleet, base += machines) {
    for (int cell = 0, id = 2; id < machines + 2; ++cell) {
      const Location at(cell % side * 10, cell / side * 10);
      if (at.getX() == here.getX() && at.getY() == here.getY()) continue;
      offered[base + id] = random() % 10 == 0 ? 5 : 0;
      fleets[fleet].push_back({OtherDVM(base + id, at, "127.0.0.1", 9000, 3000),
                               exactDistance(here, at)});
      ++id;
    }
  }
  TableLink link(offered);
  SearchSettings settings;
  settings.mode = state.range(1) == 0 ? SearchMode::kAll : SearchMode::kNearest;
  std::size_t fleet = 0;
  for (auto _ : state) {
    const std::unique_ptr<StockRound> round =
        link.startStockRound({"01", 5}, 1);
    benchmark::DoNotOptimize(
        searchSuppliers(*round, systemClock(), fleets[fleet], settings));
    fleet = (fleet + 1) % kFleets;
  }
  state.counters["questions"] =
      static_cast<double>(link.asked) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SupplierSearch)->ArgsProduct({{50, 200, 1000}, {0, 1}});

BENCHMARK_MAIN();
