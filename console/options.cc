/*
 * Turns a command line, and the TOML file that it may name, into the node's settings or into one
 * line that says why they are refused. The table of setting descriptors drives both sources: it
 * declares the command-line options and checks the keys and value types of the file. Both sources
 * end up as texts in one map, command line first, and that map is read into settings in a single
 * step. The command line must therefore be parsed before its values are collected, and collected
 * before the file is read. Refusals travel as exceptions up to the parsing function, which prints
 * them and returns a result that does not run.
 */
#include "console/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "console/settings.h"
#include "console/suggest.h"
#include "console/toml_file.h"

namespace {

// The number of members of the aggregate T: the most initialisers that
// T{...} takes. Lets the compiler check that membersOf lists every member.
struct AnyMember {
  // Declared without a body because it is named only inside decltype; a use that is evaluated
  // would fail to link.
  template <typename T>
  operator T() const;  // NOLINT: converts to any member's type, unevaluated
};

template <typename T, typename Indices, typename = void>
struct TakesInitialisers : std::false_type {};
// Chosen only when T accepts one initialiser for each index in I; otherwise the substitution fails
// quietly and the false primary template stands. The void(I) is there only to expand the pack.
template <typename T, std::size_t... I>
struct TakesInitialisers<T, std::index_sequence<I...>,
                         std::void_t<decltype(T{(void(I), AnyMember())...})>>
    : std::true_type {};

// Counts upwards and stops at the first number of initialisers that T refuses. For an aggregate of
// three members, 1, 2 and 3 are accepted and 4 is not, so the instantiation with N = 3 returns 3.
template <typename T, std::size_t N = 0>
constexpr std::size_t memberCount() {
  if constexpr (TakesInitialisers<T, std::make_index_sequence<N + 1>>::value) {
    return memberCount<T, N + 1>();
  } else {
    return N;
  }
}

template <typename T>
constexpr bool listsEveryMember() {
  using Members = decltype(T::membersOf(std::declval<const T&>()));
  // Needs membersOf to return a tuple-like type. The call sits in decltype, so no T is built.
  return memberCount<T>() == std::tuple_size<Members>::value;
}

// The comparisons below see only what membersOf lists. A member left out would let two settings
// that differ in it compare equal, so these checks stop the build instead.
static_assert(listsEveryMember<PeerSetting>(), "add it to membersOf");
static_assert(listsEveryMember<ItemSetting>(), "add it to membersOf");
static_assert(listsEveryMember<NodeSettings>(), "add it to membersOf");

}  // namespace

bool operator==(const PeerSetting& a, const PeerSetting& b) {
  return PeerSetting::membersOf(a) == PeerSetting::membersOf(b);
}

bool operator==(const ItemSetting& a, const ItemSetting& b) {
  return ItemSetting::membersOf(a) == ItemSetting::membersOf(b);
}

bool operator==(const NodeSettings& a, const NodeSettings& b) {
  return NodeSettings::membersOf(a) == NodeSettings::membersOf(b);
}

