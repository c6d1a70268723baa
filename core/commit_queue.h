#ifndef DVM_CORE_COMMIT_QUEUE_H_
#define DVM_CORE_COMMIT_QUEUE_H_

#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "core/state_store.h"
#include "domain/mutex.h"

// Group commit: changes submitted while a transaction is being written are
// written together in the next one, with one sync. A submitter hears of its
// change only once the transaction that holds it is durable (or failed), so
// nothing is acknowledged before it is. Right before a transaction, the
// writer asks each change's stillWanted, without any lock held, and drops
// the changes nobody wants any more. Owns one writer thread; submit and wait
// from any thread.
class CommitQueue {
 public:
  struct Pending;
  using Ticket = std::shared_ptr<Pending>;
  // Told the outcome once, on the writer thread, after the transaction and
  // with no lock held; must not wait on the queue.
  using Done = std::function<void(WriteOutcome)>;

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
  // With `done`, the outcome goes there; otherwise wait on the ticket.
  Ticket submit(StateChange change, Done done = nullptr);
  // Blocks until the change is written (or failed). Call without locks.
  // Only this ticket's waiter is woken.
  WriteOutcome wait(const Ticket& ticket);

 private:
  void run();

  StateStore* const store_;
  const std::function<void(double)> onWrite_;
  Mutex mutex_;
  CondVar queued_;
  std::deque<Ticket> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread writer_;
};

struct CommitQueue::Pending {
  StateChange change;
  Done done;
  // Set under the queue's mutex_ once written (or failed), with outcome;
  // `written` wakes the one waiter.
  bool finished = false;
  WriteOutcome outcome = WriteOutcome::kFailed;
  CondVar written;
};

#endif  // DVM_CORE_COMMIT_QUEUE_H_
