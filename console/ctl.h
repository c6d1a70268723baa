#ifndef DVM_CONSOLE_CTL_H_
#define DVM_CONSOLE_CTL_H_

#include <ostream>

// `dvm ctl`: sends one command to a running node's control socket and prints
// the answer, as tables or (with --json) as JSON. `argv[0]` is "ctl".
// Returns the exit status: 0 done, 1 the node refused or failed, 2 bad usage,
// no node at the path, or no readable reply.
int runCtl(int argc, const char* const* argv, std::ostream& out,
           std::ostream& err);

#endif  // DVM_CONSOLE_CTL_H_
