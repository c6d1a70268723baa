#include "core/commit_queue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "domain/mutex.h"
#include "tests/process.h"

namespace {

const Item kCola("01", "콜라", 1500);

// One sale of a unit of 01, and the unit taken from stock.
StateChange saleOf(const std::string& saleId, int units = 1) {
  StateChange change;
  SaleRow row;
  row.saleId = saleId;
  row.saleTime = "Tue Dec 22 06:30:00 2026";
  row.item = kCola;
  row.itemNum = units;
  row.totalPrice = kCola.price * units;
  change.sale = row;
  // Sale and stock change travel in one StateChange, so they are written or dropped together; the
  // delta is negative because the units leave the stock.
  change.unitDeltas.emplace_back("01", -units);
  return change;
}

// The sale ids in the file, in the order they were written.
std::vector<std::string> storedSaleIds(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    // SQLite can hand out a connection even when opening fails, and it has to be closed all the
    // same.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT sale_id FROM sales ORDER BY number", -1, &stmt,
                     nullptr);
  std::vector<std::string> ids;
  // A statement that failed to prepare stays null; the result is then an empty list, and
  // finalizing null does nothing.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    ids.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ids;
}

int storedUnits(StateStore& store) {
  std::map<std::string, int> stock;
  std::vector<HeldCode> held;
  std::string error;
  if (!store.load(&stock, &held, &error)) throw std::runtime_error(error);
  // -1 keeps a missing item apart from one with 0 units left.
  return stock.count("01") ? stock["01"] : -1;
}

// Gives each test its own store. The members are destroyed in reverse order, so the store goes
// before the directory that holds its file, and `path` can be built from `dir` because `dir` is
// declared first.
class CommitQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    const Status opened = StateStore::open(path, false, &store);
    ASSERT_TRUE(opened.ok()) << opened.message();
    // More than the good sales of any test here take (800 at most), yet less than the 1000000
    // units of the sale that is meant to fail.
    ASSERT_TRUE(store->addMissingStock({{"01", 100000}}));
  }

  TempDir dir;
  const std::string path = dir.file("state.db");
  std::unique_ptr<StateStore> store;
};

