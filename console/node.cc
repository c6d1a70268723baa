#include "console/node.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console/control_commands.h"
#include "console/controller.h"
#include "console/node_control.h"
#include "core/dvm.h"
#include "core/state_store.h"
#include "kiosk/kiosk_api.h"
#include "kiosk/kiosk_server.h"
#include "net/control_server.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/tcp_peer_link.h"
#include "net/wire.h"
#include "service/event_log.h"
#include "service/metrics.h"
#include "service/notify.h"

namespace {

// Opens the state file and reads the stored units and held codes; stores
// the configured units of items the file does not hold yet. Null, with the
// reason written to standard error, when the file cannot serve.
std::unique_ptr<StateStore> openState(const NodeSettings& settings,
                                      std::map<std::string, int>* units,
                                      std::vector<HeldCode>* held) {
  std::string error;
  std::unique_ptr<StateStore> store =
      StateStore::open(settings.statePath, settings.stateInit, &error);
  std::map<std::string, int> stored;
  if (store && !store->load(&stored, held, &error)) {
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

// The event log leaves out exchanges with other machines that went well:
// those are counted in the metrics, not told one by one.
class LoggedEvents : public EventListener {
 public:
  explicit LoggedEvents(EventLog* log) : log_(log) {}
  void onEvent(const Event& event) override {
    if (event.kind == EventKind::kPeerExchange && event.result == "answered") {
      return;
    }
    log_->onEvent(event);
  }

 private:
  EventLog* const log_;
};

// The request server's connections, as the metrics count them.
class ServerMetrics : public RequestServerObserver {
 public:
  explicit ServerMetrics(Metrics* metrics) : metrics_(metrics) {}
  void onConnectionOpened() override { metrics_->connectionOpened(); }
  void onConnectionRefused(RefusalReason reason) override {
    metrics_->connectionRefused(reason == RefusalReason::kLimit
                                    ? ConnectionRefusal::kLimit
                                    : ConnectionRefusal::kPerAddress);
  }
  void onConnectionClosed(RequestOutcome outcome,
                          std::string_view text) override {
    metrics_->connectionClosed();
    if (outcome == RequestOutcome::kIncomplete) {
      const std::string request(text);
      const wire::RequestKind kind = wire::requestKind(request);
      metrics_->requestServed(kind == wire::RequestKind::kStockQuestion
                                  ? RequestType::kStock
                              : kind == wire::RequestKind::kPrepaymentRequest
                                  ? RequestType::kPrepay
                                  : RequestType::kUnknown,
                              RequestResult::kTimeout);
    } else if (outcome == RequestOutcome::kUndelivered) {
      metrics_->requestServed(RequestType::kUnknown, RequestResult::kError);
    }
  }

 private:
  Metrics* const metrics_;
};

// Sleeps until `period` has passed or stop() is called. Any thread.
class Stopper {
 public:
  bool sleepFor(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopped_.wait_for(lock, period, [this] { return stop_; });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;  // guarded by mutex_
};

}  // namespace

int runNode(const NodeSettings& settings) {
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread started from here on leaves these signals to the signal
  // thread below.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    sigaddset(&handled, signal);
  }
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  std::unique_ptr<EventLog> log;
  std::unique_ptr<LoggedEvents> logged;
  if (!settings.logTarget.empty()) {
    try {
      log = std::make_unique<EventLog>(settings.dvmId, settings.logTarget);
    } catch (const std::exception& e) {
      std::cerr << "dvm: " << e.what() << "\n";
      return 2;
    }
    logged = std::make_unique<LoggedEvents>(log.get());
  }
  std::unique_ptr<Metrics> metrics;
  if (settings.metricsEnabled()) {
    metrics = std::make_unique<Metrics>(DVM_VERSION);
    try {
      metrics->serve(settings.metricsAddress, settings.metricsPort);
    } catch (const std::exception& e) {
      std::cerr << "dvm: " << e.what() << "\n";
      return 2;
    }
  }

  std::map<std::string, int> units;
  for (const ItemSetting& item : settings.items) units[item.code] = item.count;
  std::vector<HeldCode> held;
  std::unique_ptr<StateStore> store;
  if (!settings.statePath.empty()) {
    store = openState(settings, &units, &held);
    if (!store) return 2;
  }

  std::map<Item, int> stocks;
  for (const Item& item : catalogueOf(settings))
    stocks[item] = units[item.code];
  EventFanout events;
  if (metrics) events.add(metrics.get());
  if (logged) events.add(logged.get());
  TcpPeerLink peerLink;
  MachineLinks links;
  links.store = store.get();
  links.peers = &peerLink;
  links.events = &events;
  if (metrics) {
    Metrics* const watched = metrics.get();
    links.onStateWrite = [watched](double seconds) {
      watched->stateWritten(seconds);
    };
  }
  DVM dvm(settings.dvmId, Location(settings.x, settings.y), std::move(stocks),
          catalogueOf(settings), {}, otherMachinesOf(settings), links);
  dvm.restoreHeldCodes(held);
  Controller controller(&dvm);

  RequestCounter counter;
  if (metrics) {
    Metrics* const watched = metrics.get();
    counter = [watched](const char* type, const char* result) {
      watched->requestServed(
          std::strcmp(type, "stock") == 0    ? RequestType::kStock
          : std::strcmp(type, "prepay") == 0 ? RequestType::kPrepay
                                             : RequestType::kUnknown,
          std::strcmp(result, "answered") == 0  ? RequestResult::kAnswered
          : std::strcmp(result, "refused") == 0 ? RequestResult::kRefused
                                                : RequestResult::kUnreadable);
    };
  }
  PeerRequestHandler requests(&dvm, controller.getLocation(), counter);
  std::unique_ptr<ServerMetrics> serverMetrics;
  if (metrics) serverMetrics = std::make_unique<ServerMetrics>(metrics.get());
  RequestServerOptions serverOptions;
  serverOptions.listenAddress = settings.listenAddress;
  serverOptions.port = settings.port;
  serverOptions.timeoutMs = settings.timeoutMs;
  serverOptions.maxConnections = settings.maxConnections;
  serverOptions.maxPerAddress = settings.maxPerAddress;
  serverOptions.ioThreads = settings.ioThreadCount();
  // The watchdog is fed from the server's own loop, so a loop that hangs
  // is noticed.
  const std::chrono::microseconds watchdogInterval = notify::watchdogInterval();
  if (watchdogInterval.count() > 0) {
    serverOptions.tickMs = static_cast<int>(
        std::max<std::int64_t>(1, watchdogInterval.count() / 2000));
    serverOptions.onTick = [] { notify::ping(); };
  }
  RequestServer server(serverOptions, requests, serverMetrics.get());
  const bool listening = server.open();
  if (!listening) {
    std::cerr << "dvm: cannot listen on " << settings.listenAddress << ":"
              << settings.port << ": " << server.failure() << "\n";
  }
  std::atomic<bool> accepting{listening};

  NodeControl control(
      &dvm, settings,
      [&server] { return static_cast<int>(server.stats().open); },
      [&server] { return server.port(); });
  std::unique_ptr<ControlServer> controlServer;
  if (!settings.controlPath.empty()) {
    ControlServerSettings options;
    options.path = settings.controlPath;
    if (settings.controlGid != static_cast<gid_t>(-1)) {
      options.group = settings.controlGid;
    }
    controlServer = std::make_unique<ControlServer>(
        options, [&control](const nlohmann::json& request) {
          return handleControlRequest(request, control);
        });
    std::string error;
    if (!controlServer->start(&error)) {
      std::cerr << "dvm: " << error << "\n";
      return 2;
    }
  }
  if (metrics) {
    metrics->setUnitsSource([&dvm] {
      std::vector<ItemUnits> units;
      for (const StockLine& line : dvm.stockLines()) {
        units.push_back(ItemUnits{line.item.code, line.units, line.held});
      }
      return units;
    });
    metrics->setReadinessCheck([&dvm, &accepting]() -> std::string {
      if (!accepting) return "the request server is not accepting";
      if (!dvm.store().isWritable()) {
        return "the state file " + dvm.store().path() + " cannot be written";
      }
      return "";
    });
  }

  std::unique_ptr<KioskApi> kioskApi;
  std::unique_ptr<KioskServer> kiosk;
  if (settings.kioskEnabled()) {
    kioskApi = std::make_unique<KioskApi>(
        &dvm, KioskSettings{settings.kioskIdleSeconds, settings.timeoutMs});
    kiosk = std::make_unique<KioskServer>(
        kioskApi.get(),
        KioskServerOptions{settings.kioskAddress, settings.kioskPort});
    std::string error;
    if (!kiosk->start(&error)) {
      std::cerr << "dvm: --kiosk: " << error << "\n";
      return 2;
    }
    std::cerr << "dvm: kiosk page at http://" << settings.kioskAddress << ":"
              << kiosk->port() << "/\n";
  }

  std::thread serving;
  if (listening) {
    serving = std::thread([&server] {
      std::cout << ("DVM Controller Server is running on port " +
                    std::to_string(server.port()) + "...\n")
                << std::flush;
      server.serve();
    });
  }
  Event start(EventKind::kStart);
  start.detail =
      "listen=" + settings.listenAddress + ":" + std::to_string(server.port()) +
      " state=" +
      (settings.statePath.empty() ? std::string("memory") : settings.statePath);
  dvm.recordEvent(start);
  if (listening)
    notify::ready("serving on port " + std::to_string(server.port()));

  Stopper background;
  std::thread expiry([&] {
    while (background.sleepFor(std::chrono::seconds(1))) {
      const double hours = control.holdHours();
      if (hours > 0) {
        dvm.releaseExpired(static_cast<std::int64_t>(hours * 3600));
      }
    }
  });
  // Stops the node, once: no new connections, exchanges in flight and a
  // paid purchase finish, then the state file is closed cleanly.
  std::once_flag stopOnce;
  const auto stopNode = [&](const std::string& why) {
    std::call_once(stopOnce, [&] {
      notify::stopping();
      accepting = false;
      server.stop();
      if (serving.joinable()) serving.join();
      if (controlServer) controlServer->stop();
      if (kiosk) kiosk->stop();
      dvm.waitIdle(std::chrono::milliseconds(2 * settings.timeoutMs + 1000));
      background.stop();
      if (expiry.joinable()) expiry.join();
      Event stop(EventKind::kStop);
      stop.detail = why;
      dvm.recordEvent(stop);
      if (store) store->close();
      std::cout.flush();
    });
  };

  // The signal thread ends after a stop signal, or when told to quit; the
  // console thread joins it before runNode returns.
  std::atomic<bool> consoleRunning{true};
  std::atomic<bool> quit{false};
  std::thread signals([&] {
    while (true) {
      int signal = 0;
      if (sigwait(&handled, &signal) != 0) continue;
      if (quit) return;
      if (signal == SIGHUP) {
        const ControlResult<ReloadReport> result = control.reload();
        if (log && !result.ok()) {
          log->message(EventLog::Level::kWarning,
                       "reload failed: " + result.reason());
        }
      } else if (signal == SIGUSR1) {
        if (log) log->reopen();
      } else {
        stopNode(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        // A console that still waits for input cannot be woken: the node
        // ends here, its state already closed.
        if (consoleRunning) std::_Exit(0);
        return;
      }
    }
  });

  controller.run();
  consoleRunning = false;
  if (!listening) {
    stopNode("no request server");
    quit = true;
    pthread_kill(signals.native_handle(), SIGUSR1);
    signals.join();
    return 1;
  }
  // Without a console the node serves until a stop signal.
  signals.join();
  return 0;
}
