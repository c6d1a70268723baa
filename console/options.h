#ifndef DVM_CONSOLE_OPTIONS_H_
#define DVM_CONSOLE_OPTIONS_H_

#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/other_dvm.h"
#include "core/peer_search.h"
#include "kiosk/kiosk_api.h"
#include "net/name_lookup.h"
#include "net/request_server.h"

// One other machine: its number, position and where its server listens.
// `ip` is `host` resolved to dotted IPv4; `place` names where the machine
// stands (empty: not given).
struct PeerSetting {
  int dvmId;
  int x;
  int y;
  std::string host;
  std::string ip;
  int port;
  std::string place = {};

  template <typename Self>
  static auto membersOf(Self& s) {
    return std::tie(s.dvmId, s.x, s.y, s.host, s.ip, s.port, s.place);
  }
};

// One catalogue entry and its units on hand at start.
struct ItemSetting {
  std::string code;
  std::string name;
  int price;
  int count;

  template <typename Self>
  static auto membersOf(Self& s) {
    return std::tie(s.code, s.name, s.price, s.count);
  }
};

// Everything a node is started with. The defaults are the built-in set-up;
// console/settings.cc reads each setting into its member and shows these
// defaults in the help.
struct NodeSettings {
  int dvmId = 1;
  int x = 1;
  int y = 2;
  // Where this machine stands, as the kiosk shows it; empty: not given.
  std::string place = {};
  std::string listenAddress = kEveryAddress;
  int port = kDefaultServerPort;
  // This machine's own address in the --fleet file (dotted IPv4); empty
  // without one.
  std::string fleetAddress;
  std::vector<PeerSetting> peers = {
      {2, 3, 4, "127.0.0.1", "127.0.0.1", 9000},
      {3, 5, 6, "127.0.0.1", "127.0.0.1", 9000},
  };
  std::vector<ItemSetting> items = {
      {"01", "콜라", 1500, 10},
      {"02", "사이다", 1400, 10},
  };
  int timeoutMs = kDefaultTimeoutMs;
  // Empty: stock and sales are kept in memory only.
  std::string statePath;
  // Allows the state to be created in an existing empty file.
  bool stateInit = false;
  // Open request-server connections in all, and from one source address
  // (never more than maxConnections).
  int maxConnections = kDefaultMaxConnections;
  int maxPerAddress = kDefaultMaxPerAddress;
  // Threads serving network input and output; 0: see ioThreadCount().
  int ioThreads = 0;
  // Path of the local control socket; empty: no control channel.
  std::string controlPath;
  // Group owning the control socket (mode 0660) and its id; empty name: mode
  // 0600 and controlGid is (gid_t)-1, which chown leaves unchanged.
  std::string controlGroup;
  gid_t controlGid = static_cast<gid_t>(-1);
  // Where metrics are served: dotted IPv4 and a port (0: any free port);
  // an empty address turns metrics off.
  std::string metricsAddress;
  int metricsPort = 0;
  // Event log: "journal", a file path, or empty for none.
  std::string logTarget;
  // Hours after which a held prepayment is released; 0: never.
  double holdHours = 0;
  // Units that the codes of one other machine may hold here at once; past
  // it a prepayment is refused. 0: no limit.
  int maxHeldUnits = 0;
  // How a machine that falls short finds a supplier, and whether machines
  // that fail are skipped while down (always so with kNearest).
  SearchMode searchMode = SearchMode::kAll;
  bool markDown = false;
  // The least delay before an exchange opens a second connection to the
  // same machine; 0: never.
  int hedgeMs = 10;
  // No menu and no input read: the node only serves (as a service).
  bool noConsole = false;
  // Low-stock levels by item code, for metrics and alerts; empty: none.
  std::map<std::string, int> lowStock;
  // Where the kiosk page is served: dotted IPv4 and a port (0: any free
  // port); an empty address turns it off. Seconds without a touch after
  // which the page starts over, and seconds a prepaid code stays on it.
  std::string kioskAddress;
  int kioskPort = 0;
  int kioskIdleSeconds = KioskSettings().idleSeconds;
  int kioskCodeSeconds = KioskSettings().codeSeconds;

  // The file --config named (empty: none) and argv as given, argv[0] first:
  // parseOptions(arguments, ...) reads the settings again.
  std::string configPath;
  std::vector<std::string> arguments;

  bool metricsEnabled() const { return !metricsAddress.empty(); }
  bool kioskEnabled() const { return !kioskAddress.empty(); }
  // ioThreads as the request server resolves it (resolveIoThreads).
  int ioThreadCount() const { return resolveIoThreads(ioThreads); }

  // Every member, once: equality compares these, and options.cc checks at
  // compile time that none is left out.
  template <typename Self>
  static auto membersOf(Self& s) {
    return std::tie(
        s.dvmId, s.x, s.y, s.place, s.listenAddress, s.port, s.fleetAddress,
        s.peers, s.items, s.timeoutMs, s.statePath, s.stateInit,
        s.maxConnections, s.maxPerAddress, s.ioThreads, s.controlPath,
        s.controlGroup, s.controlGid, s.metricsAddress, s.metricsPort,
        s.logTarget, s.holdHours, s.maxHeldUnits, s.searchMode, s.markDown,
        s.hedgeMs, s.noConsole, s.lowStock, s.kioskAddress, s.kioskPort,
        s.kioskIdleSeconds, s.kioskCodeSeconds, s.configPath, s.arguments);
  }
};

// Member by member, as membersOf lists them.
bool operator==(const PeerSetting& a, const PeerSetting& b);
bool operator==(const ItemSetting& a, const ItemSetting& b);
bool operator==(const NodeSettings& a, const NodeSettings& b);

// The outcome of reading the command line and the configuration file. When
// `run` is false the program ends at once with `exitStatus`: 0 after help or
// version text, 2 after a bad setting.
struct ParsedOptions {
  bool run;
  int exitStatus;
  NodeSettings settings;
};

// Reads the options of `argv` and the TOML file that --config names (the
// command line wins over the file), then checks every setting. Help and
// version text go to `out`; a bad setting is reported as one line on `err`.
// Resolves peer host names and the control group. Nothing is started; any
// thread may call it, again and again (a reload reads the same file anew).
ParsedOptions parseOptions(int argc, const char* const* argv, std::ostream& out,
                           std::ostream& err);
// The same with argv as a list, argv[0] first (see NodeSettings::arguments).
ParsedOptions parseOptions(const std::vector<std::string>& arguments,
                           std::ostream& out, std::ostream& err);
// The same, looking up the other machines' host names with `lookup`.
ParsedOptions parseOptions(const std::vector<std::string>& arguments,
                           std::ostream& out, std::ostream& err,
                           const HostLookup& lookup);

#endif  // DVM_CONSOLE_OPTIONS_H_
