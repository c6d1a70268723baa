// Runs the built program as a customer uses it: scripted standard input,
// the whole standard output read back, another machine played by a fake
// peer on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fake_peer.h"
#include "tests/process.h"
#include "tests/test_support.h"

namespace {

const std::string kRule(70, '-');

// Removes only the first occurrence and returns the text unchanged when there is none. The test
// cuts out the server's start line this way, wherever it stands, and compares the rest exactly.
std::string withoutFirst(std::string text, const std::string& part) {
  const auto at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
  // The size check comes first because the subtraction would wrap around for a shorter text.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ConsoleE2eTest, CustomerPrepaysAtNearestOtherMachine) {
  // Anything but a stock query gets the prepayment answer. The stock reply gives position (0, 0)
  // while --peer says (3, 4); the screen must show the configured one.
  FakePeer peer(FakePeer::Mode::kReply, [](const std::string& request) {
    if (fieldOf(request, "msg_type") == "req_stock") {
      return std::string(
          "msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:5;"
          "coor_x:0;coor_y:0;");
    }
    return std::string(
        "msg_type:resp_prepay;src_id:M2;dst_id:M1;item_code:01;item_num:5;"
        "availability:T;");
  });
  const int port = closedPort();
  const std::string serverLine = "DVM Controller Server is running on port " +
                                 std::to_string(port) + "...\n";
  TempDir dir;
  ChildLaunch launch;
  // The machine holds one unit of 01, so an order for five cannot be met here and has to go to the
  // peer.
  launch.argv = {DVM_BINARY,
                 "--listen",
                 "127.0.0.1",
                 "--port",
                 std::to_string(port),
                 "--peer",
                 "2,3,4,127.0.0.1," + std::to_string(peer.port()),
                 "--item",
                 "01,콜라,1500,1",
                 "--timeout-ms",
                 "1000"};
  launch.input = ChildInput::kFile;
  launch.inputPath = dir.file("script");
  // Picks menu entry 1, orders five of item 01, then sends an empty line. Input from a file is not
  // echoed, which is why the expected prompt is followed directly by a newline.
  writeFile(launch.inputPath, "1\n01 5\n\n");
  launch.stdoutPath = dir.file("out");
  launch.stderrPath = dir.file("err");
  std::unique_ptr<ChildProcess> program;
  ASSERT_NO_THROW(program = std::make_unique<ChildProcess>(launch));

  program->waitUntilOutput(
      [&](const std::string& text) {
        // The start line is removed before the ending is checked, so the wait also ends when that
        // line is printed after the final menu.
        return text.find(serverLine) != std::string::npos &&
               endsWith(withoutFirst(text, serverLine), kClosing + kMenu);
      },
      20000);
  const std::string output = program->output();

  const std::vector<std::string> requests = peer.requests();
  // One stock query and one prepayment, in that order.
  ASSERT_EQ(requests.size(), 2u) << output;
  EXPECT_EQ(requests[0],
            "msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;item_num:5;");
  EXPECT_EQ(fieldOf(requests[1], "msg_type"), "req_prepay");
  EXPECT_EQ(fieldOf(requests[1], "dst_id"), "M2");
  // The program chooses the code, so it is read from the prepayment request and then expected on
  // the screen.
  const std::string code = fieldOf(requests[1], "cert_code");
  ASSERT_EQ(code.size(), 5u);

  EXPECT_NE(output.find(serverLine), std::string::npos) << output;
  // The total is 5 * 1500 = 7500, using the price from --item, as the peer's replies carry none.
  EXPECT_EQ(
      withoutFirst(output, serverLine),
      kMenu + "\n구매하고 싶은 메뉴와 수량을 입력해주세요.\n" +
          "ex) 02 10\n\n" + kRule + "\n콜라 (01)\n" + kRule +
          "\n\nEnter menu : " + "\n현재 해당 자판기에서 구매가 불가합니다.\n" +
          "(3, 4) 위치의 자판기에서 구매가 가능합니다.\n\n" +
          "음료 가격 총 7500원 (콜라 (01) 5개 1500원 * 5)\n" +
          "\n결제가 완료되었습니다.\n" + "인증코드: " + code + "\n" +
          "(3, 4) 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 "
          "있습니다.\n" +
          kClosing + kMenu);
}

}  // namespace
