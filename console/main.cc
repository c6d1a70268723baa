#include <iostream>

#include "console/node.h"
#include "console/options.h"

int main(int argc, char** argv) {
  const ParsedOptions parsed = parseOptions(argc, argv, std::cout, std::cerr);
  if (!parsed.run) return parsed.exitStatus;
  return runNode(parsed.settings);
}
