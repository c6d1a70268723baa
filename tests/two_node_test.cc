#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "console/controller.h"
#include "core/dvm.h"
#include "domain/mutex.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/tcp_peer_link.h"
#include "tests/fake_peer.h"
#include "tests/process.h"
#include "tests/test_support.h"
#include "tests/write_gate.h"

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

// A machine that listens at an address of its own on loopback and asks the
// other machine through a link of its own, as a node does: from its listen
// address, or (with an empty `source`) from whatever address the route
// picks. Not copyable.
class AddressedNode {
 public:
  AddressedNode(int dvmId, Location location, int colaUnits,
                const std::string& address, int port, int otherId,
                Location otherLocation, const std::string& otherAddress,
                int otherPort, const std::string& source)
      : link_(source),
        dvm_(dvmId, location, {{Item("01", "콜라", 1500), colaUnits}},
             {Item("01", "콜라", 1500)}, {},
             {OtherDVM(otherId, otherLocation, otherAddress, otherPort, 2000)},
             MachineLinks{nullptr, &link_, nullptr, nullptr}),
        requests_(&dvm_, location),
        server_(optionsFor(address, port), requests_) {
    if (server_.open()) serving_ = std::thread([this] { server_.serve(); });
  }
  ~AddressedNode() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  AddressedNode(const AddressedNode&) = delete;
  AddressedNode& operator=(const AddressedNode&) = delete;

  bool isServing() const { return serving_.joinable(); }
  DVM& dvm() { return dvm_; }

 private:
  static RequestServerOptions optionsFor(const std::string& address, int port) {
    RequestServerOptions options;
    options.listenAddress = address;
    options.port = port;
    options.timeoutMs = 2000;
    return options;
  }

  TcpPeerLink link_;
  DVM dvm_;
  PeerRequestHandler requests_;
  RequestServer server_;
  std::thread serving_;
};

// Machine 1 on 127.0.0.1 and machine 2 on 127.0.0.2, each accepting
// prepayments only from the other's listed address. Asking from its own
// listen address, each books at the other; asking from the address the
// route picks (127.0.0.1 for both), machine 2 is refused.
TEST(TwoAddresses, MachinesOnTwoAddressesOfOneHostBookWithEachOther) {
  for (const bool fromOwnAddress : {true, false}) {
    SCOPED_TRACE(fromOwnAddress ? "from its own address" : "from the route's");
    std::unique_ptr<AddressedNode> one;
    std::unique_ptr<AddressedNode> two;
    for (int attempt = 0; attempt < 5 && !(one && two); ++attempt) {
      const int port = closedPort();
      one = std::make_unique<AddressedNode>(
          1, Location(1, 2), 0, "127.0.0.1", port, 2, Location(3, 4),
          "127.0.0.2", port, fromOwnAddress ? "127.0.0.1" : "");
      two = std::make_unique<AddressedNode>(
          2, Location(3, 4), 0, "127.0.0.2", port, 1, Location(1, 2),
          "127.0.0.1", port, fromOwnAddress ? "127.0.0.2" : "");
      if (!one->isServing() || !two->isServing()) {
        one.reset();
        two.reset();
      }
    }
    ASSERT_TRUE(one && two) << "could not start both machines";
    ASSERT_TRUE(one->dvm().restock("01", 5, true).ok());
    ASSERT_TRUE(two->dvm().restock("01", 5, true).ok());

    const OrderResult atOne =
        one->dvm().orderForOther(2, SaleRequest{"01", 3, Item("", "", 0)});
    const OrderResult atTwo =
        two->dvm().orderForOther(1, SaleRequest{"01", 4, Item("", "", 0)});
    // Machine 1 asks from 127.0.0.1 either way, which machine 2 lists.
    EXPECT_TRUE(atOne.ok()) << orderStatusName(atOne.status);
    EXPECT_EQ(two->dvm().unitsOf("01"), 2);
    EXPECT_EQ(atTwo.ok(), fromOwnAddress) << orderStatusName(atTwo.status);
    EXPECT_EQ(one->dvm().unitsOf("01"), fromOwnAddress ? 1 : 5);
    if (fromOwnAddress) {
      EXPECT_TRUE(one->dvm().redeem(atTwo.code).ok());
      EXPECT_TRUE(two->dvm().redeem(atOne.code).ok());
    }
  }
}

