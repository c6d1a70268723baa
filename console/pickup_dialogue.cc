#include "console/pickup_dialogue.h"

#include <regex>
#include <string>

#include "console/console_texts.h"
#include "core/customer_texts.h"

PickupDialogue::PickupDialogue(DVM* dvm, std::istream& in, std::ostream& out)
    : dvm(dvm), in(in), out(out) {}

void PickupDialogue::run() {
  out << "\n" << customer_texts::kEnterCode << "\n" << std::endl;
  const std::regex pattern("^[a-zA-Z0-9]{5}$");
  while (true) {
    out << "Enter your prepayment code : " << std::flush;
    std::string code;
    if (!(in >> code)) return;
    if (!std::regex_match(code, pattern)) {
      out << customer_texts::kWrongCode << "\n" << std::endl;
      continue;
    }
    const OrderResult result = dvm->redeem(code, EventSource::kConsole);
    if (result.ok()) {
      out << customer_texts::kHandedOut << "\n" << std::endl;
      break;
    }
    if (result.status == OrderStatus::kNoSuchCode) {
      out << customer_texts::kNothingPrepaidHere << "\n" << std::endl;
    } else {
      out << customer_texts::kWrongCode << "\n" << std::endl;
    }
  }
  writeClosingLines(out);
  waitForEnter(in);
}
