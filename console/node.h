#ifndef DVM_CONSOLE_NODE_H_
#define DVM_CONSOLE_NODE_H_

#include "console/options.h"

// Builds this machine from `settings` in start-up order (position, other
// machines, catalogue, stock, sales, DVM, Controller), runs the request
// server on a thread of its own and the menu on the calling thread. When
// the menu ends at end of input it waits for the server thread. Returns the
// exit status.
int runNode(const NodeSettings& settings);

#endif  // DVM_CONSOLE_NODE_H_
