#include "console/node.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/control_commands.h"
#include "console/controller.h"
#include "console/node_control.h"
#include "console/purchase_dialogue.h"
#include "core/clock.h"
#include "core/dvm.h"
#include "core/state_store.h"
#include "domain/mutex.h"
#include "kiosk/kiosk_api.h"
#include "kiosk/kiosk_server.h"
#include "net/control_server.h"
#include "net/http_server.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/server_loop.h"
#include "net/socket.h"
#include "net/tcp_peer_link.h"
#include "net/wire.h"
#include "service/event_log.h"
#include "service/metrics.h"
#include "service/metrics_server.h"
#include "service/notify.h"

namespace {

// Opens the state file and reads the stored units; stores the configured
// units of items the file does not hold yet. Null, with the reason written
// to standard error, when the file cannot serve.
std::unique_ptr<StateStore> openStateFile(const NodeSettings& settings,
                                          std::map<std::string, int>* units) {
  std::unique_ptr<StateStore> store;
  const Status opened =
      StateStore::open(settings.statePath, settings.stateInit, &store);
  std::string error = opened.message();
  std::map<std::string, int> stored;
  if (store && !store->load(&stored, nullptr, &error)) {
    error = "cannot read state file " + settings.statePath + ": " + error;
    store.reset();
  }
  std::map<std::string, int> missing;
  for (const ItemSetting& item : settings.items) {
    const auto found = stored.find(item.code);
    if (found == stored.end()) {
      missing[item.code] = item.count;
      (*units)[item.code] = item.count;
    } else {
      (*units)[item.code] = found->second;
    }
  }
  if (store && !store->addMissingStock(missing)) {
    error = "cannot write state file " + settings.statePath;
    store.reset();
  }
  if (!store) std::cerr << "dvm: " << error << "\n";
  return store;
}

// What holds descriptors besides the request server's connections, each
// with the most it holds at once, for the features the settings turn on.
std::vector<std::pair<std::string, long>> descriptorHolders(
    const NodeSettings& settings) {
  // Standard streams; an event set, its wake-up and its timer for the
  // server loop and each I/O lane, which also has its listener and one
  // connection accepted past a limit to be closed at once; and short-lived
  // ones: a note to systemd, the files a reload reads, its name lookups
  // (at most 16 at once, a socket and a file each).
  const long lanes = settings.ioThreadCount();
  const long own = 3 + 3 * (1 + lanes) + 2 * lanes + 1 + 2 + 16 * 2;
  std::vector<std::pair<std::string, long>> holders = {
      {"the node itself", own}};
  const long peers = static_cast<long>(settings.peers.size());
  if (peers > 0) {
    holders.emplace_back(
        std::to_string(peers) + " other machine" + (peers == 1 ? "" : "s"),
        peers);
  }
  if (!settings.statePath.empty()) {
    // Its lock file and the locked file, the database, its write-ahead log
    // and shared memory, again for the start's page check, and a backup's
    // copy with its journal.
    holders.emplace_back("the state file", 2 + 3 + 3 + 2);
  }
  if (!settings.logTarget.empty()) {
    // A reopened file is opened before the old one is closed.
    holders.emplace_back("the event log", 2);
  }
  if (settings.kioskEnabled()) {
    holders.emplace_back(
        "the kiosk", HttpServer::mostDescriptors(KioskServer::kMaxConnections));
  }
  if (settings.metricsEnabled()) {
    // With a scrape's reads of /proc.
    holders.emplace_back(
        "metrics",
        HttpServer::mostDescriptors(MetricsServerOptions().maxConnections) + 2);
  }
  if (!settings.controlPath.empty()) {
    holders.emplace_back("the control socket",
                         1 + ControlServerSettings().maxConnections);
  }
  return holders;
}

// Raises the open-file limit as far as it goes; when that still cannot
// hold what the settings need, says so in one line and lowers the
// connections accepted to what fits, instead of failing to accept later.
void fitOpenFiles(const NodeSettings& settings, int* maxConnections,
                  int* maxPerAddress) {
  const long limit = raiseOpenFileLimit();
  const std::vector<std::pair<std::string, long>> holders =
      descriptorHolders(settings);
  long others = 0;
  std::string names;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    others += holders[i].second;
    if (i > 0) names += i + 1 == holders.size() ? " and " : ", ";
    names += holders[i].first;
  }
  const long needed = settings.maxConnections + others;
  if (limit < 0 || limit >= needed) return;
  const int fits = static_cast<int>(std::max<long>(1, limit - others));
  std::cerr << "dvm: the open-file limit " << limit << " is below the "
            << needed << " descriptors that --max-connections "
            << settings.maxConnections << " needs with the " << others
            << " kept for " << names << "; accepting at most " << fits
            << " connections\n";
  *maxConnections = fits;
  *maxPerAddress = std::min(*maxPerAddress, fits);
}

