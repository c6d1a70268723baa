#include "service/metrics.h"

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "domain/mutex.h"
#include "service/metrics_server.h"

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

const std::initializer_list<EventResult> kAskedResults = {
    EventResult::kAccepted,    EventResult::kRefused,
    EventResult::kUnreachable, EventResult::kSilent,
    EventResult::kUnreadable,  EventResult::kMismatch,
    EventResult::kUnrecorded};
const std::initializer_list<EventResult> kExchangeResults = {
    EventResult::kAnswered, EventResult::kRefused, EventResult::kUnreachable,
    EventResult::kSilent, EventResult::kUnreadable};

prometheus::MetricFamily gaugeFamily(const std::string& name,
                                     const std::string& help) {
  return prometheus::MetricFamily{
      name, help, prometheus::MetricType::Gauge, {}};
}

void addSample(prometheus::MetricFamily* family, prometheus::Labels labels,
               double value) {
  prometheus::ClientMetric metric;
  for (auto& [name, text] : labels) {
    metric.label.push_back(prometheus::ClientMetric::Label{name, text});
  }
  if (family->type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family->metric.push_back(std::move(metric));
}

// The process's own figures, as every exporter names them, read from /proc
// at each scrape. A figure that cannot be read is left out.
std::vector<prometheus::MetricFamily> processFamilies() {
  std::vector<prometheus::MetricFamily> families;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)),
                   std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may
  // hold blanks: field 3 (state) comes first.
  const std::size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
  }
  const auto field = [&fields](std::size_t number) -> double {
    const std::size_t index = number - 3;
    return index < fields.size() ? std::strtod(fields[index].c_str(), nullptr)
                                 : -1;
  };
  if (fields.size() >= 22 && ticks > 0) {
    prometheus::MetricFamily cpu{
        "process_cpu_seconds_total",
        "Total user and system CPU time spent in seconds.",
        prometheus::MetricType::Counter,
        {}};
    addSample(&cpu, {}, (field(14) + field(15)) / static_cast<double>(ticks));
    families.push_back(std::move(cpu));
    std::ifstream procStat("/proc/stat");
    double bootTime = -1;
    for (std::string line; std::getline(procStat, line);) {
      if (line.rfind("btime ", 0) == 0) {
        bootTime = std::strtod(line.c_str() + 6, nullptr);
      }
    }
    if (bootTime > 0) {
      prometheus::MetricFamily start =
          gaugeFamily("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.");
      addSample(&start, {}, bootTime + field(22) / static_cast<double>(ticks));
      families.push_back(std::move(start));
    }
    prometheus::MetricFamily virtualMemory = gaugeFamily(
        "process_virtual_memory_bytes", "Virtual memory size in bytes.");
    addSample(&virtualMemory, {}, field(23));
    families.push_back(std::move(virtualMemory));
    prometheus::MetricFamily resident = gaugeFamily(
        "process_resident_memory_bytes", "Resident memory size in bytes.");
    addSample(&resident, {}, field(24) * static_cast<double>(pageSize));
    families.push_back(std::move(resident));
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int open = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++open;
    }
    closedir(dir);
    // Less the one that reads the directory.
    prometheus::MetricFamily fds =
        gaugeFamily("process_open_fds", "Number of open file descriptors.");
    addSample(&fds, {}, open - 1);
    families.push_back(std::move(fds));
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    prometheus::MetricFamily maxFds = gaugeFamily(
        "process_max_fds", "Maximum number of open file descriptors.");
    addSample(&maxFds, {}, static_cast<double>(limit.rlim_cur));
    families.push_back(std::move(maxFds));
  }
  return families;
}

}  // namespace

