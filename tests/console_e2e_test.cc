// Runs the built program as a customer uses it: scripted standard input,
// the whole standard output read back, another machine played by a fake
// peer on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_message.h"
#include "tests/fake_peer.h"

namespace {

const std::string kMenu =
    "\n안녕하세요, Mirel DVM 입니다.\n\n"
    "희망하는 옵션을 선택해주세요.\n\n"
    "1. 음료 구매하기\n"
    "2. 선결제 한 음료 받아 가기\n\n"
    "Enter menu : ";
const std::string kRule(70, '-');
const std::string kClosing =
    "\n메인 화면으로 돌아갑니다.\n계속하려면 Enter를 누르세요...\n";

std::string fieldOf(const std::string& message, const std::string& key) {
  for (const auto& [k, v] : splitPairs(message)) {
    if (k == key) return v;
  }
  return "";
}

std::string withoutFirst(std::string text, const std::string& part) {
  const auto at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The program started with `args`, its standard input read from a file
// holding `script` and its standard output captured. Ends the process (by
// its id) when destroyed.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& args,
                 const std::string& script) {
    char path[] = "/tmp/dvm_console_e2e_XXXXXX";
    const int inputFd = mkstemp(path);
    if (inputFd < 0) return;
    inputPath = path;
    const bool written = write(inputFd, script.data(), script.size()) ==
                         static_cast<ssize_t>(script.size());
    lseek(inputFd, 0, SEEK_SET);
    int outPipe[2];
    if (!written || pipe(outPipe) != 0) {
      close(inputFd);
      return;
    }
    std::vector<char*> argv;
    std::vector<std::string> owned = args;
    for (std::string& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(inputFd, STDIN_FILENO);
      dup2(outPipe[1], STDOUT_FILENO);
      close(inputFd);
      close(outPipe[0]);
      close(outPipe[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(inputFd);
    close(outPipe[1]);
    outFd = outPipe[0];
  }

  ~RunningProgram() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (!reaped(std::chrono::seconds(5))) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (outFd >= 0) close(outFd);
    if (!inputPath.empty()) unlink(inputPath.c_str());
  }

  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid > 0 && outFd >= 0; }

  // Reads standard output until `done` holds for what was read, the output
  // ends, or `limit` passes. Returns everything read.
  template <typename Done>
  std::string readUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(output)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waiting{outFd, POLLIN, 0};
      if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t got = read(outFd, buffer, sizeof buffer);
      if (got <= 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
    return output;
  }

 private:
  bool reaped(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t pid = -1;
  int outFd = -1;
  std::string inputPath;
  std::string output;
};

TEST(ConsoleE2eTest, CustomerPrepaysAtNearestOtherMachine) {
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
  RunningProgram program(
      {DVM_BINARY, "--listen", "127.0.0.1", "--port", std::to_string(port),
       "--peer", "2,3,4,127.0.0.1," + std::to_string(peer.port()), "--item",
       "01,콜라,1500,1", "--timeout-ms", "1000"},
      "1\n01 5\n\n");
  ASSERT_TRUE(program.started());

  const std::string output = program.readUntil(
      [&](const std::string& text) {
        return text.find(serverLine) != std::string::npos &&
               endsWith(withoutFirst(text, serverLine), kClosing + kMenu);
      },
      std::chrono::seconds(20));

  const std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u) << output;
  EXPECT_EQ(requests[0],
            "msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;item_num:5;");
  EXPECT_EQ(fieldOf(requests[1], "msg_type"), "req_prepay");
  EXPECT_EQ(fieldOf(requests[1], "dst_id"), "M2");
  const std::string code = fieldOf(requests[1], "cert_code");
  ASSERT_EQ(code.size(), 5u);

  EXPECT_NE(output.find(serverLine), std::string::npos) << output;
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