// The event log leaves out exchanges with other machines that went well:
// those are counted in the metrics, not told one by one.
class LoggedEvents : public EventListener {
 public:
  explicit LoggedEvents(EventLog* log) : log_(log) {}
  void onEvent(const Event& event) override {
    if (event.kind == EventKind::kPeerExchange &&
        event.result == EventResult::kAnswered) {
      return;
    }
    log_->onEvent(event);
  }

 private:
  EventLog* const log_;
};

// The request server's connections, as the metrics count them; its accept
// failures, with their reason, also in the event log. Either may be null.
class ServerMetrics : public RequestServerObserver {
 public:
  ServerMetrics(Metrics* metrics, EventLog* log)
      : metrics_(metrics), log_(log) {}
  void onConnectionOpened() override {
    if (metrics_) metrics_->connectionOpened();
  }
  void onConnectionRefused(RefusalReason reason) override {
    if (metrics_) metrics_->connectionRefused(reason);
  }
  // A reply that found its asker gone (it gave up, as a nearest-first
  // search does once a nearer machine decided) is no fault of this server.
  void onConnectionClosed(RequestOutcome outcome,
                          std::string_view text) override {
    if (!metrics_) return;
    metrics_->connectionClosed();
    if (outcome == RequestOutcome::kUndelivered) {
      metrics_->requestServed(wire::RequestKind::kUnknown,
                              RequestResult::kError);
    } else if (outcome == RequestOutcome::kAskerGone) {
      metrics_->requestServed(wire::requestKind(text),
                              RequestResult::kAskerGone);
    }
  }
  void onAcceptFailed(const std::string& reason) override {
    if (metrics_) metrics_->acceptFailed();
    if (log_) {
      log_->message(EventLog::Level::kError, "accept failed: " + reason);
    }
  }

 private:
  Metrics* const metrics_;
  EventLog* const log_;
};

// The word of a fault in the event log and the metrics.
EventResult faultResult(StoreFault fault) {
  switch (fault) {
    case StoreFault::kReplaced:
    case StoreFault::kOverwritten:
      return EventResult::kReplaced;
    case StoreFault::kUnwritable:
    case StoreFault::kSyncFailed:
      return EventResult::kUnwritable;
    case StoreFault::kNone:
    case StoreFault::kDamaged:
      break;
  }
  return EventResult::kDamaged;
}

// Writes the rescue copy of a state file that the node can no longer trust
// and says where it is: standard error, the event log, and (through the
// store's health) /healthz and `dvm ctl status`.
void rescueState(StateStore* store, StoreFault fault, DVM* dvm) {
  Holdings holdings;
  for (const StockLine& line : dvm->stockLines()) {
    holdings.stock.emplace_back(line.item, line.units);
  }
  holdings.held = dvm->heldCodes();
  std::string where;
  bool withHistory = false;
  const Status rescued = store->rescue(holdings, &where, &withHistory);
  Event told(EventKind::kStateFault);
  told.result = faultResult(fault);
  if (rescued.ok()) {
    told.detail =
        "wrote the rescue copy " + where + " (" +
        std::to_string(holdings.held.size()) + " held codes" +
        (withHistory ? ", the whole history" : ", without the history") +
        "): stop the node, put it in place of " + store->path() +
        " and start the node again";
  } else {
    told.detail = "no rescue copy of " + store->path() + ": " +
                  rescued.message() + "; take one with dvm ctl backup";
  }
  std::cerr << "dvm: " << told.detail << "\n";
  dvm->recordEvent(told);
}

