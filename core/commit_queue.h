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
// acknowledged before it is. With a state file the sync is pipelined: the
// writer thread writes each transaction into the WAL and goes on to the
// next, while the sync thread makes the ones written so far durable, all
// in one sync, and then tells their submitters. Right before a
// transaction, the writer asks each change's stillWanted, without any lock
// held, and drops the changes nobody wants any more. Owns its threads;
// submit and wait from any thread.
class CommitQueue {
 public:
  struct Pending;
  using Ticket = std::shared_ptr<Pending>;
  // Told the outcome once, after the transaction is durable (or failed) and
  // with no lock held, on the sync thread (the writer thread in memory);
  // must not wait on the queue.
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

  void runWriter();
  void runSyncer();
  // Tells each change of `written` its outcome (no lock held).
  void finish(Written& written);

  StateStore* const store_;
  const std::function<void(double)> onWrite_;
  const bool pipelined_;  // a state file: a sync thread of its own
  // Three locks, none held with another, so that a submitter (an I/O
  // thread) meets only the writer taking its next batch: the queue, the
  // transactions written and not yet synced, the outcomes told.
  Mutex mutex_;
  CondVar queued_;
  std::deque<Ticket> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  Mutex syncMutex_;
  CondVar toSync_;
  std::deque<Written> written_ GUARDED_BY(syncMutex_);
  bool writerDone_ GUARDED_BY(syncMutex_) = false;
  Mutex doneMutex_;
  std::thread writer_;
  std::thread syncer_;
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
