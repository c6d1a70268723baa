#include "tests/test_support.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/item.h"
#include "domain/mutex.h"
#include "domain/pairs.h"
#include "net/socket.h"
#include "net/tcp_peer_link.h"
#include "net/wire.h"
#include "tests/test_socket.h"

namespace {

// Checked before each read, so a reply can pass it by less than one read: 4095 bytes held and 1024
// more give 5119.
constexpr std::size_t kUntilClosedLimit = 4096;

RequestServerOptions onLoopback(RequestServerOptions options) {
  // Overrides whatever address the caller set, so a test server is not reachable from other hosts.
  options.listenAddress = "127.0.0.1";
  return options;
}

}  // namespace

std::string fieldOf(const std::string& message, const std::string& key) {
  std::string value;
  bool found = false;
  forEachPair(message, [&](std::string_view k, std::string_view v) {
    // The first pair with the key wins. A missing key and an empty value both give an empty
    // string.
    if (!found && k == key) {
      value.assign(v);
      found = true;
    }
  });
  return value;
}

bool exchangeOnce(int port, const std::string& request,
                  const ExchangeSettings& settings, std::string* reply) {
  // Cleared first, so a failed exchange does not leave an earlier reply behind.
  reply->clear();
  int fd = -1;
  if (connectTo(settings.ip, port, settings.connectMs, &fd) !=
      ConnectStatus::kConnected) {
    return false;
  }
  bool ok = false;
  if (sendText(fd, request)) {
    std::string piece;
    switch (settings.read) {
      case ReplyRead::kOneRead:
        ok = receiveOnce(fd, settings.readMs, &piece);
        if (ok) *reply = piece;
        break;
      case ReplyRead::kOneReadThenClosed: {
        ok = receiveOnce(fd, settings.readMs, &piece);
        if (ok) *reply = piece;
        std::string more;
        // The reply counts only if a second read brings no more data; `*reply` keeps the first
        // piece even when this turns the result false.
        ok = ok && !receiveOnce(fd, settings.readMs, &more);
        break;
      }
      case ReplyRead::kUntilClosed:
        // `readMs` bounds each read, not the whole exchange. One piece is enough for success,
        // whatever ends the loop.
        while (reply->size() < kUntilClosedLimit &&
               receiveOnce(fd, settings.readMs, &piece)) {
          *reply += piece;
          ok = true;
        }
        break;
    }
  }
  closeSocket(fd);
  return ok;
}

std::list<OtherDVM> otherMachines(int portOfThree,
                                  const std::string& ipOfThree) {
  std::list<OtherDVM> others;
  // Machine 2 has a place but no address or port here; only machine 3 is given one.
  others.emplace_back(2, Location(3, 4));
  others.emplace_back(3, Location(5, 6), ipOfThree, portOfThree);
  return others;
}

std::unique_ptr<DVM> makeMachine(int id, Location location, int colaUnits,
                                 int ciderUnits, std::list<OtherDVM> others) {
  const Item cola("01", "콜라", 1500);
  const Item cider("02", "사이다", 1400);
  return std::make_unique<DVM>(
      id, location, std::map<Item, int>{{cola, colaUnits}, {cider, ciderUnits}},
      std::list<Item>{cola, cider}, std::list<Sale>{}, std::move(others),
      MachineLinks{nullptr, tcpPeerLink(), nullptr, nullptr});
}

std::unique_ptr<DVM> makeMachineOne(int units, std::list<OtherDVM> others) {
  return makeMachine(1, Location(1, 2), units, units, std::move(others));
}

PeerLink* tcpPeerLink() {
  // Built on first use and shared by every machine and ask function in the process, so callers
  // must not delete the pointer.
  static TcpPeerLink link;
  return &link;
}

CheckStockResponse askStockOf(const OtherDVM& peer,
                              const CheckStockRequest& request, int ownDvmId) {
  const std::vector<StockAnswer> answers =
      tcpPeerLink()->askStock({peer}, request, ownDvmId);
  // Any failed exchange becomes an answer of 0 units, so callers can treat it like a peer without
  // stock.
  if (answers.empty() || answers[0].status != ExchangeStatus::kAnswered) {
    return CheckStockResponse{0, "", 0, 0, 0};
  }
  return answers[0].response;
}

askPrepaymentResponse askPrepaymentOf(const OtherDVM& peer,
                                      const askPrepaymentRequest& request,
                                      int ownDvmId) {
  const PrepaymentAnswer answer =
      tcpPeerLink()->askPrepayment(peer, request, ownDvmId, HedgeDelays{});
  if (answer.status != ExchangeStatus::kAnswered) {
    return askPrepaymentResponse{"", 0, false};
  }
  return answer.response;
}

