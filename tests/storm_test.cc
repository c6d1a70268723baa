// A storm of requests against one machine's request server: 8 client
// threads send 20,000 stock questions and prepayment requests over
// loopback, one connection each, among 200 idle connections and 20 that
// trickle a byte every 100 ms, while the test thread sells and redeems at
// the console. Every answer must be right for its request, every
// accepted prepayment recorded exactly once, and no unit lost or invented.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "domain/certification_code.h"
#include "domain/item.h"
#include "domain/mutex.h"
#include "domain/sale.h"
#include "tests/helpers.h"
#include "tests/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers add memory of their own, so the growth check at the end of the test is compiled out
// under them.
#define DVM_STORM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVM_STORM_SANITIZED 1
#endif
#endif

namespace {

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 2500;
// Units of each item, 6000 in all. About 6 in 20 of the 20,000 requests are prepayments from
// machine 2 at 2 units on average, some 12,000 units, so demand outruns the stock.
constexpr int kUnitsAtStart = 3000;
// Generous bounds: one wait of a client, and the whole storm.
constexpr int kClientLimitMs = 10000;
constexpr auto kStormLimit = std::chrono::seconds(240);
// The console sells once per this many answered requests.
constexpr int kRequestsPerConsoleSale = 20;
// The crowd the storm runs among, and the server's time limit.
constexpr int kIdle = 200;
constexpr int kTrickling = 20;
// At a byte every 100 ms the crowd's 62-byte question needs about 6.2 s, well beyond this limit.
constexpr int kServerLimitMs = 2000;
const char* const kItemCodes[] = {"01", "02"};

// The process's resident memory in bytes, from /proc/self/statm.
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  // The second field of statm is the resident size in pages. If the file cannot be read both stay
  // 0 and so does the result.
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A prepayment request and how it was answered.
struct Prepaid {
  std::string code;
  std::string itemCode;
  int count;
  bool accepted;
};

// What one client thread saw. Written by that thread only, read after join.
struct ClientLog {
  std::vector<Prepaid> prepayments;
  int stockQuestions = 0;
  int failedExchanges = 0;
  int wrongAnswers = 0;
  std::string firstWrong;
};

// Codes answered T, handed from the clients to the console.
class AcceptedCodes {
 public:
  void push(const std::string& code) {
    MutexLock lock(mutex_);
    codes.push_back(code);
  }
  bool pop(std::string* code) {
    MutexLock lock(mutex_);
    // Returns at once when empty instead of waiting, so the console can drain the queue and go on.
    if (codes.empty()) return false;
    *code = codes.front();
    codes.pop_front();
    return true;
  }

 private:
  Mutex mutex_;
  std::deque<std::string> codes GUARDED_BY(mutex_);
};

class StormTest : public ::testing::Test {
 protected:
  StormTest()
      : files(raiseOpenFileLimit()),
        dvm(makeMachineOne(kUnitsAtStart)),
        served(dvm.get(), crowdOptions()) {}

  static RequestServerOptions crowdOptions() {
    RequestServerOptions options = servingOptions(kServerLimitMs);
    options.maxPerAddress = 1000;
    return options;
  }

  void SetUp() override {
    // Both ends of a connection live in this process, so the crowd of 220 alone takes 440
    // descriptors; asking for 880 leaves room for the clients and the rest.
    ASSERT_GE(files, 4 * (kIdle + kTrickling));
    ASSERT_TRUE(served.isServing());
    port = served.port();
  }

