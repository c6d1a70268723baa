#ifndef DVM_CONSOLE_DEX_H_
#define DVM_CONSOLE_DEX_H_

#include <string>

#include "core/machine_report.h"

// The audit counters in the DEX/UCS record layout that vending audit readers
// take: segments ending in CR LF, elements separated by '*'. A subset: the
// transmission and transaction envelopes, the machine id, one PA1/PA2 pair
// per item and the VA1 totals of paid vends (sales served here). Values are
// whole won. Pure; any thread.
std::string formatDex(const AuditReport& report);

#endif  // DVM_CONSOLE_DEX_H_
