/*
 * Counts what happens on the node and serves it in the Prometheus text format at /metrics, with a
 * health answer at /healthz. One table, kFamilies, describes each of the node's own families, and
 * Id is the index into it. Recorded families live in the registry and are bumped by onEvent and
 * the small reporting methods; read families are built afresh at each scrape from a MachineView,
 * the peer records and the health checks. exposition joins both with the process's own figures.
 * Separate mutexes guard the setup, the peer records and the last health answer, and the callbacks
 * are copied out and run with no lock held.
 */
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
#include <cstddef>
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

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::MetricType;

// Upper limits in seconds, which must rise: an exchange of 0.03 s falls in the 0.05 bucket. The
// library adds a last bucket for everything above 10.
const Histogram::BucketBoundaries kExchangeBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// State writes are expected to be quicker than exchanges, so this scale starts ten times lower, at
// 0.1 ms, and stops at 1 s.
const Histogram::BucketBoundaries kStateWriteBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,  0.05,    0.1,    0.25,  0.5,    1};

// The node's own families, one row each in kFamilies, in this order.
enum class Id {
  // The value is used directly as an index, so a new family needs its row at the same place in
  // kFamilies. A misplaced row makes the MetricFamilies constructor throw.
  kSales,
  kSoldUnits,
  kSoldValue,
  kPrepaidUnits,
  kPrepaidValue,
  kAcceptedUnits,
  kAcceptedValue,
  kPrepaymentsAsked,
  kPrepaymentsReceived,
  kRedemptions,
  kRestocks,
  kReleases,
  kWrongCodes,
  kPeerExchange,
  kPeerHedges,
  kStateWriteFailures,
  kRequests,
  kConnectionsOpen,
  kConnectionsRefused,
  kAcceptFailures,
  kStateWrite,
  kStateFault,
  kClockSteps,
  kReloadSuccessful,
  kReloadSuccessTime,
  kBuildInfo,
  kPeerUp,
  kPeerLastSuccess,
  kPeerFailures,
  kMachineInfo,
  kItemInfo,
  kUnitsOnHand,
  kUnitsHeld,
  kItemLowUnits,
  kCodesHeld,
  kCodesHeldOldest,
  kHealthy,
};

// Recorded families live in the registry and count as things happen; read
// ones are written at each scrape from what the node holds then.
enum class Source { kRecorded, kRead };

struct FamilySpec {
  Id id;
  Source source;
  MetricType type;
  const char* name;
  // These lists stay valid for as long as kFamilies, because the array behind a list in a static
  // object lives as long as that object.
  std::initializer_list<const char*> labels;  // a value for each, in order
  const char* help;
  // Must be set for a recorded histogram: the constructor and histogram() read through it without
  // a check.
  const Histogram::BucketBoundaries* buckets = nullptr;  // histograms
};

constexpr Source kRecorded = Source::kRecorded;
constexpr Source kRead = Source::kRead;
constexpr MetricType kCounter = MetricType::Counter;
constexpr MetricType kGauge = MetricType::Gauge;
constexpr MetricType kHistogram = MetricType::Histogram;

