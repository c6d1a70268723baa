/*
 * Lays out one purchase on the console, from the catalogue to the closing lines. run() reads an
 * item code and a count, then hands them with a ConsoleScreen to purchase(), which calls back into
 * the screen: show() for the customer's lines on out, asked() and ordered() for failed exchanges
 * on err. The outcome then decides whether to wait for Enter.
 */
#include "console/purchase_dialogue.h"

#include <string>
#include <vector>

#include "console/console_texts.h"
#include "core/customer_texts.h"
#include "core/purchase.h"

namespace {

const char kRule[] =
    "----------------------------------------------------------------------";

// The console's layout of a purchase's lines, and its reports of failed
// exchanges on standard error.
class ConsoleScreen : public PurchaseScreen {
 public:
  ConsoleScreen(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void show(const PurchaseLine& line) override {
    using Role = PurchaseLine::Role;
    switch (line.role) {
      case Role::kRefusal:
        out_ << "\n" << line.text << "\n" << std::endl;
        break;
      case Role::kPrice:
      case Role::kNoPrice:
      case Role::kCode:
      case Role::kCollectAt:
        out_ << line.text << std::endl;
        break;
      case Role::kPaid:
        out_ << "\n" << line.text << std::endl;
        break;
      case Role::kNotHere:
      case Role::kOutOfStock:
        out_ << "\n" << line.text << "\n";
        break;
      case Role::kAvailableAt:
        out_ << line.text << "\n" << std::endl;
        break;
      case Role::kBackToMain:
        writeClosingLines(out_);
        break;
    }
  }

  void asked(const std::vector<PeerReport>& reports) override {
    for (const PeerReport& report : reports) {
      err_ << exchangeFailureLine(report.status, report.dvmId);
    }
    err_.flush();
  }

  void ordered(const Offer& offer, const OrderResult& result) override {
    // Only an order to another machine that brought no code is reported; once a code is issued,
    // err stays quiet.
    if (offer.where != Offer::Where::kOther || result.codeIssued()) return;
    err_ << exchangeFailureLine(result.exchange, offer.dvmId);
    if (result.status == OrderStatus::kPeerMismatch) {
      err_ << "Prepayment answer from machine " << offer.dvmId
           << " does not match the request\n";
    }
    err_.flush();
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

PurchaseDialogue::PurchaseDialogue(DVM* dvm, std::istream& in,
                                   std::ostream& out, std::ostream& err)
    : dvm(dvm), in(in), out(out), err(err) {}

void PurchaseDialogue::run() {
  out << "\n" << customer_texts::kChooseDrink << std::endl;
  out << "ex) 02 10\n" << std::endl;
  // This text is fixed here, while a reload may still drop an item before the purchase, which then
  // ends in a refusal.
  const std::string catalogue = dvm->queryItems();
  out << kRule << std::endl;
  out << catalogue;
  out << kRule << "\n" << std::endl;
  out << "Enter menu : " << std::flush;

  std::string codeWord;
  int typedCount = 0;
  in >> codeWord;
  // A missing or non-numeric count becomes 0. The reset matters on overflow: reading 99999999999
  // fails but leaves the largest int in typedCount.
  if (!(in >> typedCount)) typedCount = 0;

  ConsoleScreen screen(out, err);
  // The wait for Enter after the closing lines is no work in progress.
  if (wentThrough(
          purchase(*dvm, codeWord, typedCount, screen, EventSource::kConsole)
              .outcome)) {
    waitForEnter(in);
  }
}
