#ifndef DVM_TESTS_WRITE_GATE_H_
#define DVM_TESTS_WRITE_GATE_H_

#include <chrono>

#include "domain/mutex.h"

// Holds the machine's state writes while closed: the write hook (onWrite,
// on the writer thread) waits at it, so the changes queued meanwhile stay
// unwritten until release(). Thread-safe.
class WriteGate {
 public:
  void hold() {
    MutexLock lock(mutex_);
    holding_ = true;
    entered_ = false;
  }
  void release() {
    {
      MutexLock lock(mutex_);
      holding_ = false;
    }
    changed_.notifyAll();
  }
  // True once a write waits at the gate (within 10 s).
  bool waitEntered() {
    MutexLock lock(mutex_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered_ && changed_.waitUntil(mutex_, deadline)) {
    }
    return entered_;
  }
  void onWrite() {
    MutexLock lock(mutex_);
    if (!holding_) return;
    entered_ = true;
    changed_.notifyAll();
    while (holding_) changed_.wait(mutex_);
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  bool holding_ GUARDED_BY(mutex_) = false;
  bool entered_ GUARDED_BY(mutex_) = false;
};

#endif  // DVM_TESTS_WRITE_GATE_H_
