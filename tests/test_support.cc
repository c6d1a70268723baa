#include "tests/test_support.h"

#include <map>
#include <string_view>
#include <utility>

#include "domain/item.h"
#include "net/socket.h"
#include "net/socket_message.h"

namespace {

constexpr std::size_t kUntilClosedLimit = 4096;

}  // namespace

std::string fieldOf(const std::string& message, const std::string& key) {
  std::string value;
  bool found = false;
  forEachPair(message, [&](std::string_view k, std::string_view v) {
    if (!found && k == key) {
      value.assign(v);
      found = true;
    }
  });
  return value;
}

bool exchangeOnce(int port, const std::string& request,
                  const ExchangeSettings& settings, std::string* reply) {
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
        ok = ok && !receiveOnce(fd, settings.readMs, &more);
        break;
      }
      case ReplyRead::kUntilClosed:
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
      std::list<Item>{cola, cider}, std::list<Sale>{}, std::move(others));
}

std::unique_ptr<DVM> makeMachineOne(int units, std::list<OtherDVM> others) {
  return makeMachine(1, Location(1, 2), units, units, std::move(others));
}

ServingController::ServingController(DVM* dvm, int readTimeoutMs, int port)
    : controller_(dvm, ServerSettings{"127.0.0.1", port, readTimeoutMs}) {
  if (controller_.startServer()) {
    serving_ = std::thread(&Controller::serveRequests, &controller_);
  }
}

ServingController::~ServingController() {
  controller_.stopServer();
  if (serving_.joinable()) serving_.join();
}
