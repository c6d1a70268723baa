#ifndef DVM_CONSOLE_NODE_H_
#define DVM_CONSOLE_NODE_H_

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/options.h"
#include "core/events.h"
#include "core/guess_limit.h"
#include "core/state_store.h"

class ControlServer;
class Controller;
class DVM;
class EventLog;
class KioskApi;
class KioskServer;
class Metrics;
class NodeControl;
class PeerRequestHandler;
class RequestServer;
class RequestServerObserver;
class ServerLoop;
class Stopper;
class TcpPeerLink;

// One running machine: its parts started in order (signals blocked, event
// log, metrics, state file, machine, request server, control channel, kiosk
// page, background work, signal thread), the menu on the calling thread, then
// the parts stopped. A part is a start method that says whether the node can go
// on and, where it needs one, a step in stop(). Used from one thread, once.
class Node {
 public:
  explicit Node(NodeSettings settings);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts every part, runs the menu until its input ends and, without a
  // console, serves until a stop signal. Returns the exit status.
  int run();

 private:
  void blockSignals();
  bool startEventLog();
  bool startMetrics();
  bool openState();
  // Builds the machine on the state read; false, with the reason on
  // standard error, when its held codes cannot be read.
  bool buildMachine();
  void openRequestServer();
  // Counts the front ends' wrong codes in the metrics; none without them.
  WrongCodeCounter wrongCodeCounter() const;
  bool startControl();
  bool startKiosk();
  ServerLoop& serverLoop();
  void watchMachine();
  void startServing();
  void startBackground();
  void startSignals();
  void runConsole();
  // Stops the node, once: no new connections, stock questions and probes
  // in flight cancelled, prepayments in flight and a paid purchase finish,
  // then the state file is closed cleanly. Called
  // from the signal thread or the console thread.
  void stop(const std::string& why);
  void onSignal(int signal);

  const NodeSettings settings_;
  sigset_t handled_;

  std::unique_ptr<EventLog> log_;
  std::unique_ptr<EventListener> logged_;
  // The loop of the control socket, metrics and kiosk servers; made by the
  // first of them and outliving them all.
  std::unique_ptr<ServerLoop> serverLoop_;
  std::unique_ptr<Metrics> metrics_;

  std::map<std::string, int> units_;  // stored or configured, by item code
  std::unique_ptr<StateStore> store_;

  EventFanout events_;
  std::unique_ptr<TcpPeerLink> peerLink_;
  std::unique_ptr<DVM> dvm_;
  std::unique_ptr<Controller> controller_;

  std::unique_ptr<PeerRequestHandler> requests_;
  std::unique_ptr<RequestServerObserver> serverMetrics_;
  std::unique_ptr<RequestServer> server_;
  bool listening_ = false;
  std::atomic<bool> accepting_{false};

  std::unique_ptr<NodeControl> control_;
  std::unique_ptr<ControlServer> controlServer_;

  std::unique_ptr<KioskApi> kioskApi_;
  std::unique_ptr<KioskServer> kiosk_;

  std::thread serving_;
  std::unique_ptr<Stopper> background_;
  std::thread expiry_;
  std::thread probing_;

  std::once_flag stopOnce_;
  std::atomic<bool> consoleRunning_{true};
  std::atomic<bool> quit_{false};
  std::thread signals_;
};

// Runs the machine `settings` describe (see Node). Returns the exit status.
int runNode(const NodeSettings& settings);

#endif  // DVM_CONSOLE_NODE_H_
