#include "service/metrics.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <utility>

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Histogram;

const Histogram::BucketBoundaries kExchangeBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const Histogram::BucketBoundaries kStateWriteBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,  0.05,    0.1,    0.25,  0.5,    1};

// The word for `result` when it is one of `known`, otherwise "other": label
// values come from a fixed set, whatever an event carries.
std::string bounded(EventResult result,
                    std::initializer_list<EventResult> known) {
  for (const EventResult k : known) {
    if (result == k) return eventResultName(result);
  }
  return "other";
}

// The exporter's HTTP server calls back without any pointer of ours, so the
// /healthz answer is found by the port the request came in on.
std::mutex healthMutex;
std::map<int, const Metrics*> healthByPort;  // guarded by healthMutex

int answerHealth(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  if (request == nullptr || request->local_uri == nullptr ||
      std::strcmp(request->local_uri, "/healthz") != 0) {
    return 0;
  }
  Metrics::Health health{503, "starting\n"};
  {
    std::lock_guard<std::mutex> lock(healthMutex);
    auto found = healthByPort.find(request->server_port);
    if (found == healthByPort.end()) return 0;
    health = found->second->health();
  }
  const bool head = std::strcmp(request->request_method, "HEAD") == 0;
  if (!head && std::strcmp(request->request_method, "GET") != 0) {
    health = {405, "only GET and HEAD\n"};
  }
  const std::string length = std::to_string(health.body.size());
  mg_response_header_start(connection, health.status);
  mg_response_header_add(connection, "Content-Type",
                         "text/plain; charset=utf-8", -1);
  mg_response_header_add(connection, "Content-Length", length.c_str(), -1);
  mg_response_header_add(connection, "Cache-Control", "no-store", -1);
  if (health.status == 405) {
    mg_response_header_add(connection, "Allow", "GET, HEAD", -1);
  }
  mg_response_header_send(connection);
  if (!head) mg_write(connection, health.body.data(), health.body.size());
  return health.status;
}

}  // namespace

// dvm_units_on_hand and dvm_units_held, read from the owner's source at each
// collection.
class Metrics::UnitsCollectable : public prometheus::Collectable {
 public:
  void setSource(UnitsSource source) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(source);
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    UnitsSource source;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      source = source_;
    }
    if (!source) return {};
    std::vector<ItemUnits> units;
    try {
      units = source();
    } catch (const std::exception&) {
      return {};
    }
    prometheus::MetricFamily onHand{"dvm_units_on_hand",
                                    "Units in stock here and free to sell.",
                                    prometheus::MetricType::Gauge,
                                    {}};
    prometheus::MetricFamily held{
        "dvm_units_held",
        "Units set aside for prepaid codes not yet collected.",
        prometheus::MetricType::Gauge,
        {}};
    for (const ItemUnits& entry : units) {
      prometheus::ClientMetric metric;
      metric.label = {{"item", entry.item}};
      metric.gauge.value = entry.onHand;
      onHand.metric.push_back(metric);
      metric.gauge.value = entry.held;
      held.metric.push_back(metric);
    }
    return {std::move(onHand), std::move(held)};
  }

 private:
  mutable std::mutex mutex_;
  UnitsSource source_;  // guarded by mutex_
};

