#ifndef DVM_TESTS_HELPERS_H_
#define DVM_TESTS_HELPERS_H_

#include <string>

// Small helpers that the tests and the benchmarks share. Any thread.

// A loopback port that was free a moment ago; throws std::runtime_error
// when none can be had.
int freePort();

// A distinct well-formed five-character [0-9A-Za-z] code for every index
// from 0 below 62^5.
std::string codeFor(int index);

#endif  // DVM_TESTS_HELPERS_H_
