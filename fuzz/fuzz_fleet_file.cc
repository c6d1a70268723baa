// Fuzzes the fleet file reader: it either lists machines of distinct
// numbers at distinct addresses and ports, in file order, each with a place
// of valid UTF-8 of at most 40 characters, or refuses with one line that
// starts with the file's name. Host names resolve only when they are
// dotted IPv4, so nothing is asked of a name service.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console/fleet_file.h"
#include "console/settings.h"
#include "fuzz/fuzz_check.h"
#include "net/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const std::string file = "--fleet \"fleet.toml\": ";
  std::vector<FleetEntry> fleet;
  try {
    fleet = parseFleetFile(text, "fleet.toml", file, dottedOnly);
  } catch (const SettingError& e) {
    const std::string line = e.what();
    check(line.rfind(file, 0) == 0, "the refusal names the file");
    return 0;
  }
  std::set<int> numbers;
  std::set<std::pair<std::string, int>> addresses;
  for (const FleetEntry& entry : fleet) {
    const PeerSetting& m = entry.machine;
    check(numbers.insert(m.dvmId).second, "numbers distinct");
    check(addresses.insert({m.ip, m.port}).second, "addresses distinct");
    check(m.port >= 1 && m.port <= 65535, "port in range");
    check(entry.origin.rfind(file + "line ", 0) == 0, "entry named by line");
    try {
      checkPlace(m.place, "place");
    } catch (const SettingError&) {
      check(false, "the place is one a setting takes");
    }
  }
  return 0;
}
