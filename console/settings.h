#ifndef DVM_CONSOLE_SETTINGS_H_
#define DVM_CONSOLE_SETTINGS_H_

#include <climits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/options.h"
#include "net/name_lookup.h"

// The node's settings, each described once: its option --KEY and file key
// KEY, how it is written, its help, its range and where it is kept in
// NodeSettings (whose initial values are the defaults). The command line,
// the configuration file, the help and the tests all go by this table.

// A setting that cannot be used; what() is the whole diagnostic line.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a setting is written. On the command line every value is text; in the
// configuration file numbers may be bare or quoted.
enum class SettingKind {
  kWhole,    // a whole number
  kDecimal,  // a decimal number
  kText,     // a string
  kList,     // repeatable; in the file a string or an array of strings
  kFlag,     // no value on the command line; true or false in the file
};

// One value of a setting. `origin` starts every message about it: empty on
// the command line, the file and the line for the configuration file.
struct SettingText {
  std::string value;
  std::string origin;
};

// A setting as given; `name` is how it was written, --port or port.
struct GivenSetting {
  std::string name;
  std::vector<SettingText> texts;
};

// The given settings by key; a key that is absent keeps its default.
using GivenSettings = std::map<std::string, GivenSetting>;

class SettingInput;

// A whole number's `most` when it has no upper bound of its own (the int
// range still bounds it).
constexpr long long kNoMost = LLONG_MAX;

struct SettingDescriptor {
  std::string key;
  SettingKind kind;
  std::string typeName;  // the value's form in the help: N, ADDR:PORT
  std::string help;      // what it does; the help adds range and default
  // kWhole: the member it sets, from `least` to `most`, refused as "is not
  // `noun` from least to most" (or "(least or more)" without a most).
  int NodeSettings::*whole = nullptr;
  long long least = 0;
  long long most = kNoMost;
  std::string noun = {};
  // A text or a flag kept as given.
  std::string NodeSettings::*text = nullptr;
  bool NodeSettings::*flag = nullptr;
  // Any other reading; runs whether or not the setting is given, after
  // every setting above it in the table.
  void (*read)(const SettingInput& in, NodeSettings* s) = nullptr;
  // The default as the help shows it (when not a whole number or a flag);
  // empty shows `unset`, what having none means.
  std::string (*shown)(const NodeSettings& s) = nullptr;
  std::string unset = {};
};

// Every setting, in the order they are read and listed in the help.
const std::vector<SettingDescriptor>& settingTable();
// The setting of `key` (no dashes), or nullptr.
const SettingDescriptor* findSetting(const std::string& key);
// The help line of `setting`: its help, range and default.
std::string helpOf(const SettingDescriptor& setting);

// The defaults overridden by every setting given, each checked; host names
// resolved by `lookup`. Throws SettingError.
NodeSettings readSettings(const GivenSettings& givens,
                          const HostLookup& lookup);

// What a setting's reader sees: its own values and the other settings.
class SettingInput {
 public:
  SettingInput(const GivenSettings& givens, const HostLookup& lookup,
               const SettingDescriptor& setting)
      : givens_(givens), lookup_(lookup), setting_(setting) {}

  const SettingDescriptor& setting() const { return setting_; }
  const HostLookup& lookup() const { return lookup_; }
  // This setting's values as given; nullptr when not given.
  const GivenSetting* given() const { return find(setting_.key); }
  // The last value of this setting and its name with its origin for
  // messages; false when it is not given.
  bool one(std::string* text, std::string* name) const {
    return one(setting_.key, text, name);
  }
  // The same for another setting.
  bool one(const std::string& key, std::string* text, std::string* name) const;
  const GivenSetting* find(const std::string& key) const;
  // How messages name the setting `key`: as given, else --KEY.
  std::string nameOf(const std::string& key) const;

 private:
  const GivenSettings& givens_;
  const HostLookup& lookup_;
  const SettingDescriptor& setting_;
};

// Value readers shared by the settings and the fleet file. `setting` starts
// each message; they throw SettingError.
std::string inQuotes(const std::string& text);
// A whole number from `least` to `most`, refused as "is not `what`".
int toInt(const std::string& text, long long least, long long most,
          const std::string& what, const std::string& setting);
// ID,X,Y,HOST,PORT with an optional ,PLACE (the rest of the text): another
// machine, its host looked up.
PeerSetting parsePeer(const std::string& text, const std::string& setting,
                      const HostLookup& lookup);
// A place name: valid UTF-8, printable, at most kMostPlaceCharacters.
void checkPlace(const std::string& place, const std::string& setting);
constexpr int kMostPlaceCharacters = 40;

#endif  // DVM_CONSOLE_SETTINGS_H_
