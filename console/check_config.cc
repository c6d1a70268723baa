/*
 * Checks a node's configuration without starting the node. After parsing, checkConfig looks for
 * faults in a fixed order: two listeners on one port, a state file that fails inspection, a
 * control or log path that cannot be made, and ports that cannot be bound. The text helpers hand
 * back a reason, with an empty string for no fault, and the first reason found ends the check with
 * status 2. The settings are printed only once all of this has passed, so a fault found after
 * parsing leaves `out` untouched.
 */
#include "console/check_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "console/node_control.h"
#include "console/options.h"
#include "core/state_store.h"
#include "net/control_client.h"

namespace {

// A TCP port the node listens on, and the settings that give it, as the
// operator writes them ("--metrics 127.0.0.1:9100").
struct Listener {
  std::string address;
  int port;
  std::string setting;
};

// The main listener comes first, then metrics and kiosk if enabled. clashAmong relies on this
// order to name the later, optional setting as the one that clashes with an earlier one.
std::vector<Listener> listenersOf(const NodeSettings& s) {
  std::vector<Listener> listeners = {
      {s.listenAddress, s.port,
       "--listen " + s.listenAddress + " --port " + std::to_string(s.port)}};
  // Metrics and kiosk are written as one option with ADDRESS:PORT, unlike the main listener, whose
  // address and port come from two options.
  const auto add = [&](const char* option, const std::string& address,
                       int port) {
    listeners.push_back(
        {address, port,
         std::string(option) + " " + address + ":" + std::to_string(port)});
  };
  if (s.metricsEnabled()) add("--metrics", s.metricsAddress, s.metricsPort);
  if (s.kioskEnabled()) add("--kiosk", s.kioskAddress, s.kioskPort);
  return listeners;
}

// Why two of the node's servers cannot both listen as set; empty when they
// can. Port 0 takes any free port, so it never clashes.
std::string clashAmong(const std::vector<Listener>& listeners) {
  // Compares each listener with those before it, so a pair is looked at once. With all three
  // present the order is main and metrics, main and kiosk, metrics and kiosk.
  for (std::size_t i = 1; i < listeners.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      const Listener& a = listeners[k];
      const Listener& b = listeners[i];
      // Testing one side for 0 is enough: if only b's port is 0, the ports differ and the pair is
      // skipped anyway.
      if (a.port == 0 || a.port != b.port) continue;
      const std::string port = std::to_string(a.port);
      const std::string clash = b.setting + " clashes with " + a.setting + ": ";
      if (a.address == b.address) {
        return clash + "both would listen on port " + port + " of " + a.address;
      }
      if (a.address == "0.0.0.0" || b.address == "0.0.0.0") {
        return clash + "0.0.0.0 takes port " + port + " of every address";
      }
    }
  }
  return "";
}

// Why `listener` cannot listen now (its port is taken, its address is not
// this host's, ...); empty when a socket binds there. The socket is closed
// at once. Binds as the servers do, reusing a port that only waits out
// closed connections.
std::string cannotListen(const Listener& listener) {
  if (listener.port == 0) return "";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
  // Has to be set before bind to have an effect. On Linux, bind still fails while another socket
  // listens on the port, so a port in real use is still found.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(listener.port));
  ::inet_pton(AF_INET, listener.address.c_str(), &address.sin_addr);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                            sizeof(address)) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (bound) return "";
  return listener.setting + ": cannot listen on " + listener.address + ":" +
         std::to_string(listener.port) + ": " + std::strerror(error);
}

// The folder that holds `path`.
std::string folderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  // The slash is kept so that a file in the root folder gives "/" and not an empty path: "/a"
  // gives "/", "/run/dvm/a" gives "/run/dvm/", and a bare "a" gives ".".
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Why a file cannot be made at `path` at start-up; empty when it can.
std::string cannotMakeIn(const std::string& path) {
  const std::string folder = folderOf(path);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return "the folder " + folder + " does not exist";
  }
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  // Making an entry in a folder needs both write and search permission. access only asks and
  // creates nothing; it answers for the real user of this process, so the result holds for a node
  // started by the same user.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder " + folder + " is not writable: " + std::strerror(errno);
  }
  return "";
}

std::string stateLine(const NodeSettings& settings, const StateSummary& state) {
  if (settings.statePath.empty()) return "none (kept in memory)";
  std::ostringstream line;
  line << settings.statePath;
  if (!state.exists) {
    line << " (new: created at the first start)";
    return line.str();
  }
  line << " (schema version " << state.schemaVersion
       << (state.schemaVersion == 1 ? ", upgraded at start" : "") << ", "
       << state.bytes << " bytes, " << state.sales << " sales, "
       << state.heldCodes << " held codes)";
  return line.str();
}

