#include "console/options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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
         a.timeoutMs == b.timeoutMs && a.statePath == b.statePath;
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
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min ||
      value > max) {
    throw SettingError(setting + ": " + inQuotes(text) + " is not " + what);
  }
  return static_cast<int>(value);
}

constexpr char kMachineNumber[] = "a machine number (1 or more)";
constexpr char kPortNumber[] = "a port number from 1 to 65535";
constexpr char kCoordinate[] =
    "a coordinate (a whole number from -2147483648 to 2147483647)";

void parsePosition(const std::string& text, int* x, int* y) {
  const std::vector<std::string> fields = splitFields(text);
  if (fields.size() != 2) {
    throw SettingError("--at: " + inQuotes(text) + " is not a position X,Y");
  }
  *x = toInt(fields[0], INT_MIN, INT_MAX, kCoordinate, "--at");
  *y = toInt(fields[1], INT_MIN, INT_MAX, kCoordinate, "--at");
}

PeerSetting parsePeer(const std::string& text) {
  const std::string setting = "--peer " + inQuotes(text);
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
  if (!resolveIpv4(peer.host, &peer.ip)) {
    throw SettingError(setting + ": the host " + inQuotes(peer.host) +
                       " does not resolve to an IPv4 address");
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

ItemSetting parseItem(const std::string& text) {
  const std::string setting = "--item " + inQuotes(text);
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
  const long long value = static_cast<long long>(item.price) * item.count;
  if (value > INT_MAX) {
    throw SettingError(setting + ": price times count (" +
                       std::to_string(value) + " won) exceeds " +
                       std::to_string(INT_MAX));
  }
  return item;
}

// The options of one parse, bound to `app`, which writes into the members;
// each raw text is read only when its option was given, on the command line
// or in the configuration file. Not copyable: `app` holds its addresses.
class OptionTable {
 public:
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  explicit OptionTable(CLI::App* app) {
    id_ = app->add_option("--id", idText_,
                          "This machine's number, 1 or more "
                          "(default 1)")
              ->type_name("N");
    at_ = app->add_option("--at", atText_,
                          "This machine's position on the grid (default 1,2)")
              ->type_name("X,Y");
    listen_ = app->add_option("--listen", listenText_,
                              "IPv4 address the request server binds "
                              "(default 0.0.0.0, every local address)")
                  ->type_name("ADDR");
    port_ = app->add_option("--port", portText_,
                            "TCP port of the request server, 1 to 65535 "
                            "(default 9000)")
                ->type_name("P");
    peer_ = app->add_option("--peer", peerTexts_,
                            "Another machine: number, position and address "
                            "of its server (HOST dotted IPv4 or a name); "
                            "repeat for each, in the order of asking; "
                            "replaces the built-in list "
                            "(2,3,4,127.0.0.1,9000 and 3,5,6,127.0.0.1,9000)")
                ->type_name("ID,X,Y,HOST,PORT");
    item_ = app->add_option("--item", itemTexts_,
                            "A catalogue entry and its units on hand; repeat "
                            "for each, in display order; replaces the "
                            "built-in catalogue (01,콜라,1500,10 and "
                            "02,사이다,1400,10)")
                ->type_name("CODE,NAME,PRICE,COUNT");
    timeout_ = app->add_option("--timeout-ms", timeoutText_,
                               "Time limit of every exchange with another "
                               "machine and of the server's read, 1 or more "
                               "(default 3000)")
                   ->type_name("MS");
    state_ = app->add_option("--state", statePath_,
                             "SQLite file that keeps stock and sales "
                             "(default: none, kept in memory)")
                 ->type_name("FILE");
  }

  // The defaults overridden by every option given; throws SettingError.
  NodeSettings settings() const {
    NodeSettings settings;
    if (given(id_)) {
      settings.dvmId = toInt(idText_, 1, INT_MAX, kMachineNumber, "--id");
    }
    if (given(at_)) parsePosition(atText_, &settings.x, &settings.y);
    if (given(listen_)) {
      if (!isDottedIpv4(listenText_)) {
        throw SettingError("--listen: " + inQuotes(listenText_) +
                           " is not a dotted IPv4 address");
      }
      settings.listenAddress = listenText_;
    }
    if (given(port_)) {
      settings.port = toInt(portText_, 1, 65535, kPortNumber, "--port");
    }
    if (given(timeout_)) {
      settings.timeoutMs =
          toInt(timeoutText_, 1, INT_MAX, "a time in milliseconds (1 or more)",
                "--timeout-ms");
    }
    if (given(state_)) settings.statePath = statePath_;
    if (given(peer_)) {
      settings.peers.clear();
      std::set<int> seen;
      for (const std::string& text : peerTexts_) {
        PeerSetting peer = parsePeer(text);
        const std::string setting = "--peer " + inQuotes(text);
        if (peer.dvmId == settings.dvmId) {
          throw SettingError(setting + ": machine number " +
                             std::to_string(peer.dvmId) +
                             " is this machine's own (--id)");
        }
        if (!seen.insert(peer.dvmId).second) {
          throw SettingError(setting + ": machine number " +
                             std::to_string(peer.dvmId) + " is given twice");
        }
        settings.peers.push_back(std::move(peer));
      }
    } else {
      for (const PeerSetting& peer : settings.peers) {
        if (peer.dvmId == settings.dvmId) {
          throw SettingError("--id: " + std::to_string(settings.dvmId) +
                             " is the number of a built-in other machine; "
                             "give the other machines with --peer");
        }
      }
    }
    if (given(item_)) {
      settings.items.clear();
      std::set<std::string> seen;
      for (const std::string& text : itemTexts_) {
        ItemSetting item = parseItem(text);
        if (!seen.insert(item.code).second) {
          throw SettingError("--item " + inQuotes(text) + ": the code " +
                             inQuotes(item.code) + " is given twice");
        }
        settings.items.push_back(std::move(item));
      }
    }
    return settings;
  }

 private:
  static bool given(const CLI::Option* option) { return option->count() > 0; }

  std::string idText_;
  std::string atText_;
  std::string listenText_;
  std::string portText_;
  std::string timeoutText_;
  std::string statePath_;
  std::vector<std::string> peerTexts_;
  std::vector<std::string> itemTexts_;
  CLI::Option* id_;
  CLI::Option* at_;
  CLI::Option* listen_;
  CLI::Option* port_;
  CLI::Option* peer_;
  CLI::Option* item_;
  CLI::Option* timeout_;
  CLI::Option* state_;
};

// Reads the part of TOML that the settings need: comments, `key = value`
// lines with bare keys, basic and literal strings, whole numbers, and arrays
// of those, which may span lines. Anything else fails with a ConfigError
// that names the line.
class SettingsToml : public CLI::ConfigTOML {
 public:
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    const std::string text{std::istreambuf_iterator<char>(input),
                           std::istreambuf_iterator<char>()};
    return Reader(text).items();
  }

 private:
  class Reader {
   public:
    explicit Reader(const std::string& text) : text_(text) {
      if (text_.rfind("\xEF\xBB\xBF", 0) == 0) pos_ = 3;
    }

    std::vector<CLI::ConfigItem> items() {
      std::vector<CLI::ConfigItem> items;
      std::set<std::string> keys;
      while (true) {
        skipBlanks();
        if (atEnd()) return items;
        if (skipNewline() || skipComment()) continue;
        if (peek() == '[') {
          fail("tables are not used: give every key at the top");
        }
        const int keyLine = line_;
        CLI::ConfigItem item;
        item.name = key();
        skipBlanks();
        if (atEnd() || peek() != '=') fail("expected \"=\" after " + item.name);
        ++pos_;
        skipBlanks();
        item.inputs = value(item.name);
        if (!keys.insert(item.name).second) {
          line_ = keyLine;
          fail(item.name + " is given twice");
        }
        skipBlanks();
        skipComment();
        if (!atEnd() && !skipNewline()) {
          fail("unexpected text after the value of " + item.name);
        }
        items.push_back(std::move(item));
      }
    }

   private:
    [[noreturn]] void fail(const std::string& message) const {
      throw CLI::ConfigError("line " + std::to_string(line_) + ": " + message);
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    bool startsWith(const char* prefix) const {
      return text_.compare(pos_, std::strlen(prefix), prefix) == 0;
    }

    void skipBlanks() {
      while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++pos_;
    }

    bool skipNewline() {
      if (startsWith("\r\n")) {
        pos_ += 2;
      } else if (startsWith("\n")) {
        ++pos_;
      } else {
        return false;
      }
      ++line_;
      return true;
    }

    bool skipComment() {
      if (!startsWith("#")) return false;
      while (!atEnd() && peek() != '\n' && peek() != '\r') ++pos_;
      return true;
    }

    // Blanks, line ends and comments, as allowed between array elements.
    void skipSpace() {
      while (true) {
        skipBlanks();
        if (!skipNewline() && !skipComment()) return;
      }
    }

    static bool isKeyChar(char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
             c == '-';
    }

    std::string key() {
      const std::size_t start = pos_;
      while (!atEnd() && isKeyChar(peek())) ++pos_;
      if (pos_ == start) fail("expected a key such as port = 9000");
      if (startsWith(".")) fail("dotted keys are not used");
      return text_.substr(start, pos_ - start);
    }

    std::vector<std::string> value(const std::string& key) {
      if (!startsWith("[")) return {scalar(key)};
      ++pos_;
      std::vector<std::string> elements;
      while (true) {
        skipSpace();
        if (atEnd()) fail("the array of " + key + " is not closed with \"]\"");
        if (peek() == ']') break;
        elements.push_back(scalar(key));
        skipSpace();
        if (atEnd()) fail("the array of " + key + " is not closed with \"]\"");
        if (startsWith(",")) {
          ++pos_;
        } else if (!startsWith("]")) {
          fail("expected \",\" or \"]\" in the array of " + key);
        }
      }
      if (elements.empty()) fail("the array of " + key + " is empty");
      ++pos_;
      return elements;
    }

    std::string scalar(const std::string& key) {
      if (startsWith("\"")) return basicString();
      if (startsWith("'")) return literalString();
      if (!atEnd() && (std::isdigit(static_cast<unsigned char>(peek())) ||
                       peek() == '+' || peek() == '-')) {
        return integer();
      }
      fail("the value of " + key +
           " must be a string, a whole number or an array of them");
    }

    // Decimal digits with an optional sign and single underscores between
    // digits; returned without "+" and "_".
    std::string integer() {
      const std::size_t start = pos_;
      while (!atEnd() &&
             (isKeyChar(peek()) || peek() == '+' || peek() == '.')) {
        ++pos_;
      }
      const std::string token = text_.substr(start, pos_ - start);
      std::string digits;
      std::size_t i = 0;
      if (token[0] == '+' || token[0] == '-') {
        if (token[0] == '-') digits = "-";
        i = 1;
      }
      bool lastWasDigit = false;
      for (; i < token.size(); ++i) {
        const char c = token[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
          digits += c;
          lastWasDigit = true;
        } else if (c == '_' && lastWasDigit) {
          lastWasDigit = false;
        } else {
          break;
        }
      }
      if (i != token.size() || !lastWasDigit) {
        fail(inQuotes(token) + " is not a whole number");
      }
      return digits;
    }

    std::string literalString() {
      if (startsWith("'''")) fail("multi-line strings are not used");
      ++pos_;
      const std::size_t start = pos_;
      while (!atEnd() && peek() != '\'' && peek() != '\n') ++pos_;
      if (!startsWith("'")) fail("the string is not closed");
      return text_.substr(start, pos_++ - start);
    }

    std::string basicString() {
      if (startsWith("\"\"\"")) fail("multi-line strings are not used");
      ++pos_;
      std::string result;
      while (true) {
        if (atEnd() || peek() == '\n') fail("the string is not closed");
        const char c = text_[pos_++];
        if (c == '"') return result;
        if (c != '\\') {
          result += c;
          continue;
        }
        if (atEnd()) fail("the string is not closed");
        const char escape = text_[pos_++];
        switch (escape) {
          case '"':
            result += '"';
            break;
          case '\\':
            result += '\\';
            break;
          case 'b':
            result += '\b';
            break;
          case 't':
            result += '\t';
            break;
          case 'n':
            result += '\n';
            break;
          case 'f':
            result += '\f';
            break;
          case 'r':
            result += '\r';
            break;
          case 'u':
            appendUtf8(codePoint(4), &result);
            break;
          case 'U':
            appendUtf8(codePoint(8), &result);
            break;
          default:
            fail(std::string("unknown escape \\") + escape + " in a string");
        }
      }
    }

    unsigned long codePoint(std::size_t digits) {
      const std::string hex = text_.substr(pos_, digits);
      if (hex.size() != digits ||
          hex.find_first_not_of("0123456789abcdefABCDEF") !=
              std::string::npos) {
        fail("a \\u or \\U escape needs " + std::to_string(digits) +
             " hexadecimal digits");
      }
      pos_ += digits;
      const unsigned long value = std::stoul(hex, nullptr, 16);
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        fail("the escape " + hex + " is not a Unicode scalar value");
      }
      return value;
    }

    static void appendUtf8(unsigned long cp, std::string* out) {
      if (cp < 0x80) {
        *out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }

    const std::string& text_;
    std::size_t pos_ = 0;
    int line_ = 1;
  };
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

ParsedOptions parseOptions(int argc, const char* const* argv, std::ostream& out,
                           std::ostream& err) {
  CLI::App app(
      "Node of a network of drink vending machines: the console "
      "menu and the request server that answers the other machines.",
      kProgram);
  app.set_version_flag("--version", std::string(kProgram) + " " DVM_VERSION);
  CLI::Option* config =
      app.set_config("--config", "",
                     "TOML file with the same settings (keys id, at, listen, "
                     "port, peer, item, timeout-ms, state); the command line "
                     "wins")
          ->type_name("FILE");
  app.config_formatter(std::make_shared<SettingsToml>());
  app.allow_config_extras(CLI::config_extras_mode::error);
  OptionTable table(&app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    return {false, 0, NodeSettings()};
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    out.flush();
    return {false, 0, NodeSettings()};
  } catch (const CLI::FileError& e) {
    return failure(err, std::string("--config: ") + e.what());
  } catch (const CLI::ConfigError& e) {
    std::string what = e.what();
    const std::string extras = "INI was not able to parse ";
    if (what.rfind(extras, 0) == 0) {
      what = "unknown setting " + inQuotes(what.substr(extras.size()));
    }
    const std::string file = config->empty()
                                 ? std::string()
                                 : " " + inQuotes(config->results().back());
    return failure(err, "--config" + file + ": " + what);
  } catch (const CLI::ParseError& e) {
    return failure(err, e.what());
  }

  try {
    return {true, 0, table.settings()};
  } catch (const SettingError& e) {
    return failure(err, e.what());
  }
}
