#include "console/options.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/un.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "domain/item.h"
#include "domain/number.h"
#include "net/socket.h"

bool operator==(const PeerSetting& a, const PeerSetting& b) {
  return a.dvmId == b.dvmId && a.x == b.x && a.y == b.y && a.host == b.host &&
         a.ip == b.ip && a.port == b.port;
}

bool operator==(const ItemSetting& a, const ItemSetting& b) {
  return a.code == b.code && a.name == b.name && a.price == b.price &&
         a.count == b.count;
}

bool operator==(const NodeSettings& a, const NodeSettings& b) {
  return a.dvmId == b.dvmId && a.x == b.x && a.y == b.y &&
         a.listenAddress == b.listenAddress && a.port == b.port &&
         a.peers == b.peers && a.items == b.items &&
         a.timeoutMs == b.timeoutMs && a.statePath == b.statePath &&
         a.stateInit == b.stateInit && a.maxConnections == b.maxConnections &&
         a.maxPerAddress == b.maxPerAddress && a.ioThreads == b.ioThreads &&
         a.controlPath == b.controlPath && a.controlGroup == b.controlGroup &&
         a.controlGid == b.controlGid && a.metricsAddress == b.metricsAddress &&
         a.metricsPort == b.metricsPort && a.logTarget == b.logTarget &&
         a.holdHours == b.holdHours && a.maxHeldUnits == b.maxHeldUnits &&
         a.searchMode == b.searchMode && a.markDown == b.markDown &&
         a.hedgeMs == b.hedgeMs && a.lowStock == b.lowStock &&
         a.configPath == b.configPath && a.noConsole == b.noConsole &&
         a.arguments == b.arguments && a.kioskAddress == b.kioskAddress &&
         a.kioskPort == b.kioskPort &&
         a.kioskIdleSeconds == b.kioskIdleSeconds &&
         a.fleetAddress == b.fleetAddress;
}

