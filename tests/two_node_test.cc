#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "console/controller.h"
#include "core/dvm.h"
#include "tests/fake_peer.h"
#include "tests/test_support.h"

namespace {

// One machine in this process: its DVM and Controller, with the request
// server on 127.0.0.1 served on a thread of its own until destruction.
// Not copyable.
class Node {
 public:
  Node(int dvmId, Location location, int colaUnits, int port, int otherId,
       Location otherLocation, int otherPort)
      : dvm(makeMachine(
            dvmId, location, colaUnits, 10,
            {OtherDVM(otherId, otherLocation, "127.0.0.1", otherPort, 3000)})),
        served(dvm.get(), 2000, port) {}

  bool isServing() const { return served.isServing(); }

  const std::unique_ptr<DVM> dvm;
  ServingMachine served;
};

// Machine 1 at (1, 2) holding 2 units of 01 and machine 2 at (3, 4) holding
// 10, each listing the other at its real port. Ports are chosen before the
// machines are built, so a port taken meanwhile means another try.
class TwoNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int portA = closedPort();
      const int portB = closedPort();
      if (portA == portB) continue;
      a = std::make_unique<Node>(1, Location(1, 2), 2, portA, 2, Location(3, 4),
                                 portB);
      b = std::make_unique<Node>(2, Location(3, 4), 10, portB, 1,
                                 Location(1, 2), portA);
      if (a->isServing() && b->isServing()) return;
      a.reset();
      b.reset();
    }
    FAIL() << "could not start both machines";
  }

  std::unique_ptr<Node> a;
  std::unique_ptr<Node> b;
};

TEST_F(TwoNodeTest, PrepaidOrderIsBookedAndRedeemedAtTheOtherMachine) {
  DVM& here = *a->dvm;
  DVM& there = *b->dvm;

  const std::string report = here.queryStocks("01", 5);
  EXPECT_EQ(report, "flag:other;item_code:01;count:5;x:3;y:4;target: 2");
  const auto fields = Controller::parseStockResponse(report);
  ASSERT_EQ(fields.count("target"), 1u);
  const int target = std::stoi(fields.at("target"));
  ASSERT_EQ(target, 2);

  const auto [location, code] =
      here.requestOrder(target, SaleRequest{"01", 5, Item("", "", 0)});
  EXPECT_EQ(location.getX(), 3);
  EXPECT_EQ(location.getY(), 4);
  EXPECT_EQ(code.size(), 5u);

  EXPECT_EQ(there.unitsOf("01"), 5);
  EXPECT_EQ(here.unitsOf("01"), 2);
  ASSERT_EQ(here.salesSnapshot().size(), 1u);
  EXPECT_EQ(here.salesSnapshot().front().getPrepayment()->getDvmId(), 2);
  ASSERT_EQ(there.salesSnapshot().size(), 1u);
  EXPECT_EQ(there.salesSnapshot().front().getItemNum(), 5);

  EXPECT_FALSE(here.processPrepaidItem(code));
  EXPECT_TRUE(there.processPrepaidItem(code));
  EXPECT_FALSE(there.processPrepaidItem(code));
  EXPECT_EQ(there.unitsOf("01"), 5);
}

TEST_F(TwoNodeTest, OtherMachineRefusesWhatItNoLongerHolds) {
  DVM& here = *a->dvm;
  DVM& there = *b->dvm;
  here.requestOrder(2, SaleRequest{"01", 8, Item("", "", 0)});
  EXPECT_EQ(there.unitsOf("01"), 2);

  EXPECT_EQ(here.queryStocks("01", 3), "flag:not_available;item_code:01");
  try {
    here.requestOrder(2, SaleRequest{"01", 3, Item("", "", 0)});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Prepayment not available");
  }
  EXPECT_EQ(there.unitsOf("01"), 2);
  EXPECT_EQ(here.salesSnapshot().size(), 1u);
  EXPECT_EQ(there.salesSnapshot().size(), 1u);

  // Machine 2 sells its last units here, then finds machine 1's.
  there.requestOrder(SaleRequest{"01", 2, Item("", "", 0)});
  EXPECT_EQ(there.queryStocks("01", 2),
            "flag:other;item_code:01;count:2;x:1;y:2;target: 1");
  const std::string code =
      there.requestOrder(1, SaleRequest{"01", 2, Item("", "", 0)}).second;
  EXPECT_TRUE(here.processPrepaidItem(code));
  EXPECT_EQ(here.unitsOf("01"), 0);
}

}  // namespace
