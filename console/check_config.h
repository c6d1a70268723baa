#ifndef DVM_CONSOLE_CHECK_CONFIG_H_
#define DVM_CONSOLE_CHECK_CONFIG_H_

#include <ostream>
#include <string>
#include <vector>

// `dvm --check-config [OPTIONS]` and `dvm check-config FILE [OPTIONS]`:
// reads the settings and the state file as start-up would, starts and
// changes nothing, and prints what the node would run with (on `out`) or
// the first fault (one line on `err`). `arguments` is argv, argv[0] first,
// without the word that asked for the check. Returns 0, or 2 on a fault.
int checkConfig(const std::vector<std::string>& arguments, std::ostream& out,
                std::ostream& err);

#endif  // DVM_CONSOLE_CHECK_CONFIG_H_