  // Client `id`: a fixed mix of stock questions (also for an item not
  // stocked) and prepayment requests from listed machine 2 and unlisted
  // machine 9, for 1 to 3 units, each prepayment with a fresh code.
  void runClient(int id, ClientLog* log) {
    // A fixed seed per client gives the same requests on every run; only the interleaving of the
    // threads differs.
    std::mt19937 random(static_cast<std::uint32_t>(id) + 1);
    for (int r = 0; r < kRequestsPerClient; ++r) {
      // A client that runs out of time stops early, and the test then fails on its own check of
      // the deadline.
      if (std::chrono::steady_clock::now() > deadline) break;
      // Of 20 kinds, 0 to 11 ask for the stock of a real item and 19 asks for item 99; 12 to 17
      // are prepayments from M2 and 18 is one from M9.
      const int kind = static_cast<int>(random() % 20);
      const std::string item = kind == 19 ? "99" : kItemCodes[random() % 2];
      const int count = 1 + static_cast<int>(random() % 3);
      const std::string num = std::to_string(count);
      std::string request;
      std::string answered;
      if (kind < 12 || kind == 19) {
        request = "msg_type:req_stock;src_id:M3;dst_id:0;item_code:" + item +
                  ";item_num:" + num + ";";
        const std::string head =
            "msg_type:resp_stock;src_id:1;dst_id:M3;item_code:" + item +
            ";item_num:";
        // The zero coordinates match the Location(0, 0) that ServingMachine passes on, not the
        // machine's own Location(1, 2).
        const std::string tail = ";coor_x:0;coor_y:0;";
        // Stock moves while the question is under way, so both the full count and 0 are right for
        // a stocked item. Asked for 2 units of 01, an answer of 2 or 0 passes and 1 is wrong; for
        // item 99 only 0 passes.
        if (!exchangeOnce(port, request, {kClientLimitMs, kClientLimitMs},
                          &answered)) {
          ++log->failedExchanges;
        } else if (answered != head + "0" + tail &&
                   (item == "99" || answered != head + num + tail)) {
          noteWrong(log, request, answered);
        }
        ++log->stockQuestions;
      } else {
        const std::string machine = kind == 18 ? "M9" : "M2";
        // Each client has its own block of 2500 numbers, so no two requests share one: client 3 at
        // r = 10 uses 7510.
        const std::string code = codeFor(id * kRequestsPerClient + r);
        request = "msg_type:req_prepay;src_id:" + machine +
                  ";dst_id:M1;cert_code:" + code + ";item_code:" + item +
                  ";item_num:" + num + ";";
        const std::string head =
            "msg_type:resp_prepay;src_id:M1;dst_id:" + machine +
            ";item_code:" + item + ";item_num:" + num + ";availability:";
        if (!exchangeOnce(port, request, {kClientLimitMs, kClientLimitMs},
                          &answered)) {
          // T is right only for M2. A T for the unlisted M9 falls through to noteWrong, while F is
          // accepted for either machine.
          ++log->failedExchanges;
        } else if (answered == head + "T;" && machine == "M2") {
          log->prepayments.push_back({code, item, count, true});
          // From here the console may redeem the code while the storm is still running.
          accepted.push(code);
        } else if (answered == head + "F;") {
          log->prepayments.push_back({code, item, count, false});
        } else {
          noteWrong(log, request, answered);
        }
      }
      // Counts failed and wrong exchanges too, since it only sets the pace of the console's sales.
      ++answeredRequests;
    }
  }

  static void noteWrong(ClientLog* log, const std::string& request,
                        const std::string& answer) {
    if (log->wrongAnswers++ == 0) {
      log->firstWrong = request + " -> " + answer;
    }
  }

  // One console step: sell when the storm has moved on far enough, redeem
  // every accepted code waiting, and look at the stock.
  void consoleStep(int* salesMade) {
    // Integer division: with 45 requests answered and 1 sale made, 45 / 20 = 2 is greater than 1
    // and a sale is due. A step makes at most one sale, so a console that lags catches up over
    // later steps.
    if (answeredRequests.load() / kRequestsPerConsoleSale > *salesMade) {
      const std::string item = kItemCodes[*salesMade % 2];
      const int count = 1 + *salesMade % 3;
      // Counted before the attempt, so a refused sale still moves on to the next item and count.
      // The first four are 1 of 01, 2 of 02, 3 of 01 and 1 of 02.
      ++*salesMade;
      try {
        dvm->requestOrder(SaleRequest{item, count, Item(item, "", 0)});
        // Reached only when requestOrder did not throw, so this holds just the units really sold,
        // which the final balance relies on.
        soldHere[item] += count;
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Insufficient stock");
      }
    }
    std::string code;
    while (accepted.pop(&code)) {
      EXPECT_TRUE(dvm->processPrepaidItem(code)) << code;
      // The size is read before the insert, so the 1st, 51st, 101st and so on are tried a second
      // time, and that second try must be refused.
      if (redeemed.size() % 50 == 0) {
        EXPECT_FALSE(dvm->processPrepaidItem(code)) << "redeemed twice";
      }
      redeemed.insert(code);
    }
    for (const char* item : kItemCodes) {
      // Reads the stock while the server may be changing it. A failed ASSERT here leaves only
      // consoleStep, not the test.
      ASSERT_TRUE(dvm->unitsOf(item).has_value());
    }
  }

