/*
 * One writer thread turns many small changes into few transactions. Submitters append to the queue
 * under the mutex and get a ticket; the thread takes what has gathered, drops what is no longer
 * wanted and hands the rest to the store in one commit. Outcomes then go onto the tickets under
 * the same mutex, and callbacks run last.
 */
#include "core/commit_queue.h"

#include <chrono>
#include <utility>
#include <vector>

#include "domain/mutex.h"

namespace {

// Enough to hold every request of a busy moment in one transaction.
constexpr std::size_t kMostPerTransaction = 512;

}  // namespace

CommitQueue::CommitQueue(StateStore* store, std::function<void(double)> onWrite)
    : store_(store), onWrite_(std::move(onWrite)) {
  // Started in the body, once the members that run() reads are initialized.
  writer_ = std::thread(&CommitQueue::run, this);
}

CommitQueue::~CommitQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  queued_.notifyAll();
  writer_.join();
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
  MutexLock lock(mutex_);
  while (!ticket->finished) ticket->written.wait(mutex_);
  return ticket->outcome;
}

void CommitQueue::run() {
  while (true) {
    std::vector<Ticket> batch;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && queue_.empty()) queued_.wait(mutex_);
      // Empty here means stopping, so a stop still drains the queue first: 600 waiting changes go
      // out as 512 and then 88.
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < kMostPerTransaction) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // Whether each change is still wanted is asked here, with no lock held
    // (the asking may look at a connection that another layer owns).
    std::vector<WriteOutcome> outcomes(batch.size(), WriteOutcome::kNotWanted);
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
      const std::vector<WriteOutcome> written = store_->commit(changes);
      const double seconds = std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      if (onWrite_) onWrite_(seconds);
      for (std::size_t j = 0; j < wanted.size(); ++j) {
        // `written` runs parallel to `changes`, not to the batch: if the middle one of three is
        // unwanted, `wanted` is {0, 2} and written[1] belongs to outcomes[2].
        outcomes[wanted[j]] = written[j];
      }
    }
    {
      MutexLock lock(mutex_);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->outcome = outcomes[i];
        batch[i]->finished = true;
        if (!batch[i]->done) batch[i]->written.notifyAll();
      }
    }
    // The lock is free again by now, so a callback may submit; under the lock that would deadlock.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i]->done) batch[i]->done(outcomes[i]);
    }
  }
}