RequestServerOptions servingOptions(int timeoutMs, int port) {
  RequestServerOptions options;
  options.timeoutMs = timeoutMs;
  options.port = port;
  return options;
}

ServingMachine::ServingMachine(DVM* dvm, int readTimeoutMs, int port)
    : ServingMachine(dvm, servingOptions(readTimeoutMs, port)) {}

ServingMachine::ServingMachine(DVM* dvm, RequestServerOptions options)
    : requests_(dvm, Location(0, 0)),
      server_(onLoopback(std::move(options)), requests_) {
  // The thread starts only if the port could be opened, which is why the destructor tests
  // joinable().
  if (server_.open()) serving_ = std::thread(&RequestServer::serve, &server_);
}

ServingMachine::~ServingMachine() {
  // Must come before the join, which waits for serve to return.
  server_.stop();
  if (serving_.joinable()) serving_.join();
}

Crowd::Crowd(int port, int idle, int trickling, int byteMs)
    : port_(port), byteMs_(byteMs) {
  // Connects everyone before the thread starts, so failures() is complete for the setup once the
  // constructor returns. With 200 idle and 20 trickling, members 200 to 219 trickle.
  for (int i = 0; i < idle + trickling; ++i) {
    Member member{-1, i >= idle, 0, ""};
    if (connectTo("127.0.0.1", port_, 5000, &member.fd) !=
        ConnectStatus::kConnected) {
      member.fd = -1;
      ++failures_;
    }
    members_.push_back(std::move(member));
  }
  thread_ = std::thread(&Crowd::keep, this);
}

Crowd::~Crowd() {
  stopping_ = true;
  // The thread uses the descriptors until it ends, so they are closed only after the join.
  thread_.join();
  for (const Member& member : members_) closeSocket(member.fd);
}

std::string Crowd::firstUnexpected() const {
  // The crowd's thread writes this text while a test may be reading it.
  MutexLock lock(mutex_);
  return firstUnexpected_;
}

void Crowd::closed(Member* member) {
  const std::string errorReply = wire::encode(wire::ErrorReply{});
  // A trickling member may get an error reply or the start of a stock answer. An idle one has sent
  // nothing, so any bytes it received are unexpected; being closed without a word is fine for
  // both.
  if (member->trickling &&
      (member->received == errorReply ||
       member->received.rfind("msg_type:resp_stock;src_id:", 0) == 0)) {
    ++partialAnswers_;
  } else if (!member->received.empty()) {
    if (unexpected_++ == 0) {
      MutexLock lock(mutex_);
      firstUnexpected_ = (member->trickling ? "trickling got " : "idle got ") +
                         member->received;
    }
  }
  closeSocket(member->fd);
  member->fd = -1;
  // The new connection starts the question again from its first byte.
  member->sent = 0;
  member->received.clear();
  if (stopping_) return;
  // Reconnecting keeps the crowd at full size. It runs on the crowd's only thread, so the other
  // members wait meanwhile.
  if (connectTo("127.0.0.1", port_, 5000, &member->fd) !=
      ConnectStatus::kConnected) {
    // keep() skips negative descriptors, so this member stays out for the rest of the run.
    member->fd = -1;
    ++failures_;
    return;
  }
  ++reopened_;
}

void Crowd::keep() {
  const std::string question =
      "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:1;";
  // Entry i belongs to member i; members_ does not grow once the thread runs.
  std::vector<pollfd> entries(members_.size());
  auto nextByte = std::chrono::steady_clock::now();
  while (!stopping_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      // Refilled every turn because closed() may have replaced a descriptor. poll ignores negative
      // ones.
      entries[i] = {members_[i].fd, POLLIN, 0};
    }
    ::poll(entries.data(), entries.size(), 20);
    for (std::size_t i = 0; i < members_.size(); ++i) {
      Member& member = members_[i];
      if (member.fd < 0 || !(entries[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[512];
      const ssize_t got =
          ::recv(member.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got > 0) {
        member.received.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed(&member);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // poll returns at least every 20 ms, so most turns stop here and bytes go out no more often
    // than every `byteMs_`.
    if (now < nextByte) continue;
    nextByte = now + std::chrono::milliseconds(byteMs_);
    for (Member& member : members_) {
      if (member.fd < 0 || !member.trickling || member.sent >= question.size())
        continue;
      // A byte that cannot be sent is tried again at the next interval; a closed connection shows
      // up in the poll above.
      if (::send(member.fd, question.data() + member.sent, 1,
                 MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        ++member.sent;
      }
    }
  }
}