Metrics::Metrics(const std::string& version)
    : registry_(std::make_shared<prometheus::Registry>()),
      units_(std::make_shared<UnitsCollectable>()),
      sales_(BuildCounter()
                 .Name("dvm_sales_total")
                 .Help("Sales served at this machine.")
                 .Register(*registry_)),
      soldUnits_(BuildCounter()
                     .Name("dvm_sold_units_total")
                     .Help("Units sold at this machine.")
                     .Register(*registry_)),
      soldValue_(BuildCounter()
                     .Name("dvm_sold_value_won_total")
                     .Help("Money taken for sales at this machine, in won.")
                     .Register(*registry_)),
      prepaymentsAsked_(
          BuildCounter()
              .Name("dvm_prepayments_asked_total")
              .Help("Prepaid orders this machine asked another to hold, by "
                    "the other machine and how it ended.")
              .Register(*registry_)),
      prepaymentsReceived_(
          BuildCounter()
              .Name("dvm_prepayments_received_total")
              .Help("Prepaid orders other machines asked this one to hold.")
              .Register(*registry_)),
      redemptions_(BuildCounter()
                       .Name("dvm_redemptions_total")
                       .Help("Certification codes collected here.")
                       .Register(*registry_)
                       .Add({})),
      restocks_(BuildCounter()
                    .Name("dvm_restocks_total")
                    .Help("Stock changes made by the operator.")
                    .Register(*registry_)
                    .Add({})),
      releases_(BuildCounter()
                    .Name("dvm_releases_total")
                    .Help("Held codes released without being collected.")
                    .Register(*registry_)),
      peerExchange_(BuildHistogram()
                        .Name("dvm_peer_exchange_duration_seconds")
                        .Help("Time of one exchange with another machine.")
                        .Register(*registry_)),
      peerUp_(BuildGauge()
                  .Name("dvm_peer_up")
                  .Help("1 while another machine is up, 0 while it is down "
                        "(skipped until its next probe).")
                  .Register(*registry_)),
      peerLastSuccess_(
          BuildGauge()
              .Name("dvm_peer_last_success_timestamp_seconds")
              .Help("When an exchange with another machine last reached it, "
                    "in seconds since the Unix epoch.")
              .Register(*registry_)),
      stateWriteFailures_(BuildCounter()
                              .Name("dvm_state_write_failures_total")
                              .Help("Writes to the state file that failed.")
                              .Register(*registry_)
                              .Add({})),
      requests_(BuildCounter()
                    .Name("dvm_requests_total")
                    .Help("Requests from other machines, by type and result.")
                    .Register(*registry_)),
      connectionsOpen_(BuildGauge()
                           .Name("dvm_connections_open")
                           .Help("Request server connections being served.")
                           .Register(*registry_)
                           .Add({})),
      connectionsRefused_(BuildCounter()
                              .Name("dvm_connections_refused_total")
                              .Help("Connections closed unserved, by reason.")
                              .Register(*registry_)),
      stateWrite_(BuildHistogram()
                      .Name("dvm_state_write_duration_seconds")
                      .Help("Time of one write to the state file.")
                      .Register(*registry_)
                      .Add({}, kStateWriteBuckets)),
      stateFault_(BuildGauge()
                      .Name("dvm_state_fault")
                      .Help("1 while the state file cannot be trusted, by "
                            "reason: replaced (moved, replaced or deleted "
                            "under the node) or damaged (found by the page "
                            "check).")
                      .Register(*registry_)),
      reloadSuccessful_(BuildGauge()
                            .Name("dvm_config_last_reload_successful")
                            .Help("1 when the last reload of the settings "
                                  "was applied (or none was asked), 0 when "
                                  "it was refused.")
                            .Register(*registry_)
                            .Add({})),
      reloadSuccessTime_(
          BuildGauge()
              .Name("dvm_config_last_reload_success_timestamp_seconds")
              .Help("When the settings were last read successfully, at the "
                    "start or by a reload, in seconds since the Unix epoch.")
              .Register(*registry_)
              .Add({})) {
  reloadSuccessful_.Set(1);
  reloadSuccessTime_.SetToCurrentTime();
  BuildGauge()
      .Name("dvm_build_info")
      .Help("The running version; always 1.")
      .Register(*registry_)
      .Add({{"version", version}})
      .Set(1);
  // Every combination of a bounded label set exists from the start, so a
  // rate over it never begins with a missing series.
  for (wire::RequestKind kind :
       {wire::RequestKind::kStockQuestion,
        wire::RequestKind::kPrepaymentRequest, wire::RequestKind::kUnknown}) {
    for (RequestResult result :
         {RequestResult::kAnswered, RequestResult::kRefused,
          RequestResult::kUnreadable, RequestResult::kTimeout,
          RequestResult::kError}) {
      requests_.Add({{"type", wire::requestKindName(kind)},
                     {"result", requestResultName(result)}});
    }
  }
  for (RefusalReason reason :
       {RefusalReason::kLimit, RefusalReason::kPerAddress}) {
    connectionsRefused_.Add({{"reason", refusalReasonName(reason)}});
  }
  for (const char* result : {"accepted", "refused"}) {
    prepaymentsReceived_.Add({{"result", result}});
  }
  for (const char* reason : {"operator", "expired"}) {
    releases_.Add({{"reason", reason}});
  }
  for (EventResult reason : {EventResult::kReplaced, EventResult::kDamaged}) {
    stateFault_.Add({{"reason", eventResultName(reason)}});
  }
}

Metrics::~Metrics() {
  std::unique_ptr<prometheus::Exposer> exposer;
  int port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exposer = std::move(exposer_);
    port = port_;
  }
  if (exposer != nullptr) {
    {
      std::lock_guard<std::mutex> lock(healthMutex);
      auto found = healthByPort.find(port);
      if (found != healthByPort.end() && found->second == this) {
        healthByPort.erase(found);
      }
    }
    exposer.reset();
  }
}

void Metrics::serve(const std::string& address, int port) {
  // An IPv6 address is bracketed, as the HTTP server's port syntax wants.
  const std::string host =
      address.find(':') == std::string::npos ? address : "[" + address + "]";
  const std::string where = host + ":" + std::to_string(port);
  int bound;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exposer_ != nullptr) {
      throw std::logic_error("metrics already served on port " +
                             std::to_string(port_));
    }
    CivetCallbacks callbacks;
    callbacks.begin_request = answerHealth;
    std::unique_ptr<prometheus::Exposer> exposer;
    try {
      exposer = std::make_unique<prometheus::Exposer>(
          std::vector<std::string>{"listening_ports", where, "num_threads", "2",
                                   "request_timeout_ms", "10000"},
          &callbacks);
    } catch (const std::exception& error) {
      throw std::runtime_error("metrics: cannot listen on " + where + ": " +
                               error.what());
    }
    const std::vector<int> ports = exposer->GetListeningPorts();
    if (ports.empty()) {
      throw std::runtime_error("metrics: cannot listen on " + where +
                               ": no port bound");
    }
    exposer->RegisterCollectable(registry_);
    exposer->RegisterCollectable(units_);
    exposer_ = std::move(exposer);
    port_ = bound = ports.front();
  }
  // Taken after mutex_ is released: /healthz takes healthMutex, then mutex_.
  std::lock_guard<std::mutex> lock(healthMutex);
  healthByPort[bound] = this;
}