// Machine 1 asks machine 2 to hold a prepayment while machine 2's writes
// wait; machine 1 gives up at its time limit and resets the connection, so
// machine 2, writing at last, books nothing and keeps its units; neither
// machine records a sale.
TEST(GivenUp, AnAskerThatGaveUpGetsNothingBooked) {
  WriteGate gate;
  const Item cola("01", "콜라", 1500);
  DVM there(2, Location(3, 4), {{cola, 10}}, {cola}, {},
            {OtherDVM(1, Location(1, 2), "127.0.0.1", 9000, 3000)},
            MachineLinks{nullptr, nullptr, nullptr,
                         [&gate](double) { gate.onWrite(); }});
  ServingMachine served(&there, 10000);
  ASSERT_TRUE(served.isServing());
  const std::unique_ptr<DVM> here = makeMachine(
      1, Location(1, 2), 0, 0,
      {OtherDVM(2, Location(3, 4), "127.0.0.1", served.port(), 300)});

  gate.hold();
  std::thread holder([&there] { there.restock("01", 1, false); });
  ASSERT_TRUE(gate.waitEntered());
  const OrderResult result =
      here->orderForOther(2, SaleRequest{"01", 3, Item("", "", 0)});
  EXPECT_EQ(result.status, OrderStatus::kPeerUnreachable);
  EXPECT_EQ(result.exchange, ExchangeStatus::kSilent);
  gate.release();
  holder.join();

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (there.unitsOf("01") != 11 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(there.unitsOf("01"), 11);
  EXPECT_TRUE(there.heldCodes().empty());
  EXPECT_TRUE(there.salesSnapshot().empty());
  EXPECT_TRUE(here->salesSnapshot().empty());
}

// Two node processes on 127.0.0.1 and 127.0.0.2 of this host, each listing
// the other at its own address: a purchase at machine 2 that machine 1
// must hold is booked there, since machine 2 asks from its listen address.
// Machine 2's console buys 5 of 01, which it lacks, so machine 1 (its
// control socket at `control1`) holds the code shown; then both stop.
void buyAtTwoHeldAtOne(ChildProcess& one, ChildProcess& two,
                       const std::string& control1) {
  ASSERT_TRUE(two.write("1\n01 5\n\n"));
  ASSERT_TRUE(two.waitForOutput("인증코드: ", 0, 20000))
      << two.output() << two.errors() << one.errors();
  std::string codes;
  ASSERT_EQ(runCommand({DVM_BINARY, "ctl", "--control", control1, "--json",
                        "codes", "--kind", "held"},
                       20000, &codes),
            0)
      << codes;
  const std::size_t at = two.output().find("인증코드: ");
  const std::string code =
      two.output().substr(at + std::string("인증코드: ").size(), 5);
  EXPECT_NE(codes.find("\"" + code + "\""), std::string::npos)
      << code << " " << codes;
  one.closeInput();
  two.closeInput();
  one.stop(10000);
  two.stop(10000);
}

TEST(TwoAddresses, TwoNodeProcessesBookWithEachOther) {
  TempDir dir;
  const int port = closedPort();
  const auto launch = [&](int id, const std::string& address, int otherId,
                          const std::string& otherAddress, const char* units) {
    ChildLaunch child;
    child.argv = {DVM_BINARY,
                  "--id",
                  std::to_string(id),
                  "--at",
                  id == 1 ? "1,2" : "3,4",
                  "--listen",
                  address,
                  "--port",
                  std::to_string(port),
                  "--peer",
                  std::to_string(otherId) + (id == 1 ? ",3,4," : ",1,2,") +
                      otherAddress + "," + std::to_string(port),
                  "--item",
                  std::string("01,콜라,1500,") + units,
                  "--control",
                  dir.file("control" + std::to_string(id))};
    child.input = ChildInput::kPipe;
    child.stdoutPath = dir.file("out" + std::to_string(id));
    child.stderrPath = dir.file("err" + std::to_string(id));
    return std::make_unique<ChildProcess>(child);
  };
  const auto one = launch(1, "127.0.0.1", 2, "127.0.0.2", "10");
  const auto two = launch(2, "127.0.0.2", 1, "127.0.0.1", "0");
  ASSERT_TRUE(one->waitForOutput("is running on port", 0, 20000))
      << one->errors();
  ASSERT_TRUE(two->waitForOutput("is running on port", 0, 20000))
      << two->errors();

  buyAtTwoHeldAtOne(*one, *two, dir.file("control1"));
  EXPECT_EQ(two->errors(), "");
}

// Two node processes started from one fleet file that lists them at
// 127.0.26.1 and 127.0.26.2, without --listen: each asks from its own
// entry's address, so machine 2's purchase is prepaid at machine 1 and
// neither writes a line. Asking from the address the route picks, machine
// 1 would refuse it for its address.
TEST(TwoAddresses, NodesOfOneFleetFileAskFromTheirOwnEntries) {
  TempDir dir;
  const int portOne = closedPort();
  int portTwo = closedPort();
  while (portTwo == portOne) portTwo = closedPort();
  const std::string fleet = dir.file("fleet.toml");
  writeFile(fleet, "machine = [\n  \"1,1,2,127.0.26.1," +
                       std::to_string(portOne) + "\",\n  \"2,3,4,127.0.26.2," +
                       std::to_string(portTwo) + "\",\n]\n");
  const auto launch = [&](int id, const char* units) {
    ChildLaunch child;
    child.argv = {DVM_BINARY,
                  "--fleet",
                  fleet,
                  "--id",
                  std::to_string(id),
                  "--item",
                  std::string("01,콜라,1500,") + units,
                  "--control",
                  dir.file("control" + std::to_string(id))};
    child.input = ChildInput::kPipe;
    child.stdoutPath = dir.file("out" + std::to_string(id));
    child.stderrPath = dir.file("err" + std::to_string(id));
    return std::make_unique<ChildProcess>(child);
  };
  const auto one = launch(1, "10");
  const auto two = launch(2, "0");
  ASSERT_TRUE(one->waitForOutput("is running on port", 0, 20000))
      << one->errors();
  ASSERT_TRUE(two->waitForOutput("is running on port", 0, 20000))
      << two->errors();

  buyAtTwoHeldAtOne(*one, *two, dir.file("control1"));
  EXPECT_EQ(one->errors(), "");
  EXPECT_EQ(two->errors(), "");
}

}  // namespace
