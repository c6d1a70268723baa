#ifndef DVM_TESTS_TEST_SUPPORT_H_
#define DVM_TESTS_TEST_SUPPORT_H_

#include <atomic>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "domain/mutex.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/socket.h"
#include "tests/test_socket.h"

// The main menu as the console writes it, ending at its prompt.
inline const std::string kMenu =
    "\n안녕하세요, Mirel DVM 입니다.\n\n"
    "희망하는 옵션을 선택해주세요.\n\n"
    "1. 음료 구매하기\n"
    "2. 선결제 한 음료 받아 가기\n\n"
    "Enter menu : ";

// The lines that end a purchase or pick-up before the menu comes back.
inline const std::string kClosing =
    "\n메인 화면으로 돌아갑니다.\n계속하려면 Enter를 누르세요...\n";

// Sends std::cerr into a string for the life of the object, then puts the
// previous buffer back. Not copyable; use from one thread.
class CerrCapture {
 public:
  CerrCapture() : previous(std::cerr.rdbuf(captured.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;
  std::string text() const { return captured.str(); }

 private:
  std::ostringstream captured;
  std::streambuf* const previous;
};

// The value of `key` in a peer message text; empty when absent.
std::string fieldOf(const std::string& message, const std::string& key);

// How much of its reply a one-request client reads.
enum class ReplyRead {
  kOneRead,            // the bytes of one read
  kOneReadThenClosed,  // one read, after which the server must close
  kUntilClosed         // reads until the server closes, up to 4096 bytes
};

// The bounds of one exchange: `connectMs` for the connect, `readMs` for
// every read; `ip` is the server's dotted IPv4 address.
struct ExchangeSettings {
  int connectMs;
  int readMs;
  ReplyRead read = ReplyRead::kOneRead;
  std::string ip = "127.0.0.1";
};

// Connects to settings.ip:`port`, sends `request`, reads the reply as
// `settings` say into `*reply` (empty when nothing came) and closes. True
// when the request was sent and a reply read (and, for kOneReadThenClosed,
// nothing followed it). Any thread.
bool exchangeOnce(int port, const std::string& request,
                  const ExchangeSettings& settings, std::string* reply);

// Machines 2 at (3, 4) on 127.0.0.1 port 9000 and 3 at (5, 6) on `ipOfThree`
// at `portOfThree`, each with the default time limit.
std::list<OtherDVM> otherMachines(int portOfThree = 9000,
                                  const std::string& ipOfThree = "127.0.0.1");

// The TCP link to other machines that the machines below use; one for the
// test process.
PeerLink* tcpPeerLink();

// One question to `peer` over tcpPeerLink(), as machine `ownDvmId`; the
// all-empty answer when the exchange failed or was unreadable.
CheckStockResponse askStockOf(const OtherDVM& peer,
                              const CheckStockRequest& request, int ownDvmId);
askPrepaymentResponse askPrepaymentOf(const OtherDVM& peer,
                                      const askPrepaymentRequest& request,
                                      int ownDvmId);

// Machine `id` at `location` selling 01 콜라 (1500) and 02 사이다 (1400),
// `colaUnits` and `ciderUnits` of them in stock, with no sales and no state
// store, knowing `others` over tcpPeerLink().
std::unique_ptr<DVM> makeMachine(int id, Location location, int colaUnits,
                                 int ciderUnits, std::list<OtherDVM> others);

// Machine 1 at (1, 2) as above, with `units` of each item.
std::unique_ptr<DVM> makeMachineOne(
    int units, std::list<OtherDVM> others = otherMachines());

// The request server of `dvm` (not owned; it must outlive this), answering
// through the node's PeerRequestHandler as a node does (coordinates
// (0, 0)), listening on 127.0.0.1 at options.port (0: an ephemeral port),
// served on a thread of its own from construction until destruction, which
// stops the server and joins the thread. Not copyable.
class ServingMachine {
 public:
  ServingMachine(DVM* dvm, int readTimeoutMs, int port = 0);
  // Serves with `options`; their listen address is replaced by 127.0.0.1.
  ServingMachine(DVM* dvm, RequestServerOptions options);
  ~ServingMachine();
  ServingMachine(const ServingMachine&) = delete;
  ServingMachine& operator=(const ServingMachine&) = delete;

  // False when the server could not start listening.
  bool isServing() const { return serving_.joinable(); }
  // The port listened on, once serving.
  int port() const { return server_.port(); }
  RequestServerStats stats() const { return server_.stats(); }

 private:
  PeerRequestHandler requests_;
  RequestServer server_;
  std::thread serving_;
};

// The options of a ServingMachine with `timeoutMs` at `port`, otherwise the
// server's defaults.
RequestServerOptions servingOptions(int timeoutMs, int port = 0);

// Connections to 127.0.0.1:`port` that send nothing, and connections that
// send a stock question one byte every `byteMs` (the whole takes 62 such
// steps, longer than the server's time limit should be), each opened again
// when the server closes it; kept by a thread of its own until destroyed.
// Not copyable; read the counts from any thread.
class Crowd {
 public:
  Crowd(int port, int idle, int trickling, int byteMs = 100);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Connections that could not be opened (or opened again).
  int failures() const { return failures_; }
  // Closed by the server and opened again.
  int reopened() const { return reopened_; }
  // Replies that trickling connections got at the time limit, to the part
  // of the question that had come: a stock answer or the error reply.
  int partialAnswers() const { return partialAnswers_; }
  // Anything else that came back: bytes to an idle connection, or another
  // reply to a trickling one. Each is described in firstUnexpected().
  int unexpected() const { return unexpected_; }
  std::string firstUnexpected() const;

 private:
  struct Member {
    int fd;
    bool trickling;
    std::size_t sent;
    std::string received;
  };
  void keep();
  void closed(Member* member);

  const int port_;
  const int byteMs_;
  std::vector<Member> members_;  // used by the keeping thread only
  std::atomic<bool> stopping_{false};
  std::atomic<int> failures_{0};
  std::atomic<int> reopened_{0};
  std::atomic<int> partialAnswers_{0};
  std::atomic<int> unexpected_{0};
  mutable Mutex mutex_;
  std::string firstUnexpected_ GUARDED_BY(mutex_);
  std::thread thread_;
};

#endif  // DVM_TESTS_TEST_SUPPORT_H_
