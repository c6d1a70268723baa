#include "console/settings.h"

#include <grp.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "console/fleet_file.h"
#include "domain/item.h"
#include "domain/number.h"
#include "net/socket.h"

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The fields between commas, trimmed; at most `most` fields, the last
// holding the rest of the text.
std::vector<std::string> splitFields(const std::string& text,
                                     std::size_t most = SIZE_MAX) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  while (true) {
    const auto comma =
        fields.size() + 1 < most ? text.find(',', start) : std::string::npos;
    fields.push_back(trimmed(text.substr(start, comma - start)));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// Decodes the UTF-8 sequence at text[*at] into `code` and moves *at past
// it; false for a sequence that is not well-formed (overlong, a surrogate,
// past U+10FFFF, cut short).
bool nextCodePoint(const std::string& text, std::size_t* at, char32_t* code) {
  const auto byte = [&text](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(*at);
  int length = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    *code = lead;
    ++*at;
    return true;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    length = 2, least = 0x80, *code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3, least = 0x800, *code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4, least = 0x10000, *code = lead & 0x07u;
  } else {
    return false;
  }
  if (*at + static_cast<std::size_t>(length) > text.size()) return false;
  for (int k = 1; k < length; ++k) {
    const unsigned char next = byte(*at + static_cast<std::size_t>(k));
    if ((next & 0xC0) != 0x80) return false;
    *code = (*code << 6) | (next & 0x3Fu);
  }
  *at += static_cast<std::size_t>(length);
  return *code >= least && *code <= 0x10FFFF &&
         !(*code >= 0xD800 && *code <= 0xDFFF);
}

// " from 1 to 65535", " (1 or more)".
std::string rangeWords(long long least, long long most) {
  if (most == kNoMost) return " (" + std::to_string(least) + " or more)";
  return " from " + std::to_string(least) + " to " + std::to_string(most);
}

constexpr char kCoordinate[] =
    "a coordinate (a whole number from -2147483648 to 2147483647)";
constexpr double kMostHoldHours = 1000000;
constexpr char kHoursRange[] = "more than 0, at most 1000000";

int coordinate(const std::string& text, const std::string& setting) {
  return toInt(text, INT_MIN, INT_MAX, kCoordinate, setting);
}

// The whole number of the setting `in` describes, from its text.
int wholeOf(const SettingInput& in, const std::string& text,
            const std::string& name) {
  const SettingDescriptor& d = in.setting();
  return toInt(text, d.least, d.most, d.noun + rangeWords(d.least, d.most),
               name);
}

// Codes and names travel in peer messages, where ";" and ":" separate pairs.
void checkWord(const std::string& word, const std::string& role,
               const std::string& setting) {
  if (word.empty()) throw SettingError(setting + ": the " + role + " is empty");
  if (word.find_first_of(";:") != std::string::npos) {
    throw SettingError(setting + ": the " + role + " " + inQuotes(word) +
                       " holds \";\" or \":\"");
  }
}

ItemSetting parseItem(const std::string& text, const std::string& setting) {
  const std::vector<std::string> fields = splitFields(text);
  if (fields.size() != 4) {
    throw SettingError(setting + ": expected CODE,NAME,PRICE,COUNT");
  }
  ItemSetting item{fields[0], fields[1], 0, 0};
  checkWord(item.code, "code", setting);
  // The console reads an item code as one blank-delimited word.
  if (item.code.find_first_of(" \t") != std::string::npos) {
    throw SettingError(setting + ": the code " + inQuotes(item.code) +
                       " holds a blank");
  }
  checkWord(item.name, "name", setting);
  item.price =
      toInt(fields[2], 0, INT_MAX, "a price in won (0 or more)", setting);
  item.count =
      toInt(fields[3], 0, INT_MAX, "a count of units (0 or more)", setting);
  if (!Item(item.code, item.name, item.price).priceFits(item.count)) {
    const long long value = static_cast<long long>(item.price) * item.count;
    throw SettingError(setting + ": price times count (" +
                       std::to_string(value) + " won) exceeds " +
                       std::to_string(INT_MAX));
  }
  return item;
}

// ADDR:PORT of a server of the node (metrics, kiosk), any port from 0;
// empty turns the server off.
void parseServerAddress(const std::string& text, const std::string& setting,
                        std::string* address, int* port) {
  if (text.empty()) {
    address->clear();
    *port = 0;
    return;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw SettingError(setting + ": " + inQuotes(text) + " is not ADDR:PORT");
  }
  const std::string host = text.substr(0, colon);
  if (!isDottedIpv4(host)) {
    throw SettingError(setting + ": " + inQuotes(host) +
                       " is not a dotted IPv4 address");
  }
  *port = toInt(text.substr(colon + 1), 0, 65535,
                "a port number from 0 to 65535", setting);
  *address = host;
}

// The id of the group `name`; false when there is no such group.
bool findGroup(const std::string& name, gid_t* gid) {
  const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  while (true) {
    group entry;
    group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(),
                                   buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return false;
    *gid = found->gr_gid;
    return true;
  }
}

// The readers of the settings that need more than a member set from text.

void readAt(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (!in.one(&text, &name)) return;
  const std::vector<std::string> fields = splitFields(text);
  if (fields.size() != 2) {
    throw SettingError(name + ": " + inQuotes(text) + " is not a position X,Y");
  }
  s->x = coordinate(fields[0], name);
  s->y = coordinate(fields[1], name);
}

void readPlace(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (!in.one(&text, &name)) return;
  checkPlace(text, name);
  s->place = text;
}

void readListen(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (!in.one(&text, &name)) return;
  if (!isDottedIpv4(text)) {
    throw SettingError(name + ": " + inQuotes(text) +
                       " is not a dotted IPv4 address");
  }
  s->listenAddress = text;
}

// Never above max-connections: given higher it is refused, and the default
// is lowered to it.
void readMaxPerAddress(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (!in.one(&text, &name)) {
    s->maxPerAddress = std::min(s->maxPerAddress, s->maxConnections);
    return;
  }
  s->maxPerAddress = wholeOf(in, text, name);
  if (s->maxPerAddress > s->maxConnections) {
    throw SettingError(name + ": " + std::to_string(s->maxPerAddress) +
                       " is more than " + in.nameOf("max-connections") + " (" +
                       std::to_string(s->maxConnections) + ")");
  }
}

void readControl(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (!in.one(&text, &name)) return;
  // The path goes into a socket address with its terminating zero.
  constexpr std::size_t kLongest = sizeof(sockaddr_un::sun_path) - 1;
  if (text.size() > kLongest) {
    throw SettingError(name + ": " + inQuotes(text) + " is longer than " +
                       std::to_string(kLongest) +
                       " bytes, the most a socket path may hold");
  }
  s->controlPath = text;
}

void readControlGroup(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (!in.one(&text, &name) || text.empty()) return;
  if (!findGroup(text, &s->controlGid)) {
    throw SettingError(name + ": " + inQuotes(text) +
                       " is not a group on this system");
  }
  s->controlGroup = text;
}

void readMetrics(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (in.one(&text, &name)) {
    parseServerAddress(text, name, &s->metricsAddress, &s->metricsPort);
  }
}

void readKiosk(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (in.one(&text, &name)) {
    parseServerAddress(text, name, &s->kioskAddress, &s->kioskPort);
  }
}

void readHoldHours(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (!in.one(&text, &name)) return;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Digits, a point and an exponent only: no "inf", "nan" or hexadecimal.
  const bool decimal =
      !text.empty() &&
      text.find_first_not_of("0123456789.eE+-") == std::string::npos;
  if (!decimal || ec != std::errc() || ptr != end || !(value > 0) ||
      value > kMostHoldHours) {
    throw SettingError(name + ": " + inQuotes(text) +
                       " is not a number of hours (" + kHoursRange + ")");
  }
  s->holdHours = value;
}

void readSearch(const SettingInput& in, NodeSettings* s) {
  std::string text;
  std::string name;
  if (!in.one(&text, &name)) return;
  const std::optional<SearchMode> mode = searchModeNamed(text);
  if (!mode) {
    throw SettingError(name + ": " + inQuotes(text) +
                       " is not a search mode (all or nearest)");
  }
  s->searchMode = *mode;
}

// The machines of the fleet file, when given: this machine's position, port
// and place from its own entry (unless given), the others as its peers.
void readFleet(const SettingInput& in, NodeSettings* s) {
  std::string path;
  std::string name;
  if (!in.one(&path, &name)) return;
  if (const GivenSetting* peers = in.find("peer")) {
    const std::string where =
        peers->texts.empty() ? "" : peers->texts.front().origin;
    throw SettingError(where + peers->name + " cannot be given with " + name +
                       ": the fleet file lists the other machines");
  }
  const std::string file = name + " " + inQuotes(path) + ": ";
  const std::vector<FleetEntry> fleet = readFleetFile(path, file, in.lookup());
  const FleetEntry* self = nullptr;
  s->peers.clear();
  for (const FleetEntry& entry : fleet) {
    if (entry.machine.dvmId == s->dvmId) {
      self = &entry;
    } else {
      s->peers.push_back(entry.machine);
    }
  }
  if (self == nullptr) {
    throw SettingError(file + "machine " + std::to_string(s->dvmId) + " (" +
                       in.nameOf("id") + ") is not in the file");
  }
  std::string given;
  std::string givenName;
  const PeerSetting& own = self->machine;
  if (in.one("at", &given, &givenName) && (s->x != own.x || s->y != own.y)) {
    throw SettingError(givenName + " " + inQuotes(given) + " disagrees with " +
                       self->origin + ", which puts it at " +
                       std::to_string(own.x) + "," + std::to_string(own.y));
  }
  s->x = own.x;
  s->y = own.y;
  s->fleetAddress = own.ip;
  if (!in.one("port", &given, &givenName)) s->port = own.port;
  if (!in.one("place", &given, &givenName)) s->place = own.place;
}

void readPeers(const SettingInput& in, NodeSettings* s) {
  if (in.find("fleet") != nullptr) return;
  const GivenSetting* peers = in.given();
  if (peers == nullptr) {
    for (const PeerSetting& peer : s->peers) {
      if (peer.dvmId != s->dvmId) continue;
      const SettingText& id = in.find("id")->texts.back();
      const bool inFile = !id.origin.empty();
      throw SettingError(id.origin + in.nameOf("id") + ": " +
                         std::to_string(s->dvmId) +
                         " is the number of a built-in other machine; "
                         "give the other machines with " +
                         (inFile ? "peer" : "--peer"));
    }
    return;
  }
  s->peers.clear();
  std::set<int> seen;
  for (const SettingText& text : peers->texts) {
    const std::string setting =
        text.origin + peers->name + " " + inQuotes(text.value);
    PeerSetting peer = parsePeer(text.value, setting, in.lookup());
    if (peer.dvmId == s->dvmId) {
      throw SettingError(setting + ": machine number " +
                         std::to_string(peer.dvmId) +
                         " is this machine's own (" + in.nameOf("id") + ")");
    }
    if (!seen.insert(peer.dvmId).second) {
      throw SettingError(setting + ": machine number " +
                         std::to_string(peer.dvmId) + " is given twice");
    }
    s->peers.push_back(std::move(peer));
  }
}

void readItems(const SettingInput& in, NodeSettings* s) {
  const GivenSetting* items = in.given();
  if (items == nullptr) return;
  s->items.clear();
  std::set<std::string> seen;
  for (const SettingText& text : items->texts) {
    const std::string setting =
        text.origin + items->name + " " + inQuotes(text.value);
    ItemSetting item = parseItem(text.value, setting);
    if (!seen.insert(item.code).second) {
      throw SettingError(setting + ": the code " + inQuotes(item.code) +
                         " is given twice");
    }
    s->items.push_back(std::move(item));
  }
}

void readLowStock(const SettingInput& in, NodeSettings* s) {
  const GivenSetting* levels = in.given();
  if (levels == nullptr) return;
  for (const SettingText& text : levels->texts) {
    const std::string setting =
        text.origin + levels->name + " " + inQuotes(text.value);
    const std::vector<std::string> fields = splitFields(text.value);
    if (fields.size() != 2) {
      throw SettingError(setting + ": expected CODE,UNITS");
    }
    const bool listed = std::any_of(
        s->items.begin(), s->items.end(),
        [&](const ItemSetting& item) { return item.code == fields[0]; });
    if (!listed) {
      throw SettingError(setting + ": the code " + inQuotes(fields[0]) +
                         " is not in the catalogue");
    }
    const int units =
        toInt(fields[1], 0, INT_MAX, "a count of units (0 or more)", setting);
    if (!s->lowStock.emplace(fields[0], units).second) {
      throw SettingError(setting + ": the code " + inQuotes(fields[0]) +
                         " is given twice");
    }
  }
}

// Defaults as the help shows them.

std::string shownAt(const NodeSettings& s) {
  return std::to_string(s.x) + "," + std::to_string(s.y);
}

std::string shownListen(const NodeSettings& s) { return s.listenAddress; }

std::string shownSearch(const NodeSettings& s) {
  return searchModeName(s.searchMode);
}

std::string shownPeers(const NodeSettings& s) {
  std::string text;
  for (const PeerSetting& peer : s.peers) {
    text += (text.empty() ? "" : " and ") + std::to_string(peer.dvmId) + "," +
            std::to_string(peer.x) + "," + std::to_string(peer.y) + "," +
            peer.host + "," + std::to_string(peer.port);
  }
  return text;
}

std::string shownItems(const NodeSettings& s) {
  std::string text;
  for (const ItemSetting& item : s.items) {
    text += (text.empty() ? "" : " and ") + item.code + "," + item.name + "," +
            std::to_string(item.price) + "," + std::to_string(item.count);
  }
  return text;
}

// Builders of the table's rows.

SettingDescriptor whole(const char* key, const char* typeName, const char* help,
                        int NodeSettings::*member, long long least,
                        long long most, const char* noun,
                        void (*read)(const SettingInput&,
                                     NodeSettings*) = nullptr) {
  SettingDescriptor d{key, SettingKind::kWhole, typeName, help};
  d.whole = member;
  d.read = read;
  d.least = least;
  d.most = most;
  d.noun = noun;
  return d;
}

SettingDescriptor text(const char* key, const char* typeName, const char* help,
                       std::string NodeSettings::*member, const char* unset) {
  SettingDescriptor d{key, SettingKind::kText, typeName, help};
  d.text = member;
  d.unset = unset;
  return d;
}

SettingDescriptor flag(const char* key, const char* help,
                       bool NodeSettings::*member) {
  SettingDescriptor d{key, SettingKind::kFlag, "", help};
  d.flag = member;
  return d;
}

SettingDescriptor custom(const char* key, SettingKind kind,
                         const char* typeName, std::string help,
                         void (*read)(const SettingInput&, NodeSettings*),
                         std::string (*shown)(const NodeSettings&),
                         const char* unset = "") {
  SettingDescriptor d{key, kind, typeName, std::move(help)};
  d.read = read;
  d.shown = shown;
  d.unset = unset;
  return d;
}

using K = SettingKind;
using S = NodeSettings;
constexpr long long kMostConnections = 1000000;

const std::vector<SettingDescriptor> kSettings = {
    whole("id", "N", "This machine's number", &S::dvmId, 1, kNoMost,
          "a machine number"),
    custom("at", K::kText, "X,Y", "This machine's position on the grid", readAt,
           shownAt),
    custom("place", K::kText, "TEXT",
           "Where this machine stands, in words, as the kiosk shows it "
           "beside the position: UTF-8, at most " +
               std::to_string(kMostPlaceCharacters) +
               " characters; with --fleet, its entry's place unless given",
           readPlace, nullptr, "none"),
    custom("listen", K::kText, "ADDR",
           "Dotted IPv4 address the request server binds; 0.0.0.0: every "
           "local address",
           readListen, shownListen),
    whole("port", "P", "TCP port of the request server", &S::port, 1, 65535,
          "a port number"),
    whole("timeout-ms", "MS",
          "Time limit of every exchange with another machine and of the "
          "server's read",
          &S::timeoutMs, 1, kNoMost, "a time in milliseconds"),
    text("state", "FILE", "SQLite file that keeps stock and sales",
         &S::statePath, "none, kept in memory"),
    flag("state-init",
         "Allow the state to be created in an existing empty --state file, "
         "or where one was removed (its FILE.lock left), and take a file "
         "that is not the state FILE.lock names",
         &S::stateInit),
    whole("max-connections", "N", "Open request-server connections in all",
          &S::maxConnections, 1, kMostConnections, "a number of connections"),
    whole("max-per-address", "N",
          "Open request-server connections from one source address, at "
          "most --max-connections (lowered to it when that is lower)",
          &S::maxPerAddress, 1, kMostConnections, "a number of connections",
          readMaxPerAddress),
    whole("io-threads", "N", "Threads serving network input and output; 0: one",
          &S::ioThreads, 0, 64, "a number of threads"),
    custom("control", K::kText, "PATH", "Path of the local control socket",
           readControl, nullptr, "none, no control channel"),
    custom("control-group", K::kText, "NAME",
           "Group that may use the control socket, made mode 0660",
           readControlGroup, nullptr, "none, mode 0600"),
    custom("metrics", K::kText, "ADDR:PORT",
           "Serve metrics and /healthz at this dotted IPv4 address and "
           "port, 0 to 65535; port 0: any free port",
           readMetrics, nullptr, "off"),
    text("log", "TARGET", "Event log: journal, or the path of a file",
         &S::logTarget, "none"),
    custom("hold-hours", K::kDecimal, "H",
           std::string("Hours a prepayment is held before it is released "
                       "automatically, ") +
               kHoursRange,
           readHoldHours, nullptr, "never"),
    whole("max-held-units", "N",
          "Units that the held codes of one other machine may hold here at "
          "once; a prepayment past it is refused; 0: no limit",
          &S::maxHeldUnits, 0, INT_MAX, "a number of units"),
    custom("kiosk", K::kText, "ADDR:PORT",
           "Serve the touchscreen kiosk page at this dotted IPv4 address "
           "and port, 0 to 65535; port 0: any free port",
           readKiosk, nullptr, "off"),
    whole("kiosk-idle-seconds", "S",
          "Seconds without a touch after which the kiosk page returns to "
          "its start",
          &S::kioskIdleSeconds, 1, 3600, "a number of seconds"),
    whole("kiosk-code-seconds", "S",
          "Seconds the kiosk page shows a prepaid code before it returns to "
          "its start, counting down",
          &S::kioskCodeSeconds, 1, 600, "a number of seconds"),
    flag("no-console",
         "Show no menu and read no input: only serve the other machines (as "
         "a service does)",
         &S::noConsole),
    custom("search", K::kText, "MODE",
           "How a machine that falls short finds a supplier: all (every "
           "other machine at once) or nearest (nearest first, a ring of "
           "equal distance at a time, skipping machines that are down)",
           readSearch, shownSearch),
    flag("mark-down",
         "With --search all, skip machines that failed for a back-off that "
         "grows while they keep failing, as --search nearest always does",
         &S::markDown),
    whole("hedge-ms", "MS",
          "Least delay before an exchange with another machine that has not "
          "connected or answered opens another connection to it; the delay "
          "follows that machine's measured times, at most a quarter of "
          "--timeout-ms; 0: never",
          &S::hedgeMs, 0, 60000, "a time in milliseconds"),
    custom("fleet", K::kText, "FILE",
           "TOML file listing every machine of the fleet as machine = "
           "[\"ID,X,Y,HOST,PORT[,PLACE]\", ...], the same file on every "
           "machine: this machine is the entry of its --id (its position, "
           "and its port and place unless given), the others are asked in "
           "file order; not with --peer",
           readFleet, nullptr, "none"),
    custom("peer", K::kList, "ID,X,Y,HOST,PORT[,PLACE]",
           "Another machine: number, position and address of its server "
           "(HOST dotted IPv4 or a name), and where it stands; repeat for "
           "each, in the order of asking; replaces the built-in list",
           readPeers, shownPeers),
    custom("item", K::kList, "CODE,NAME,PRICE,COUNT",
           "A catalogue entry and its units on hand; repeat for each, in "
           "display order; replaces the built-in catalogue",
           readItems, shownItems),
    custom("low-stock", K::kList, "CODE,UNITS",
           "Low-stock level of a catalogue item, exported to metrics for "
           "alerts; repeat for each",
           readLowStock, nullptr, "none"),
};

}  // namespace

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

