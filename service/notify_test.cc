/*
 * Runs the notify functions against a socket bound in a temporary directory. A test first sets the
 * environment variables that libsystemd reads, then calls notify and compares the return value
 * and, where something was sent, the message received. The variables belong to the whole process,
 * so ScopedEnv objects undo their changes in reverse order when the scope ends.
 */
#include "service/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/notify_socket.h"
#include "tests/process.h"

namespace {

// Sets an environment variable for the life of the object, then puts back
// what was there.
class ScopedEnv {
 public:
  // Only the pointer `name` is kept, so it must outlive the object. A null `value` unsets the
  // variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    hadValue_ = old != nullptr;
    // Copied now, because setenv or unsetenv may invalidate the pointer getenv returned.
    if (hadValue_) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (hadValue_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* const name_;
  bool hadValue_ = false;
  std::string old_;
};

}  // namespace

TEST(Notify, SendsReadyStoppingAndWatchdogToTheNotifySocket) {
  TempDir dir;
  const std::string path = dir.file("notify");
  NotifySocket manager(path);
  ASSERT_TRUE(manager.bound());
  ScopedEnv socketName("NOTIFY_SOCKET", path.c_str());
  ScopedEnv interval("WATCHDOG_USEC", "1500000");
  // Without WATCHDOG_PID the interval applies to whichever process asks.
  ScopedEnv watchdogPid("WATCHDOG_PID", nullptr);

  EXPECT_TRUE(notify::ready("serving on port 9000"));
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving on port 9000");
  // A newline left in place would make "unreachable" a separate assignment.
  EXPECT_TRUE(notify::status("two machines\nunreachable"));
  EXPECT_EQ(manager.next(), "STATUS=two machines unreachable");
  EXPECT_EQ(notify::watchdogInterval(), std::chrono::microseconds(1500000));
  EXPECT_TRUE(notify::ping());
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  EXPECT_TRUE(notify::stopping());
  EXPECT_EQ(manager.next(), "STOPPING=1");
}

TEST(Notify, WatchdogIntervalIsZeroUnlessAskedOfThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;  // nullptr: unset
    long expected;
  };
  // Named strings, because the table below keeps their c_str() pointers.
  const std::string self = std::to_string(getpid());
  const std::string parent = std::to_string(getppid());
  // The parent's pid plays a process other than this one. Unparsable text makes
  // sd_watchdog_enabled fail, which also reads as zero.
  const Case cases[] = {
      {nullptr, nullptr, 0},
      {"2000000", self.c_str(), 2000000},
      {"2000000", parent.c_str(), 0},
      {"not a number", nullptr, 0},
  };
  for (const Case& c : cases) {
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(notify::watchdogInterval().count(), c.expected)
        << (c.usec ? c.usec : "unset") << " " << (c.pid ? c.pid : "unset");
  }
}

TEST(Notify, DoesNothingWithoutANotifySocket) {
  ScopedEnv socketName("NOTIFY_SOCKET", nullptr);
  EXPECT_FALSE(notify::ready("x"));
  EXPECT_FALSE(notify::ping());
  EXPECT_FALSE(notify::stopping());
}
