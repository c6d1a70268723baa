/*
 * Tests a node's command line and the files it names, then prints the settings that result,
 * without starting the node. The options are parsed first, then the state file is inspected and
 * the control and log paths are tested. The first problem ends the check with one line on the
 * error stream, so the settings are printed only when everything has passed. What the inspection
 * finds is carried into the printout, where stored units take the place of configured ones.
 */
#include "console/check_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "console/node_control.h"
#include "console/options.h"
#include "core/state_store.h"

namespace {

// The folder that holds `path`.
std::string folderOf(const std::string& path) {
  // Keeps the slash, so "/ctl" gives "/" rather than an empty string; "logs/a.log" gives "logs/"
  // and a bare "a.log" gives ".".
  const std::string::size_type slash = path.rfind('/');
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
  // Making an entry in a folder needs both write and search permission. access() tests the real
  // user, so the answer holds for whoever runs the check.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder " + folder + " is not writable: " + std::strerror(errno);
  }
  return "";
}

// The summary counts only when there is a path and the file exists. A version 1 file reads like
// "s.db (schema version 1, upgraded at start, 4096 bytes, 0 sales, 0 held codes)".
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

void printSettings(const NodeSettings& s, const StateSummary& state,
                   std::ostream& out) {
  out << "configuration    "
      << (s.configPath.empty() ? "none (options only)" : s.configPath) << '\n'
      << "machine          " << s.dvmId << " at (" << s.x << ", " << s.y
      << ")\n"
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
  // The remark appears for the nearest search in any case, and for other modes only with markDown
  // set.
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
    out << ':' << peer.port << '\n';
  }
  out << "items\n";
  for (const ItemSetting& item : s.items) {
    // Looked up by item code. A stored count of 0 is still found and printed as stored; the
    // configured count shows only for an item the state does not have.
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

}  // namespace

int checkConfig(const std::vector<std::string>& arguments, std::ostream& out,
                std::ostream& err, HostLookup lookUp) {
  std::ostringstream help;
  // Run before a start and a reload, so a name service that does not answer
  // fails the check within the reload's limit instead of holding it.
  const ParsedOptions parsed = parseOptions(
      arguments, help, err,
      timeLimitedLookup(NodeControl::kLookupLimit, nullptr, std::move(lookUp)));
  // The parser decided that there is nothing to run. Its help text, held back until now, is
  // printed and its own exit status is passed on.
  if (!parsed.run) {
    out << help.str();
    return parsed.exitStatus;
  }
  const NodeSettings& settings = parsed.settings;
  // Returns the exit status, so each failed test can report and leave in one statement.
  const auto fault = [&err](const std::string& line) {
    err << "dvm: " << line << '\n';
    return 2;
  };
  // Stays at its defaults when the state is kept in memory.
  StateSummary state;
  if (!settings.statePath.empty()) {
    const Status status =
        StateStore::inspect(settings.statePath, settings.stateInit, &state);
    if (!status.ok()) return fault(status.message());
  }
  if (!settings.controlPath.empty()) {
    // Only the folder is tested, not an entry that may already exist at the path itself.
    const std::string why = cannotMakeIn(settings.controlPath);
    if (!why.empty()) {
      return fault("--control \"" + settings.controlPath + "\": " + why);
    }
  }
  // "journal" names a destination rather than a file, so it has no path to test.
  if (!settings.logTarget.empty() && settings.logTarget != "journal") {
    struct stat info {};
    // An existing log needs to be writable itself, whatever its folder allows; a missing one needs
    // a folder where it can be made.
    const bool exists = ::stat(settings.logTarget.c_str(), &info) == 0;
    const std::string why =
        exists ? (::access(settings.logTarget.c_str(), W_OK) == 0
                      ? ""
                      : std::string("the file is not writable: ") +
                            std::strerror(errno))
               : cannotMakeIn(settings.logTarget);
    if (!why.empty()) {
      return fault("--log \"" + settings.logTarget + "\": " + why);
    }
  }
  printSettings(settings, state, out);
  out << "configuration ok\n";
  return 0;
}