int toInt(const std::string& text, long long least, long long most,
          const std::string& what, const std::string& setting) {
  const std::optional<int> value = parseInt(text, NumberForm::kWhole);
  if (!value || *value < least || *value > most) {
    throw SettingError(setting + ": " + inQuotes(text) + " is not " + what);
  }
  return *value;
}

PeerSetting parsePeer(const std::string& text, const std::string& setting,
                      const HostLookup& lookup) {
  const std::vector<std::string> fields = splitFields(text, 6);
  if (fields.size() < 5) {
    throw SettingError(setting + ": expected ID,X,Y,HOST,PORT");
  }
  PeerSetting peer;
  peer.dvmId =
      toInt(fields[0], 1, INT_MAX, "a machine number (1 or more)", setting);
  peer.x = coordinate(fields[1], setting);
  peer.y = coordinate(fields[2], setting);
  peer.host = fields[3];
  peer.port =
      toInt(fields[4], 1, 65535, "a port number from 1 to 65535", setting);
  if (fields.size() == 6) {
    checkPlace(fields[5], setting);
    peer.place = fields[5];
  }
  if (peer.host.empty()) throw SettingError(setting + ": the host is empty");
  switch (lookup(peer.host, &peer.ip)) {
    case LookupStatus::kFound:
      break;
    case LookupStatus::kNotFound:
      throw SettingError(setting + ": the host " + inQuotes(peer.host) +
                         " does not resolve to an IPv4 address");
    case LookupStatus::kTimedOut:
      throw SettingError(setting + ": the host " + inQuotes(peer.host) +
                         " was not looked up in time (no answer from the "
                         "name service)");
    case LookupStatus::kCancelled:
      throw SettingError(setting + ": the lookup of the host " +
                         inQuotes(peer.host) + " was given up (stopping)");
    case LookupStatus::kBusy:
      throw SettingError(setting + ": the host " + inQuotes(peer.host) +
                         " was not looked up: earlier lookups still wait "
                         "for the name service");
  }
  return peer;
}

