#include "console/controller.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/stock_report.h"
#include "net/request_handler.h"

namespace {

const char kRule[] =
    "----------------------------------------------------------------------";
const char kInvalidOption[] = "옵션을 잘못 입력하셨습니다. 다시 입력해주세요.";
const char kBadMenu[] = "\n메뉴를 잘못 입력하셨습니다. 다시 입력해주세요.\n";
const char kBadCount[] = "\n수량을 잘못 입력하셨습니다. 다시 입력해주세요.\n";
const char kPaymentDone[] = "\n결제가 완료되었습니다.";
const char kBackToMain[] = "\n메인 화면으로 돌아갑니다.";
const char kPressEnter[] = "계속하려면 Enter를 누르세요...";
const char kWrongCode[] =
    "인증코드를 잘못 입력하셨습니다. 다시 입력해주세요.\n";

// The value under `key`, or the empty text when the report lacks it.
std::string textOf(const std::map<std::string, std::string>& report,
                   const std::string& key) {
  const auto entry = report.find(key);
  return entry == report.end() ? std::string() : entry->second;
}

// The value under `key` converted by std::stoi, or 0 when the report lacks
// it. Throws what std::stoi throws.
int numberOf(const std::map<std::string, std::string>& report,
             const std::string& key) {
  const auto entry = report.find(key);
  return entry == report.end() ? 0 : std::stoi(entry->second);
}

// Code words are carried inside peer messages, whose separators they must
// not hold.
bool fitsInMessage(const std::string& codeWord) {
  return codeWord.find_first_of(";:") == std::string::npos;
}

void writePriceLine(int total, const std::string& name, int reportedCount,
                    int unitPrice, int typedCount) {
  std::cout << "음료 가격 총 " << total << "원 (" << name << " "
            << reportedCount << "개 " << unitPrice << "원 * " << typedCount
            << ")" << std::endl;
}

void writeClosingLines() {
  std::cout << kBackToMain << std::endl;
  std::cout << kPressEnter << std::endl;
}

// Discards the character left behind the last word (normally the line end),
// then blocks for one more character: the customer's Enter.
void waitForEnter() {
  std::cin.ignore();
  std::cin.get();
}

}  // namespace

Controller::Controller(DVM* dvm) : Controller(dvm, ServerSettings()) {}

Controller::Controller(DVM* dvm, ServerSettings settings)
    : location(0, 0),
      dvm(dvm),
      dvmId(dvm->getDvmId()),
      server(std::move(settings.listenAddress), settings.port,
             settings.readTimeoutMs,
             [this](const std::string& request, const std::string& peerIp) {
               return handleRequest(request, peerIp);
             }) {}

Controller::~Controller() = default;

void Controller::run() {
  while (true) {
    const int choice = displayMenu();
    if (!std::cin) return;
    handleMenuSelection(choice);
  }
}

int Controller::displayMenu() {
  std::cout << "\n안녕하세요, Mirel DVM 입니다.\n" << std::endl;
  std::cout << "희망하는 옵션을 선택해주세요.\n" << std::endl;
  std::cout << "1. 음료 구매하기" << std::endl;
  std::cout << "2. 선결제 한 음료 받아 가기\n" << std::endl;
  std::cout << "Enter menu : " << std::flush;
  int choice = 0;
  if (std::cin >> choice) return choice;
  if (std::cin.eof()) return 0;
  std::cin.clear();
  std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  return 0;
}

void Controller::handleMenuSelection(int choice) {
  if (choice == 1) {
    handleBeverageSelection();
  } else if (choice == 2) {
    handlePrepaidPurchase();
  } else {
    std::cout << kInvalidOption << std::endl;
  }
}

