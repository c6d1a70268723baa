/*
 * Turns JSON requests into calls on the DVM and the results into replies holding an HTTP status,
 * an outcome name and lines of text. Request fields are first reduced to plain values, a malformed
 * one becoming an empty string or 0, which the purchase checks then refuse. A purchase claims the
 * single slot under the mutex, buys with the mutex free, then stores its reply and frees the slot
 * under the mutex again. That stored reply answers a repeated purchase and a question about an
 * attempt. Pick-ups leave this state alone and go through guesses_, which can make a client wait.
 */
#include "kiosk/kiosk_api.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/customer_texts.h"
#include "core/purchase.h"
#include "domain/certification_code.h"
#include "domain/mutex.h"
#include "kiosk/qr_code.h"

namespace texts = customer_texts;
using nlohmann::json;

namespace {

// An attempt id the page makes up: a few letters, digits and dashes.
constexpr std::size_t kMaxAttempt = 64;

// Draws 16 hex digits of 4 bits each, 64 bits in all, so two starts are very unlikely to share an
// id.
std::string newBootId() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string id;
  for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[digit(device)];
  return id;
}

// The item code as the page sent it; a value that is not text, or that
// holds a blank or a control character (which the console's reading of
// one word never yields), reads as a code that is no number.
std::string codeOf(const json& request) {
  const auto found = request.find("code");
  if (found == request.end() || !found->is_string()) return "";
  std::string code = found->get<std::string>();
  for (const char c : code) {
    // The cast keeps the bytes of UTF-8 letters, 0x80 and up, out of this test: where char is
    // signed they would be negative and count as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "";
  }
  return code;
}

// The count as the console reads it: a whole number in the int range, else
// 0 (which the checks refuse).
int countOf(const json& request) {
  const auto found = request.find("count");
  if (found == request.end() || !found->is_number_integer()) return 0;
  // Values above the int64 range must be compared while still unsigned: 18446744073709551615 read
  // as int64 would come out as -1 instead of being caught as too large.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value > INT_MAX ? 0 : static_cast<int>(value);
  }
  const auto value = found->get<std::int64_t>();
  return value < INT_MIN || value > INT_MAX ? 0 : static_cast<int>(value);
}

// An attempt id that is absent, too long or holds another character becomes "", which the callers
// treat as no id: the purchase still runs, but a repeat of it is not recognised.
std::string attemptOf(const json& request) {
  const auto found = request.find("attempt");
  if (found == request.end() || !found->is_string()) return "";
  std::string attempt = found->get<std::string>();
  if (attempt.size() > kMaxAttempt) return "";
  for (const char c : attempt) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '-';
    if (!allowed) return "";
  }
  return attempt;
}

// The status is 200 even when the customer gets nothing, since the outcome name carries the
// result; callers that need another status or more fields change the reply afterwards.
KioskReply outcome(const char* name, std::vector<std::string> lines) {
  return {200, json{{"outcome", name}, {"lines", std::move(lines)}}, {}};
}

// The page's own words for a purchase that ended without a sale although
// the customer's choice was sound: what happened, that nothing was paid,
// and what to do. Empty for the other outcomes, whose lines are the
// console's.
std::vector<std::string> nothingPaidLines(PurchaseOutcome outcome) {
  namespace k = texts::kiosk;
  switch (outcome) {
    case PurchaseOutcome::kPrepaymentRefused:
      return {k::kPrepaymentRefused, k::kNothingPaid, k::kTryFewer};
    case PurchaseOutcome::kPrepaymentFailed:
      return {k::kPrepaymentFailed, k::kNothingPaid, k::kTryLater};
    case PurchaseOutcome::kOrderFailed:
      return {k::kOrderFailed, k::kNothingPaid, k::kTryLater};
    case PurchaseOutcome::kNotListed:
      return {k::kNotListed, k::kNothingPaid, k::kTryAnother};
    // The empty list tells purchaseOnce to send the lines collected by the screen, so an outcome
    // added later gets those until it has a case here.
    default:
      return {};
  }
}

// The characters a code may hold, in the keypad's order: the digits, then
// each capital beside its small letter.
std::string keypadOrder() {
  const std::string alphabet = kCodeAlphabet;
  std::string keys;
  for (const char c : alphabet) {
    if (c >= '0' && c <= '9') keys += c;
  }
  // Walks the capitals and looks up each small letter, so "Aa1B" gives "1AaB". A small letter
  // whose capital is not in the alphabet would get no key.
  for (const char c : alphabet) {
    if (c < 'A' || c > 'Z') continue;
    keys += c;
    const char small = static_cast<char>(c - 'A' + 'a');
    if (alphabet.find(small) != std::string::npos) keys += small;
  }
  return keys;
}

