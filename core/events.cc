/*
 * Turns the event enums into the fixed words that logs, tables and metrics hold, and passes events
 * on to a list of listeners. The name functions are switches that return string literals, so
 * callers need not free or copy the result. The list of kind names comes from calling the kind
 * switch with rising numbers until it answers "unknown", so that fallback word doubles as the end
 * mark. The fan-out calls its listeners one after another on the thread that reports the event.
 */
#include "core/events.h"

#include <utility>

const char* eventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kSale:
      return "sale";
    case EventKind::kPrepaymentAsked:
      return "prepayment_asked";
    case EventKind::kPrepaymentReceived:
      return "prepayment_received";
    case EventKind::kRedemption:
      return "redemption";
    case EventKind::kRestock:
      return "restock";
    case EventKind::kReload:
      return "reload";
    case EventKind::kRelease:
      return "release";
    case EventKind::kPeerExchange:
      return "peer_exchange";
    case EventKind::kPeerState:
      return "peer_state";
    case EventKind::kStateWriteFailure:
      return "state_write_failure";
    case EventKind::kStateFault:
      return "state_fault";
    case EventKind::kStart:
      return "start";
    case EventKind::kStop:
      return "stop";
    case EventKind::kClockStep:
      return "clock_step";
    case EventKind::kGuessing:
      return "guessing";
  }
  return "unknown";
}

std::vector<std::string> eventKindNames() {
  // The kinds are numbered from 0 without gaps; the switch above names each.
  std::vector<std::string> names;
  // An enum class has int beneath it by default, so casting a number past the last kind is well
  // defined and simply matches no case. Here 0 gives "sale", 14 gives "guessing" and 15 gives
  // "unknown", which ends the loop with 15 names. A kind added without its own case would end the
  // list early and hide the kinds after it as well.
  for (int number = 0;; ++number) {
    const std::string name = eventKindName(static_cast<EventKind>(number));
    if (name == "unknown") return names;
    names.push_back(name);
  }
}

const char* eventResultName(EventResult result) {
  switch (result) {
    case EventResult::kNone:
      return "";
    case EventResult::kAccepted:
      return "accepted";
    case EventResult::kRefused:
      return "refused";
    case EventResult::kAnswered:
      return "answered";
    case EventResult::kSocketFailed:
      return "socket_failed";
    case EventResult::kUnreachable:
      return "unreachable";
    case EventResult::kSilent:
      return "silent";
    case EventResult::kUnreadable:
      return "unreadable";
    case EventResult::kMismatch:
      return "mismatch";
    case EventResult::kUp:
      return "up";
    case EventResult::kDown:
      return "down";
    case EventResult::kUnrecorded:
      return "unrecorded";
    case EventResult::kReplaced:
      return "replaced";
    case EventResult::kDamaged:
      return "damaged";
    case EventResult::kUnwritable:
      return "unwritable";
    case EventResult::kApplied:
      return "applied";
    case EventResult::kCancelled:
      return "cancelled";
  }
  return "";
}

const char* eventSourceName(EventSource source) {
  switch (source) {
    case EventSource::kNode:
      return "node";
    case EventSource::kConsole:
      return "console";
    case EventSource::kKiosk:
      return "kiosk";
    case EventSource::kPeer:
      return "peer";
    case EventSource::kOperator:
      return "operator";
  }
  // A value outside the enum reads as "node", which is also the source an Event starts with.
  return "node";
}

const char* releaseReasonName(ReleaseReason reason) {
  switch (reason) {
    case ReleaseReason::kExpired:
      return "expired";
    case ReleaseReason::kUndelivered:
      return "undelivered";
    // Leaves the switch for the shared return, so a value outside the enum reads as "operator"
    // too.
    case ReleaseReason::kOperator:
      break;
  }
  return "operator";
}

const char* hedgeResultName(HedgeResult result) {
  switch (result) {
    case HedgeResult::kWon:
      return "won";
    case HedgeResult::kLost:
      return "lost";
    case HedgeResult::kFailed:
      return "failed";
    case HedgeResult::kNone:
      break;
  }
  return "";
}

EventListener::~EventListener() = default;

EventFanout::EventFanout(std::vector<EventListener*> listeners)
    : listeners_(std::move(listeners)) {}

void EventFanout::add(EventListener* listener) {
  // No lock guards the list, and growing it may move its storage while onEvent walks it, so every
  // add must come before events flow.
  listeners_.push_back(listener);
}

void EventFanout::onEvent(const Event& event) {
  // Each pointer is used without a null check and must outlive the fan-out's use. A slow listener
  // holds up those after it and the caller.
  for (EventListener* listener : listeners_) listener->onEvent(event);
}
