#ifndef DVM_TESTS_TEST_LOOP_H_
#define DVM_TESTS_TEST_LOOP_H_

#include "net/server_loop.h"

// One ServerLoop (two workers) for the servers of a test program, alive
// until the program exits. Any thread.
ServerLoop& testServerLoop();

#endif  // DVM_TESTS_TEST_LOOP_H_