// Where questions to other machines are sent from: the listen address when
// it names one; else this machine's own entry of the fleet file when that
// is an address of this host, since the others accept its prepayments only
// from there; else the address the route picks.
std::string questionSource(const NodeSettings& settings) {
  if (settings.listenAddress != "0.0.0.0") return settings.listenAddress;
  if (settings.fleetAddress.empty()) return "";
  if (canSendFrom(settings.fleetAddress)) return settings.fleetAddress;
  std::cerr << "dvm: --fleet: this machine's entry names "
            << settings.fleetAddress
            << ", not an address of this host; questions to the other "
               "machines go from the address the route picks\n";
  return "";
}

// Records each new fault of the state file once: in the file too when it
// can still be written (damage), else only to the listeners; a file that
// is no longer the node's, or cannot be written, is rescued at once.
void reportStoreFault(const StoreHealth& health, StoreFault* reported,
                      StateStore* store, DVM* dvm) {
  if (health.fault == *reported) return;
  const StoreFault before = *reported;
  *reported = health.fault;
  if (health.fault == StoreFault::kNone) return;
  Event fault(EventKind::kStateFault);
  fault.result = faultResult(health.fault);
  fault.detail = health.detail;
  std::cerr << "dvm: " << health.detail << "\n";
  // Written once the writes queued before it are done, so the machine's
  // holdings are as the outcomes of those writes left them.
  dvm->recordEvent(fault);
  if (needsRescue(health.fault) && !needsRescue(before)) {
    rescueState(store, health.fault, dvm);
  }
}

}  // namespace

// Sleeps until `period` has passed or stop() is called. Any thread.
class Stopper {
 public:
  bool sleepFor(std::chrono::milliseconds period) {
    const auto deadline = std::chrono::steady_clock::now() + period;
    MutexLock lock(mutex_);
    while (!stop_ && stopped_.waitUntil(mutex_, deadline)) {
    }
    return !stop_;
  }
  void stop() {
    {
      MutexLock lock(mutex_);
      stop_ = true;
    }
    stopped_.notifyAll();
  }

 private:
  Mutex mutex_;
  CondVar stopped_;
  bool stop_ GUARDED_BY(mutex_) = false;
};

Node::Node(NodeSettings settings) : settings_(std::move(settings)) {
  sigemptyset(&handled_);
}

Node::~Node() = default;

int Node::run() {
  blockSignals();
  if (!startEventLog()) return 2;
  // A metrics port that cannot be had fails like the request port.
  if (!startMetrics()) return 1;
  if (!openState()) return 2;
  if (!buildMachine()) return 2;
  openRequestServer();
  if (!startControl()) return 2;
  if (!startKiosk()) return 2;
  watchMachine();
  startServing();
  startBackground();
  startSignals();
  runConsole();
  if (!listening_) {
    stop("no request server");
    quit_ = true;
    pthread_kill(signals_.native_handle(), SIGUSR1);
    signals_.join();
    return 1;
  }
  // Without a console the node serves until a stop signal.
  signals_.join();
  return 0;
}

void Node::blockSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread started from here on leaves these signals to the signal
  // thread.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    sigaddset(&handled_, signal);
  }
  pthread_sigmask(SIG_BLOCK, &handled_, nullptr);
}

bool Node::startEventLog() {
  if (settings_.logTarget.empty()) return true;
  try {
    log_ = std::make_unique<EventLog>(settings_.dvmId, settings_.logTarget);
  } catch (const std::exception& e) {
    std::cerr << "dvm: " << e.what() << "\n";
    return false;
  }
  logged_ = std::make_unique<LoggedEvents>(log_.get());
  return true;
}

