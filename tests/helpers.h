#ifndef DVM_TESTS_HELPERS_H_
#define DVM_TESTS_HELPERS_H_

#include <sys/types.h>

#include <string>
#include <vector>

// Small helpers that the tests and the benchmarks share. Any thread.

// A loopback port that was free a moment ago; throws std::runtime_error
// when none can be had.
int freePort();

// Starts `args` (the program's path first) as a child whose standard
// input, output and error are /dev/null; its process id. Throws
// std::runtime_error when it cannot fork. The caller waits for it.
pid_t startQuietly(const std::vector<std::string>& args);

// A distinct well-formed five-character [0-9A-Za-z] code for every index
// from 0 below 62^5.
std::string codeFor(int index);

#endif  // DVM_TESTS_HELPERS_H_