int NodeSettings::ioThreadCount() const {
  if (ioThreads > 0) return ioThreads;
  return static_cast<int>(
      std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

namespace {

constexpr const char* kProgram = "dvm";

// A setting that cannot be used; what() is the whole diagnostic line.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    fields.push_back(trimmed(text.substr(start, comma - start)));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// A whole decimal number from `min` to `max`; `what` describes the range for
// the message, e.g. "a port number from 1 to 65535".
int toInt(const std::string& text, long long min, long long max,
          const std::string& what, const std::string& setting) {
  const std::optional<int> value = parseInt(text, NumberForm::kWhole);
  if (!value || *value < min || *value > max) {
    throw SettingError(setting + ": " + inQuotes(text) + " is not " + what);
  }
  return *value;
}

constexpr char kMachineNumber[] = "a machine number (1 or more)";
constexpr char kPortNumber[] = "a port number from 1 to 65535";
constexpr char kCoordinate[] =
    "a coordinate (a whole number from -2147483648 to 2147483647)";

void parsePosition(const std::string& text, const std::string& setting, int* x,
                   int* y) {
  const std::vector<std::string> fields = splitFields(text);
  if (fields.size() != 2) {
    throw SettingError(setting + ": " + inQuotes(text) +
                       " is not a position X,Y");
  }
  *x = toInt(fields[0], INT_MIN, INT_MAX, kCoordinate, setting);
  *y = toInt(fields[1], INT_MIN, INT_MAX, kCoordinate, setting);
}

// `setting` names the entry in messages, e.g. --peer "2,3,4,h,9000".
PeerSetting parsePeer(const std::string& text, const std::string& setting,
                      const HostLookup& lookup) {
  const std::vector<std::string> fields = splitFields(text);
  if (fields.size() != 5) {
    throw SettingError(setting + ": expected ID,X,Y,HOST,PORT");
  }
  PeerSetting peer;
  peer.dvmId = toInt(fields[0], 1, INT_MAX, kMachineNumber, setting);
  peer.x = toInt(fields[1], INT_MIN, INT_MAX, kCoordinate, setting);
  peer.y = toInt(fields[2], INT_MIN, INT_MAX, kCoordinate, setting);
  peer.host = fields[3];
  peer.port = toInt(fields[4], 1, 65535, kPortNumber, setting);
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
  ItemSetting item;
  item.code = fields[0];
  item.name = fields[1];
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

// How a setting is written. On the command line every value is text; in the
// configuration file numbers may be bare or quoted.
enum class Kind {
  kWhole,    // a whole number
  kDecimal,  // a decimal number
  kText,     // a string
  kList,     // repeatable; in the file a string or an array of strings
  kFlag,     // no value on the command line; true or false in the file
};

// A setting known as the option --KEY and as the file's key KEY.
struct Spec {
  const char* key;
  Kind kind;
  const char* typeName;
  const char* help;
};

constexpr int kMaxConnections = 1000000;
constexpr double kMaxHoldHours = 1000000;

const Spec kSpecs[] = {
    {"id", Kind::kWhole, "N", "This machine's number, 1 or more (default 1)"},
    {"at", Kind::kText, "X,Y",
     "This machine's position on the grid (default 1,2)"},
    {"listen", Kind::kText, "ADDR",
     "IPv4 address the request server binds (default 0.0.0.0, every local "
     "address)"},
    {"port", Kind::kWhole, "P",
     "TCP port of the request server, 1 to 65535 (default 9000)"},
    {"peer", Kind::kList, "ID,X,Y,HOST,PORT",
     "Another machine: number, position and address of its server (HOST "
     "dotted IPv4 or a name); repeat for each, in the order of asking; "
     "replaces the built-in list (2,3,4,127.0.0.1,9000 and "
     "3,5,6,127.0.0.1,9000)"},
    {"item", Kind::kList, "CODE,NAME,PRICE,COUNT",
     "A catalogue entry and its units on hand; repeat for each, in display "
     "order; replaces the built-in catalogue (01,콜라,1500,10 and "
     "02,사이다,1400,10)"},
    {"timeout-ms", Kind::kWhole, "MS",
     "Time limit of every exchange with another machine and of the server's "
     "read, 1 or more (default 3000)"},
    {"state", Kind::kText, "FILE",
     "SQLite file that keeps stock and sales (default: none, kept in "
     "memory)"},
    {"state-init", Kind::kFlag, "",
     "Allow the state to be created in an existing empty --state file, or "
     "where one was removed (its FILE.lock left)"},
    {"max-connections", Kind::kWhole, "N",
     "Open request-server connections in all, 1 to 1000000 (default 2048)"},
    {"max-per-address", Kind::kWhole, "N",
     "Open request-server connections from one source address, 1 to "
     "--max-connections (default 512, or --max-connections if lower)"},
    {"io-threads", Kind::kWhole, "N",
     "Threads serving network input and output, 0 to 64; 0: the processor "
     "cores, up to 4 (default 0)"},
    {"control", Kind::kText, "PATH",
     "Path of the local control socket (default: none, no control channel)"},
    {"control-group", Kind::kText, "NAME",
     "Group that may use the control socket, made mode 0660 (default: none, "
     "mode 0600)"},
    {"metrics", Kind::kText, "ADDR:PORT",
     "Serve metrics at this dotted IPv4 address and port, 0 to 65535 "
     "(0: any free port) (default: off)"},
    {"log", Kind::kText, "TARGET",
     "Event log: journal, or the path of a file (default: none)"},
    {"hold-hours", Kind::kDecimal, "H",
     "Hours a prepayment is held before it is released automatically, more "
     "than 0 (default: never)"},
    {"max-held-units", Kind::kWhole, "N",
     "Units that the held codes of one other machine may hold here at once; "
     "a prepayment past it is refused, 0 to 2147483647 (default 0: no "
     "limit)"},
    {"kiosk", Kind::kText, "ADDR:PORT",
     "Serve the touchscreen kiosk page at this dotted IPv4 address and port, "
     "0 to 65535 (0: any free port) (default: off)"},
    {"kiosk-idle-seconds", Kind::kWhole, "S",
     "Seconds without a touch after which the kiosk page returns to its "
     "start, 1 to 3600 (default 60)"},
    {"low-stock", Kind::kList, "CODE,UNITS",
     "Low-stock level of a catalogue item, exported to metrics for alerts; "
     "repeat for each (default: none)"},
    {"fleet", Kind::kText, "FILE",
     "TOML file listing every machine of the fleet as machine = [\"ID,X,Y,"
     "HOST,PORT\", ...], the same file on every machine: this machine is "
     "the entry of its --id (its position, and its port unless --port is "
     "given), the others are asked in file order; not with --peer"},
    {"search", Kind::kText, "MODE",
     "How a machine that falls short finds a supplier: all (every other "
     "machine at once) or nearest (nearest first, a ring of equal distance "
     "at a time, skipping machines that are down) (default all)"},
    {"mark-down", Kind::kFlag, "",
     "With --search all, skip machines that failed for a back-off that grows "
     "while they keep failing, as --search nearest always does"},
    {"hedge-ms", Kind::kWhole, "MS",
     "Least delay before an exchange with another machine that has not "
     "connected or answered opens another connection to it; the delay "
     "follows that machine's measured times, at most a quarter of "
     "--timeout-ms; 0 to 60000, 0: never (default 10)"},
    {"no-console", Kind::kFlag, "",
     "Show no menu and read no input: only serve the other machines (as a "
     "service does)"},
};

const Spec* findSpec(const std::string& key) {
  for (const Spec& spec : kSpecs) {
    if (key == spec.key) return &spec;
  }
  return nullptr;
}

// One value of a setting. `origin` starts every message about it: empty on
// the command line, the file and the line for the configuration file.
struct Text {
  std::string value;
  std::string origin;
};

// A setting as given; `name` is how it was written, --port or port.
struct Given {
  std::string name;
  std::vector<Text> texts;
};

// The given settings by key; a key that is absent keeps its default.
using Givens = std::map<std::string, Given>;

// The options of one command line, bound to `app`, which writes into the
// members. Not copyable: `app` holds their addresses.
class CommandLine {
 public:
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  explicit CommandLine(CLI::App* app) {
    config_ = app->add_option("--config", configPath_,
                              "TOML file with the same settings, each key "
                              "named as its option (id, port, peer, ...); "
                              "the command line wins")
                  ->type_name("FILE");
    for (const Spec& spec : kSpecs) {
      const std::string name = std::string("--") + spec.key;
      Option& option = options_[spec.key];
      if (spec.kind == Kind::kFlag) {
        option.cli = app->add_flag(name, option.flag, spec.help);
        continue;
      }
      if (spec.kind == Kind::kList) {
        option.cli = app->add_option(name, option.texts, spec.help);
      } else {
        option.cli = app->add_option(name, option.text, spec.help);
      }
      option.cli->type_name(spec.typeName);
    }
  }

  bool hasConfig() const { return config_->count() > 0; }
  const std::string& configPath() const { return configPath_; }

  // The options that were given, after a successful parse.
  Givens givens() const {
    Givens givens;
    for (const Spec& spec : kSpecs) {
      const Option& option = options_.at(spec.key);
      if (option.cli->count() == 0) continue;
      Given& given = givens[spec.key];
      given.name = std::string("--") + spec.key;
      if (spec.kind == Kind::kList) {
        for (const std::string& text : option.texts) {
          given.texts.push_back({text, ""});
        }
      } else if (spec.kind == Kind::kFlag) {
        given.texts.push_back({option.flag ? "true" : "false", ""});
      } else {
        given.texts.push_back({option.text, ""});
      }
    }
    return givens;
  }

 private:
  struct Option {
    CLI::Option* cli = nullptr;
    std::string text;
    std::vector<std::string> texts;
    bool flag = false;
  };

  // A std::map, so that the members' addresses stay put as it grows.
  std::map<std::string, Option> options_;
  std::string configPath_;
  CLI::Option* config_;
};

// A settings file is small; this bounds what a wrong path (a device, a
// pipe) can make the node read.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Reads all of `path` into `text`; on failure `reason` says why.
bool readFile(const std::string& path, std::string* text, std::string* reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::system_category().message(errno);
    return false;
  }
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got > 0) {
      text->append(buffer, static_cast<std::size_t>(got));
      if (text->size() > kMaxConfigBytes) {
        *reason =
            "it is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
        ::close(fd);
        return false;
      }
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      *reason = std::system_category().message(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

std::string lineOf(const toml::source_region& source) {
  return "line " + std::to_string(source.begin.line) + ": ";
}

// A TOML value as a message shows it: "the whole number 5", "a table".
std::string describe(const toml::node& node) {
  std::ostringstream text;
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "the string " + inQuotes(node.as_string()->get());
    case toml::node_type::integer:
      text << "the whole number ";
      break;
    case toml::node_type::floating_point:
      text << "the number ";
      break;
    case toml::node_type::boolean:
      text << "the boolean ";
      break;
    default:
      text << "the date or time ";
      break;
  }
  node.visit([&text](const auto& value) { text << value; });
  return text.str();
}

// The shortest decimal text that reads back as `value`.
std::string decimalText(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// The file's value of `spec` as texts, each with the line it is written
// on; throws SettingError when the value is of the wrong type.
std::vector<Text> textsOf(const Spec& spec, const toml::node& node,
                          const std::string& file) {
  const std::string origin = file + lineOf(node.source());
  const auto wrong = [&](const char* wanted, const toml::node& value) {
    return SettingError(file + lineOf(value.source()) + spec.key + " must be " +
                        wanted + ", not " + describe(value));
  };
  const auto* text = node.as_string();
  switch (spec.kind) {
    case Kind::kWhole:
      if (const auto* number = node.as_integer()) {
        return {{std::to_string(number->get()), origin}};
      }
      if (text != nullptr) return {{text->get(), origin}};
      throw wrong("a whole number or a string", node);
    case Kind::kDecimal:
      if (const auto* number = node.as_floating_point()) {
        return {{decimalText(number->get()), origin}};
      }
      if (const auto* number = node.as_integer()) {
        return {{std::to_string(number->get()), origin}};
      }
      if (text != nullptr) return {{text->get(), origin}};
      throw wrong("a number or a string", node);
    case Kind::kText:
      if (text != nullptr) return {{text->get(), origin}};
      throw wrong("a string", node);
    case Kind::kFlag:
      if (const auto* flag = node.as_boolean()) {
        return {{flag->get() ? "true" : "false", origin}};
      }
      throw wrong("true or false", node);
    case Kind::kList: {
      if (text != nullptr) return {{text->get(), origin}};
      const toml::array* array = node.as_array();
      if (array == nullptr)
        throw wrong("a string or an array of strings", node);
      if (array->empty()) {
        throw SettingError(origin + "the array of " + spec.key + " is empty");
      }
      std::vector<Text> texts;
      for (const toml::node& element : *array) {
        const auto* entry = element.as_string();
        if (entry == nullptr) {
          throw wrong("a string or an array of strings", element);
        }
        texts.push_back({entry->get(), file + lineOf(element.source())});
      }
      return texts;
    }
  }
  throw std::logic_error("unknown kind of setting");
}

// Adds the settings of the TOML file `path` that `givens` does not hold yet;
// throws SettingError on a file that cannot be read, that is not TOML, or
// that holds a key the node does not know or a value of the wrong type.
void readConfig(const std::string& path, Givens* givens) {
  const std::string file = "--config " + inQuotes(path) + ": ";
  std::string content;
  std::string reason;
  if (!readFile(path, &content, &reason)) {
    throw SettingError(file + "cannot read the file: " + reason);
  }
  toml::table root;
  try {
    root = toml::parse(content, path);
  } catch (const toml::parse_error& e) {
    throw SettingError(file + lineOf(e.source()) +
                       std::string(e.description()));
  }
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : root) entries.emplace_back(&key, &node);
  // In the order written, so that the first fault in the file is reported.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first->source().begin < b.first->source().begin;
  });
  for (const auto& [key, node] : entries) {
    const std::string name(key->str());
    const Spec* spec = findSpec(name);
    if (spec == nullptr) {
      throw SettingError(file + lineOf(key->source()) + "unknown " +
                         (node->is_table() ? "table " : "setting ") +
                         inQuotes(name));
    }
    std::vector<Text> texts = textsOf(*spec, *node, file);
    givens->emplace(name, Given{name, std::move(texts)});
  }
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

// ADDR:PORT of a server of the node (metrics, kiosk); empty turns it off.
void parseMetrics(const std::string& text, const std::string& setting,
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

double toHours(const std::string& text, const std::string& setting) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Digits, a point and an exponent only: no "inf", "nan" or hexadecimal.
  const bool decimal =
      !text.empty() &&
      text.find_first_not_of("0123456789.eE+-") == std::string::npos;
  if (!decimal || ec != std::errc() || ptr != end || !(value > 0) ||
      value > kMaxHoldHours) {
    throw SettingError(setting + ": " + inQuotes(text) +
                       " is not a number of hours (more than 0, at most "
                       "1000000)");
  }
  return value;
}

// Turns the given settings into NodeSettings, checking every one.
class SettingsReader {
 public:
  SettingsReader(const Givens& givens, const HostLookup& lookup)
      : givens_(givens), lookup_(lookup) {}

  // The defaults overridden by every setting given; throws SettingError.
  NodeSettings settings() const {
    NodeSettings s;
    std::string text;
    std::string setting;
    if (one("id", &text, &setting)) {
      s.dvmId = toInt(text, 1, INT_MAX, kMachineNumber, setting);
    }
    if (one("at", &text, &setting)) parsePosition(text, setting, &s.x, &s.y);
    if (one("listen", &text, &setting)) {
      if (!isDottedIpv4(text)) {
        throw SettingError(setting + ": " + inQuotes(text) +
                           " is not a dotted IPv4 address");
      }
      s.listenAddress = text;
    }
    if (one("port", &text, &setting)) {
      s.port = toInt(text, 1, 65535, kPortNumber, setting);
    }
    if (one("timeout-ms", &text, &setting)) {
      s.timeoutMs = toInt(text, 1, INT_MAX,
                          "a time in milliseconds (1 or more)", setting);
    }
    if (one("state", &text, &setting)) s.statePath = text;
    if (one("state-init", &text, &setting)) s.stateInit = text == "true";
    readLimits(&s);
    if (one("io-threads", &text, &setting)) {
      s.ioThreads =
          toInt(text, 0, 64, "a number of threads from 0 to 64", setting);
    }
    readControl(&s);
    if (one("metrics", &text, &setting)) {
      parseMetrics(text, setting, &s.metricsAddress, &s.metricsPort);
    }
    if (one("log", &text, &setting)) s.logTarget = text;
    if (one("hold-hours", &text, &setting)) {
      s.holdHours = toHours(text, setting);
    }
    if (one("max-held-units", &text, &setting)) {
      s.maxHeldUnits = toInt(text, 0, INT_MAX,
                             "a number of units from 0 to 2147483647", setting);
    }
    if (one("kiosk", &text, &setting)) {
      parseMetrics(text, setting, &s.kioskAddress, &s.kioskPort);
    }
    if (one("kiosk-idle-seconds", &text, &setting)) {
      s.kioskIdleSeconds =
          toInt(text, 1, 3600, "a number of seconds from 1 to 3600", setting);
    }
    if (one("no-console", &text, &setting)) s.noConsole = text == "true";
    if (one("search", &text, &setting)) {
      const std::optional<SearchMode> mode = searchModeNamed(text);
      if (!mode) {
        throw SettingError(setting + ": " + inQuotes(text) +
                           " is not a search mode (all or nearest)");
      }
      s.searchMode = *mode;
    }
    if (one("mark-down", &text, &setting)) s.markDown = text == "true";
    if (one("hedge-ms", &text, &setting)) {
      s.hedgeMs = toInt(text, 0, 60000,
                        "a time in milliseconds from 0 to 60000", setting);
    }
    if (!readFleet(&s)) readPeers(&s);
    readItems(&s);
    readLowStock(&s);
    return s;
  }

 private:
  const Given* find(const char* key) const {
    const auto found = givens_.find(key);
    return found == givens_.end() ? nullptr : &found->second;
  }

  // How messages name the setting `key`.
  std::string nameOf(const char* key) const {
    const Given* given = find(key);
    return given != nullptr ? given->name : std::string("--") + key;
  }

  // The value of the single setting `key` and its name with its origin for
  // messages; false when it is not given.
  bool one(const char* key, std::string* text, std::string* setting) const {
    const Given* given = find(key);
    if (given == nullptr || given->texts.empty()) return false;
    *text = given->texts.back().value;
    *setting = given->texts.back().origin + given->name;
    return true;
  }

  void readLimits(NodeSettings* s) const {
    constexpr char kConnections[] = "a number of connections from 1 to 1000000";
    std::string text;
    std::string setting;
    if (one("max-connections", &text, &setting)) {
      s->maxConnections =
          toInt(text, 1, kMaxConnections, kConnections, setting);
    }
    if (!one("max-per-address", &text, &setting)) {
      s->maxPerAddress = std::min(s->maxPerAddress, s->maxConnections);
      return;
    }
    s->maxPerAddress = toInt(text, 1, kMaxConnections, kConnections, setting);
    if (s->maxPerAddress > s->maxConnections) {
      throw SettingError(setting + ": " + std::to_string(s->maxPerAddress) +
                         " is more than " + nameOf("max-connections") + " (" +
                         std::to_string(s->maxConnections) + ")");
    }
  }

  void readControl(NodeSettings* s) const {
    std::string text;
    std::string setting;
    if (one("control", &text, &setting)) {
      // The path goes into a socket address with its terminating zero.
      constexpr std::size_t kLongest = sizeof(sockaddr_un::sun_path) - 1;
      if (text.size() > kLongest) {
        throw SettingError(setting + ": " + inQuotes(text) +
                           " is longer than " + std::to_string(kLongest) +
                           " bytes, the most a socket path may hold");
      }
      s->controlPath = text;
    }
    if (one("control-group", &text, &setting) && !text.empty()) {
      if (!findGroup(text, &s->controlGid)) {
        throw SettingError(setting + ": " + inQuotes(text) +
                           " is not a group on this system");
      }
      s->controlGroup = text;
    }
  }

  void readPeers(NodeSettings* s) const {
    const Given* peers = find("peer");
    if (peers == nullptr) {
      for (const PeerSetting& peer : s->peers) {
        if (peer.dvmId != s->dvmId) continue;
        const Text& id = find("id")->texts.back();
        const bool inFile = !id.origin.empty();
        throw SettingError(id.origin + nameOf("id") + ": " +
                           std::to_string(s->dvmId) +
                           " is the number of a built-in other machine; "
                           "give the other machines with " +
                           (inFile ? "peer" : "--peer"));
      }
      return;
    }
    s->peers.clear();
    std::set<int> seen;
    for (const Text& text : peers->texts) {
      const std::string setting =
          text.origin + peers->name + " " + inQuotes(text.value);
      PeerSetting peer = parsePeer(text.value, setting, lookup_);
      if (peer.dvmId == s->dvmId) {
        throw SettingError(setting + ": machine number " +
                           std::to_string(peer.dvmId) +
                           " is this machine's own (" + nameOf("id") + ")");
      }
      if (!seen.insert(peer.dvmId).second) {
        throw SettingError(setting + ": machine number " +
                           std::to_string(peer.dvmId) + " is given twice");
      }
      s->peers.push_back(std::move(peer));
    }
  }

  // The machines of the --fleet file, when given: this machine's position
  // and port from its own entry, the others as its peers. False when no
  // fleet file is given.
  bool readFleet(NodeSettings* s) const {
    std::string path;
    std::string setting;
    if (!one("fleet", &path, &setting)) return false;
    if (const Given* peers = find("peer")) {
      const std::string where =
          peers->texts.empty() ? "" : peers->texts.front().origin;
      throw SettingError(where + peers->name + " cannot be given with " +
                         setting +
                         ": the fleet file lists the other "
                         "machines");
    }
    const std::string file = setting + " " + inQuotes(path) + ": ";
    std::string content;
    std::string reason;
    if (!readFile(path, &content, &reason)) {
      throw SettingError(file + "cannot read the file: " + reason);
    }
    toml::table root;
    try {
      root = toml::parse(content, path);
    } catch (const toml::parse_error& e) {
      throw SettingError(file + lineOf(e.source()) +
                         std::string(e.description()));
    }
    for (const auto& [key, node] : root) {
      if (key.str() != "machine") {
        throw SettingError(file + lineOf(key.source()) + "unknown setting " +
                           inQuotes(std::string(key.str())) +
                           "; a fleet file holds machine only");
      }
    }
    const toml::array* machines = root["machine"].as_array();
    if (machines == nullptr) {
      throw SettingError(file +
                         "expected machine = [\"ID,X,Y,HOST,PORT\", ...]");
    }
    std::optional<PeerSetting> self;
    std::string selfOrigin;
    std::set<int> seen;
    s->peers.clear();
    for (const toml::node& element : *machines) {
      const std::string origin = file + lineOf(element.source());
      const auto* entry = element.as_string();
      if (entry == nullptr) {
        throw SettingError(origin + "machine must be a string, not " +
                           describe(element));
      }
      const std::string where = origin + "machine " + inQuotes(entry->get());
      PeerSetting peer = parsePeer(entry->get(), where, lookup_);
      if (!seen.insert(peer.dvmId).second) {
        throw SettingError(where + ": machine number " +
                           std::to_string(peer.dvmId) + " is given twice");
      }
      if (peer.dvmId == s->dvmId) {
        self = peer;
        selfOrigin = where;
      } else {
        s->peers.push_back(std::move(peer));
      }
    }
    if (!self) {
      throw SettingError(file + "machine " + std::to_string(s->dvmId) + " (" +
                         nameOf("id") + ") is not in the file");
    }
    std::string at;
    std::string atSetting;
    if (one("at", &at, &atSetting) && (s->x != self->x || s->y != self->y)) {
      throw SettingError(atSetting + " " + inQuotes(at) + " disagrees with " +
                         selfOrigin + ", which puts it at " +
                         std::to_string(self->x) + "," +
                         std::to_string(self->y));
    }
    s->x = self->x;
    s->y = self->y;
    s->fleetAddress = self->ip;
    std::string port;
    if (!one("port", &port, &atSetting)) s->port = self->port;
    return true;
  }

  void readItems(NodeSettings* s) const {
    const Given* items = find("item");
    if (items == nullptr) return;
    s->items.clear();
    std::set<std::string> seen;
    for (const Text& text : items->texts) {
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

  void readLowStock(NodeSettings* s) const {
    const Given* levels = find("low-stock");
    if (levels == nullptr) return;
    for (const Text& text : levels->texts) {
      const std::string setting =
          text.origin + levels->name + " " + inQuotes(text.value);
      const std::vector<std::string> fields = splitFields(text.value);
      if (fields.size() != 2)
        throw SettingError(setting + ": expected CODE,UNITS");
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

  const Givens& givens_;
  const HostLookup& lookup_;
};

// One line: newlines that a library message may hold become blanks.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return trimmed(text);
}

ParsedOptions failure(std::ostream& err, const std::string& message) {
  err << kProgram << ": " << oneLine(message) << "\n";
  err.flush();
  return {false, 2, NodeSettings()};
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& arguments,
                           std::ostream& out, std::ostream& err) {
  return parseOptions(arguments, out, err, lookUpNow);
}

ParsedOptions parseOptions(const std::vector<std::string>& arguments,
                           std::ostream& out, std::ostream& err,
                           const HostLookup& lookup) {
  CLI::App app(
      "Node of a network of drink vending machines: the console "
      "menu and the request server that answers the other machines.",
      kProgram);
  app.set_version_flag("--version", std::string(kProgram) + " " DVM_VERSION);
  app.footer(
      "Other commands:\n"
      "  dvm ctl [--control PATH] COMMAND   operate a running node (dvm ctl "
      "--help)\n"
      "  dvm --check-config [OPTIONS]       check the settings and the state "
      "file, start nothing\n"
      "  dvm check-config FILE              the same for the configuration "
      "FILE");
  CommandLine line(&app);

  std::vector<const char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  if (argv.empty()) argv.push_back(kProgram);
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    return {false, 0, NodeSettings()};
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    out.flush();
    return {false, 0, NodeSettings()};
  } catch (const CLI::ParseError& e) {
    const ParsedOptions failed = failure(err, e.what());
    err << "Run 'dvm --help' for the options; a value that holds blanks "
           "goes in quotes.\n";
    return failed;
  }

  try {
    Givens givens = line.givens();
    if (line.hasConfig()) readConfig(line.configPath(), &givens);
    ParsedOptions parsed{true, 0, SettingsReader(givens, lookup).settings()};
    if (line.hasConfig()) parsed.settings.configPath = line.configPath();
    parsed.settings.arguments = arguments;
    return parsed;
  } catch (const SettingError& e) {
    return failure(err, e.what());
  }
}

ParsedOptions parseOptions(int argc, const char* const* argv, std::ostream& out,
                           std::ostream& err) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  return parseOptions(arguments, out, err);
}
