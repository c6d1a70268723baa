/*
 * Turns a fleet file into a list of machines and gives up at the first fault with a SettingError,
 * so a caller never gets part of a list. Both entry points parse the TOML, one from a path and one
 * from text, and hand the root table to the same pass, which checks the keys first and then the
 * entries in file order. Messages start with the caller's name for the file and the line at fault.
 */
#include "console/fleet_file.h"

#include <map>
#include <set>
#include <utility>

#include "console/settings.h"
#include "console/toml_file.h"

namespace {

std::vector<FleetEntry> entriesOf(const toml::table& root,
                                  const std::string& file,
                                  const HostLookup& lookup) {
  // Checked before the array is looked up, so a misspelt key is reported by name and not as a
  // missing machine list.
  for (const auto& [key, node] : root) {
    if (key.str() != "machine") {
      throw SettingError(file + lineOf(key.source()) + "unknown setting " +
                         inQuotes(std::string(key.str())) +
                         "; a fleet file holds machine only");
    }
  }
  // Null both when the key is absent and when its value is no array, so one message covers both.
  // An empty array passes and gives an empty list.
  const toml::array* machines = root["machine"].as_array();
  if (machines == nullptr) {
    throw SettingError(file + "expected machine = [\"ID,X,Y,HOST,PORT\", ...]");
  }
  std::vector<FleetEntry> entries;
  std::set<int> numbers;
  // Each address and port with the number and line of its first entry:
  // two machines cannot both listen there.
  std::map<std::pair<std::string, int>, std::pair<int, int>> addresses;
  for (const toml::node& element : *machines) {
    const std::string origin = file + lineOf(element.source());
    const auto* entry = element.as_string();
    if (entry == nullptr) {
      throw SettingError(origin + "machine must be a string, not " +
                         describe(element));
    }
    const std::string where = origin + "machine " + inQuotes(entry->get());
    PeerSetting machine = parsePeer(entry->get(), where, lookup);
    if (!numbers.insert(machine.dvmId).second) {
      throw SettingError(where + ": machine number " +
                         std::to_string(machine.dvmId) + " is given twice");
    }
    const int line = static_cast<int>(element.source().begin.line);
    // emplace keeps the earlier entry when the key exists, so `first` still holds the number and
    // line of the machine that took the address first, as the message needs.
    const auto [first, added] =
        addresses.emplace(std::make_pair(machine.ip, machine.port),
                          std::make_pair(machine.dvmId, line));
    if (!added) {
      throw SettingError(
          where + ": " + machine.ip + ":" + std::to_string(machine.port) +
          " is the address of machine " + std::to_string(first->second.first) +
          " (line " + std::to_string(first->second.second) + ") as well");
    }
    // `machine` is moved only now, since the checks above still read its number and address.
    entries.push_back({std::move(machine), where});
  }
  return entries;
}

}  // namespace

std::vector<FleetEntry> readFleetFile(const std::string& path,
                                      const std::string& file,
                                      const HostLookup& lookup) {
  return entriesOf(readTomlFile(path, file), file, lookup);
}

std::vector<FleetEntry> parseFleetFile(const std::string& content,
                                       const std::string& path,
                                       const std::string& file,
                                       const HostLookup& lookup) {
  return entriesOf(parseToml(content, path, file), file, lookup);
}
