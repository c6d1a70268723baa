/*
 * Bounds the wait for a name that may resolve slowly. The resolver runs on a detached thread,
 * while the caller watches a shared result, the time limit and the cancellation flag. An abandoned
 * lookup ends on its own, and both sides own the shared state, so it outlives whichever leaves
 * first.
 */
#include "net/name_lookup.h"

#include <thread>
#include <utility>

#include "domain/mutex.h"
#include "net/socket.h"

namespace {

// Lookup threads running, counting those whose callers stopped waiting.
constexpr int kMostRunning = 16;
std::atomic<int> running{0};

// One lookup, shared by the caller and the thread that makes it.
struct Pending {
  Mutex mutex;
  CondVar ended;
  bool done GUARDED_BY(mutex) = false;
  LookupStatus status GUARDED_BY(mutex) = LookupStatus::kNotFound;
  std::string ip GUARDED_BY(mutex);
};

// Slices of the wait, so that a cancellation is seen soon.
constexpr std::chrono::milliseconds kSlice(20);

}  // namespace

LookupStatus lookUpNow(const std::string& host, std::string* ip) {
  return resolveIpv4(host, ip) ? LookupStatus::kFound : LookupStatus::kNotFound;
}

HostLookup timeLimitedLookup(std::chrono::milliseconds limit,
                             std::shared_ptr<const std::atomic<bool>> cancelled,
                             HostLookup resolve) {
  return [limit, cancelled = std::move(cancelled),
          resolve = std::move(resolve)](const std::string& host,
                                        std::string* ip) {
    if (isDottedIpv4(host)) {
      *ip = host;
      return LookupStatus::kFound;
    }
    // fetch_add returns the count before this lookup: with 15 running it goes ahead as the
    // sixteenth, with 16 it takes its increment back and is refused.
    if (running.fetch_add(1) >= kMostRunning) {
      running.fetch_sub(1);
      return LookupStatus::kBusy;
    }
    auto pending = std::make_shared<Pending>();
    std::thread([pending, resolve, host] {
      std::string found;
      // Runs without the lock, so the caller can give up while it blocks.
      const LookupStatus status = resolve(host, &found);
      {
        MutexLock lock(pending->mutex);
        pending->status = status;
        pending->ip = found;
        pending->done = true;
      }
      pending->ended.notifyAll();
      running.fetch_sub(1);
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(pending->mutex);
    while (!pending->done) {
      if (cancelled && cancelled->load()) return LookupStatus::kCancelled;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return LookupStatus::kTimedOut;
      // With 5 ms left the wait is 5 ms, not the full 20.
      pending->ended.waitFor(pending->mutex, std::min<std::chrono::nanoseconds>(
                                                 kSlice, deadline - now));
    }
    if (pending->status == LookupStatus::kFound) *ip = pending->ip;
    return pending->status;
  };
}