// Each thread waits for its own change before it submits the next, so the ids of one thread must
// appear in rising order in the file. Nothing is said about the order between threads, which
// depends on scheduling.
TEST_F(CommitQueueTest, EveryThreadsChangesAreWrittenInTheOrderSubmitted) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::atomic<int> transactions{0};
  {
    CommitQueue queue(store.get(), [&transactions](double seconds) {
      EXPECT_GE(seconds, 0.0);
      ++transactions;
    });
    std::vector<std::thread> threads;
    std::atomic<int> written{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&queue, &written, t] {
        for (int i = 0; i < kEach; ++i) {
          // Ids look like T3_1042: thread 3, change 42. Adding 1000 keeps the number at four
          // digits.
          const CommitQueue::Ticket ticket = queue.submit(
              saleOf("T" + std::to_string(t) + "_" + std::to_string(1000 + i)));
          if (queue.wait(ticket) == WriteOutcome::kWritten) ++written;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(written.load(), kThreads * kEach);
  }
  // The queue is gone by now and its writer joined, so the count is final. How many changes share
  // a transaction depends on timing, hence bounds only: from one for all up to one for each of the
  // 800.
  EXPECT_GE(transactions.load(), 1);
  EXPECT_LE(transactions.load(), kThreads * kEach);

  const std::vector<std::string> ids = storedSaleIds(path);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> last(kThreads, -1);
  for (const std::string& id : ids) {
    // For T3_1042 the underscore is at position 2, so substr(1, 1) gives thread 3 and the rest
    // gives 1042.
    const int thread = std::stoi(id.substr(1, id.find('_') - 1));
    const int index = std::stoi(id.substr(id.find('_') + 1));
    EXPECT_GT(index, last[thread]) << id;
    last[thread] = index;
  }
  EXPECT_EQ(storedUnits(*store), 100000 - kThreads * kEach);
}

// The first change goes into a batch alone, since the others are submitted only after the writer
// has begun asking about it. While its stillWanted blocks, 50 more gather and form the second
// batch.
TEST_F(CommitQueueTest,
       ChangesQueuedDuringAWriteGoTogetherAndABadOneFailsAlone) {
  Mutex mutex;
  CondVar changed;
  bool writing = false;   // guarded by mutex
  bool released = false;  // guarded by mutex
  std::atomic<int> transactions{0};
  const auto kLimit = std::chrono::seconds(20);
  CommitQueue queue(store.get(), [&transactions](double) { ++transactions; });

  // The first change holds the writer inside its transaction until the
  // others are queued.
  StateChange first = saleOf("first");
  first.stillWanted = [&] {
    MutexLock lock(mutex);
    writing = true;
    changed.notifyAll();
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    // The predicate is checked again after each wake-up, and the loop also ends when waitUntil
    // reports that the deadline has passed.
    while (!released && changed.waitUntil(mutex, deadline)) {
    }
    return true;
  };
  const CommitQueue::Ticket firstTicket = queue.submit(std::move(first));
  {
    MutexLock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!writing && changed.waitUntil(mutex, deadline)) {
    }
    ASSERT_TRUE(writing)
        << "the writer never asked whether the first change is wanted";
  }
  constexpr int kQueued = 50;
  constexpr int kBad = 17;
  std::vector<CommitQueue::Ticket> tickets;
  // Number 17 asks for 1000000 units of a stock of 100000 and so cannot be written; its neighbours
  // on both sides must still succeed.
  for (int i = 0; i < kQueued; ++i) {
    tickets.push_back(queue.submit(i == kBad
                                       ? saleOf("bad", 1000000)
                                       : saleOf("queued" + std::to_string(i))));
  }
  {
    MutexLock lock(mutex);
    released = true;
  }
  changed.notifyAll();

  EXPECT_EQ(queue.wait(firstTicket), WriteOutcome::kWritten);
  for (int i = 0; i < kQueued; ++i) {
    EXPECT_EQ(queue.wait(tickets[i]),
              i == kBad ? WriteOutcome::kFailed : WriteOutcome::kWritten)
        << i;
  }
  // One transaction for the first change, one try for all the others
  // (which, failing, falls back to one per change inside the same commit).
  EXPECT_EQ(transactions.load(), 2);
  const std::vector<std::string> ids = storedSaleIds(path);
  // The first sale and the 49 good ones of the 50 queued make 50 again, which is also the number
  // of units sold.
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kQueued));
  EXPECT_EQ(ids.front(), "first");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "bad"), 0);
  EXPECT_EQ(storedUnits(*store), 100000 - kQueued);
}

