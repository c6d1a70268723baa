#include "console/purchase_dialogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "core/fake_peer_link.h"
#include "domain/mutex.h"
#include "tests/process.h"
#include "tests/state_faults.h"

namespace {

const Item kCola("01", "콜라", 1500);
const Item kCider("02", "사이다", 1400);
const char kPaymentDone[] = "\n결제가 완료되었습니다.\n";
const char kBadMenu[] = "\n메뉴를 잘못 입력하셨습니다. 다시 입력해주세요.\n\n";

// Machine 1 at (1, 2) without any 콜라 of its own, knowing machine 2 at
// (3, 4), which offers and accepts everything through `link`.
std::unique_ptr<DVM> machineShortOfCola(FakePeerLink* link,
                                        StateStore* store = nullptr,
                                        EventListener* events = nullptr) {
  FakePeerLink::Script supplier;
  supplier.offered = 100;
  link->script(2, supplier);
  MachineLinks links;
  links.store = store;
  links.peers = link;
  links.events = events;
  return std::make_unique<DVM>(
      1, Location(1, 2), std::map<Item, int>{{kCola, 0}, {kCider, 10}},
      std::list<Item>{kCola, kCider}, std::list<Sale>{},
      std::list<OtherDVM>{OtherDVM(2, Location(3, 4))}, links);
}

// Keeps every event it receives. Thread-safe.
class EventKeeper : public EventListener {
 public:
  void onEvent(const Event& event) override {
    MutexLock lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> events() const {
    MutexLock lock(mutex_);
    return events_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<Event> events_ GUARDED_BY(mutex_);
};

std::string purchase(DVM* dvm, const std::string& typed) {
  std::istringstream in(typed);
  std::ostringstream out;
  std::ostringstream err;
  PurchaseDialogue(dvm, in, out, err).run();
  return out.str();
}

// While a reload takes 콜라 out of the catalogue and puts it back, over and
// over, every purchase of it ends with one of the dialogue's own answers.
TEST(PurchaseDialogueTest, ReloadRemovingTheItemMidPurchaseEndsThePurchase) {
  FakePeerLink link;
  auto dvm = machineShortOfCola(&link);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    bool listed = false;
    while (!done) {
      std::list<Item> items{kCider};
      if (listed) items.push_front(kCola);
      dvm->reload(items, {}, {OtherDVM(2, Location(3, 4))});
      listed = !listed;
    }
  });
  int prepaid = 0;
  int refused = 0;
  constexpr int kRounds = 20000;
  for (int i = 0; i < kRounds; ++i) {
    std::string transcript;
    try {
      transcript = purchase(dvm.get(), "01 1\n\n");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the purchase threw: " << e.what();
      break;
    }
    if (transcript.find(kPaymentDone) != std::string::npos) {
      ++prepaid;
    } else if (transcript.size() >= sizeof(kBadMenu) - 1 &&
               transcript.compare(transcript.size() - (sizeof(kBadMenu) - 1),
                                  std::string::npos, kBadMenu) == 0) {
      ++refused;
    } else {
      ADD_FAILURE() << transcript;
    }
  }
  done = true;
  reloader.join();
  EXPECT_EQ(prepaid + refused, kRounds);
}

// Once the other machine has accepted, it holds the units under the code:
// the customer is shown it even when this machine cannot write its own
// record of the sale, and the failure is told as an event.
TEST(PurchaseDialogueTest, CodeHeldElsewhereIsShownWhenTheLocalRecordFails) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  std::unique_ptr<StateStore> store = openStateFile(path);
  ASSERT_TRUE(store->addMissingStock({{"01", 0}, {"02", 10}}));
  refuseStateWrites(path, "BEFORE INSERT ON sales");
  FakePeerLink link;
  EventKeeper events;
  auto dvm = machineShortOfCola(&link, store.get(), &events);

  const std::string transcript = purchase(dvm.get(), "01 3\n\n");

  const std::vector<FakePeerLink::Asked> asked = link.asked();
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(asked[1].prepayment);
  const std::string code = asked[1].certCode;
  EXPECT_NE(transcript.find(std::string(kPaymentDone) + "인증코드: " + code +
                            "\n(3, 4) 위치의 자판기에서 인증코드를 입력하면 "
                            "음료를 받을 수 있습니다.\n"),
            std::string::npos)
      << transcript;
  EXPECT_TRUE(dvm->salesSnapshot().empty());
  int unrecorded = 0;
  int writeFailures = 0;
  for (const Event& event : events.events()) {
    if (event.kind == EventKind::kPrepaymentAsked) {
      EXPECT_EQ(event.result, EventResult::kUnrecorded);
      EXPECT_EQ(event.code, code);
      EXPECT_EQ(event.peer, 2);
      EXPECT_EQ(event.units, 3);
      EXPECT_EQ(event.value, 4500);
      ++unrecorded;
    }
    writeFailures += event.kind == EventKind::kStateWriteFailure;
  }
  EXPECT_EQ(unrecorded, 1);
  EXPECT_EQ(writeFailures, 1);
  dvm.reset();
}

}  // namespace