// Labels are padded to 17 characters so that the values line up. The ports line that checkConfig
// adds afterwards follows the same width.
void printSettings(const NodeSettings& s, const StateSummary& state,
                   std::ostream& out) {
  out << "configuration    "
      << (s.configPath.empty() ? "none (options only)" : s.configPath) << '\n'
      << "machine          " << s.dvmId << " at (" << s.x << ", " << s.y << ")"
      << (s.place.empty() ? "" : ", " + s.place) << '\n'
      << "listen           " << s.listenAddress << ':' << s.port << '\n'
      << "timeout-ms       " << s.timeoutMs << '\n'
      << "connections      at most " << s.maxConnections << ", "
      << s.maxPerAddress << " from one address, " << s.ioThreadCount()
      << " I/O threads\n"
      << "state            " << stateLine(s, state) << '\n'
      << "control          "
      << (s.controlPath.empty() ? std::string("none") : s.controlPath)
      << (s.controlGroup.empty() ? "" : " (group " + s.controlGroup + ")")
      << '\n'
      << "metrics          "
      << (s.metricsEnabled()
              ? s.metricsAddress + ":" + std::to_string(s.metricsPort)
              : std::string("off"))
      << '\n'
      << "log              " << (s.logTarget.empty() ? "none" : s.logTarget)
      << '\n'
      << "hold-hours       ";
  if (s.holdHours > 0) {
    out << s.holdHours << '\n';
  } else {
    out << "never\n";
  }
  // Under kNearest the note is shown whatever markDown says; in another mode it depends on
  // markDown.
  out << "search           " << searchModeName(s.searchMode)
      << (s.searchMode == SearchMode::kNearest || s.markDown
              ? " (machines that fail are skipped while down)\n"
              : "\n");
  out << "kiosk            "
      << (s.kioskEnabled()
              ? s.kioskAddress + ":" + std::to_string(s.kioskPort) + " (idle " +
                    std::to_string(s.kioskIdleSeconds) + " s)"
              : std::string("off"))
      << '\n';
  out << (s.peers.empty() ? "peers            none\n" : "peers\n");
  for (const PeerSetting& peer : s.peers) {
    out << "  " << peer.dvmId << " at (" << peer.x << ", " << peer.y << ")  "
        << peer.host;
    if (peer.host != peer.ip) out << " (" << peer.ip << ")";
    out << ':' << peer.port << (peer.place.empty() ? "" : "  " + peer.place)
        << '\n';
  }
  out << "items\n";
  for (const ItemSetting& item : s.items) {
    // A count in the state file wins over the configured one. The configured count is shown for an
    // item the state has no entry for, such as one newly added to the settings.
    const auto stored = state.units.find(item.code);
    out << "  " << item.code << "  " << item.name << "  " << item.price
        << " won  ";
    if (stored != state.units.end()) {
      out << stored->second << " units (stored)\n";
    } else {
      out << item.count << " units (configured)\n";
    }
  }
}

// Why the control socket or the event log file cannot be made; empty when
// they can.
std::string fileFault(const NodeSettings& s) {
  if (!s.controlPath.empty()) {
    const std::string why = cannotMakeIn(s.controlPath);
    if (!why.empty()) return "--control \"" + s.controlPath + "\": " + why;
  }
  // "journal" is a target of its own and not a path, so there is no file to test.
  if (s.logTarget.empty() || s.logTarget == "journal") return "";
  struct stat info {};
  const bool exists = ::stat(s.logTarget.c_str(), &info) == 0;
  // An existing log file only has to be writable itself; its folder matters only when the file
  // must first be created.
  const std::string why =
      exists ? (::access(s.logTarget.c_str(), W_OK) == 0
                    ? ""
                    : std::string("the file is not writable: ") +
                          std::strerror(errno))
             : cannotMakeIn(s.logTarget);
  return why.empty() ? "" : "--log \"" + s.logTarget + "\": " + why;
}

// Whether a node answers at the control socket `path`.
bool nodeAnswersAt(const std::string& path) {
  if (path.empty()) return false;
  const ControlExchange exchange =
      exchangeControl(path, R"({"command":"status"})", 2000);
  // Any outcome other than kAnswered counts as no running node, and checkConfig then tests the
  // ports by binding them.
  return exchange.status == ControlExchange::Status::kAnswered;
}

}  // namespace

int checkConfig(const std::vector<std::string>& arguments, std::ostream& out,
                std::ostream& err, HostLookup lookUp) {
  // Text that parseOptions writes here reaches `out` only when it decides against a run; the exit
  // status is then the parser's own.
  std::ostringstream help;
  // Run before a start and a reload, so a name service that does not answer
  // fails the check within the reload's limit instead of holding it.
  const ParsedOptions parsed = parseOptions(
      arguments, help, err,
      timeLimitedLookup(NodeControl::kLookupLimit, nullptr, std::move(lookUp)));
  if (!parsed.run) {
    out << help.str();
    return parsed.exitStatus;
  }
  const NodeSettings& settings = parsed.settings;
  // Returns the exit status so that a caller can report and leave in one statement. Calling it
  // twice would break the promise of a single line.
  const auto fault = [&err](const std::string& line) {
    err << "dvm: " << line << '\n';
    return 2;
  };
  const std::vector<Listener> listeners = listenersOf(settings);
  // cannotListen could not find such a clash: it closes each socket before the next one is tried,
  // so both binds would succeed.
  std::string why = clashAmong(listeners);
  if (!why.empty()) return fault(why);
  // Stays as constructed when no state path is set, and printSettings still reads it.
  StateSummary state;
  if (!settings.statePath.empty()) {
    const Status status =
        StateStore::inspect(settings.statePath, settings.stateInit, &state);
    if (!status.ok()) return fault(status.message());
  }
  why = fileFault(settings);
  if (!why.empty()) return fault(why);
  // A running node of this configuration holds its ports, and a reload
  // keeps them.
  const bool running = nodeAnswersAt(settings.controlPath);
  for (const Listener& listener : listeners) {
    why = running ? "" : cannotListen(listener);
    if (!why.empty()) return fault(why);
  }
  printSettings(settings, state, out);
  out << "ports            "
      << (running ? "held by the node that answers at " + settings.controlPath
                  : std::string("free"))
      << "\n";
  out << "configuration ok\n";
  return 0;
}