// clang-format off
const FamilySpec kFamilies[] = {
    {Id::kSales, kRecorded, kCounter, "dvm_sales_total", {"item"},
     "Sales served at this machine."},
    {Id::kSoldUnits, kRecorded, kCounter, "dvm_sold_units_total", {"item"},
     "Units sold at this machine."},
    {Id::kSoldValue, kRecorded, kCounter, "dvm_sold_value_won_total", {"item"},
     "Money taken for sales at this machine, in won."},
    {Id::kPrepaidUnits, kRecorded, kCounter,
     "dvm_prepaid_units_total", {"item"},
     "Units paid for here and collected at another machine."},
    {Id::kPrepaidValue, kRecorded, kCounter,
     "dvm_prepaid_value_won_total", {"item"},
     "Money taken here for units collected at another machine, in won."},
    {Id::kAcceptedUnits, kRecorded, kCounter,
     "dvm_accepted_units_total", {"item"},
     "Units paid for at another machine and set aside here."},
    {Id::kAcceptedValue, kRecorded, kCounter,
     "dvm_accepted_value_won_total", {"item"},
     "Money taken at another machine for units set aside here, in won."},
    {Id::kPrepaymentsAsked, kRecorded, kCounter,
     "dvm_prepayments_asked_total", {"result"},
     "Prepaid orders this machine asked another to hold, by how it ended."},
    {Id::kPrepaymentsReceived, kRecorded, kCounter,
     "dvm_prepayments_received_total", {"result"},
     "Prepaid orders other machines asked this one to hold."},
    {Id::kRedemptions, kRecorded, kCounter, "dvm_redemptions_total", {},
     "Certification codes collected here."},
    {Id::kRestocks, kRecorded, kCounter, "dvm_restocks_total", {},
     "Stock changes made by the operator."},
    {Id::kReleases, kRecorded, kCounter, "dvm_releases_total", {"reason"},
     "Held codes released without being collected."},
    {Id::kWrongCodes, kRecorded, kCounter, "dvm_wrong_codes_total",
     {"front_end"},
     "Well-formed certification codes that nothing here held, by front end."},
    {Id::kPeerExchange, kRecorded, kHistogram,
     "dvm_peer_exchange_duration_seconds", {"result"},
     "Time of one exchange with another machine.", &kExchangeBuckets},
    {Id::kPeerHedges, kRecorded, kCounter, "dvm_peer_hedges_total", {"result"},
     "Exchanges that opened a second connection to the same machine, by which "
     "one answered: won (a hedge), lost (the first), failed (none)."},
    {Id::kStateWriteFailures, kRecorded, kCounter,
     "dvm_state_write_failures_total", {},
     "Writes to the state file that failed."},
    {Id::kRequests, kRecorded, kCounter,
     "dvm_requests_total", {"type", "result"},
     "Requests from other machines, by type and result."},
    {Id::kConnectionsOpen, kRecorded, kGauge, "dvm_connections_open", {},
     "Request server connections being served."},
    {Id::kConnectionsRefused, kRecorded, kCounter,
     "dvm_connections_refused_total", {"reason"},
     "Connections closed unserved, and prepayments refused for their "
     "sender, by reason."},
    {Id::kAcceptFailures, kRecorded, kCounter, "dvm_accept_failures_total", {},
     "Request server accepts that failed."},
    {Id::kStateWrite, kRecorded, kHistogram,
     "dvm_state_write_duration_seconds", {},
     "Time of one write to the state file.", &kStateWriteBuckets},
    {Id::kStateFault, kRecorded, kGauge, "dvm_state_fault", {"reason"},
     "1 while the state file cannot be trusted: replaced (moved, replaced or "
     "deleted under the node) or damaged."},
    {Id::kClockSteps, kRecorded, kCounter, "dvm_clock_steps_total", {},
     "Steps of the wall clock noticed; held codes age on the monotonic "
     "clock."},
    {Id::kReloadSuccessful, kRecorded, kGauge,
     "dvm_config_last_reload_successful", {},
     "1 when the last reload of the settings was applied (or none was "
     "asked), 0 when it was refused."},
    {Id::kReloadSuccessTime, kRecorded, kGauge,
     "dvm_config_last_reload_success_timestamp_seconds", {},
     "When the settings were last read successfully (start or reload), in "
     "Unix seconds."},
    {Id::kBuildInfo, kRecorded, kGauge, "dvm_build_info", {"version"},
     "The running version; always 1."},
    {Id::kPeerUp, kRead, kGauge, "dvm_peer_up", {"peer"},
     "1 while another machine is taken to be up; 0 while it is marked down "
     "(nearest-first search or --mark-down), else after a failed exchange."},
    {Id::kPeerLastSuccess, kRead, kGauge,
     "dvm_peer_last_success_timestamp_seconds", {"peer"},
     "When another machine last gave a readable answer, in Unix seconds."},
    {Id::kPeerFailures, kRead, kCounter,
     "dvm_peer_failures_total", {"peer", "result"},
     "Exchanges with another machine that failed, by how they failed."},
    {Id::kMachineInfo, kRead, kGauge,
     "dvm_machine_info", {"machine", "x", "y", "version"},
     "This machine's number, position and version; always 1."},
    {Id::kItemInfo, kRead, kGauge, "dvm_item_info", {"item", "name", "price"},
     "Each catalogue item's name and price; always 1."},
    {Id::kUnitsOnHand, kRead, kGauge, "dvm_units_on_hand", {"item"},
     "Units in stock here and free to sell."},
    {Id::kUnitsHeld, kRead, kGauge, "dvm_units_held", {"item"},
     "Units set aside for prepaid codes not yet collected."},
    {Id::kItemLowUnits, kRead, kGauge, "dvm_item_low_units", {"item"},
     "The operator's low-stock level of an item, where one is set."},
    {Id::kCodesHeld, kRead, kGauge, "dvm_codes_held", {},
     "Prepaid codes held here, not yet collected."},
    {Id::kCodesHeldOldest, kRead, kGauge,
     "dvm_codes_held_oldest_age_seconds", {},
     "Age of the oldest held code, on the monotonic clock; 0 when none."},
    {Id::kHealthy, kRead, kGauge, "dvm_healthy", {},
     "1 when /healthz answers 200, else 0 (see /healthz)."},
};
// clang-format on