// Whether a change is still wanted is asked right before its transaction,
// with no lock of the store held: another thread reads the store while the
// question is being answered. A change nobody wants is dropped, the others
// of its batch are written, and each is told its own outcome.
TEST_F(CommitQueueTest, UnwantedChangesAreDroppedAskedWithoutTheStoresLock) {
  CommitQueue queue(store.get());
  std::atomic<int> asked{0};
  std::atomic<bool> readWhileAsked{false};
  StateChange unwanted = saleOf("gone", 2);
  unwanted.stillWanted = [&] {
    ++asked;
    std::atomic<bool> read{false};
    // Reading the sales from a second thread shows whether the store is free: if the writer held
    // its lock while asking, this read could not finish before the question is answered.
    std::thread reader([&] {
      store->sales();
      read = true;
    });
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!read && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    readWhileAsked = read.load();
    reader.join();  // done at the latest once this returns
    return false;
  };
  StateChange wanted = saleOf("kept", 1);
  wanted.stillWanted = [] { return true; };
  std::atomic<int> told{0};
  WriteOutcome toldOutcome = WriteOutcome::kFailed;
  const CommitQueue::Ticket gone = queue.submit(std::move(unwanted));
  queue.submit(std::move(wanted), [&](WriteOutcome outcome) {
    // Set before the atomic `told` goes up: the test thread reads this plain variable only after
    // it has seen the counter change.
    toldOutcome = outcome;
    ++told;
  });
  EXPECT_EQ(queue.wait(gone), WriteOutcome::kNotWanted);
  EXPECT_TRUE(readWhileAsked) << "the store was locked while asking";
  EXPECT_EQ(asked.load(), 1);
  // A change with a callback does not signal its ticket, so the test polls the counter instead of
  // calling wait().
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (told == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(told.load(), 1);
  EXPECT_EQ(toldOutcome, WriteOutcome::kWritten);
  EXPECT_EQ(storedSaleIds(path), std::vector<std::string>{"kept"});
  EXPECT_EQ(storedUnits(*store), 100000 - 1);
}

// A change is told written only after a sync that began once its
// transaction was committed has returned. A failed sync fails what it
// covers and everything after it: the disk may have lost writes that a
// later sync cannot vouch for. The sync here notes what the file holds as
// it begins, and fails as the store's does (telling the store).
TEST_F(CommitQueueTest, ChangesAreToldOnlyOnceASyncBegunAfterThemReturned) {
  Mutex mutex;
  std::set<std::string> durable;  // guarded by mutex
  std::atomic<int> syncs{0};
  constexpr int kFailing = 3;  // this sync fails
  const CommitQueue::Sync sync = [&] {
    const std::vector<std::string> committed = storedSaleIds(path);
    if (++syncs == kFailing) {
      store->syncFailed(EIO);
      return false;
    }
    const bool ok = store->sync();
    MutexLock lock(mutex);
    if (ok) durable.insert(committed.begin(), committed.end());
    return ok;
  };
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::atomic<int> told{0};
  std::atomic<int> early{0};
  std::atomic<int> failed{0};
  {
    CommitQueue queue(store.get(), nullptr, sync);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string id =
              "T" + std::to_string(t) + "_" + std::to_string(i);
          queue.submit(saleOf(id), [&, id](WriteOutcome outcome) {
            MutexLock lock(mutex);
            ++told;
            if (outcome == WriteOutcome::kWritten && durable.count(id) == 0) {
              ++early;
            }
            if (outcome == WriteOutcome::kFailed) ++failed;
          });
          if (i % 8 == 7)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(told.load(), kThreads * kEach);
  EXPECT_EQ(early.load(), 0) << "told before a good sync covering it returned";
  EXPECT_GE(syncs.load(), kFailing);
  EXPECT_GE(failed.load(), 1);
  // No sync after the failed one vouches for anything: nothing more is
  // written.
  EXPECT_EQ(store->health().fault, StoreFault::kSyncFailed);
  EXPECT_TRUE(store->writesRefused());
  EXPECT_FALSE(store->sync());
  CommitQueue after(store.get());
  EXPECT_EQ(after.wait(after.submit(saleOf("later"))), WriteOutcome::kFailed);
}

// Nobody waits on these tickets before the queue's destructor runs. They are shared pointers and
// outlive the queue, and since the writer has been joined their fields can be read without its
// mutex.
TEST_F(CommitQueueTest, DestroyingTheQueueWritesWhatIsStillQueued) {
  std::vector<CommitQueue::Ticket> tickets;
  {
    CommitQueue queue(store.get());
    for (int i = 0; i < 200; ++i) {
      tickets.push_back(queue.submit(saleOf("late" + std::to_string(i))));
    }
  }
  for (const CommitQueue::Ticket& ticket : tickets) {
    EXPECT_TRUE(ticket->finished);
    EXPECT_EQ(ticket->outcome, WriteOutcome::kWritten);
  }
  EXPECT_EQ(storedSaleIds(path).size(), 200u);
  EXPECT_EQ(storedUnits(*store), 100000 - 200);
}

}  // namespace
