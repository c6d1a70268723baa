#include "kiosk/kiosk_api.h"

#include <climits>
#include <random>
#include <utility>
#include <vector>

#include "core/customer_texts.h"
#include "core/purchase_entry.h"
#include "domain/certification_code.h"
#include "domain/mutex.h"
#include "kiosk/qr_code.h"

namespace texts = customer_texts;
using nlohmann::json;

namespace {

// An attempt id the page makes up: a few letters, digits and dashes.
constexpr std::size_t kMaxAttempt = 64;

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
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "";
  }
  return code;
}

// The count as the console reads it: a whole number in the int range, else
// 0 (which the checks refuse).
int countOf(const json& request) {
  const auto found = request.find("count");
  if (found == request.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value > INT_MAX ? 0 : static_cast<int>(value);
  }
  const auto value = found->get<std::int64_t>();
  return value < INT_MIN || value > INT_MAX ? 0 : static_cast<int>(value);
}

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

KioskReply outcome(const char* name, std::vector<std::string> lines) {
  return {200, json{{"outcome", name}, {"lines", std::move(lines)}}};
}

}  // namespace

KioskApi::KioskApi(DVM* dvm, KioskSettings settings, CodeRoom codeRoom)
    : dvm_(dvm),
      settings_(settings),
      codeRoom_(std::move(codeRoom)),
      bootId_(newBootId()) {}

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
  };
  // Asking the other machines and then booking there: two time limits.
  const int waitSeconds = (2 * settings_.timeoutMs + 999) / 1000;
  return {200, json{{"boot", bootId_},
                    {"machine", dvm_->getDvmId()},
                    {"texts", words},
                    {"items", items},
                    {"idleSeconds", settings_.idleSeconds},
                    {"waitSeconds", waitSeconds}}};
}

KioskReply KioskApi::purchase(const json& request) {
  const std::string code = codeOf(request);
  const int count = countOf(request);
  const std::string attempt = attemptOf(request);
  {
    const MutexLock lock(mutex_);
    if (!attempt.empty() && attempt == lastAttempt_) {
      KioskReply again = lastReply_;
      again.body["repeated"] = true;
      return again;
    }
    if (purchasing_) return {409, json{{"outcome", "busy"}}};
    purchasing_ = true;
  }
  KioskReply reply;
  try {
    reply = purchaseOnce(code, count);
  } catch (...) {
    const MutexLock lock(mutex_);
    purchasing_ = false;
    throw;
  }
  const MutexLock lock(mutex_);
  purchasing_ = false;
  lastAttempt_ = attempt;
  lastReply_ = reply;
  return reply;
}

KioskReply KioskApi::purchaseOnce(const std::string& code, int count) {
  switch (checkPurchaseEntry(*dvm_, code, count, codeRoom_)) {
    case EntryFault::kBadMenu:
      return outcome("bad_menu", {texts::kBadMenu});
    case EntryFault::kBadCount:
      return outcome("bad_count", {texts::kBadCount});
    case EntryFault::kNone:
      break;
  }
  const DVM::Activity purchase(*dvm_);
  const Offer offer = dvm_->queryStock(code, count);
  std::vector<std::string> lines;
  switch (offer.where) {
    case Offer::Where::kHere: {
      const int total = offer.item.calculatePrice(count);
      lines.push_back(texts::priceLine(total, offer.item.printItem(), count,
                                       total / count));
      if (!dvm_->order(offer).ok()) {
        lines.push_back(texts::kBadMenu);
        return outcome("failed", std::move(lines));
      }
      lines.push_back(texts::kPaymentDone);
      lines.push_back(texts::kBackToMain);
      return outcome("sold_here", std::move(lines));
    }
    case Offer::Where::kOther: {
      lines.push_back(texts::kNotHere);
      lines.push_back(
          texts::availableAtLine(offer.location.getX(), offer.location.getY()));
      // The price and name come from this machine's own catalogue.
      if (offer.item.code.empty()) {
        lines.push_back(texts::kBadMenu);
        return outcome("failed", std::move(lines));
      }
      lines.push_back(texts::priceLine(offer.item.calculatePrice(offer.count),
                                       offer.item.printItem(), offer.count,
                                       offer.item.price));
      // Once the other machine holds the units the customer gets the code,
      // as at the console.
      const OrderResult result = dvm_->order(offer);
      if (!result.codeIssued()) {
        lines.push_back(texts::kBadMenu);
        return outcome("failed", std::move(lines));
      }
      lines.push_back(texts::kPaymentDone);
      lines.push_back(texts::codeLine(result.code));
      lines.push_back(
          texts::collectAtLine(result.location.getX(), result.location.getY()));
      lines.push_back(texts::kBackToMain);
      KioskReply reply = outcome("prepaid", std::move(lines));
      reply.body["code"] = result.code;
      reply.body["x"] = result.location.getX();
      reply.body["y"] = result.location.getY();
      reply.body["place"] = result.place;
      reply.body["qr"] = qrModules(result.code);
      return reply;
    }
    case Offer::Where::kNowhere:
      break;
  }
  return outcome("out_of_stock",
                 {texts::outOfStockLine(offer.itemCode), texts::kBackToMain});
}

KioskReply KioskApi::pickup(const json& request) {
  const auto found = request.find("code");
  if (found == request.end() || !found->is_string() ||
      !isWellFormedCode(found->get<std::string>())) {
    return outcome("wrong_code", {texts::kWrongCode});
  }
  const OrderResult result = dvm_->redeem(found->get<std::string>());
  if (result.ok()) {
    return outcome("handed_out", {texts::kHandedOut, texts::kBackToMain});
  }
  if (result.status == OrderStatus::kNoSuchCode) {
    return outcome("no_prepaid", {texts::kNothingPrepaidHere});
  }
  return outcome("wrong_code", {texts::kWrongCode});
}