constexpr std::size_t kFamilyCount = sizeof(kFamilies) / sizeof(kFamilies[0]);

// Plain indexing, which is right only because the constructor of MetricFamilies checks that each
// row sits at the index of its id.
const FamilySpec& specOf(Id id) {
  return kFamilies[static_cast<std::size_t>(id)];
}

// The labels of one series of `spec`: its label names with `values`.
prometheus::Labels labelsOf(const FamilySpec& spec,
                            std::initializer_list<std::string> values) {
  // The check comes before the walk below, which would otherwise run past the end of a shorter
  // list. One value for dvm_requests_total gives "dvm_requests_total takes 2 labels, not 1".
  if (values.size() != spec.labels.size()) {
    throw std::logic_error(std::string(spec.name) + " takes " +
                           std::to_string(spec.labels.size()) +
                           " labels, not " + std::to_string(values.size()));
  }
  prometheus::Labels labels;
  auto value = values.begin();
  // Names and values advance together, so values are given in the order of the table row. Labels
  // is a sorted map, so the output may list them in another order.
  for (const char* name : spec.labels) labels.emplace(name, *value++);
  return labels;
}

// A family written at a scrape; not thread-safe.
class Written {
 public:
  // spec_ must be declared before family_, since members are set up in that order and family_ is
  // filled from spec_.
  explicit Written(Id id)
      : spec_(specOf(id)), family_{spec_.name, spec_.help, spec_.type, {}} {}

  void add(std::initializer_list<std::string> values, double value) {
    prometheus::ClientMetric metric;
    for (const auto& [name, text] : labelsOf(spec_, values)) {
      metric.label.push_back(prometheus::ClientMetric::Label{name, text});
    }
    // A ClientMetric has a slot for each type and the serializer reads the one that matches the
    // family's type, so the value must go in the right slot.
    if (spec_.type == kCounter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    family_.metric.push_back(std::move(metric));
  }
  // To be called once, after the last add, as it empties the family. A family that got no samples
  // is handed on as well.
  void moveTo(std::vector<prometheus::MetricFamily>* out) {
    out->push_back(std::move(family_));
  }

 private:
  const FamilySpec& spec_;
  prometheus::MetricFamily family_;
};

// The word for `result` when it is one of `known`, otherwise "other": label
// values come from a fixed set, whatever an event carries.
std::string bounded(EventResult result,
                    std::initializer_list<EventResult> known) {
  // EventResult::kUnrecorded, for one, keeps its word among the asked results but becomes "other"
  // for an exchange.
  for (const EventResult k : known) {
    if (result == k) return eventResultName(result);
  }
  return "other";
}

// The results that keep their own word in the label. The Metrics constructor also walks this list
// to create the series, so a result added here gets both.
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
  return prometheus::MetricFamily{name, help, kGauge, {}};
}

