#ifndef DVM_KIOSK_KIOSK_API_H_
#define DVM_KIOSK_KIOSK_API_H_

#include <nlohmann/json.hpp>
#include <string>

#include "core/dvm.h"
#include "domain/mutex.h"

// What the page is told about its manners. The node's settings start from
// these defaults.
struct KioskSettings {
  // Seconds without a touch after which the page returns to its start.
  int idleSeconds = 60;
  // Time limit of one exchange with another machine; a purchase may make
  // two (the question and the prepayment).
  int timeoutMs = kDefaultTimeoutMs;
  // Seconds a prepaid code stays on the screen before the page starts over.
  int codeSeconds = 20;
};

// An answer of the API: an HTTP status and a JSON body.
struct KioskReply {
  int status = 200;
  nlohmann::json body;
};

// The customer operations of the kiosk page, in JSON: the catalogue, a
// purchase and a pick-up. A purchase is the console's (core/purchase.h),
// its lines and outcome sent as they are; a pick-up goes through the same
// core calls as the console's and shows its words (core/customer_texts.h).
// Every field is untrusted. Any thread; one purchase at a time. Does not own
// `dvm`.
class KioskApi {
 public:
  KioskApi(DVM* dvm, KioskSettings settings);
  KioskApi(const KioskApi&) = delete;
  KioskApi& operator=(const KioskApi&) = delete;

  // The start screen: texts, drinks with "available" here, the settings.
  KioskReply catalogue() const;
  // {"code": "01", "count": 2, "attempt": "..."}: buys here, prepays at
  // the nearest other machine or says why not ("outcome", by
  // purchaseOutcomeName, and "lines"). A repeated "attempt" gets
  // the first answer again without buying twice; a purchase made while
  // another runs gets 409 and "busy".
  KioskReply purchase(const nlohmann::json& request) EXCLUDES(mutex_);
  // {"attempt": "..."}: how that purchase ended, as its answer was (with
  // "repeated"), "in_progress" while it runs, or "attempt_unknown" for one
  // this node never finished (it was not received, or the node restarted).
  // Buys nothing: a page that lost its answer asks this, not purchase.
  KioskReply attempt(const nlohmann::json& request) EXCLUDES(mutex_);
  // {"code": "aB3dE"}: hands out a drink prepaid here, naming it and the
  // count.
  KioskReply pickup(const nlohmann::json& request);

 private:
  KioskReply purchaseOnce(const std::string& code, int count) EXCLUDES(mutex_);

  DVM* const dvm_;
  const KioskSettings settings_;
  // New at every start: tells a page left open that the node restarted.
  const std::string bootId_;
  Mutex mutex_;
  bool purchasing_ GUARDED_BY(mutex_) = false;
  std::string purchasingAttempt_ GUARDED_BY(mutex_);
  std::string lastAttempt_ GUARDED_BY(mutex_);
  KioskReply lastReply_ GUARDED_BY(mutex_);
};

#endif  // DVM_KIOSK_KIOSK_API_H_
