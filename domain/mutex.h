#ifndef DVM_DOMAIN_MUTEX_H_
#define DVM_DOMAIN_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

// Locking that Clang's thread-safety analysis checks (-Wthread-safety): a
// member is GUARDED_BY its mutex, a function that needs the lock held
// REQUIRES it, one that takes it itself EXCLUDES it. Other compilers see
// plain code. Mutex, MutexLock and CondVar are the only locking types the
// program uses for shared state.

#if defined(__clang__)
#define DVM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DVM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DVM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DVM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DVM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DVM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DVM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DVM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DVM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DVM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  DVM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DVM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  DVM_THREAD_ANNOTATION(no_thread_safety_analysis)

class CondVar;

// A std::mutex that the analysis knows as a capability. Not copyable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction. Not copyable.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable over a Mutex the caller holds. The waits may wake
// without a notify, so callers loop on their condition:
//   while (!ready_) changed_.wait(mutex_);
// (a predicate lambda would read guarded members outside the analysis).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    changed_.wait(lock);
    lock.release();
  }
  // False when `deadline` passed first.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex,
                 const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = changed_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  // False when `period` passed first.
  template <typename Rep, typename Period>
  bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& period)
      REQUIRES(mutex) {
    return waitUntil(mutex, std::chrono::steady_clock::now() + period);
  }
  void notifyOne() { changed_.notify_one(); }
  void notifyAll() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

#endif  // DVM_DOMAIN_MUTEX_H_