bool Node::startMetrics() {
  if (!settings_.metricsEnabled()) return true;
  metrics_ = std::make_unique<Metrics>(DVM_VERSION);
  try {
    metrics_->serve(serverLoop(), settings_.metricsAddress,
                    settings_.metricsPort);
  } catch (const std::exception& e) {
    std::cerr << "dvm: " << e.what() << "\n";
    return false;
  }
  return true;
}

bool Node::openState() {
  for (const ItemSetting& item : settings_.items) {
    units_[item.code] = item.count;
  }
  if (settings_.statePath.empty()) return true;
  store_ = openStateFile(settings_, &units_);
  return store_ != nullptr;
}

bool Node::buildMachine() {
  std::map<Item, int> stocks;
  for (const Item& item : catalogueOf(settings_)) {
    stocks[item] = units_[item.code];
  }
  if (metrics_) events_.add(metrics_.get());
  if (logged_) events_.add(logged_.get());
  peerLink_ = std::make_unique<TcpPeerLink>(questionSource(settings_));
  MachineLinks links;
  links.store = store_.get();
  links.peers = peerLink_.get();
  links.events = &events_;
  if (metrics_) {
    Metrics* const watched = metrics_.get();
    links.onStateWrite = [watched](double seconds) {
      watched->stateWritten(seconds);
    };
  }
  dvm_ = std::make_unique<DVM>(
      settings_.dvmId, Location(settings_.x, settings_.y), std::move(stocks),
      catalogueOf(settings_), std::list<Sale>{}, otherMachinesOf(settings_),
      links);
  std::string error;
  if (!dvm_->loadHeldCodes(&error)) {
    std::cerr << "dvm: cannot read state file " << settings_.statePath << ": "
              << error << "\n";
    return false;
  }
  dvm_->setHoldLimit(settings_.maxHeldUnits);
  dvm_->setSearch(searchOf(settings_));
  dvm_->setPlace(settings_.place);
  controller_ = std::make_unique<Controller>(dvm_.get(), std::cin, std::cout,
                                             std::cerr, wrongCodeCounter());
  return true;
}

WrongCodeCounter Node::wrongCodeCounter() const {
  if (!metrics_) return nullptr;
  Metrics* const watched = metrics_.get();
  return
      [watched](const std::string& frontEnd) { watched->wrongCode(frontEnd); };
}

void Node::openRequestServer() {
  RequestCounter counter;
  RefusalCounter refusals;
  if (metrics_) {
    Metrics* const watched = metrics_.get();
    counter = [watched](wire::RequestKind kind, RequestResult result) {
      watched->requestServed(kind, result);
    };
    refusals = [watched](RefusalReason reason) {
      watched->connectionRefused(reason);
    };
  }
  requests_ = std::make_unique<PeerRequestHandler>(
      dvm_.get(), controller_->getLocation(), counter, refusals);
  if (metrics_ || log_) {
    serverMetrics_ =
        std::make_unique<ServerMetrics>(metrics_.get(), log_.get());
  }
  RequestServerOptions options;
  options.listenAddress = settings_.listenAddress;
  options.port = settings_.port;
  options.timeoutMs = settings_.timeoutMs;
  options.maxConnections = settings_.maxConnections;
  options.maxPerAddress = settings_.maxPerAddress;
  fitOpenFiles(settings_, &options.maxConnections, &options.maxPerAddress);
  options.ioThreads = settings_.ioThreadCount();
  options.blocking = &serverLoop();
  // The watchdog is fed from the server's own loop, so a loop that hangs
  // is noticed.
  const std::chrono::microseconds watchdogInterval = notify::watchdogInterval();
  if (watchdogInterval.count() > 0) {
    options.tickMs = static_cast<int>(
        std::max<std::int64_t>(1, watchdogInterval.count() / 2000));
    options.onTick = [] { notify::ping(); };
  }
  server_ = std::make_unique<RequestServer>(options, *requests_,
                                            serverMetrics_.get());
  listening_ = server_->open();
  if (!listening_) {
    std::cerr << "dvm: cannot listen on " << settings_.listenAddress << ":"
              << settings_.port << ": " << server_->failure() << "\n";
  }
  accepting_ = listening_;
}