int Metrics::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

void Metrics::setUnitsSource(UnitsSource source) {
  units_->setSource(std::move(source));
}

void Metrics::setReadinessCheck(ReadinessCheck check) {
  std::lock_guard<std::mutex> lock(mutex_);
  readiness_ = std::move(check);
}

void Metrics::onEvent(const Event& event) {
  switch (event.kind) {
    case EventKind::kSale: {
      const prometheus::Labels item{{"item", event.item}};
      sales_.Add(item).Increment();
      soldUnits_.Add(item).Increment(event.units);
      soldValue_.Add(item).Increment(static_cast<double>(event.value));
      break;
    }
    case EventKind::kPrepaymentAsked:
      countPrepaymentAsked(event);
      break;
    case EventKind::kPrepaymentReceived:
      countPrepaymentReceived(event);
      break;
    case EventKind::kRedemption:
      redemptions_.Increment();
      break;
    case EventKind::kRestock:
      restocks_.Increment();
      break;
    case EventKind::kRelease:
      releases_.Add({{"reason", releaseReasonName(event.released)}})
          .Increment();
      break;
    case EventKind::kPeerExchange:
      observeExchange(event);
      break;
    case EventKind::kPeerState:
      peerUp_.Add({{"peer", std::to_string(event.peer)}})
          .Set(event.result == EventResult::kUp ? 1 : 0);
      break;
    case EventKind::kStateWriteFailure:
      stateWriteFailures_.Increment();
      break;
    case EventKind::kStateFault:
      if (event.result == EventResult::kReplaced ||
          event.result == EventResult::kDamaged) {
        stateFault_.Add({{"reason", eventResultName(event.result)}}).Set(1);
      }
      break;
    case EventKind::kReload:
      if (event.result == EventResult::kApplied) {
        reloadSuccessful_.Set(1);
        reloadSuccessTime_.SetToCurrentTime();
      } else if (event.result == EventResult::kRefused) {
        reloadSuccessful_.Set(0);
      }
      break;
    case EventKind::kStart:
    case EventKind::kStop:
      break;
  }
}

void Metrics::countPrepaymentAsked(const Event& event) {
  prepaymentsAsked_
      .Add(
          {{"peer", std::to_string(event.peer)},
           {"result", bounded(event.result,
                              {EventResult::kAccepted, EventResult::kRefused,
                               EventResult::kUnreachable, EventResult::kSilent,
                               EventResult::kUnreadable, EventResult::kMismatch,
                               EventResult::kUnrecorded})}})
      .Increment();
}

void Metrics::countPrepaymentReceived(const Event& event) {
  prepaymentsReceived_
      .Add({{"result", bounded(event.result, {EventResult::kAccepted,
                                              EventResult::kRefused})}})
      .Increment();
}

void Metrics::observeExchange(const Event& event) {
  // A machine that answered, even unreadably, is up.
  if (event.result == EventResult::kAnswered ||
      event.result == EventResult::kUnreadable) {
    const prometheus::Labels peer{{"peer", std::to_string(event.peer)}};
    peerUp_.Add(peer).Set(1);
    peerLastSuccess_.Add(peer).Set(
        std::chrono::duration<double>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  peerExchange_
      .Add({{"peer", std::to_string(event.peer)},
            {"result", bounded(event.result,
                               {EventResult::kAnswered, EventResult::kRefused,
                                EventResult::kUnreachable, EventResult::kSilent,
                                EventResult::kUnreadable})}},
           kExchangeBuckets)
      .Observe(event.seconds);
}

void Metrics::requestServed(wire::RequestKind kind, RequestResult result) {
  requests_
      .Add({{"type", wire::requestKindName(kind)},
            {"result", requestResultName(result)}})
      .Increment();
}

void Metrics::connectionOpened() { connectionsOpen_.Increment(); }

void Metrics::connectionClosed() { connectionsOpen_.Decrement(); }

void Metrics::connectionRefused(RefusalReason reason) {
  connectionsRefused_.Add({{"reason", refusalReasonName(reason)}}).Increment();
}

void Metrics::stateWritten(double seconds) { stateWrite_.Observe(seconds); }

std::string Metrics::exposition() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  for (prometheus::MetricFamily& family : units_->Collect()) {
    families.push_back(std::move(family));
  }
  return prometheus::TextSerializer().Serialize(families);
}

Metrics::Health Metrics::health() const {
  ReadinessCheck check;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    check = readiness_;
  }
  if (!check) return {503, "starting\n"};
  std::string reason;
  try {
    reason = check();
  } catch (const std::exception& error) {
    reason = std::string("readiness check failed: ") + error.what();
  }
  if (reason.empty()) return {200, "ok\n"};
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  std::replace(reason.begin(), reason.end(), '\r', ' ');
  return {503, reason + "\n"};
}
