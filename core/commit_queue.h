#ifndef DVM_CORE_COMMIT_QUEUE_H_
#define DVM_CORE_COMMIT_QUEUE_H_

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/state_store.h"
#include "domain/mutex.h"

// Group commit: changes submitted while a transaction is being written are
// written together in the next one. A submitter hears of its change only
// once the transaction that holds it is durable (or failed), so nothing is
// acknowledged before it is. With a state file two threads take turns: one
// writes a transaction into the WAL and then syncs it, while the other
// writes the next one; a sync makes every transaction written before it
// durable, and only then are their submitters told. Right before a
// transaction, the writing thread asks each change's stillWanted, without
// any lock held, and drops the changes nobody wants any more. Owns its
// threads; submit and wait from any thread.
class CommitQueue {
 public:
  struct Pending;
  using Ticket = std::shared_ptr<Pending>;
  // Told the outcome once, after the transaction is durable (or failed) and
  // with no lock held, on one of the queue's threads; must not wait on the
  // queue.
  using Done = std::function<void(WriteOutcome)>;

  // `onWrite`, when set, gets the seconds each transaction took from its
  // write to its sync. The store is not owned and outlives the queue.
  explicit CommitQueue(StateStore* store,
                       std::function<void(double)> onWrite = nullptr);
  // Writes what is still queued, then stops the threads.
  ~CommitQueue();
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  // Queues `change`; changes are written in the order submitted. Does not
  // block, so it may be called with a lock held that orders the changes.
  // With `done`, the outcome goes there; otherwise wait on the ticket.
  Ticket submit(StateChange change, Done done = nullptr);
  // Blocks until the change is written (or failed). Call without locks.
  // Only this ticket's waiter is woken.
  WriteOutcome wait(const Ticket& ticket);

 private:
  // One transaction written, waiting for its sync.
  struct Written {
    std::vector<Ticket> batch;
    std::vector<WriteOutcome> outcomes;
    double writeSeconds = 0;
  };

  // Writes the next batch, then (with a file) syncs what was written.
  void run();
  // Syncs every transaction written so far and tells their submitters.
  void sync(Written written);
  // Tells each change of `written` its outcome (no lock held).
  void finish(Written& written);

  StateStore* const store_;
  const std::function<void(double)> onWrite_;
  const bool pipelined_;  // a state file: two threads taking turns
  // Three locks, none held with another, so that a submitter (an I/O
  // thread) meets only the thread taking the next batch: the queue and
  // what waits for its sync, the sync's turn, the outcomes told.
  Mutex mutex_;
  CondVar queued_;
  std::deque<Ticket> queue_ GUARDED_BY(mutex_);
  bool writing_ GUARDED_BY(mutex_) = false;  // one thread writes at a time
  std::deque<Written> unsynced_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  Mutex syncMutex_;
  CondVar syncFree_;
  bool syncing_ GUARDED_BY(syncMutex_) = false;
  Mutex doneMutex_;
  std::thread threads_[2];
};

struct CommitQueue::Pending {
  StateChange change;
  Done done;
  // Set under the queue's doneMutex_ once written (or failed), with
  // outcome; `written` wakes the one waiter.
  bool finished = false;
  WriteOutcome outcome = WriteOutcome::kFailed;
  CondVar written;
};

#endif  // DVM_CORE_COMMIT_QUEUE_H_