Metrics::Metrics(const std::string& version)
    : version_(version),
      registry_(std::make_shared<prometheus::Registry>()),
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
      prepaidUnits_(BuildCounter()
                        .Name("dvm_prepaid_units_total")
                        .Help("Units paid for here and collected at another "
                              "machine.")
                        .Register(*registry_)),
      prepaidValue_(BuildCounter()
                        .Name("dvm_prepaid_value_won_total")
                        .Help("Money taken here for units collected at another "
                              "machine, in won.")
                        .Register(*registry_)),
      acceptedUnits_(BuildCounter()
                         .Name("dvm_accepted_units_total")
                         .Help("Units paid for at another machine and set "
                               "aside here.")
                         .Register(*registry_)),
      acceptedValue_(BuildCounter()
                         .Name("dvm_accepted_value_won_total")
                         .Help("Money taken at another machine for units set "
                               "aside here, in won.")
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
      wrongCodes_(BuildCounter()
                      .Name("dvm_wrong_codes_total")
                      .Help("Well-formed certification codes that nothing "
                            "here held, by front end.")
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
      peerHedges_(BuildCounter()
                      .Name("dvm_peer_hedges_total")
                      .Help("Exchanges that opened a second connection to the "
                            "same machine, by which one answered: won (a "
                            "hedge), lost (the first), failed (none).")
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
                              .Help("Connections closed unserved, and "
                                    "prepayments refused for their sender, by "
                                    "reason.")
                              .Register(*registry_)),
      acceptFailures_(BuildCounter()
                          .Name("dvm_accept_failures_total")
                          .Help("Request server accepts that failed.")
                          .Register(*registry_)
                          .Add({})),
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
      clockSteps_(BuildCounter()
                      .Name("dvm_clock_steps_total")
                      .Help("Steps of the wall clock noticed; held codes age "
                            "on the monotonic clock.")
                      .Register(*registry_)
                      .Add({})),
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
          RequestResult::kError, RequestResult::kAskerGone}) {
      requests_.Add({{"type", wire::requestKindName(kind)},
                     {"result", requestResultName(result)}});
    }
  }
  for (RefusalReason reason :
       {RefusalReason::kLimit, RefusalReason::kPerAddress,
        RefusalReason::kUnlisted, RefusalReason::kWrongAddress,
        RefusalReason::kNotListed}) {
    connectionsRefused_.Add({{"reason", refusalReasonName(reason)}});
  }
  for (const char* result : {"accepted", "refused"}) {
    prepaymentsReceived_.Add({{"result", result}});
  }
  for (HedgeResult result :
       {HedgeResult::kWon, HedgeResult::kLost, HedgeResult::kFailed}) {
    peerHedges_.Add({{"result", hedgeResultName(result)}});
  }
  for (ReleaseReason reason :
       {ReleaseReason::kOperator, ReleaseReason::kExpired,
        ReleaseReason::kUndelivered}) {
    releases_.Add({{"reason", releaseReasonName(reason)}});
  }
  for (EventResult reason : {EventResult::kReplaced, EventResult::kDamaged}) {
    stateFault_.Add({{"reason", eventResultName(reason)}});
  }
  for (const char* frontEnd : {"console", "kiosk"}) {
    wrongCodes_.Add({{"front_end", frontEnd}});
  }
}

Metrics::~Metrics() {
  std::unique_ptr<MetricsServer> server;
  {
    MutexLock lock(mutex_);
    server = std::move(server_);
  }
  server.reset();
}

void Metrics::serve(const std::string& address, int port) {
  auto server =
      std::make_unique<MetricsServer>([this](const std::string& path) {
        HttpAnswer answer;
        if (path == "/metrics") {
          answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
          answer.body = exposition();
        } else if (path == "/healthz") {
          const Health now = health();
          answer.status = now.status;
          answer.body = now.body;
        } else {
          answer.status = 404;
          answer.body = "not found; try /metrics or /healthz\n";
        }
        return answer;
      });
  {
    MutexLock lock(mutex_);
    if (server_ != nullptr) {
      throw std::logic_error("metrics already served on port " +
                             std::to_string(server_->port()));
    }
  }
  server->start(address, port);
  MutexLock lock(mutex_);
  server_ = std::move(server);
}

int Metrics::port() const {
  MutexLock lock(mutex_);
  return server_ ? server_->port() : 0;
}

void Metrics::setMachineSource(MachineSource source) {
  MutexLock lock(mutex_);
  source_ = std::move(source);
}

void Metrics::addHealthCheck(HealthCheck check) {
  MutexLock lock(mutex_);
  health_.push_back(std::move(check));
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
    case EventKind::kClockStep:
      clockSteps_.Increment();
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
    case EventKind::kGuessing:  // each wrong code is counted by wrongCode
      break;
  }
}

void Metrics::countPrepaymentAsked(const Event& event) {
  prepaymentsAsked_
      .Add({{"peer", std::to_string(event.peer)},
            {"result", bounded(event.result, kAskedResults)}})
      .Increment();
  if (event.result == EventResult::kAccepted) {
    const prometheus::Labels item{{"item", event.item}};
    prepaidUnits_.Add(item).Increment(event.units);
    prepaidValue_.Add(item).Increment(static_cast<double>(event.value));
  }
}

void Metrics::countPrepaymentReceived(const Event& event) {
  prepaymentsReceived_
      .Add({{"result", bounded(event.result, {EventResult::kAccepted,
                                              EventResult::kRefused})}})
      .Increment();
  if (event.result == EventResult::kAccepted) {
    const prometheus::Labels item{{"item", event.item}};
    acceptedUnits_.Add(item).Increment(event.units);
    acceptedValue_.Add(item).Increment(static_cast<double>(event.value));
  }
}

void Metrics::observeExchange(const Event& event) {
  // Given up at a stop: neither the machine's answer nor its time.
  if (event.result == EventResult::kCancelled) return;
  if (event.hedge != HedgeResult::kNone) {
    peerHedges_.Add({{"result", hedgeResultName(event.hedge)}}).Increment();
  }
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
            {"result", bounded(event.result, kExchangeResults)}},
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

void Metrics::acceptFailed() { acceptFailures_.Increment(); }

void Metrics::wrongCode(const std::string& frontEnd) {
  wrongCodes_.Add({{"front_end", frontEnd}}).Increment();
}

