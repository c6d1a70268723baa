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

CommitQueue::CommitQueue(StateStore* store, std::function<void(double)> onWrite)
    : store_(store),
      onWrite_(std::move(onWrite)),
      pipelined_(!store->path().empty()) {
  threads_[0] = std::thread(&CommitQueue::run, this);
  if (pipelined_) threads_[1] = std::thread(&CommitQueue::run, this);
}

CommitQueue::~CommitQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  queued_.notifyAll();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

CommitQueue::Ticket CommitQueue::submit(StateChange change, Done done) {
  auto ticket = std::make_shared<Pending>();
  ticket->change = std::move(change);
  ticket->done = std::move(done);
  {
    MutexLock lock(mutex_);
    queue_.push_back(ticket);
  }
  queued_.notifyOne();
  return ticket;
}

WriteOutcome CommitQueue::wait(const Ticket& ticket) {
  MutexLock lock(doneMutex_);
  while (!ticket->finished) ticket->written.wait(doneMutex_);
  return ticket->outcome;
}

void CommitQueue::run() {
  while (true) {
    Written written;
    {
      MutexLock lock(mutex_);
      while (writing_ || (!stopping_ && queue_.empty())) queued_.wait(mutex_);
      if (queue_.empty()) return;
      writing_ = true;
      while (!queue_.empty() && written.batch.size() < kMostPerTransaction) {
        written.batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // Whether each change is still wanted is asked here, with no lock held
    // (the asking may look at a connection that another layer owns).
    std::vector<Ticket>& batch = written.batch;
    written.outcomes.assign(batch.size(), WriteOutcome::kNotWanted);
    std::vector<std::size_t> wanted;
    std::vector<StateChange*> changes;
    wanted.reserve(batch.size());
    changes.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      StateChange& change = batch[i]->change;
      if (change.stillWanted && !change.stillWanted()) continue;
      wanted.push_back(i);
      changes.push_back(&change);
    }
    if (!changes.empty()) {
      const auto start = std::chrono::steady_clock::now();
      const std::vector<WriteOutcome> outcomes = store_->write(changes);
      written.writeSeconds = secondsSince(start);
      for (std::size_t j = 0; j < wanted.size(); ++j) {
        written.outcomes[wanted[j]] = outcomes[j];
      }
    }
    if (pipelined_) {
      sync(std::move(written));
      continue;
    }
    {
      MutexLock lock(mutex_);
      writing_ = false;
    }
    if (!changes.empty() && onWrite_) onWrite_(written.writeSeconds);
    finish(written);
  }
}

void CommitQueue::sync(Written written) {
  // The other thread writes the next batch while this one syncs.
  {
    MutexLock lock(mutex_);
    writing_ = false;
    unsynced_.push_back(std::move(written));
  }
  queued_.notifyAll();
  {
    MutexLock lock(syncMutex_);
    while (syncing_) syncFree_.wait(syncMutex_);
    syncing_ = true;
  }
  std::deque<Written> synced;
  {
    MutexLock lock(mutex_);
    synced.swap(unsynced_);
  }
  // One sync makes every transaction written before it durable (none is
  // left when the other thread's sync took this one too).
  if (!synced.empty()) {
    const auto start = std::chrono::steady_clock::now();
    const bool durable = store_->sync();
    const double syncSeconds = secondsSince(start);
    for (Written& each : synced) {
      bool wrote = false;
      for (WriteOutcome& outcome : each.outcomes) {
        if (outcome != WriteOutcome::kNotWanted) wrote = true;
        if (outcome == WriteOutcome::kWritten && !durable) {
          outcome = WriteOutcome::kFailed;
        }
      }
      if (wrote && onWrite_) onWrite_(each.writeSeconds + syncSeconds);
      finish(each);
    }
  }
  {
    MutexLock lock(syncMutex_);
    syncing_ = false;
  }
  syncFree_.notifyOne();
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
