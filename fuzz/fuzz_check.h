#ifndef DVM_FUZZ_FUZZ_CHECK_H_
#define DVM_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/name_lookup.h"
#include "net/socket.h"

// Stops the run with `what` on standard error when `condition` is false,
// so that the fuzzer keeps the input as a finding.
inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// A host lookup that finds only dotted IPv4 addresses, so that nothing is
// asked of a name service.
inline LookupStatus dottedOnly(const std::string& host, std::string* ip) {
  if (!isDottedIpv4(host)) return LookupStatus::kNotFound;
  *ip = host;
  return LookupStatus::kFound;
}

#endif  // DVM_FUZZ_FUZZ_CHECK_H_