// One sample without labels.
void addSample(prometheus::MetricFamily* family, double value) {
  prometheus::ClientMetric metric;
  if (family->type == kCounter) {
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
  // The kernel gives times in clock ticks and resident memory in pages, so both units are needed
  // to arrive at seconds and bytes.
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
  // Takes field numbers as the proc manual counts them. The first stored field is number 3, so
  // field(14) reads fields[11]. A number past the end gives -1.
  const auto field = [&fields](std::size_t number) -> double {
    const std::size_t index = number - 3;
    return index < fields.size() ? std::strtod(fields[index].c_str(), nullptr)
                                 : -1;
  };
  // Fields 3 to 24 make 22 entries, and 24 is the highest one read below. A short or unreadable
  // stat file skips this whole block.
  if (fields.size() >= 22 && ticks > 0) {
    prometheus::MetricFamily cpu{
        "process_cpu_seconds_total",
        "Total user and system CPU time spent in seconds.",
        kCounter,
        {}};
    // Field 14 is user time and 15 system time: 250 and 50 ticks at 100 per second make 3 seconds.
    addSample(&cpu, (field(14) + field(15)) / static_cast<double>(ticks));
    families.push_back(std::move(cpu));
    std::ifstream procStat("/proc/stat");
    double bootTime = -1;
    for (std::string line; std::getline(procStat, line);) {
      // rfind with position 0 tests only the start of the line, and 6 is the length of "btime ".
      if (line.rfind("btime ", 0) == 0) {
        bootTime = std::strtod(line.c_str() + 6, nullptr);
      }
    }
    // Without the boot time only the start time is left out; the memory figures still follow.
    if (bootTime > 0) {
      prometheus::MetricFamily start =
          gaugeFamily("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.");
      // Field 22 counts ticks from boot to the start of the process: 500 ticks at 100 per second,
      // with boot at 1000, give 1005.
      addSample(&start, bootTime + field(22) / static_cast<double>(ticks));
      families.push_back(std::move(start));
    }
    prometheus::MetricFamily virtualMemory = gaugeFamily(
        "process_virtual_memory_bytes", "Virtual memory size in bytes.");
    addSample(&virtualMemory, field(23));
    families.push_back(std::move(virtualMemory));
    prometheus::MetricFamily resident = gaugeFamily(
        "process_resident_memory_bytes", "Resident memory size in bytes.");
    // Field 24 counts pages, so 1000 pages of 4096 bytes are reported as 4096000.
    addSample(&resident, field(24) * static_cast<double>(pageSize));
    families.push_back(std::move(resident));
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int open = 0;
    while (const dirent* entry = readdir(dir)) {
      // Passes over "." and ".."; the other entries are named after descriptor numbers.
      if (entry->d_name[0] != '.') ++open;
    }
    closedir(dir);
    // Less the one that reads the directory.
    prometheus::MetricFamily fds =
        gaugeFamily("process_open_fds", "Number of open file descriptors.");
    addSample(&fds, open - 1);
    families.push_back(std::move(fds));
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    prometheus::MetricFamily maxFds = gaugeFamily(
        "process_max_fds", "Maximum number of open file descriptors.");
    // The soft limit, which is the one that makes opening a file fail.
    addSample(&maxFds, static_cast<double>(limit.rlim_cur));
    families.push_back(std::move(maxFds));
  }
  return families;
}

// Wall clock and not monotonic, because the value is published as a Unix time.
std::int64_t wallSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The registered families, by Id; each holds only the kind of its type.
struct MetricFamilies {
  explicit MetricFamilies(prometheus::Registry& registry);
  // Not copyable, so there is one set of pointers into the registry, which owns the families they
  // point to.
  MetricFamilies(const MetricFamilies&) = delete;
  MetricFamilies& operator=(const MetricFamilies&) = delete;

  // The series of a recorded family with one value for each of its labels.
  Counter& counter(Id id, std::initializer_list<std::string> values = {});
  Gauge& gauge(Id id, std::initializer_list<std::string> values = {});
  Histogram& histogram(Id id, std::initializer_list<std::string> values = {});

  // All three have a slot for every Id, and only the slot that matches a recorded family's type is
  // filled. Asking counter() for a gauge or a read family would go through a null pointer, so the
  // accessor must suit the table row.
  std::vector<Family<Counter>*> counters;
  std::vector<Family<Gauge>*> gauges;
  std::vector<Family<Histogram>*> histograms;
};

MetricFamilies::MetricFamilies(prometheus::Registry& registry)
    : counters(kFamilyCount), gauges(kFamilyCount), histograms(kFamilyCount) {
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    const FamilySpec& spec = kFamilies[i];
    // Runs for every row, read ones included, since Written also looks its row up by index.
    if (static_cast<std::size_t>(spec.id) != i) {
      throw std::logic_error(std::string(spec.name) + " is out of order");
    }
    // Read families are not registered, or they would appear twice in a scrape: once from Collect
    // and once from Written.
    if (spec.source != kRecorded) continue;
    // A family without labels has its one series from the start, at 0.
    const bool single = spec.labels.size() == 0;
    switch (spec.type) {
      case kCounter:
        counters[i] = &prometheus::BuildCounter()
                           .Name(spec.name)
                           .Help(spec.help)
                           .Register(registry);
        // The empty label set names the single series. For a labelled family this would make a
        // stray series without labels, hence the test.
        if (single) counters[i]->Add({});
        break;
      case kGauge:
        gauges[i] =
            &prometheus::BuildGauge().Name(spec.name).Help(spec.help).Register(
                registry);
        if (single) gauges[i]->Add({});
        break;
      case kHistogram:
        histograms[i] = &prometheus::BuildHistogram()
                             .Name(spec.name)
                             .Help(spec.help)
                             .Register(registry);
        if (single) histograms[i]->Add({}, *spec.buckets);
        break;
      default:
        // Reached when a recorded row has a type that is not handled above, so a new type fails at
        // start and not at its first use.
        throw std::logic_error(std::string(spec.name) + " has no builder");
    }
  }
}

// Add returns the existing series when the labels are already known and creates it otherwise, so
// callers need not register a series first. A wrong number of values throws from labelsOf.
Counter& MetricFamilies::counter(Id id,
                                 std::initializer_list<std::string> values) {
  return counters[static_cast<std::size_t>(id)]->Add(
      labelsOf(specOf(id), values));
}

Gauge& MetricFamilies::gauge(Id id, std::initializer_list<std::string> values) {
  return gauges[static_cast<std::size_t>(id)]->Add(
      labelsOf(specOf(id), values));
}