namespace {

constexpr const char* kProgram = "dvm";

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
    for (const SettingDescriptor& setting : settingTable()) {
      const std::string name = "--" + setting.key;
      const std::string help = helpOf(setting);
      Option& option = options_[setting.key];
      // A flag is bound to a bool and gets no type name, as the continue skips the last line of
      // the loop.
      if (setting.kind == SettingKind::kFlag) {
        option.cli = app->add_flag(name, option.flag, help);
        continue;
      }
      if (setting.kind == SettingKind::kList) {
        option.cli = app->add_option(name, option.texts, help);
      } else {
        option.cli = app->add_option(name, option.text, help);
      }
      option.cli->type_name(setting.typeName);
    }
  }

  bool hasConfig() const { return config_->count() > 0; }
  const std::string& configPath() const { return configPath_; }

  // The options that were given, after a successful parse.
  GivenSettings givens() const {
    // An origin is left empty here, while texts from the file carry the file and line.
    GivenSettings givens;
    for (const SettingDescriptor& setting : settingTable()) {
      const Option& option = options_.at(setting.key);
      // Options that were not given must stay out of the map: an entry with an empty text would
      // keep the file's value from being used.
      if (option.cli->count() == 0) continue;
      GivenSetting& given = givens[setting.key];
      given.name = "--" + setting.key;
      if (setting.kind == SettingKind::kList) {
        for (const std::string& text : option.texts) {
          given.texts.push_back({text, ""});
        }
      } else if (setting.kind == SettingKind::kFlag) {
        // A flag that was given can still be false, as in --name=false, so its value is passed on
        // and not just its presence.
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
  // Owned by the app, like the pointers in options_, so the app must outlive this object.
  CLI::Option* config_;
};

// The shortest decimal text that reads back as `value`.
std::string decimalText(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  // The shortest form of a double takes far fewer than 64 characters, so the question mark is only
  // a fallback.
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// The file's value of `setting` as texts, each with the line it is written
// on; throws SettingError when the value is of the wrong type.
std::vector<SettingText> textsOf(const SettingDescriptor& setting,
                                 const toml::node& node,
                                 const std::string& file) {
  const std::string origin = file + lineOf(node.source());
  // Builds the error without throwing it. It takes the line from the value at fault, which for a
  // list can be a single element.
  const auto wrong = [&](const char* wanted, const toml::node& value) {
    return SettingError(file + lineOf(value.source()) + setting.key +
                        " must be " + wanted + ", not " + describe(value));
  };
  const auto* text = node.as_string();
  switch (setting.kind) {
    case SettingKind::kWhole:
      if (const auto* number = node.as_integer()) {
        return {{std::to_string(number->get()), origin}};
      }
      if (text != nullptr) return {{text->get(), origin}};
      throw wrong("a whole number or a string", node);
    case SettingKind::kDecimal:
      // A decimal is turned back into text so that it takes the same path as a typed one: 2.0
      // becomes "2", 0.5 becomes "0.5".
      if (const auto* number = node.as_floating_point()) {
        return {{decimalText(number->get()), origin}};
      }
      if (const auto* number = node.as_integer()) {
        return {{std::to_string(number->get()), origin}};
      }
      if (text != nullptr) return {{text->get(), origin}};
      throw wrong("a number or a string", node);
    case SettingKind::kText:
      if (text != nullptr) return {{text->get(), origin}};
      throw wrong("a string", node);
    case SettingKind::kFlag:
      if (const auto* flag = node.as_boolean()) {
        return {{flag->get() ? "true" : "false", origin}};
      }
      throw wrong("true or false", node);
    case SettingKind::kList:
      break;
  }
  // Only lists get here. A lone string counts as a list of one entry.
  if (text != nullptr) return {{text->get(), origin}};
  const toml::array* array = node.as_array();
  if (array == nullptr) throw wrong("a string or an array of strings", node);
  if (array->empty()) {
    throw SettingError(origin + "the array of " + setting.key + " is empty");
  }
  std::vector<SettingText> texts;
  // Each entry keeps its own line, so in an array written over several lines a fault can be traced
  // to the entry.
  for (const toml::node& element : *array) {
    const auto* entry = element.as_string();
    if (entry == nullptr)
      throw wrong("a string or an array of strings", element);
    texts.push_back({entry->get(), file + lineOf(element.source())});
  }
  return texts;
}

// Adds the settings of the TOML file `path` that `givens` does not hold yet;
// throws SettingError on a file that cannot be read, that is not TOML, or
// that holds a key the node does not know or a value of the wrong type.
void readConfig(const std::string& path, GivenSettings* givens) {
  const std::string file = "--config " + inQuotes(path) + ": ";
  const toml::table root = readTomlFile(path, file);
  // The pointers lead into root, which must stay alive and unchanged until the loop below is done.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : root) entries.emplace_back(&key, &node);
  // In the order written, so that the first fault in the file is reported.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first->source().begin < b.first->source().begin;
  });
  for (const auto& [key, node] : entries) {
    const std::string name(key->str());
    const SettingDescriptor* setting = findSetting(name);
    if (setting == nullptr) {
      throw SettingError(file + lineOf(key->source()) + "unknown " +
                         (node->is_table() ? "table " : "setting ") +
                         inQuotes(name));
    }
    // emplace leaves an existing entry alone, which is how the command line wins; a list given
    // there replaces the file's list as a whole. textsOf runs before that, so a value of the wrong
    // type is refused even when the command line overrides it.
    givens->emplace(name, GivenSetting{name, textsOf(*setting, *node, file)});
  }
}

// The option nearest to `typed` (--prot: --port), or empty when none is
// near (nearestName), or else the only option that `typed` begins.
std::string nearestOption(const std::string& typed) {
  std::vector<std::string> names = {"config", "help", "version",
                                    "check-config"};
  for (const SettingDescriptor& setting : settingTable()) {
    names.push_back(setting.key);
  }
  // Drops the dashes and any value: in --prot=9000 the sign is at 6, so 4 characters are taken,
  // "prot". Without a sign the length is huge and substr stops at the end. `typed` must have at
  // least two characters.
  const std::string word = typed.substr(2, typed.find('=') - 2);
  std::string nearest = nearestName(word, names);
  if (nearest.empty() && !word.empty()) {
    std::vector<std::string> extending;
    for (const std::string& name : names) {
      if (name.rfind(word, 0) == 0) extending.push_back(name);
    }
    // Two or more names with this beginning give no suggestion, since neither is the better guess.
    if (extending.size() == 1) nearest = extending.front();
  }
  return nearest.empty() ? "" : "--" + nearest;
}

// One line: newlines that a library message may hold become blanks.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The 2 sets a refusal apart from help and version, which return 0; neither is to run.
ParsedOptions failure(std::ostream& err, const std::string& message) {
  err << kProgram << ": " << oneLine(message) << "\n";
  err.flush();
  return {false, 2, NodeSettings()};
}

// The line for a command line the option library refused: for an unknown
// option, which it is and the nearest known one.
std::string refusal(const CLI::App& app, const CLI::ParseError& error) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) {
    return error.what();
  }
  for (const std::string& extra : app.remaining()) {
    // Passes over stray words, single-dash options and a bare "--". If nothing else remains, the
    // library's own message is used.
    if (extra.rfind("--", 0) != 0 || extra.size() < 3) continue;
    const std::string option = extra.substr(0, extra.find('='));
    const std::string nearest = nearestOption(extra);
    return "unknown option " + option +
           (nearest.empty() ? "" : "; did you mean " + nearest + "?");
  }
  return error.what();
}

