#include "tests/test_loop.h"

ServerLoop& testServerLoop() {
  static ServerLoop loop(2);
  return loop;
}