Histogram& MetricFamilies::histogram(
    Id id, std::initializer_list<std::string> values) {
  // The buckets are passed each time because Add may have to create the series; they play no part
  // when it exists.
  const FamilySpec& spec = specOf(id);
  return histograms[static_cast<std::size_t>(id)]->Add(labelsOf(spec, values),
                                                       *spec.buckets);
}

Metrics::Metrics(const std::string& version)
    : version_(version),
      registry_(std::make_shared<prometheus::Registry>()),
      families_(std::make_unique<MetricFamilies>(*registry_)) {
  MetricFamilies& f = *families_;
  // The start counts as a successful read of the settings, so the gauge is 1 and the time is now,
  // before any reload.
  f.gauge(Id::kReloadSuccessful).Set(1);
  f.gauge(Id::kReloadSuccessTime).SetToCurrentTime();
  f.gauge(Id::kBuildInfo, {version}).Set(1);
  // Every combination of a bounded label set exists from the start, so a
  // rate over it never begins with a missing series.
  for (wire::RequestKind kind :
       {wire::RequestKind::kStockQuestion,
        wire::RequestKind::kPrepaymentRequest, wire::RequestKind::kUnknown}) {
    // Three kinds by six results make 18 series, all at 0.
    for (RequestResult result :
         {RequestResult::kAnswered, RequestResult::kRefused,
          RequestResult::kUnreadable, RequestResult::kTimeout,
          RequestResult::kError, RequestResult::kAskerGone}) {
      f.counter(Id::kRequests,
                {wire::requestKindName(kind), requestResultName(result)});
    }
  }
  for (RefusalReason reason :
       {RefusalReason::kLimit, RefusalReason::kPerAddress,
        RefusalReason::kUnlisted, RefusalReason::kWrongAddress,
        RefusalReason::kNotListed}) {
    f.counter(Id::kConnectionsRefused, {refusalReasonName(reason)});
  }
  // "other" is not among these, so that series exists only once a result outside the list is
  // counted.
  for (const EventResult result : kAskedResults) {
    f.counter(Id::kPrepaymentsAsked, {eventResultName(result)});
  }
  for (const char* result : {"accepted", "refused"}) {
    f.counter(Id::kPrepaymentsReceived, {result});
  }
  for (HedgeResult result :
       {HedgeResult::kWon, HedgeResult::kLost, HedgeResult::kFailed}) {
    f.counter(Id::kPeerHedges, {hedgeResultName(result)});
  }
  for (ReleaseReason reason :
       {ReleaseReason::kOperator, ReleaseReason::kExpired,
        ReleaseReason::kUndelivered}) {
    f.counter(Id::kReleases, {releaseReasonName(reason)});
  }
  // Both gauges start at 0, so "no fault" can be told from "not reported".
  for (EventResult reason : {EventResult::kReplaced, EventResult::kDamaged}) {
    f.gauge(Id::kStateFault, {eventResultName(reason)});
  }
  for (EventSource frontEnd : {EventSource::kConsole, EventSource::kKiosk}) {
    f.counter(Id::kWrongCodes, {eventSourceName(frontEnd)});
  }
  // Of the exchange results only this one is created up front; the others appear at their first
  // exchange.
  f.histogram(Id::kPeerExchange, {eventResultName(EventResult::kAnswered)});
}

// The server goes first, while the members its handler uses are still alive. It is moved out under
// the lock but destroyed after it, because a request being answered takes mutex_ in exposition or
// health, and waiting for that request with the lock held could deadlock.
Metrics::~Metrics() {
  std::unique_ptr<MetricsServer> server;
  {
    MutexLock lock(mutex_);
    server = std::move(server_);
  }
  server.reset();
}