  // Members are built in this order and destroyed in reverse. The descriptor limit is raised
  // before the server exists, and the server's thread is joined before the DVM it points to is
  // freed.
  const long files;
  std::unique_ptr<DVM> dvm;
  ServingMachine served;
  int port = 0;
  // Set before the client threads start and not changed after, so they read it without a lock.
  std::chrono::steady_clock::time_point deadline;
  std::atomic<int> answeredRequests{0};
  AcceptedCodes accepted;
  std::map<std::string, int> soldHere;  // console thread only
  std::set<std::string> redeemed;       // console thread only
};

TEST_F(StormTest, EveryAnswerIsRightAndEveryUnitAccountedFor) {
  // Being local to the test, the crowd closes its connections and joins its thread before the
  // fixture stops the server.
  Crowd crowd(port, kIdle, kTrickling);
  ASSERT_EQ(crowd.failures(), 0);
  const auto crowdDeadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A connect can succeed before the server has accepted it, so wait until the server itself
  // counts all 220 as open. The memory reading that follows then already includes the crowd.
  while (served.stats().open < kIdle + kTrickling &&
         std::chrono::steady_clock::now() < crowdDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(served.stats().open, kIdle + kTrickling);
  const long memoryBefore = residentBytes();
  deadline = std::chrono::steady_clock::now() + kStormLimit;
  // Sized before any thread starts: each client keeps a pointer to its element, which a
  // reallocation would leave dangling.
  std::vector<ClientLog> logs(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> finished{0};
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([this, id, &logs, &finished] {
      runClient(id, &logs[id]);
      ++finished;
    });
  }
  int salesMade = 0;
  while (finished.load() < kClients) {
    consoleStep(&salesMade);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (std::thread& client : clients) client.join();
  // Redeems codes pushed after the last step of the loop. With the clients joined no more can
  // arrive, so every accepted code is in `redeemed` from here on.
  consoleStep(&salesMade);
  const long memoryAfter = residentBytes();
  ASSERT_LT(std::chrono::steady_clock::now(), deadline)
      << "the storm did not finish within its bound";
  EXPECT_EQ(crowd.failures(), 0);
  EXPECT_EQ(crowd.unexpected(), 0) << crowd.firstUnexpected();

  int requests = 0;
  std::vector<Prepaid> prepayments;
  for (const ClientLog& log : logs) {
    EXPECT_EQ(log.failedExchanges, 0);
    EXPECT_EQ(log.wrongAnswers, 0) << log.firstWrong;
    requests += log.stockQuestions + log.failedExchanges +
                static_cast<int>(log.prepayments.size()) + log.wrongAnswers;
    prepayments.insert(prepayments.end(), log.prepayments.begin(),
                       log.prepayments.end());
  }
  // With nothing failed or wrong, this is stock questions plus prepayments: 8 * 2500 = 20,000. A
  // client that stopped at the deadline would leave it short.
  EXPECT_EQ(requests, kClients * kRequestsPerClient);

  // Points into `sales`, which is const and outlives the map.
  std::map<std::string, std::vector<const Sale*>> salesByCode;
  const std::list<Sale> sales = dvm->salesSnapshot();
  for (const Sale& sale : sales) {
    // Sales made at the console carry no prepayment and are checked separately below.
    if (sale.getPrepayment() == nullptr) continue;
    salesByCode[codeText(sale.getPrepayment()->getCertificationCode())]
        .push_back(&sale);
  }
  std::map<std::string, int> prepaidHere;
  int acceptedCount = 0;
  for (const Prepaid& prepaid : prepayments) {
    const auto found = salesByCode.find(prepaid.code);
    if (!prepaid.accepted) {
      EXPECT_TRUE(found == salesByCode.end())
          << "refused but recorded: " << prepaid.code;
      continue;
    }
    ++acceptedCount;
    prepaidHere[prepaid.itemCode] += prepaid.count;
    ASSERT_TRUE(found != salesByCode.end())
        << "accepted but not recorded: " << prepaid.code;
    // Codes are unique per request, so a second sale under one code would mean a single request
    // was recorded twice.
    ASSERT_EQ(found->second.size(), 1u) << "recorded more than once";
    const Sale& sale = *found->second.front();
    EXPECT_EQ(sale.getItem().code, prepaid.itemCode);
    EXPECT_EQ(sale.getItemNum(), prepaid.count);
    EXPECT_TRUE(sale.getPrepayment()->getCertificationCode().isUsed());
    EXPECT_EQ(redeemed.count(prepaid.code), 1u);
  }
  // Each accepted code was found above, so equal counts rule out any further code among the
  // recorded sales.
  EXPECT_EQ(salesByCode.size(), static_cast<std::size_t>(acceptedCount))
      << "a prepaid sale that no client was told about";
  EXPECT_GT(acceptedCount, 0);
  EXPECT_LT(acceptedCount, static_cast<int>(prepayments.size()))
      << "the stock should run out for some prepayments";

  // The console sales on record must match what the console thread counted for itself.
  std::map<std::string, int> soldRecorded;
  for (const Sale& sale : sales) {
    if (sale.getPrepayment() == nullptr) {
      soldRecorded[sale.getItem().code] += sale.getItemNum();
    }
  }
  for (const char* item : kItemCodes) {
    const int onHand = dvm->unitsOf(item).value_or(0);
    EXPECT_GE(onHand, 0) << item;
    EXPECT_EQ(soldRecorded[item], soldHere[item]) << item;
    // Units are conserved per item: with 400 sold at the console and 2600 prepaid, exactly 0 of
    // the 3000 may be left. More would be invented units, fewer lost ones.
    EXPECT_EQ(onHand + soldHere[item] + prepaidHere[item], kUnitsAtStart)
        << item;
  }

  std::printf(
      "storm: %d requests from %d clients, %d prepayments accepted of %zu, "
      "%d console sales tried (%d units sold), %zu sales recorded; crowd "
      "connections opened again %d times, %d partial answers; resident "
      "memory %ld KiB before, %ld KiB after\n",
      requests, kClients, acceptedCount, prepayments.size(), salesMade,
      soldHere["01"] + soldHere["02"], sales.size(), crowd.reopened(),
      crowd.partialAnswers(), memoryBefore / 1024, memoryAfter / 1024);
#ifndef DVM_STORM_SANITIZED
  // Allows 64 MiB of growth over the storm, measured with the crowd already connected.
  EXPECT_LT(memoryAfter - memoryBefore, 64L * 1024 * 1024);
#endif
}

}  // namespace
