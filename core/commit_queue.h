#ifndef DVM_CORE_COMMIT_QUEUE_H_
#define DVM_CORE_COMMIT_QUEUE_H_

#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "core/state_store.h"
#include "domain/mutex.h"

// Group commit: changes submitted while a transaction is being written are
// written together in the next one, with one sync. Each submitter waits for
// the transaction that holds its change, so nothing is acknowledged before
// it is durable. Owns one writer thread; submit and wait from any thread.
class CommitQueue {
 public:
  struct Pending;
  using Ticket = std::shared_ptr<Pending>;

  // `onWrite`, when set, gets the seconds each transaction took (writer
  // thread). The store is not owned and outlives the queue.
  explicit CommitQueue(StateStore* store,
                       std::function<void(double)> onWrite = nullptr);
  // Writes what is still queued, then stops the writer.
  ~CommitQueue();
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  // Queues `change`; changes are written in the order submitted. Does not
  // block, so it may be called with a lock held that orders the changes.
  Ticket submit(StateChange change);
  // Blocks until the change is written (or failed). Call without locks.
  WriteOutcome wait(const Ticket& ticket);

 private:
  void run();

  StateStore* const store_;
  const std::function<void(double)> onWrite_;
  Mutex mutex_;
  CondVar queued_;
  CondVar written_;
  std::deque<Ticket> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread writer_;
};

struct CommitQueue::Pending {
  StateChange change;
  // Set under the queue's mutex_ once written (or failed), with outcome.
  bool done = false;
  WriteOutcome outcome = WriteOutcome::kFailed;
};

#endif  // DVM_CORE_COMMIT_QUEUE_H_
