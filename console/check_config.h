#ifndef DVM_CONSOLE_CHECK_CONFIG_H_
#define DVM_CONSOLE_CHECK_CONFIG_H_

#include <ostream>
#include <string>
#include <vector>

#include "net/name_lookup.h"

// `dvm --check-config`, `dvm check-config FILE`: reads the settings (host
// names by `lookUp`, each within a reload's limit) and the state file as a
// start would, changes nothing, prints what would run on `out` (0) or the
// first fault in one line on `err` (2). `arguments`: argv less that word.
int checkConfig(const std::vector<std::string>& arguments, std::ostream& out,
                std::ostream& err, HostLookup lookUp = lookUpNow);

#endif  // DVM_CONSOLE_CHECK_CONFIG_H_
