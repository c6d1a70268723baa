#ifndef DVM_CONSOLE_CTL_H_
#define DVM_CONSOLE_CTL_H_

#include <ostream>

// The control socket of the packaged node (its runtime directory), which
// `dvm ctl` asks unless --control or DVM_CONTROL names another.
constexpr char kDefaultControlPath[] = "/run/dvm/control.sock";

// `dvm ctl`: sends one command to a running node's control socket and prints
// the answer, as tables or (with --json) as JSON, errors included. `argv[0]`
// is "ctl". Returns the exit status: 0 done; 1 the node refused or failed,
// or a probed peer did not answer; 2 bad usage (nothing done); 3 no node
// reachable at the path (nothing there, nobody accepting, no reply).
int runCtl(int argc, const char* const* argv, std::ostream& out,
           std::ostream& err);

#endif  // DVM_CONSOLE_CTL_H_