void Controller::handleBeverageSelection() {
  std::cout << "\n구매하고 싶은 메뉴와 수량을 입력해주세요." << std::endl;
  std::cout << "ex) 02 10\n" << std::endl;
  const std::string catalogue = dvm->queryItems();
  std::cout << kRule << std::endl;
  std::cout << catalogue;
  std::cout << kRule << "\n" << std::endl;
  std::cout << "Enter menu : " << std::flush;

  std::string codeWord;
  int typedCount = 0;
  std::cin >> codeWord;
  if (!(std::cin >> typedCount)) typedCount = 0;

  try {
    if (!fitsInMessage(codeWord)) {
      std::cout << kBadMenu << std::endl;
      return;
    }
    const int codeNumber = std::stoi(codeWord);
    if (codeNumber < 1 || codeNumber > 20) {
      std::cout << kBadMenu << std::endl;
      return;
    }
    if (typedCount < 1) {
      std::cout << kBadCount << std::endl;
      return;
    }
    if (dvm->unitsOf(codeWord) >= 0) {
      const std::int64_t total =
          static_cast<std::int64_t>(dvm->findItem(codeWord).price) * typedCount;
      if (total > std::numeric_limits<int>::max() ||
          total < std::numeric_limits<int>::min()) {
        std::cout << kBadCount << std::endl;
        return;
      }
    }
    const SaleRequest request{codeWord, typedCount, Item("", "", 0)};

    const std::map<std::string, std::string> report =
        parseStockResponse(dvm->queryStocks(codeWord, typedCount));
    const std::string flag = textOf(report, "flag");
    const std::string reportedCode = textOf(report, "item_code");
    const int reportedCount = numberOf(report, "count");
    const std::string target = textOf(report, "target");
    const std::string itemName = textOf(report, "item_name");
    const int totalPrice = numberOf(report, "total_price");
    const int x = numberOf(report, "x");
    const int y = numberOf(report, "y");

    if (flag == "other") {
      std::cout << "\n현재 해당 자판기에서 구매가 불가합니다.\n";
      std::cout << "(" << x << ", " << y
                << ") 위치의 자판기에서 구매가 가능합니다.\n"
                << std::endl;
      const Item item = dvm->findItem(reportedCode);
      writePriceLine(item.calculatePrice(typedCount), item.printItem(),
                     reportedCount, item.price, typedCount);
      const int targetId = std::stoi(target);
      const std::pair<Location, std::string> booked =
          dvm->requestOrder(targetId, request);
      std::cout << kPaymentDone << std::endl;
      std::cout << "인증코드: " << booked.second << std::endl;
      std::cout << "(" << booked.first.getX() << ", " << booked.first.getY()
                << ") 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 "
                   "있습니다."
                << std::endl;
    } else if (flag == "this") {
      writePriceLine(totalPrice, itemName, reportedCount,
                     totalPrice / typedCount, typedCount);
      dvm->requestOrder(request);
      std::cout << kPaymentDone << std::endl;
    } else if (flag == "not_available") {
      std::cout << "\n요청하신 음료(" << reportedCode
                << ")는 현재 재고가 없습니다.\n";
    }

    writeClosingLines();
    waitForEnter();
  } catch (...) {
    std::cout << kBadMenu << std::endl;
  }
}

void Controller::handlePrepaidPurchase() {
  std::cout << "\n선결제 인증코드를 입력해주세요.\n" << std::endl;
  const std::regex pattern("^[a-zA-Z0-9]{5}$");
  while (true) {
    try {
      std::cout << "Enter your prepayment code : " << std::flush;
      std::string code;
      if (!(std::cin >> code)) return;
      if (!std::regex_match(code, pattern)) {
        throw std::invalid_argument(
            "인증코드를 잘못 입력하셨습니다. 다시 입력해주세요.");
      }
      if (dvm->processPrepaidItem(code)) {
        std::cout << "선결제 한 음료가 제공되었습니다.\n" << std::endl;
        break;
      }
      std::cout << "이 자판기에서 선결제한 음료가 없습니다.\n" << std::endl;
    } catch (const std::exception&) {
      std::cout << kWrongCode << std::endl;
    }
  }
  writeClosingLines();
  waitForEnter();
}

std::map<std::string, std::string> Controller::parseStockResponse(
    const std::string& response) {
  return parseStockReport(response);
}

void Controller::runServer() {
  if (startServer()) serveRequests();
}

bool Controller::startServer() {
  if (!server.open()) return false;
  std::cout << ("DVM Controller Server is running on port " +
                std::to_string(server.port()) + "...\n")
            << std::flush;
  return true;
}

void Controller::serveRequests() { server.serve(); }

void Controller::stopServer() { server.stop(); }

int Controller::serverPort() const { return server.port(); }

std::string Controller::handleCheckStockRequest(const std::string& request) {
  return answerStockQuestion(request, *dvm, dvmId, location);
}

std::string Controller::handlePrepaymentRequest(const std::string& request,
                                                const std::string& peerIp) {
  return answerPrepaymentRequest(request, peerIp, *dvm, dvmId);
}

std::string Controller::handleRequest(const std::string& request,
                                      const std::string& peerIp) {
  return answerRequest(request, peerIp, *dvm, dvmId, location);
}