void checkPlace(const std::string& place, const std::string& setting) {
  int characters = 0;
  std::size_t at = 0;
  while (at < place.size()) {
    char32_t code = 0;
    if (!nextCodePoint(place, &at, &code)) {
      throw SettingError(setting + ": the place is not UTF-8 text");
    }
    if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) {
      throw SettingError(setting + ": the place " + inQuotes(place) +
                         " holds a control character");
    }
    ++characters;
  }
  if (characters > kMostPlaceCharacters) {
    throw SettingError(setting + ": the place " + inQuotes(place) +
                       " is longer than " +
                       std::to_string(kMostPlaceCharacters) + " characters");
  }
}

const std::vector<SettingDescriptor>& settingTable() { return kSettings; }

const SettingDescriptor* findSetting(const std::string& key) {
  for (const SettingDescriptor& setting : settingTable()) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

std::string helpOf(const SettingDescriptor& d) {
  const NodeSettings defaults;
  if (d.kind == SettingKind::kWhole) {
    const std::string range =
        d.most == kNoMost
            ? std::to_string(d.least) + " or more"
            : std::to_string(d.least) + " to " + std::to_string(d.most);
    return d.help + " (" + range + "; default " +
           std::to_string(defaults.*d.whole) + ")";
  }
  if (d.kind == SettingKind::kFlag) {
    return d.help + " (default " + (defaults.*d.flag ? "on" : "off") + ")";
  }
  std::string shown = d.shown != nullptr  ? d.shown(defaults)
                      : d.text != nullptr ? defaults.*d.text
                                          : std::string();
  return d.help + " (default " + (shown.empty() ? d.unset : shown) + ")";
}

const GivenSetting* SettingInput::find(const std::string& key) const {
  const auto found = givens_.find(key);
  return found == givens_.end() ? nullptr : &found->second;
}

bool SettingInput::one(const std::string& key, std::string* text,
                       std::string* name) const {
  const GivenSetting* given = find(key);
  if (given == nullptr || given->texts.empty()) return false;
  *text = given->texts.back().value;
  *name = given->texts.back().origin + given->name;
  return true;
}

std::string SettingInput::nameOf(const std::string& key) const {
  const GivenSetting* given = find(key);
  return given != nullptr ? given->name : "--" + key;
}

NodeSettings readSettings(const GivenSettings& givens,
                          const HostLookup& lookup) {
  NodeSettings s;
  for (const SettingDescriptor& d : settingTable()) {
    const SettingInput in(givens, lookup, d);
    if (d.read != nullptr) {
      d.read(in, &s);
      continue;
    }
    std::string text;
    std::string name;
    if (!in.one(&text, &name)) continue;
    if (d.whole != nullptr) s.*d.whole = wholeOf(in, text, name);
    if (d.text != nullptr) s.*d.text = text;
    if (d.flag != nullptr) s.*d.flag = text == "true";
  }
  return s;
}
