#ifndef DVM_TESTS_SILENT_NAME_SERVICE_H_
#define DVM_TESTS_SILENT_NAME_SERVICE_H_

#include <chrono>
#include <string>

#include "domain/mutex.h"
#include "net/name_lookup.h"

// A name service that answers nothing until released. Shared (held by a
// shared_ptr) with the lookup threads, which may outlive the caller that
// gave up on them.
struct SilentNameService {
  Mutex mutex;
  CondVar changed;
  int asked GUARDED_BY(mutex) = 0;
  bool released GUARDED_BY(mutex) = false;

  LookupStatus lookUp(std::string* ip) {
    MutexLock lock(mutex);
    ++asked;
    changed.notifyAll();
    while (!released) changed.wait(mutex);
    *ip = "127.0.0.1";
    return LookupStatus::kFound;
  }
  // Whether the lookup was asked for, within a generous bound.
  bool waitAsked() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    MutexLock lock(mutex);
    while (asked == 0) {
      if (!changed.waitUntil(mutex, deadline)) break;
    }
    return asked > 0;
  }
  void release() {
    {
      MutexLock lock(mutex);
      released = true;
    }
    changed.notifyAll();
  }
};

#endif  // DVM_TESTS_SILENT_NAME_SERVICE_H_
