#include "core/commit_queue.h"

#include <chrono>
#include <utility>
#include <vector>

#include "domain/mutex.h"

namespace {

// Enough to hold every request of a busy moment in one transaction.
constexpr std::size_t kMostPerTransaction = 512;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

CommitQueue::CommitQueue(StateStore* store, std::function<void(double)> onWrite,
                         Sync sync)
    : store_(store),
      onWrite_(std::move(onWrite)),
      sync_(sync ? std::move(sync) : Sync([store] { return store->sync(); })),
      pipelined_(!store->path().empty()) {
  threads_[0] = std::thread(&CommitQueue::run, this);
  if (pipelined_) threads_[1] = std::thread(&CommitQueue::run, this);
}

CommitQueue::~CommitQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_.notifyAll();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

CommitQueue::Ticket CommitQueue::submit(StateChange change, Done done) {
  auto ticket = std::make_shared<Pending>();
  ticket->change = std::move(change);
  ticket->done = std::move(done);
  bool wake = false;
  {
    MutexLock lock(mutex_);
    queue_.push_back(ticket);
    // Otherwise the thread writing or syncing takes it when done.
    wake = idle_ > 0 && canWrite();
  }
  if (wake) work_.notifyOne();
  return ticket;
}

WriteOutcome CommitQueue::wait(const Ticket& ticket) {
  MutexLock lock(doneMutex_);
  while (!ticket->finished) ticket->written.wait(doneMutex_);
  return ticket->outcome;
}

bool CommitQueue::canWrite() const {
  // One transaction at most waits for a sync: every transaction writes its
  // pages (the stock's, the counters', the last of each table) anew, so
  // the changes that arrive during a sync go into one, written when the
  // one before it is being synced.
  return !writing_ && !queue_.empty() && unsynced_.empty();
}

bool CommitQueue::workWaiting() const {
  return (!syncing_ && !unsynced_.empty()) || canWrite();
}

void CommitQueue::run() {
  mutex_.lock();
  while (true) {
    // A sync first: what was written waits for nothing else.
    if (!syncing_ && !unsynced_.empty()) {
      syncing_ = true;
      std::deque<Written> synced;
      synced.swap(unsynced_);
      const std::uint64_t number = ++syncsBegun_;
      const bool wake = idle_ > 0 && workWaiting();
      mutex_.unlock();
      if (wake) work_.notifyOne();
      sync(std::move(synced), number);
      mutex_.lock();
      continue;
    }
    if (canWrite()) {
      writing_ = true;
      std::vector<Ticket> batch;
      while (!queue_.empty() && batch.size() < kMostPerTransaction) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      mutex_.unlock();
      Written written = write(std::move(batch));
      mutex_.lock();
      writing_ = false;
      if (pipelined_) {
        // Synced next by this thread, or, while a sync runs, by whichever
        // thread begins the next one.
        unsynced_.push_back(std::move(written));
        continue;
      }
      mutex_.unlock();
      if (written.wrote && onWrite_) onWrite_(written.writeSeconds);
      finish(written);
      mutex_.lock();
      continue;
    }
    if (stopping_ && queue_.empty() && unsynced_.empty() && !writing_ &&
        !syncing_) {
      break;
    }
    ++idle_;
    work_.wait(mutex_);
    --idle_;
  }
  mutex_.unlock();
  work_.notifyAll();  // the other thread may be waiting to stop too
}

CommitQueue::Written CommitQueue::write(std::vector<Ticket> batch) {
  Written written;
  written.batch = std::move(batch);
  // Whether each change is still wanted is asked here, with no lock held
  // (the asking may look at a connection that another layer owns).
  written.outcomes.assign(written.batch.size(), WriteOutcome::kNotWanted);
  std::vector<std::size_t> wanted;
  std::vector<StateChange*> changes;
  wanted.reserve(written.batch.size());
  changes.reserve(written.batch.size());
  for (std::size_t i = 0; i < written.batch.size(); ++i) {
    StateChange& change = written.batch[i]->change;
    if (change.stillWanted && !change.stillWanted()) continue;
    wanted.push_back(i);
    changes.push_back(&change);
  }
  if (changes.empty()) return written;
  written.wrote = true;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<WriteOutcome> outcomes = store_->write(changes);
  written.writeSeconds = secondsSince(start);
  for (std::size_t j = 0; j < wanted.size(); ++j) {
    written.outcomes[wanted[j]] = outcomes[j];
  }
  return written;
}

void CommitQueue::sync(std::deque<Written> synced, std::uint64_t number) {
  const auto start = std::chrono::steady_clock::now();
  const bool durable = sync_();
  const double syncSeconds = secondsSince(start);
  bool wake = false;
  {
    MutexLock lock(mutex_);
    syncing_ = false;
    // What was written during this sync is synced now by a waiting thread,
    // while this one tells.
    wake = idle_ > 0 && workWaiting();
  }
  if (wake) work_.notifyOne();
  {
    MutexLock lock(tellMutex_);
    while (syncsTold_ + 1 != number) told_.wait(tellMutex_);
  }
  for (Written& each : synced) {
    for (WriteOutcome& outcome : each.outcomes) {
      if (outcome == WriteOutcome::kWritten && !durable) {
        outcome = WriteOutcome::kFailed;
      }
    }
    if (each.wrote && onWrite_) onWrite_(each.writeSeconds + syncSeconds);
    finish(each);
  }
  {
    MutexLock lock(tellMutex_);
    syncsTold_ = number;
  }
  told_.notifyAll();
}

void CommitQueue::finish(Written& written) {
  std::vector<Ticket>& batch = written.batch;
  // Callbacks first, so that a waiter of the same batch (a barrier) wakes
  // only once every outcome before it has been acted on.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i]->done) batch[i]->done(written.outcomes[i]);
  }
  MutexLock lock(doneMutex_);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i]->outcome = written.outcomes[i];
    batch[i]->finished = true;
    if (!batch[i]->done) batch[i]->written.notifyAll();
  }
}
