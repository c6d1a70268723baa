#include "console/purchase_dialogue.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/console_texts.h"
#include "net/wire.h"

namespace {

const char kRule[] =
    "----------------------------------------------------------------------";
const char kBadMenu[] = "\n메뉴를 잘못 입력하셨습니다. 다시 입력해주세요.\n";
const char kBadCount[] = "\n수량을 잘못 입력하셨습니다. 다시 입력해주세요.\n";
const char kPaymentDone[] = "\n결제가 완료되었습니다.";

// The code word as a number by the std::stoi rules; nullopt where std::stoi
// would throw.
std::optional<int> codeNumberOf(const std::string& codeWord) {
  try {
    return std::stoi(codeWord);
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

// Code words are carried inside peer messages: they must not hold the
// pair separator ';' (a ':' inside a value is harmless), and the longest
// request that carries one, a prepayment request to machine `lastPeer`,
// must fit in what a machine reads.
bool fitsInMessage(const std::string& codeWord, int count, int ownId,
                   int lastPeer) {
  if (codeWord.find(';') != std::string::npos) return false;
  wire::PrepaymentRequest longest;
  longest.srcId = wire::machineId(ownId);
  longest.dstId = wire::machineId(lastPeer);
  longest.certCode = "00000";
  longest.itemCode = codeWord;
  longest.itemNum = count;
  return wire::encode(longest).size() <= wire::kMaxMessageBytes;
}

// The largest machine number this machine may ask.
int largestPeerOf(const DVM& dvm) {
  int largest = 0;
  for (const OtherDVM& other : dvm.getOtherDvms()) {
    largest = std::max(largest, other.getDvmId());
  }
  return largest;
}

}  // namespace

PurchaseDialogue::PurchaseDialogue(DVM* dvm, std::istream& in,
                                   std::ostream& out, std::ostream& err)
    : dvm(dvm), in(in), out(out), err(err) {}

void PurchaseDialogue::run() {
  out << "\n구매하고 싶은 메뉴와 수량을 입력해주세요." << std::endl;
  out << "ex) 02 10\n" << std::endl;
  const std::string catalogue = dvm->queryItems();
  out << kRule << std::endl;
  out << catalogue;
  out << kRule << "\n" << std::endl;
  out << "Enter menu : " << std::flush;

  std::string codeWord;
  int typedCount = 0;
  in >> codeWord;
  if (!(in >> typedCount)) typedCount = 0;

  const std::optional<int> codeNumber = codeNumberOf(codeWord);
  if (!codeNumber || *codeNumber < 1 || *codeNumber > 20 ||
      !fitsInMessage(codeWord, typedCount, dvm->getDvmId(),
                     largestPeerOf(*dvm))) {
    out << kBadMenu << std::endl;
    return;
  }
  if (typedCount < 1) {
    out << kBadCount << std::endl;
    return;
  }
  if (dvm->unitsOf(codeWord) >= 0 &&
      !dvm->findItem(codeWord).priceFits(typedCount)) {
    out << kBadCount << std::endl;
    return;
  }
  const SaleRequest request{codeWord, typedCount, Item("", "", 0)};
  const DVM::Activity purchase(*dvm);

  std::vector<PeerReport> asked;
  const Offer offer = dvm->queryStock(codeWord, typedCount, &asked);
  for (const PeerReport& report : asked) {
    err << exchangeFailureLine(report.status, report.dvmId);
  }
  err.flush();

  switch (offer.where) {
    case Offer::Where::kOther:
      if (!prepayElsewhere(offer, request)) return;
      break;
    case Offer::Where::kHere:
      writePriceLine(offer.item.calculatePrice(typedCount),
                     offer.item.printItem(), typedCount,
                     offer.item.calculatePrice(typedCount) / typedCount);
      if (!dvm->orderHere(request).ok()) {
        out << kBadMenu << std::endl;
        return;
      }
      out << kPaymentDone << std::endl;
      break;
    case Offer::Where::kNowhere:
      out << "\n요청하신 음료(" << offer.itemCode
          << ")는 현재 재고가 없습니다.\n";
      break;
  }
  writeClosingLines(out);
  waitForEnter(in);
}

bool PurchaseDialogue::prepayElsewhere(const Offer& offer,
                                       const SaleRequest& request) {
  out << "\n현재 해당 자판기에서 구매가 불가합니다.\n";
  out << "(" << offer.location.getX() << ", " << offer.location.getY()
      << ") 위치의 자판기에서 구매가 가능합니다.\n"
      << std::endl;
  // The price and name come from this machine's own catalogue. An item that
  // it does not stock cannot be prepaid from here: its line shows what the
  // other machine's report carries (no price, no name) and the order fails.
  if (dvm->unitsOf(offer.itemCode) < 0) {
    writePriceLine(0, "", offer.count, 0);
    out << kBadMenu << std::endl;
    return false;
  }
  const Item item = dvm->findItem(offer.itemCode);
  writePriceLine(item.calculatePrice(request.itemNum), item.printItem(),
                 offer.count, item.price);
  const OrderResult result = dvm->orderForOther(offer.dvmId, request);
  if (!result.ok()) {
    err << exchangeFailureLine(result.exchange, offer.dvmId);
    if (result.status == OrderStatus::kPeerMismatch) {
      err << "Prepayment answer from machine " << offer.dvmId
          << " does not match the request\n";
    }
    err.flush();
    out << kBadMenu << std::endl;
    return false;
  }
  out << kPaymentDone << std::endl;
  out << "인증코드: " << result.code << std::endl;
  out << "(" << result.location.getX() << ", " << result.location.getY()
      << ") 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 있습니다."
      << std::endl;
  return true;
}

void PurchaseDialogue::writePriceLine(int total, const std::string& name,
                                      int count, int unitPrice) {
  out << "음료 가격 총 " << total << "원 (" << name << " " << count << "개 "
      << unitPrice << "원 * " << count << ")" << std::endl;
}
