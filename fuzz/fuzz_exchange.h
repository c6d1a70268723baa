#ifndef DVM_FUZZ_FUZZ_EXCHANGE_H_
#define DVM_FUZZ_FUZZ_EXCHANGE_H_

#include <string>

// Sends `bytes` on the connected socket `fd`, shuts its sending side and
// returns what the server sends until it closes; aborts (a finding) when the
// server keeps the connection past five seconds. Closes `fd`.
std::string sendAndReadToClose(int fd, const std::string& bytes);

#endif  // DVM_FUZZ_FUZZ_EXCHANGE_H_
