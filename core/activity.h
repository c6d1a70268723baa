#ifndef DVM_CORE_ACTIVITY_H_
#define DVM_CORE_ACTIVITY_H_

#include <chrono>

#include "domain/mutex.h"

// Counts console work in progress, such as a purchase from its price line
// to its last line, which a graceful stop lets finish. Thread-safe; not
// copyable.
class Activities {
 public:
  Activities() = default;
  Activities(const Activities&) = delete;
  Activities& operator=(const Activities&) = delete;

  // Waits until no Activity is alive, for at most `limit`; false on expiry.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  friend class Activity;
  Mutex mutex_;
  CondVar idle_;
  int alive_ GUARDED_BY(mutex_) = 0;
};

// One piece of work, counted for as long as it lives. Any thread; `of`
// outlives it.
class Activity {
 public:
  explicit Activity(Activities& of);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  Activities& of_;
};

#endif  // DVM_CORE_ACTIVITY_H_
