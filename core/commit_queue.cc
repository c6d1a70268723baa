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

CommitQueue::Ticket CommitQueue::submit(StateChange change) {
  auto ticket = std::make_shared<Pending>();
  ticket->change = std::move(change);
  {
    MutexLock lock(mutex_);
    queue_.push_back(ticket);
  }
  queued_.notifyOne();
  return ticket;
}

WriteOutcome CommitQueue::wait(const Ticket& ticket) {
  MutexLock lock(mutex_);
  while (!ticket->done) written_.wait(mutex_);
  return ticket->outcome;
}

void CommitQueue::run() {
  while (true) {
    std::vector<Ticket> batch;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && queue_.empty()) queued_.wait(mutex_);
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < kMostPerTransaction) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    std::vector<StateChange*> changes;
    changes.reserve(batch.size());
    for (const Ticket& ticket : batch) changes.push_back(&ticket->change);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<WriteOutcome> outcomes = store_->commit(changes);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    if (onWrite_) onWrite_(seconds);
    {
      MutexLock lock(mutex_);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->outcome = outcomes[i];
        batch[i]->done = true;
      }
    }
    written_.notifyAll();
  }
}
