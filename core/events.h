#ifndef DVM_CORE_EVENTS_H_
#define DVM_CORE_EVENTS_H_

#include <cstdint>
#include <string>
#include <vector>

// What happened at this machine, as the event log, the metrics and the
// state file's events table see it. One record type for every kind; fields
// that a kind does not use stay empty or 0.
enum class EventKind {
  kSale,                // sold here: item, units, value (total in won)
  kPrepaymentAsked,     // asked `peer` to hold a prepaid order: item, units,
                        // value, code, result (accepted, refused,
                        // unreachable, silent, unreadable, mismatch)
  kPrepaymentReceived,  // another machine's prepaid order: peer, item,
                        // units, code, result (accepted or refused),
                        // detail (why refused)
  kRedemption,          // a code handed out here: code, item, units
  kRestock,             // item, units (the change), value (units after),
                        // detail ("add" or "set")
  kReload,              // result (applied or refused), detail: each setting
                        // changed (old -> new) or why it was refused
  kRelease,             // a held code released: code, item, units,
                        // released (written as detail)
  kPeerExchange,        // one exchange with `peer`: result (answered,
                        // socket failed, refused, unreachable, silent,
                        // unreadable), detail ("stock", "prepay" or
                        // "probe"), seconds
  kPeerState,           // `peer` went down or came back up: result (down,
                        // up), detail (why, and when it is probed again),
                        // seconds (until that probe, when down)
  kStateWriteFailure,   // detail: the store's reason
  kStateFault,          // the state file cannot be trusted: result
                        // (replaced, unwritable or damaged), detail (what
                        // was found, or where its rescue copy is)
  kStart,               // detail: listen address and state file
  kStop,                // detail: why
  kClockStep,           // the wall clock stepped: value (seconds, forward
                        // positive), detail
  kGuessing,            // a run of wrong certification codes from one
                        // source reached the guessing limit: value (wrong
                        // codes in a row), detail (front end and source)
};

// The stable lower-case name of a kind ("sale", "prepayment_asked", ...),
// used as the event log's event= field and the events table's kind column.
const char* eventKindName(EventKind kind);

// Every kind's name, in the order of the enum: what `--kind` accepts.
std::vector<std::string> eventKindNames();

// How the exchange or the prepayment an event tells of ended; kNone for
// kinds without a result.
enum class EventResult {
  kNone,
  kAccepted,
  kRefused,
  kAnswered,
  kSocketFailed,
  kUnreachable,
  kSilent,
  kUnreadable,
  kMismatch,
  kUp,
  kDown,
  kUnrecorded,  // taken by the other machine, not written here
  kReplaced,    // the state file's path names another file, or none
  kDamaged,     // the state file's page check found damage
  kUnwritable,  // the state file cannot be written (its mode, the mount)
  kApplied,     // a reload was applied
  kCancelled,   // an exchange given up by this machine as it stops
};

// Who or what an event came from: the node itself (its start, its own
// checks and exchanges), a customer at the console or at the kiosk page,
// another machine, or the operator (dvm ctl, a reload).
enum class EventSource { kNode, kConsole, kKiosk, kPeer, kOperator };

// "node", "console", "kiosk", "peer", "operator": the event log's source=
// field and the events table's source column.
const char* eventSourceName(EventSource source);

// The stable lower-case word for a result ("accepted", "socket_failed",
// ...; "" for kNone), as the event log's result= field and the events
// table's result column hold it.
const char* eventResultName(EventResult result);

// Why a held code was released: the operator asked, it was held too long,
// or the T that booked it never reached the asking machine.
enum class ReleaseReason { kOperator, kExpired, kUndelivered };

// "operator", "expired", "undelivered": the detail of a release event and
// its metrics label.
const char* releaseReasonName(ReleaseReason reason);

// Whether an exchange with another machine made further connections to
// it (hedges) and, if so, which one answered: the first (kLost), a hedge
// (kWon), or none (kFailed). For a prepayment, which one carried the
// request.
enum class HedgeResult { kNone, kWon, kLost, kFailed };

// "won", "lost", "failed" ("" for kNone): the metrics label.
const char* hedgeResultName(HedgeResult result);

struct Event {
  explicit Event(EventKind kind) : kind(kind) {}

  EventKind kind;
  std::string item;  // item code
  int units = 0;
  std::int64_t value = 0;
  int peer = 0;      // the other machine's number; 0 when none
  std::string code;  // certification code
  EventResult result = EventResult::kNone;
  std::string detail;
  double seconds = 0;
  EventSource source = EventSource::kNode;
  ReleaseReason released = ReleaseReason::kOperator;  // kRelease only
  HedgeResult hedge = HedgeResult::kNone;             // kPeerExchange only
};

// Receives events after the change they describe is made (and, with a state
// file, durable). Called from any thread, never with a machine lock held;
// implementations are thread-safe and do not block for long.
class EventListener {
 public:
  virtual ~EventListener();
  virtual void onEvent(const Event& event) = 0;
};

// Forwards every event to a fixed list of listeners, in list order. The
// listeners are set before the first event and are not owned.
class EventFanout : public EventListener {
 public:
  explicit EventFanout(std::vector<EventListener*> listeners = {});
  void add(EventListener* listener);
  void onEvent(const Event& event) override;

 private:
  std::vector<EventListener*> listeners_;
};

#endif  // DVM_CORE_EVENTS_H_