bool Node::startControl() {
  RequestServer* const server = server_.get();
  control_ = std::make_unique<NodeControl>(
      dvm_.get(), settings_,
      [server] { return static_cast<int>(server->stats().open); },
      [server] { return server->port(); });
  if (settings_.controlPath.empty()) return true;
  ControlServerSettings options;
  options.path = settings_.controlPath;
  if (settings_.controlGid != static_cast<gid_t>(-1)) {
    options.group = settings_.controlGid;
  }
  NodeControl* const control = control_.get();
  controlServer_ = std::make_unique<ControlServer>(
      serverLoop(), options, [control](const nlohmann::json& request) {
        return handleControlRequest(request, *control);
      });
  std::string error;
  if (!controlServer_->start(&error)) {
    std::cerr << "dvm: " << error << "\n";
    return false;
  }
  return true;
}

bool Node::startKiosk() {
  if (!settings_.kioskEnabled()) return true;
  kioskApi_ = std::make_unique<KioskApi>(
      dvm_.get(),
      KioskSettings{settings_.kioskIdleSeconds, settings_.timeoutMs,
                    settings_.kioskCodeSeconds},
      wrongCodeCounter());
  kiosk_ = std::make_unique<KioskServer>(
      serverLoop(), kioskApi_.get(),
      KioskServerOptions{settings_.kioskAddress, settings_.kioskPort});
  std::string error;
  if (!kiosk_->start(&error)) {
    std::cerr << "dvm: --kiosk: " << error << "\n";
    return false;
  }
  std::cerr << "dvm: kiosk page at http://" << settings_.kioskAddress << ":"
            << kiosk_->port() << "/\n";
  return true;
}

ServerLoop& Node::serverLoop() {
  // Its workers answer the control channel's requests and release the
  // bookings whose answer did not reach the asker; with the kiosk, one more
  // for a purchase that waits on other machines.
  if (!serverLoop_) {
    serverLoop_ =
        std::make_unique<ServerLoop>(settings_.kioskEnabled() ? 2 : 1);
  }
  return *serverLoop_;
}

void Node::watchMachine() {
  if (!metrics_) return;
  DVM* const dvm = dvm_.get();
  NodeControl* const control = control_.get();
  metrics_->setMachineSource([dvm, control] {
    MachineView view;
    view.machine = dvm->getDvmId();
    view.x = dvm->getLocation().getX();
    view.y = dvm->getLocation().getY();
    const std::map<std::string, int> low = control->lowStock();
    for (const StockLine& line : dvm->stockLines()) {
      ItemView item{line.item.code, line.item.name, line.item.price,
                    line.units,     line.held,      std::nullopt};
      const auto level = low.find(line.item.code);
      if (level != low.end()) item.lowUnits = level->second;
      view.items.push_back(std::move(item));
    }
    for (const OtherDVM& other : dvm->getOtherDvms()) {
      view.peers.push_back(other.getDvmId());
    }
    view.marksDown = dvm->searchSettings().marksDown();
    const HeldSummary held = dvm->heldSummary();
    view.heldCodes = held.codes;
    view.oldestHeldSeconds = held.oldestAgeSeconds;
    return view;
  });
  const std::atomic<bool>* const accepting = &accepting_;
  metrics_->addHealthCheck([dvm, accepting]() -> Status {
    if (!*accepting)
      return Status::Error("the request server is not accepting");
    const StoreHealth health = dvm->store().health();
    if (health.fault != StoreFault::kNone) {
      return Status::Error(health.detail +
                           (health.rescue.empty()
                                ? std::string()
                                : "; rescue copy: " + health.rescue));
    }
    if (!dvm->store().isWritable()) {
      return Status::Error("the state file " + dvm->store().path() +
                           " cannot be written");
    }
    return Status::Ok();
  });
  metrics_->addHealthCheck([dvm]() -> Status {
    if (!dvm->stateWritesFailing()) return Status::Ok();
    return Status::Error("writes to the state file " +
                         (dvm->store().path().empty() ? std::string("in memory")
                                                      : dvm->store().path()) +
                         " fail");
  });
}

