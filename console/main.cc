/*
 * Picks what the program does from its arguments: a command to a running node, a check of the
 * configuration, or running a node. The first match returns its own exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "console/check_config.h"
#include "console/ctl.h"
#include "console/node.h"
#include "console/options.h"

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  // Skips the program name, so "ctl" becomes argv[0].
  if (first == "ctl") return runCtl(argc - 1, argv + 1, std::cout, std::cerr);
  std::vector<std::string> arguments(argv, argv + argc);
  if (first == "check-config") {
    if (argc < 3 || argv[2][0] == '-') {
      std::cerr << "dvm: check-config needs the configuration FILE: dvm "
                   "check-config FILE [OPTIONS]\n";
      return 2;
    }
    // Rewrites "dvm check-config FILE" as "dvm --config FILE", keeping later options.
    arguments.erase(arguments.begin() + 1);
    arguments.insert(arguments.begin() + 1, "--config");
    return checkConfig(arguments, std::cout, std::cerr);
  }
  for (auto it = arguments.begin() + 1; it != arguments.end(); ++it) {
    if (*it == "--") break;
    if (*it == "--check-config") {
      // Erasing invalidates the iterator, so the loop must not continue.
      arguments.erase(it);
      return checkConfig(arguments, std::cout, std::cerr);
    }
  }
  const ParsedOptions parsed = parseOptions(argc, argv, std::cout, std::cerr);
  if (!parsed.run) return parsed.exitStatus;
  return runNode(parsed.settings);
}
