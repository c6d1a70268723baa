#ifndef DVM_SERVICE_METRICS_H_
#define DVM_SERVICE_METRICS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/wire.h"

namespace prometheus {
class Counter;
class Exposer;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

// Units of one item as a scrape reports them.
struct ItemUnits {
  std::string item;  // item code
  int onHand = 0;    // in stock here, free to sell
  int held = 0;      // set aside for prepaid codes not yet collected
};

// Gives the units of every stocked item. Called on the exporter's threads at
// each scrape, so it must be thread-safe and quick.
using UnitsSource = std::function<std::vector<ItemUnits>()>;

// Says whether this node is ready: an empty string when the request server
// accepts connections and the state file is writable, otherwise one line
// saying what is wrong. Called on the exporter's threads for each /healthz.
using ReadinessCheck = std::function<std::string()>;

// The node's Prometheus metrics: counters and histograms fed by events and by
// the request server and state store, unit gauges read from a UnitsSource at
// each scrape, and, once serve() is called, an HTTP endpoint with /metrics
// and /healthz. Every method is thread-safe; the recording ones are cheap.
// Not copyable.
class Metrics : public EventListener {
 public:
  // `version` becomes the dvm_build_info series.
  explicit Metrics(const std::string& version);
  // Stops the endpoint (waiting for requests in progress) first.
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Serves /metrics and /healthz on `address` (an IPv4 or IPv6 address) at
  // `port` (0: any free port), with two threads. Throws std::runtime_error
  // naming the address and the reason when it cannot listen. Call at most
  // once.
  void serve(const std::string& address, int port);
  // The port served on; 0 before serve().
  int port() const;

  // Both may be set (or replaced) at any time; until then scrapes show no
  // unit gauges and /healthz answers 503 "starting".
  void setUnitsSource(UnitsSource source);
  void setReadinessCheck(ReadinessCheck check);

  void onEvent(const Event& event) override;

  // Request server: one request ended.
  void requestServed(wire::RequestKind kind, RequestResult result);
  // Request server: a connection was accepted and is being served / ended.
  void connectionOpened();
  void connectionClosed();
  // Request server: a connection was closed at once, unserved.
  void connectionRefused(RefusalReason reason);
  // State store: one write took `seconds`.
  void stateWritten(double seconds);

  // The text exposition, as /metrics serves it.
  std::string exposition() const;

  // What /healthz answers now: 200 with "ok\n", or 503 with the reason.
  struct Health {
    int status;
    std::string body;
  };
  Health health() const;

 private:
  class UnitsCollectable;

  void countPrepaymentAsked(const Event& event);
  void countPrepaymentReceived(const Event& event);
  void observeExchange(const Event& event);

  const std::shared_ptr<prometheus::Registry> registry_;
  const std::shared_ptr<UnitsCollectable> units_;

  prometheus::Family<prometheus::Counter>& sales_;
  prometheus::Family<prometheus::Counter>& soldUnits_;
  prometheus::Family<prometheus::Counter>& soldValue_;
  prometheus::Family<prometheus::Counter>& prepaymentsAsked_;
  prometheus::Family<prometheus::Counter>& prepaymentsReceived_;
  prometheus::Counter& redemptions_;
  prometheus::Counter& restocks_;
  prometheus::Family<prometheus::Counter>& releases_;
  prometheus::Family<prometheus::Histogram>& peerExchange_;
  prometheus::Family<prometheus::Gauge>& peerUp_;
  prometheus::Family<prometheus::Gauge>& peerLastSuccess_;
  prometheus::Counter& stateWriteFailures_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Gauge& connectionsOpen_;
  prometheus::Family<prometheus::Counter>& connectionsRefused_;
  prometheus::Histogram& stateWrite_;
  prometheus::Family<prometheus::Gauge>& stateFault_;
  prometheus::Gauge& reloadSuccessful_;
  prometheus::Gauge& reloadSuccessTime_;

  mutable std::mutex mutex_;
  ReadinessCheck readiness_;                      // guarded by mutex_
  std::unique_ptr<prometheus::Exposer> exposer_;  // guarded by mutex_
  int port_ = 0;                                  // guarded by mutex_
};

#endif  // DVM_SERVICE_METRICS_H_