// A purchase's lines as the page shows them: each one's text, in order,
// without the empty price line of an item not listed here.
class KioskScreen : public PurchaseScreen {
 public:
  void show(const PurchaseLine& line) override {
    if (line.role != PurchaseLine::Role::kNoPrice) lines.push_back(line.text);
  }
  std::vector<std::string> lines;
};

}  // namespace

KioskApi::KioskApi(DVM* dvm, KioskSettings settings,
                   WrongCodeCounter wrongCodes)
    : dvm_(dvm),
      settings_(settings),
      bootId_(newBootId()),
      guesses_(EventSource::kKiosk, dvm, std::move(wrongCodes)) {}

// Takes no lock: besides the DVM it reads only members that are const after construction, so it
// can answer while a purchase runs.
KioskReply KioskApi::catalogue() const {
  json items = json::array();
  for (const StockLine& line : dvm_->stockLines()) {
    items.push_back({{"code", line.item.code},
                     {"name", line.item.name},
                     {"label", line.item.printItem()},
                     {"price", line.item.price},
                     {"available", line.units > 0}});
  }
  const json words = {
      {"greeting", texts::kGreeting},
      {"chooseOption", texts::kChooseOption},
      {"menuBuy", texts::kMenuBuy},
      {"menuPickup", texts::kMenuPickup},
      {"chooseDrink", texts::kChooseDrink},
      {"enterCode", texts::kEnterCode},
      {"backToMain", texts::kBackToMain},
      {"toStart", texts::kiosk::kToStart},
      {"buy", texts::kiosk::kBuy},
      {"confirm", texts::kiosk::kConfirm},
      {"erase", texts::kiosk::kErase},
      {"count", texts::kiosk::kCount},
      {"less", texts::kiosk::kLess},
      {"more", texts::kiosk::kMore},
      {"soldOutHere", texts::kiosk::kSoldOutHere},
      {"checking", texts::kiosk::kChecking},
      {"waitUpTo", texts::kiosk::kWaitUpTo},
      {"reconnecting", texts::kiosk::kReconnecting},
      {"lostDuringPurchase", texts::kiosk::kLostDuringPurchase},
      {"codeCountdown", texts::kiosk::kCodeCountdown},
      {"waitToRetry", texts::kiosk::kWaitToRetry},
  };
  // Asking the other machines and then booking there: two time limits.
  const int waitSeconds = (2 * settings_.timeoutMs + 999) / 1000;
  return {200,
          json{{"boot", bootId_},
               {"machine", dvm_->getDvmId()},
               {"texts", words},
               {"items", items},
               {"idleSeconds", settings_.idleSeconds},
               {"codeSeconds", settings_.codeSeconds},
               {"codeLength", kCodeLength},
               {"codeAlphabet", keypadOrder()},
               {"waitSeconds", waitSeconds}},
          {}};
}

KioskReply KioskApi::purchase(const json& request) {
  const std::string code = codeOf(request);
  const int count = countOf(request);
  const std::string attempt = attemptOf(request);
  {
    const MutexLock lock(mutex_);
    // Checked before the busy test, so a finished attempt gets its answer even while another
    // purchase runs. The empty id is excluded because lastAttempt_ is also empty at the start and
    // after a purchase without an id.
    if (!attempt.empty() && attempt == lastAttempt_) {
      KioskReply again = lastReply_;
      again.body["repeated"] = true;
      return again;
    }
    if (purchasing_) return {409, json{{"outcome", "busy"}}, {}};
    purchasing_ = true;
    purchasingAttempt_ = attempt;
  }
  KioskReply reply;
  try {
    // Runs without the mutex because it may wait for other machines; meanwhile attempt() can
    // report progress and a second purchase is refused at once instead of queuing.
    reply = purchaseOnce(code, count);
  } catch (...) {
    // Without this release, one exception would leave the kiosk busy until a restart. No reply is
    // stored, so the same attempt id may be tried again.
    const MutexLock lock(mutex_);
    purchasing_ = false;
    purchasingAttempt_.clear();
    throw;
  }
  // Freeing the slot and storing the reply happen under one lock, so a page asking about this
  // attempt sees it either in progress or answered, never unknown in between.
  const MutexLock lock(mutex_);
  purchasing_ = false;
  purchasingAttempt_.clear();
  lastAttempt_ = attempt;
  lastReply_ = reply;
  return reply;
}

