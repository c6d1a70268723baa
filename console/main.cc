#include <iostream>
#include <string>

#include "console/ctl.h"
#include "console/node.h"
#include "console/options.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "ctl") {
    return runCtl(argc - 1, argv + 1, std::cout, std::cerr);
  }
  const ParsedOptions parsed = parseOptions(argc, argv, std::cout, std::cerr);
  if (!parsed.run) return parsed.exitStatus;
  return runNode(parsed.settings);
}
