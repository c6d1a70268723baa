// Fuzzes the request server's answers on a machine built afresh for every
// input, so each input is judged alone (number 1, 10 units each of 01 and
// 02, machines 2 and 3 listed at 127.0.0.1; no connection is made). Every reply
// has one of the three shapes, stock is never negative, and only an accepted
// prepayment from a listed machine takes units and records one sale holding its
// code.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/dvm.h"
#include "domain/item.h"
#include "domain/sale.h"
#include "fuzz/fuzz_check.h"
#include "net/request_handler.h"
#include "net/wire.h"

namespace {

constexpr int kOwnId = 1;
const char kListedIp[] = "127.0.0.1";
// No acceptance may be given to this address, whatever the text says.
const char kUnlistedIp[] = "127.0.0.2";

std::unique_ptr<DVM> newMachine() {
  const Item cola("01", "콜라", 1500);
  const Item cider("02", "사이다", 1400);
  return std::make_unique<DVM>(
      kOwnId, Location(1, 2), std::map<Item, int>{{cola, 10}, {cider, 10}},
      std::list<Item>{cola, cider}, std::list<Sale>{},
      std::list<OtherDVM>{OtherDVM(2, Location(3, 4)),
                          OtherDVM(3, Location(5, 6))});
}

// A static object, so the reference stays valid even if a handler keeps it.
const Location& controllerLocation() {
  static const Location location(0, 0);
  return location;
}

// Searching backwards from position 0 can match only at the start, so the rest of a long text is
// not scanned.
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Units on hand per code and the sales, before and after one answer.
struct State {
  // Keyed by the code's text, which lets checkChange compare directly with the itemCode of a
  // request.
  std::map<std::string, int> units;
  std::list<Sale> sales;
};

// Takes copies, so a later answer cannot alter an earlier state. The check for negative stock sits
// here and so runs on both sides of every answer.
State stateOf(const DVM& dvm) {
  State state;
  for (const auto& [item, units] : dvm.stockSnapshot()) {
    check(units >= 0, "stock never below 0");
    state.units[item.code] = units;
  }
  state.sales = dvm.salesSnapshot();
  return state;
}

// `after` is `before` with nothing changed, or, when `accepted`, with the
// request's units taken from its item and one sale holding its code added.
void checkChange(const State& before, const State& after, bool accepted,
                 const wire::PrepaymentRequest& fields) {
  if (!accepted) {
    check(after.units == before.units, "stock unchanged unless accepted");
    check(after.sales.size() == before.sales.size(),
          "nothing recorded unless accepted");
    return;
  }
  check(fields.itemNum >= 1, "an accepted count is at least 1");
  check(isWellFormedCode(fields.certCode), "an accepted code is well formed");
  // With 10 units of each item and 3 of 01 accepted, 01 must show 7 and 02 still 10. A code that
  // vanished from the stock makes at() throw, which also ends the run.
  for (const auto& [code, units] : before.units) {
    const int taken = code == fields.itemCode ? fields.itemNum : 0;
    check(after.units.at(code) == units - taken, "units taken once");
  }
  // Checked before back() is called, as it guarantees that the list is not empty. The new sale is
  // expected at the end of the list.
  check(after.sales.size() == before.sales.size() + 1, "one sale recorded");
  const Sale& sale = after.sales.back();
  check(sale.getPrepayment() != nullptr, "the sale holds a prepayment");
  check(
      codeText(sale.getPrepayment()->getCertificationCode()) == fields.certCode,
      "the sale holds the request's code");
  check(sale.getItemNum() == fields.itemNum, "the sale holds the count");
}

// The size test must come first: for a shorter text the subtraction would wrap around and compare
// would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Acceptance is read from the reply's text alone, as a peer would see it. The leading ';' in the
// suffix makes the key match whole, so a reply ending in ";xavailability:T;" does not count.
bool acceptedIn(const std::string& reply) {
  return startsWith(reply, "msg_type:resp_prepay;") &&
         endsWith(reply, ";availability:T;");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  if (size > 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const std::unique_ptr<DVM> machine = newMachine();
  DVM& dvm = *machine;

  const std::string kErrorReply = wire::encode(wire::ErrorReply{});
  // Decoded here separately from the handler, to give the expected values that its replies and
  // stock changes are held against.
  const std::optional<wire::PrepaymentRequest> read =
      wire::decodePrepaymentRequest(text);
  const bool readable = read.has_value();
  check(readable == wire::decodeStockQuestion(text).has_value(),
        "both requests read item_num alike");
  // The defaults stand in for an unreadable text; checkChange looks at the fields only when the
  // reply was an acceptance.
  const wire::PrepaymentRequest fields =
      read.value_or(wire::PrepaymentRequest{});
  wire::isCompleteRequest(text);
  const PeerRequestHandler listed(&dvm, controllerLocation());

  State before = stateOf(dvm);
  const std::string reply = listed.answer(text, kListedIp);
  State after = stateOf(dvm);
  const bool isStock = startsWith(reply, "msg_type:resp_stock;");
  const bool isPrepay = startsWith(reply, "msg_type:resp_prepay;");
  check(isStock || isPrepay || reply == kErrorReply, "one of three shapes");
  check(readable || reply == kErrorReply, "unreadable gets the error reply");
  check(!isStock || text.find("msg_type:req_stock") != std::string::npos,
        "a stock answer only to a stock question");
  // A text naming both request types must not be answered as a prepayment, so req_stock takes
  // precedence over req_prepay.
  check(!isPrepay || (text.find("msg_type:req_stock") == std::string::npos &&
                      text.find("msg_type:req_prepay") != std::string::npos),
        "a prepayment answer only to a prepayment request");
  const bool accepted = acceptedIn(reply);
  check(!accepted || isPrepay, "acceptance only in a prepayment answer");
  checkChange(before, after, accepted, fields);

  // The state is taken again because the answer above may have changed it: after 3 of 10 units
  // were taken, the comparison has to start from 7.
  before = stateOf(dvm);
  const std::string stockAnswer = listed.answerStockQuestion(text);
  check(startsWith(stockAnswer, "msg_type:resp_stock;") ||
            (!readable && stockAnswer == kErrorReply),
        "stock answer shape");
  after = stateOf(dvm);
  // Passing false demands no change at all, even when the text is a valid prepayment request that
  // the general entry point accepted.
  checkChange(before, after, false, fields);

  before = stateOf(dvm);
  // The same text that may have been accepted above is now sent from the unlisted address, so the
  // address alone has to bring the refusal.
  const std::string unlisted =
      listed.answerPrepaymentRequest(text, kUnlistedIp);
  check(startsWith(unlisted, "msg_type:resp_prepay;") ||
            (!readable && unlisted == kErrorReply),
        "prepayment shape");
  check(!acceptedIn(unlisted), "never accepted from an unlisted address");
  after = stateOf(dvm);
  checkChange(before, after, false, fields);

  before = stateOf(dvm);
  // Acceptance is not demanded here, as the first answer may have used up the stock: if 6 of 10
  // units went, 4 are left for the same request. The expected change therefore follows whatever
  // this reply says.
  const std::string direct = listed.answerPrepaymentRequest(text, kListedIp);
  check(startsWith(direct, "msg_type:resp_prepay;") ||
            (!readable && direct == kErrorReply),
        "prepayment shape");
  after = stateOf(dvm);
  checkChange(before, after, acceptedIn(direct), fields);
  return 0;
}
