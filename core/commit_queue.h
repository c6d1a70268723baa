#ifndef DVM_CORE_COMMIT_QUEUE_H_
#define DVM_CORE_COMMIT_QUEUE_H_

#include <cstdint>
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
// acknowledged before it is. With a state file two threads share the work:
// one writes a transaction into the WAL while the other syncs what was
// written before; a thread that has written syncs at once when no sync
// runs, and writes the next batch when one does. A sync makes every
// transaction written before it began durable, and only then are their
// submitters told, in the order written. Right before a transaction, the
// writing thread asks each change's stillWanted, without any lock held, and
// drops the changes nobody wants any more. Owns its threads; submit and
// wait from any thread.
class CommitQueue {
 public:
  struct Pending;
  using Ticket = std::shared_ptr<Pending>;
  // Told the outcome once, after the transaction is durable (or failed) and
  // with no lock held, on one of the queue's threads; must not wait on the
  // queue.
  using Done = std::function<void(WriteOutcome)>;
  // Makes what the store has written durable; false when it could not.
  using Sync = std::function<bool()>;

  // `onWrite`, when set, gets the seconds each transaction took from its
  // write to its sync. `sync` replaces the store's own (for tests). The
  // store is not owned and outlives the queue.
  explicit CommitQueue(StateStore* store,
                       std::function<void(double)> onWrite = nullptr,
                       Sync sync = nullptr);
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
    bool wrote = false;  // some change was wanted, so a transaction ran
    double writeSeconds = 0;
  };

  void run();
  // True when a thread could begin a write now.
  bool canWrite() const REQUIRES(mutex_);
  // True when a thread could begin a write or a sync now.
  bool workWaiting() const REQUIRES(mutex_);
  // Writes `batch` in one transaction (asking stillWanted first).
  Written write(std::vector<Ticket> batch);
  // Syncs `synced` (taken as the `number`th sync) and tells their
  // submitters once every earlier sync's are told.
  void sync(std::deque<Written> synced, std::uint64_t number);
  // Tells each change of `written` its outcome (no lock held).
  void finish(Written& written);

  StateStore* const store_;
  const std::function<void(double)> onWrite_;
  const Sync sync_;
  const bool pipelined_;  // a state file: writes and syncs overlap
  // The I/O threads that submit meet only the short hand-overs under
  // mutex_: a batch taken, a transaction written, a sync begun.
  Mutex mutex_;
  CondVar work_;  // something to write, or something written to sync
  std::deque<Ticket> queue_ GUARDED_BY(mutex_);
  bool writing_ GUARDED_BY(mutex_) = false;  // one thread writes at a time
  bool syncing_ GUARDED_BY(mutex_) = false;  // and one syncs at a time
  int idle_ GUARDED_BY(mutex_) = 0;          // threads waiting on work_
  std::deque<Written> unsynced_ GUARDED_BY(mutex_);
  std::uint64_t syncsBegun_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Submitters are told sync by sync, in the order the syncs were begun.
  Mutex tellMutex_;
  CondVar told_;
  std::uint64_t syncsTold_ GUARDED_BY(tellMutex_) = 0;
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