void Metrics::stateWritten(double seconds) { stateWrite_.Observe(seconds); }

void Metrics::touchSeries(const MachineView& view) const {
  for (const ItemView& item : view.items) {
    const prometheus::Labels labels{{"item", item.item}};
    for (Family<Counter>* family :
         {&sales_, &soldUnits_, &soldValue_, &prepaidUnits_, &prepaidValue_,
          &acceptedUnits_, &acceptedValue_}) {
      family->Add(labels);
    }
  }
  for (const int peer : view.peers) {
    const std::string name = std::to_string(peer);
    for (const EventResult result : kAskedResults) {
      prepaymentsAsked_.Add(
          {{"peer", name}, {"result", eventResultName(result)}});
    }
    // One histogram at zero per machine: the others appear with their
    // first exchange, so a large fleet's scrape stays small.
    peerExchange_.Add(
        {{"peer", name}, {"result", eventResultName(EventResult::kAnswered)}},
        kExchangeBuckets);
  }
}

std::string Metrics::exposition() const {
  MachineSource source;
  {
    MutexLock lock(mutex_);
    source = source_;
  }
  std::optional<MachineView> view;
  if (source) {
    try {
      view = source();
    } catch (const std::exception&) {
      view.reset();
    }
  }
  if (view) touchSeries(*view);
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  if (view) {
    prometheus::MetricFamily machine =
        gaugeFamily("dvm_machine_info",
                    "This machine's number, position and version; always 1.");
    addSample(&machine,
              {{"machine", std::to_string(view->machine)},
               {"x", std::to_string(view->x)},
               {"y", std::to_string(view->y)},
               {"version", version_}},
              1);
    prometheus::MetricFamily info = gaugeFamily(
        "dvm_item_info", "Each catalogue item's name and price; always 1.");
    prometheus::MetricFamily onHand = gaugeFamily(
        "dvm_units_on_hand", "Units in stock here and free to sell.");
    prometheus::MetricFamily held =
        gaugeFamily("dvm_units_held",
                    "Units set aside for prepaid codes not yet collected.");
    prometheus::MetricFamily low = gaugeFamily(
        "dvm_item_low_units",
        "The operator's low-stock level of an item, where one is set.");
    for (const ItemView& item : view->items) {
      addSample(&info,
                {{"item", item.item},
                 {"name", item.name},
                 {"price", std::to_string(item.price)}},
                1);
      addSample(&onHand, {{"item", item.item}}, item.onHand);
      addSample(&held, {{"item", item.item}}, item.held);
      if (item.lowUnits) addSample(&low, {{"item", item.item}}, *item.lowUnits);
    }
    prometheus::MetricFamily codes = gaugeFamily(
        "dvm_codes_held", "Prepaid codes held here, not yet collected.");
    addSample(&codes, {}, view->heldCodes);
    prometheus::MetricFamily oldest = gaugeFamily(
        "dvm_codes_held_oldest_age_seconds",
        "Age of the oldest held code, on the monotonic clock; 0 when none.");
    addSample(&oldest, {}, static_cast<double>(view->oldestHeldSeconds));
    for (prometheus::MetricFamily* family :
         {&machine, &info, &onHand, &held, &low, &codes, &oldest}) {
      families.push_back(std::move(*family));
    }
  }
  prometheus::MetricFamily healthy = gaugeFamily(
      "dvm_healthy", "1 when /healthz answers 200, else 0 (see /healthz).");
  addSample(&healthy, {}, recentlyHealthy() ? 1 : 0);
  families.push_back(std::move(healthy));
  for (prometheus::MetricFamily& family : processFamilies()) {
    families.push_back(std::move(family));
  }
  return prometheus::TextSerializer().Serialize(families);
}

Metrics::Health Metrics::health() const {
  std::vector<HealthCheck> checks;
  bool started;
  {
    MutexLock lock(mutex_);
    checks = health_;
    started = static_cast<bool>(source_) || !health_.empty();
  }
  if (!started) return {503, "starting\n"};
  std::string reasons;
  for (const HealthCheck& check : checks) {
    std::string reason;
    try {
      const Status status = check();
      if (status.ok()) continue;
      reason = status.message();
    } catch (const std::exception& error) {
      reason = std::string("health check failed: ") + error.what();
    }
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    std::replace(reason.begin(), reason.end(), '\r', ' ');
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  const Health answer =
      reasons.empty() ? Health{200, "ok\n"} : Health{503, reasons + "\n"};
  MutexLock lock(healthMutex_);
  lastHealthy_ = answer.status == 200;
  lastHealthAt_ = std::chrono::steady_clock::now();
  healthKnown_ = true;
  return answer;
}

bool Metrics::recentlyHealthy() const {
  {
    MutexLock lock(healthMutex_);
    if (healthKnown_ && std::chrono::steady_clock::now() - lastHealthAt_ <
                            std::chrono::seconds(1)) {
      return lastHealthy_;
    }
  }
  return health().status == 200;
}