// May be called once. The handler keeps `this`, so the server must not outlive the object. Unknown
// paths get a 404 that names the two known ones.
void Metrics::serve(ServerLoop& loop, const std::string& address, int port) {
  auto server =
      std::make_unique<MetricsServer>(loop, [this](const std::string& path) {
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
    // The lock is dropped before start, as a request can arrive from then on and its handler takes
    // mutex_.
    MutexLock lock(mutex_);
    if (server_ != nullptr) {
      throw std::logic_error("metrics already served on port " +
                             std::to_string(server_->port()));
    }
  }
  server->start(address, port);
  MutexLock lock(mutex_);
  // Stored only after start has returned, so when start throws, server_ stays empty and port()
  // still gives 0.
  server_ = std::move(server);
}

int Metrics::port() const {
  MutexLock lock(mutex_);
  return server_ ? server_->port() : 0;
}

// Has a second effect: once a source is set, health() no longer answers "starting".
void Metrics::setMachineSource(MachineSource source) {
  MutexLock lock(mutex_);
  source_ = std::move(source);
}

// Checks are only ever added, and they run in the order they were added. The first also ends the
// "starting" answer.
void Metrics::addHealthCheck(HealthCheck check) {
  MutexLock lock(mutex_);
  health_.push_back(std::move(check));
}

// Takes no lock for the counters and gauges, as the library's own are thread-safe; the peer
// records are locked in the methods called from here.
void Metrics::onEvent(const Event& event) {
  MetricFamilies& f = *families_;
  switch (event.kind) {
    case EventKind::kSale:
      f.counter(Id::kSales, {event.item}).Increment();
      // A sale of 2 units for 3000 adds 1 to sales, 2 to units and 3000 to value.
      f.counter(Id::kSoldUnits, {event.item}).Increment(event.units);
      f.counter(Id::kSoldValue, {event.item})
          .Increment(static_cast<double>(event.value));
      break;
    case EventKind::kPrepaymentAsked:
      countPrepaymentAsked(event);
      break;
    case EventKind::kPrepaymentReceived:
      countPrepaymentReceived(event);
      break;
    case EventKind::kRedemption:
      f.counter(Id::kRedemptions).Increment();
      break;
    case EventKind::kRestock:
      f.counter(Id::kRestocks).Increment();
      break;
    case EventKind::kRelease:
      f.counter(Id::kReleases, {releaseReasonName(event.released)}).Increment();
      break;
    case EventKind::kPeerExchange:
      observeExchange(event);
      break;
    case EventKind::kPeerState:
      // Any other result says neither up nor down, so the earlier mark is kept.
      if (event.result == EventResult::kUp ||
          event.result == EventResult::kDown) {
        notePeerMarked(event.peer, event.result == EventResult::kUp);
      }
      break;
    case EventKind::kStateWriteFailure:
      f.counter(Id::kStateWriteFailures).Increment();
      break;
    case EventKind::kStateFault:
      if (event.result == EventResult::kReplaced ||
          event.result == EventResult::kDamaged) {
        // Set to 1 and not put back to 0 by any event, so a fault stays visible for the life of
        // this object.
        f.gauge(Id::kStateFault, {eventResultName(event.result)}).Set(1);
      }
      break;
    case EventKind::kClockStep:
      f.counter(Id::kClockSteps).Increment();
      break;
    case EventKind::kReload:
      if (event.result == EventResult::kApplied) {
        f.gauge(Id::kReloadSuccessful).Set(1);
        f.gauge(Id::kReloadSuccessTime).SetToCurrentTime();
      } else if (event.result == EventResult::kRefused) {
        // The success time is left alone, so it still tells how old the settings in use are.
        f.gauge(Id::kReloadSuccessful).Set(0);
      }
      break;
    case EventKind::kStart:
    case EventKind::kStop:
    case EventKind::kGuessing:  // each wrong code is counted by wrongCode
      break;
  }
}

// Every outcome is counted, but units and money only when the order was accepted, since a refused
// or unanswered one sold nothing.
void Metrics::countPrepaymentAsked(const Event& event) {
  MetricFamilies& f = *families_;
  f.counter(Id::kPrepaymentsAsked, {bounded(event.result, kAskedResults)})
      .Increment();
  if (event.result == EventResult::kAccepted) {
    f.counter(Id::kPrepaidUnits, {event.item}).Increment(event.units);
    f.counter(Id::kPrepaidValue, {event.item})
        .Increment(static_cast<double>(event.value));
  }
}

// The receiving side of the same trade: an accepted order adds to the accepted families, never to
// the prepaid ones. A result other than accepted or refused is counted as "other".
void Metrics::countPrepaymentReceived(const Event& event) {
  MetricFamilies& f = *families_;
  f.counter(
       Id::kPrepaymentsReceived,
       {bounded(event.result, {EventResult::kAccepted, EventResult::kRefused})})
      .Increment();
  if (event.result == EventResult::kAccepted) {
    f.counter(Id::kAcceptedUnits, {event.item}).Increment(event.units);
    f.counter(Id::kAcceptedValue, {event.item})
        .Increment(static_cast<double>(event.value));
  }
}

void Metrics::observeExchange(const Event& event) {
  // Given up at a stop: neither the machine's answer nor its time.
  if (event.result == EventResult::kCancelled) return;
  // Most results of this kind need no second connection; without one there is nothing to count.
  if (event.hedge != HedgeResult::kNone) {
    families_->counter(Id::kPeerHedges, {hedgeResultName(event.hedge)})
        .Increment();
  }
  // The time is recorded for failures as well, each result in its own series, so slow timeouts do
  // not blur the times of answered exchanges.
  families_
      ->histogram(Id::kPeerExchange, {bounded(event.result, kExchangeResults)})
      .Observe(event.seconds);
  // A machine that answered, even unreadably, is up; one that refused, was
  // not reached or kept silent is not. Only a readable answer is a success.
  // A socket this node could not make says nothing of the other machine.
  const bool reached = event.result == EventResult::kAnswered ||
                       event.result == EventResult::kUnreadable;
  // An unreadable answer is both reached and failed: the machine is shown as up and its failure
  // count rises.
  const bool failed = event.result == EventResult::kRefused ||
                      event.result == EventResult::kUnreachable ||
                      event.result == EventResult::kSilent ||
                      event.result == EventResult::kUnreadable;
  // A result in neither group has been timed above as "other" but must not alter what is known of
  // the peer.
  if (!reached && !failed) return;
  MutexLock lock(peersMutex_);
  // Creates the record at the first exchange with this peer.
  PeerRecord& record = peers_[event.peer];
  if (event.result == EventResult::kAnswered) {
    // Later failures do not clear it, so it keeps the time of the last readable answer.
    record.lastSuccess = wallSecondsNow();
  }
  record.reached = reached;
  if (failed) record.failures[eventResultName(event.result)] += 1;
}

// Kept apart from `reached`: an exchange never changes the mark, and a mark never changes the last
// exchange's outcome. addPeerFamilies picks one of the two.
void Metrics::notePeerMarked(int peer, bool up) {
  MutexLock lock(peersMutex_);
  peers_[peer].markedUp = up;
}

void Metrics::requestServed(wire::RequestKind kind, RequestResult result) {
  families_
      ->counter(Id::kRequests,
                {wire::requestKindName(kind), requestResultName(result)})
      .Increment();
}

// Must be paired with one connectionClosed, or the gauge drifts for the rest of the run.
void Metrics::connectionOpened() {
  families_->gauge(Id::kConnectionsOpen).Increment();
}

void Metrics::connectionClosed() {
  families_->gauge(Id::kConnectionsOpen).Decrement();
}

void Metrics::connectionRefused(RefusalReason reason) {
  families_->counter(Id::kConnectionsRefused, {refusalReasonName(reason)})
      .Increment();
}

void Metrics::acceptFailed() {
  families_->counter(Id::kAcceptFailures).Increment();
}

// The text becomes a label value as given, without passing through bounded. It should be a word
// from eventSourceName for the console or the kiosk, whose series exist from the start; any other
// text opens a new one.
void Metrics::wrongCode(const std::string& frontEnd) {
  families_->counter(Id::kWrongCodes, {frontEnd}).Increment();
}

void Metrics::stateWritten(double seconds) {
  families_->histogram(Id::kStateWrite).Observe(seconds);
}

// Asking for a counter creates it at 0, so the returned references are dropped. An item that has
// sold nothing then shows 0 and is not missing. Repeating this at each scrape picks up new items
// and leaves existing counts as they are.
void Metrics::touchSeries(const MachineView& view) const {
  for (const ItemView& item : view.items) {
    for (Id id : {Id::kSales, Id::kSoldUnits, Id::kSoldValue, Id::kPrepaidUnits,
                  Id::kPrepaidValue, Id::kAcceptedUnits, Id::kAcceptedValue}) {
      families_->counter(id, {item.item});
    }
  }
}

void Metrics::addPeerFamilies(
    const std::optional<MachineView>& view,
    std::vector<prometheus::MetricFamily>* out) const {
  Written up(Id::kPeerUp);
  Written lastSuccess(Id::kPeerLastSuccess);
  Written failures(Id::kPeerFailures);
  // A node that marks machines down is shown by its marks; without marking, or without a view, the
  // last exchange decides.
  const bool marksDown = view && view->marksDown;
  const auto write = [&](int peer, const PeerRecord& record) {
    const std::string name = std::to_string(peer);
    up.add({name}, (marksDown ? record.markedUp : record.reached) ? 1 : 0);
    // 0 means no readable answer yet. Leaving the sample out avoids publishing 1970 as a time.
    if (record.lastSuccess > 0) {
      lastSuccess.add({name}, static_cast<double>(record.lastSuccess));
    }
    for (const auto& [result, count] : record.failures) {
      failures.add({name, result}, count);
    }
  };
  {
    // Held through the whole walk, because write reads the records by reference while exchanges
    // may be changing them.
    MutexLock lock(peersMutex_);
    if (view) {
      const PeerRecord fresh;
      // The view's list decides who appears: a peer with an old record that is no longer listed is
      // left out, and a listed one not yet heard of is shown from a default record. find is used
      // so that a scrape adds no records.
      for (const int peer : view->peers) {
        const auto found = peers_.find(peer);
        write(peer, found == peers_.end() ? fresh : found->second);
      }
    } else {
      // Without a view the list of peers is not known, so those with a record have to do.
      for (const auto& [peer, record] : peers_) write(peer, record);
    }
  }
  up.moveTo(out);
  lastSuccess.moveTo(out);
  failures.moveTo(out);
}

void Metrics::addMachineFamilies(
    const MachineView& view, std::vector<prometheus::MetricFamily>* out) const {
  Written machine(Id::kMachineInfo);
  // The facts are in the labels and the value is a constant 1, so a query can join them onto other
  // series.
  machine.add({std::to_string(view.machine), std::to_string(view.x),
               std::to_string(view.y), version_},
              1);
  Written info(Id::kItemInfo);
  Written onHand(Id::kUnitsOnHand);
  Written held(Id::kUnitsHeld);
  Written low(Id::kItemLowUnits);
  for (const ItemView& item : view.items) {
    // A new price makes a new label set. As the family is rebuilt at each scrape, the series with
    // the old price is gone from the next one.
    info.add({item.item, item.name, std::to_string(item.price)}, 1);
    onHand.add({item.item}, item.onHand);
    held.add({item.item}, item.held);
    // An item without a level gets no sample, as 0 would read as a level of 0.
    if (item.lowUnits) low.add({item.item}, *item.lowUnits);
  }
  Written codes(Id::kCodesHeld);
  codes.add({}, view.heldCodes);
  Written oldest(Id::kCodesHeldOldest);
  oldest.add({}, static_cast<double>(view.oldestHeldSeconds));
  for (Written* family :
       {&machine, &info, &onHand, &held, &low, &codes, &oldest}) {
    family->moveTo(out);
  }
}

std::string Metrics::exposition() const {
  MachineSource source;
  {
    MutexLock lock(mutex_);
    // Copied so that source() runs without mutex_, since it is a callback that may be slow or call
    // back into this object.
    source = source_;
  }
  std::optional<MachineView> view;
  if (source) {
    try {
      view = source();
    } catch (const std::exception&) {
      // A source that throws costs only the figures of the view; the counters, the peers, the
      // health and the process figures are still served.
      view.reset();
    }
  }
  // Must come before Collect, or an item seen for the first time would lack its zero counters in
  // this scrape.
  if (view) touchSeries(*view);
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  addPeerFamilies(view, &families);
  if (view) addMachineFamilies(*view, &families);
  Written healthy(Id::kHealthy);
  // May run the health checks, so it comes while no lock is held.
  healthy.add({}, recentlyHealthy() ? 1 : 0);
  healthy.moveTo(&families);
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
    // The checks are copied so that they run unlocked: one that is slow, or that uses this object,
    // blocks nobody.
    checks = health_;
    started = static_cast<bool>(source_) || !health_.empty();
  }
  // Returns before anything is remembered, so this answer is not reused by recentlyHealthy once
  // the node is set up.
  if (!started) return {503, "starting\n"};
  std::string reasons;
  for (const HealthCheck& check : checks) {
    std::string reason;
    try {
      const Status status = check();
      // A passing check adds nothing, so in the end empty reasons mean healthy.
      if (status.ok()) continue;
      reason = status.message();
    } catch (const std::exception& error) {
      // A check that throws counts as failed and does not stop the ones after it.
      reason = std::string("health check failed: ") + error.what();
    }
    // Line breaks become blanks so that the whole answer is one line, whatever a message holds.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    std::replace(reason.begin(), reason.end(), '\r', ' ');
    // Two failures "a" and "b" come out as "a; b".
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  const Health answer =
      reasons.empty() ? Health{200, "ok\n"} : Health{503, reasons + "\n"};
  MutexLock lock(healthMutex_);
  // The three fields change together under the lock, so a reader cannot pair a new result with an
  // old time.
  lastHealthy_ = answer.status == 200;
  // The steady clock keeps the age right when the wall clock is stepped.
  lastHealthAt_ = std::chrono::steady_clock::now();
  healthKnown_ = true;
  return answer;
}

// Gives the last answer when it is less than a second old and runs the checks otherwise, so a
// /healthz request and a scrape close together do the work once.
bool Metrics::recentlyHealthy() const {
  {
    MutexLock lock(healthMutex_);
    if (healthKnown_ && std::chrono::steady_clock::now() - lastHealthAt_ <
                            std::chrono::seconds(1)) {
      return lastHealthy_;
    }
  }
  // Outside the block above on purpose: health() takes healthMutex_ itself to store its answer.
  // During "starting" it gives 503, so dvm_healthy is 0.
  return health().status == 200;
}