constexpr char kDescription[] =
    "Node of a network of drink vending machines: the console menu and the "
    "request server that answers the other machines.";

void describeCommands(CLI::App* app) {
  app->set_version_flag("--version", std::string(kProgram) + " " DVM_VERSION);
  app->footer(
      "Other commands:\n"
      "  dvm ctl [--control PATH] COMMAND   operate a running node (dvm ctl "
      "--help)\n"
      "  dvm --check-config [OPTIONS]       check the settings and the state "
      "file, start nothing\n"
      "  dvm check-config FILE              the same for the configuration "
      "FILE");
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& arguments,
                           std::ostream& out, std::ostream& err) {
  return parseOptions(arguments, out, err, lookUpNow);
}

ParsedOptions parseOptions(const std::vector<std::string>& arguments,
                           std::ostream& out, std::ostream& err,
                           const HostLookup& lookup) {
  CLI::App app(kDescription, kProgram);
  describeCommands(&app);
  CommandLine line(&app);
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(argument.c_str());
  }
  // The library takes the first entry as the program name, so there has to be one.
  if (argv.empty()) argv.push_back(kProgram);
  try {
    // Help and version requests also arrive as exceptions derived from ParseError, so their
    // handlers must come before the general one.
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
    const ParsedOptions failed = failure(err, refusal(app, e));
    err << "Run 'dvm --help' for the options; a value that holds blanks "
           "goes in quotes.\n";
    return failed;
  }
  try {
    GivenSettings givens = line.givens();
    if (line.hasConfig()) readConfig(line.configPath(), &givens);
    // Reading the values can throw SettingError just as reading the file can; both end in the
    // handler below, without the hint about --help.
    ParsedOptions parsed{true, 0, readSettings(givens, lookup)};
    if (line.hasConfig()) parsed.settings.configPath = line.configPath();
    // Kept whole, program name included, in the form that this function takes.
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