KioskReply KioskApi::purchaseOnce(const std::string& code, int count) {
  KioskScreen screen;
  // The leading :: is needed: a plain purchase would find the member function of that name.
  const PurchaseEnd end =
      ::purchase(*dvm_, code, count, screen, EventSource::kKiosk);
  const std::vector<std::string> unpaid = nothingPaidLines(end.outcome);
  KioskReply reply = outcome(purchaseOutcomeName(end.outcome),
                             unpaid.empty() ? std::move(screen.lines) : unpaid);
  // Only a prepaid order has a code and a machine to walk to, so the other outcomes carry none of
  // these fields.
  if (end.outcome == PurchaseOutcome::kPrepaid) {
    const Location& at = end.order.location;
    const std::string& place = end.order.place;
    reply.body["code"] = end.order.code;
    reply.body["machine"] = end.offer.dvmId;
    reply.body["x"] = at.getX();
    reply.body["y"] = at.getY();
    reply.body["place"] = place;
    reply.body["where"] = texts::kiosk::whereLine(at.getX(), at.getY(), place);
    reply.body["qr"] = qrModules(texts::kiosk::qrText(
        end.order.code, end.offer.dvmId, at.getX(), at.getY(), place));
  }
  return reply;
}

KioskReply KioskApi::attempt(const json& request) {
  const std::string attempt = attemptOf(request);
  const MutexLock lock(mutex_);
  if (!attempt.empty() && attempt == lastAttempt_) {
    KioskReply again = lastReply_;
    again.body["repeated"] = true;
    return again;
  }
  // purchasingAttempt_ is filled only while a purchase holds the slot, so a match means it has not
  // ended yet.
  if (!attempt.empty() && attempt == purchasingAttempt_) {
    return {200, json{{"outcome", "in_progress"}}, {}};
  }
  return outcome("attempt_unknown",
                 {texts::kiosk::kAttemptUnknown, texts::kiosk::kNothingPaid,
                  texts::kiosk::kTryLater});
}

KioskReply KioskApi::pickup(const json& request, const std::string& client) {
  const auto found = request.find("code");
  // A code of the wrong form is answered here and never reaches guesses_.
  if (found == request.end() || !found->is_string() ||
      !isWellFormedCode(found->get<std::string>())) {
    return outcome("wrong_code", {texts::kWrongCode});
  }
  const std::optional<OrderResult> redeemed =
      guesses_.redeem(client, found->get<std::string>());
  if (!redeemed) {
    // Rounds up, so 1200 ms is told as 2 seconds and the customer is not sent back too early. The
    // minimum of 1 covers a wait that ran out since redeem refused.
    const auto wait =
        std::chrono::ceil<std::chrono::seconds>(guesses_.waitFor(client));
    const int seconds =
        static_cast<int>(std::max<std::int64_t>(1, wait.count()));
    std::string line = texts::kiosk::kWaitToRetry;
    // The 9 is the length of "{seconds}". The text must contain that placeholder, as replace
    // throws when find returns npos.
    line.replace(line.find("{seconds}"), 9, std::to_string(seconds));
    KioskReply reply = outcome("wait", {line});
    reply.status = 429;
    reply.body["retryAfterSeconds"] = seconds;
    reply.headers["Retry-After"] = std::to_string(seconds);
    return reply;
  }
  const OrderResult& result = *redeemed;
  if (result.ok()) {
    // An item may be held for pick-up without being known here by name; its code is then shown
    // instead.
    const std::optional<Item> item = dvm_->itemFor(result.itemCode);
    KioskReply reply =
        outcome("handed_out",
                {texts::kHandedOut,
                 texts::kiosk::handedOutLine(
                     item ? item->printItem() : result.itemCode, result.units),
                 texts::kBackToMain});
    reply.body["item"] = result.itemCode;
    reply.body["units"] = result.units;
    return reply;
  }
  if (result.status == OrderStatus::kNoSuchCode) {
    return outcome("no_prepaid", {texts::kNothingPrepaidHere});
  }
  return outcome("wrong_code", {texts::kWrongCode});
}
