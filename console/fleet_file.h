#ifndef DVM_CONSOLE_FLEET_FILE_H_
#define DVM_CONSOLE_FLEET_FILE_H_

#include <string>
#include <vector>

#include "console/options.h"
#include "net/name_lookup.h"

// One machine of a fleet file and how messages name its entry, e.g.
// `--fleet "fleet.toml": line 3: machine "2,3,4,127.0.0.1,9002"`.
struct FleetEntry {
  PeerSetting machine;
  std::string origin;
};

// The machines of the fleet file at `path` (machine = ["ID,X,Y,HOST,PORT
// [,PLACE]", ...]), in file order, hosts looked up by `lookup`. `file`
// starts every message. Refuses a file that is not TOML, holds any other
// key, or lists one number or one address and port twice (SettingError).
std::vector<FleetEntry> readFleetFile(const std::string& path,
                                      const std::string& file,
                                      const HostLookup& lookup);
// The same for the file's `content`.
std::vector<FleetEntry> parseFleetFile(const std::string& content,
                                       const std::string& path,
                                       const std::string& file,
                                       const HostLookup& lookup);

#endif  // DVM_CONSOLE_FLEET_FILE_H_