void Node::startServing() {
  if (listening_) {
    RequestServer* const server = server_.get();
    Controller* const controller = controller_.get();
    serving_ =
        std::thread([controller, server] { controller->runServer(*server); });
  }
  Event start(EventKind::kStart);
  start.detail = "listen=" + settings_.listenAddress + ":" +
                 std::to_string(server_->port()) + " state=" +
                 (settings_.statePath.empty() ? std::string("memory")
                                              : settings_.statePath);
  dvm_->recordEvent(start);
  if (listening_) {
    notify::ready("serving on port " + std::to_string(server_->port()));
  }
}

void Node::startBackground() {
  background_ = std::make_unique<Stopper>();
  expiry_ = std::thread([this] {
    // The state file is compared with its path four times a second; the
    // clock and held codes past their time are looked at once a second.
    StoreFault reported = StoreFault::kNone;
    ClockStepWatch clockSteps(dvm_->clock());
    for (int tick = 1; background_->sleepFor(std::chrono::milliseconds(250));
         ++tick) {
      if (store_)
        reportStoreFault(store_->checkHealth(), &reported, store_.get(),
                         dvm_.get());
      if (tick % 4 != 0) continue;
      if (const std::optional<std::int64_t> step = clockSteps.check()) {
        Event stepped(EventKind::kClockStep);
        stepped.value = *step;
        stepped.detail = "the wall clock stepped by " + std::to_string(*step) +
                         " s; held codes age on the monotonic clock";
        dvm_->recordEvent(stepped);
      }
      const double hours = control_->holdHours();
      if (hours > 0) {
        dvm_->releaseExpired(static_cast<std::int64_t>(hours * 3600));
      }
    }
  });
  // Probes wait on other machines, so they run apart from the work above;
  // the stop cancels one in flight. A machine is probed as its back-off
  // ends; the thread looks again at least once a second.
  probing_ = std::thread([this] {
    const std::chrono::milliseconds most(1000);
    while (background_->sleepFor(
        std::max(dvm_->untilProbeDue(most), std::chrono::milliseconds(10)))) {
      dvm_->probeDuePeers();
    }
  });
}

void Node::stop(const std::string& why) {
  std::call_once(stopOnce_, [&] {
    notify::stopping("stopping: " + why);
    accepting_ = false;
    dvm_->stopAsking();
    server_->stop();
    if (serving_.joinable()) serving_.join();
    if (controlServer_) controlServer_->stop();
    control_->stopReloading();
    if (kiosk_) kiosk_->stop();
    dvm_->activities().waitIdle(
        std::chrono::milliseconds(2 * settings_.timeoutMs + 1000));
    background_->stop();
    if (expiry_.joinable()) expiry_.join();
    if (probing_.joinable()) probing_.join();
    Event stopped(EventKind::kStop);
    stopped.detail = why;
    dvm_->recordEvent(stopped);
    if (store_) store_->close();
    std::cout.flush();
  });
}

// The signal thread ends after a stop signal, or when told to quit; run()
// joins it before it returns.
void Node::startSignals() {
  signals_ = std::thread([this] {
    while (true) {
      int signal = 0;
      if (sigwait(&handled_, &signal) != 0) continue;
      if (quit_) return;
      if (signal == SIGTERM || signal == SIGINT) {
        stop(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        // A console that still waits for input cannot be woken: the node
        // ends here, its state already closed.
        if (consoleRunning_) std::_Exit(0);
        return;
      }
      onSignal(signal);
    }
  });
}

void Node::onSignal(int signal) {
  if (signal == SIGHUP) {
    control_->requestReload();
  } else if (signal == SIGUSR1) {
    if (log_) log_->reopen();
  }
}

void Node::runConsole() {
  if (!settings_.noConsole) controller_->run();
  consoleRunning_ = false;
}

int runNode(const NodeSettings& settings) { return Node(settings).run(); }
