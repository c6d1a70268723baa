#ifndef DVM_SERVICE_METRICS_H_
#define DVM_SERVICE_METRICS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/status.h"
#include "domain/mutex.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/wire.h"

namespace prometheus {
class Registry;
struct MetricFamily;
}  // namespace prometheus

// The node's registered metric families, built from the table in
// metrics.cc.
struct MetricFamilies;

class MetricsServer;
class ServerLoop;

// One catalogue item as a scrape reports it.
struct ItemView {
  std::string item;  // item code
  std::string name;
  int price = 0;
  int onHand = 0;  // in stock here, free to sell
  int held = 0;    // set aside for prepaid codes not yet collected
  // The operator's low-stock level; none: not watched.
  std::optional<int> lowUnits;
};

// What a scrape reads of the machine: who and where it is, its items, the
// other machines' numbers and the held codes in all.
struct MachineView {
  int machine = 0;
  int x = 0;
  int y = 0;
  std::vector<ItemView> items;
  std::vector<int> peers;
  // Whether purchases skip the machines marked down (the nearest-first
  // search, or --mark-down): then dvm_peer_up tells that mark.
  bool marksDown = false;
  int heldCodes = 0;
  std::int64_t oldestHeldSeconds = 0;
};

// Gives the machine's view. Called on the server's threads at each scrape,
// so it must be thread-safe and quick.
using MachineSource = std::function<MachineView()>;

// One reason this node may not be healthy: ok when all is well, otherwise
// an error saying in one line what is wrong. Called on the server's threads
// for each /healthz and scrape.
using HealthCheck = std::function<Status()>;

// The node's Prometheus metrics: counters and histograms fed by events and by
// the request server and state store, gauges read from a MachineSource at
// each scrape, what is known of each other machine (written at each scrape
// for the listed ones), and, once serve() is called, an HTTP endpoint with
// /metrics and /healthz. Every method is thread-safe; the recording ones are
// cheap. Not copyable.
class Metrics : public EventListener {
 public:
  // `version` becomes the dvm_build_info and dvm_machine_info series.
  explicit Metrics(const std::string& version);
  // Stops the endpoint at once.
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Serves /metrics and /healthz on `address` (an IPv4 or IPv6 address) at
  // `port` (0: any free port), on `loop`, which must outlive this. Throws
  // std::runtime_error("cannot serve metrics on ADDR:PORT: reason") when it
  // cannot listen. Call at most once.
  void serve(ServerLoop& loop, const std::string& address, int port);
  // The port served on; 0 before serve().
  int port() const;

  // May be set (or replaced) at any time; until then scrapes show no
  // machine gauges and /healthz answers 503 "starting".
  void setMachineSource(MachineSource source);
  // Adds one reason to be unhealthy; /healthz is 200 only when every check
  // added says nothing, and names each one that does.
  void addHealthCheck(HealthCheck check);

  void onEvent(const Event& event) override;

  // Request server: one request ended.
  void requestServed(wire::RequestKind kind, RequestResult result);
  // Request server: a connection was accepted and is being served / ended.
  void connectionOpened();
  void connectionClosed();
  // Request server: a connection was closed at once, unserved; or a
  // prepayment was refused for its sender.
  void connectionRefused(RefusalReason reason);
  // Request server: an accept failed (told at most once a second).
  void acceptFailed();
  // A wrong certification code was judged at `frontEnd` (console, kiosk).
  void wrongCode(const std::string& frontEnd);
  // State store: one write took `seconds`.
  void stateWritten(double seconds);

  // The text exposition, as /metrics serves it.
  std::string exposition() const;

  // What /healthz answers now: 200 with "ok\n", or 503 with the reasons.
  // Runs every check.
  struct Health {
    int status;
    std::string body;
  };
  Health health() const;

 private:
  // What is known here of one other machine, written out at each scrape.
  struct PeerRecord {
    bool reached = true;           // its last exchange reached it (or none
                                   // yet)
    bool markedUp = true;          // not marked down by the machine
    std::int64_t lastSuccess = 0;  // of the last readable answer, seconds
                                   // since 1970; 0: none yet
    std::map<std::string, double> failures;  // failed exchanges by result
  };

  void countPrepaymentAsked(const Event& event);
  void countPrepaymentReceived(const Event& event);
  void observeExchange(const Event& event);
  void notePeerMarked(int peer, bool up);
  // The per-item counters of `view`, at zero.
  void touchSeries(const MachineView& view) const;
  // The per-machine families: every machine of `view` (or every one
  // known, without a view), those it has none for at their start;
  // dvm_peer_up as the view's mode reads it.
  void addPeerFamilies(const std::optional<MachineView>& view,
                       std::vector<prometheus::MetricFamily>* out) const;
  // The machine's own gauges, read from `view`.
  void addMachineFamilies(const MachineView& view,
                          std::vector<prometheus::MetricFamily>* out) const;
  // Whether the last health() answered 200, when it is at most a second
  // old; else health() now. A flood of scrapes runs the checks (which may
  // touch the state file) at most once a second.
  bool recentlyHealthy() const;

  const std::string version_;
  const std::shared_ptr<prometheus::Registry> registry_;
  const std::unique_ptr<MetricFamilies> families_;

  mutable Mutex peersMutex_;
  std::map<int, PeerRecord> peers_ GUARDED_BY(peersMutex_);
  mutable Mutex mutex_;
  MachineSource source_ GUARDED_BY(mutex_);
  std::vector<HealthCheck> health_ GUARDED_BY(mutex_);
  std::unique_ptr<MetricsServer> server_ GUARDED_BY(mutex_);
  mutable Mutex healthMutex_;
  mutable bool lastHealthy_ GUARDED_BY(healthMutex_) = false;
  mutable std::chrono::steady_clock::time_point lastHealthAt_
      GUARDED_BY(healthMutex_);
  mutable bool healthKnown_ GUARDED_BY(healthMutex_) = false;
};

#endif  // DVM_SERVICE_METRICS_H_
