#include "console/pickup_dialogue.h"

#include <regex>
#include <string>

#include "console/console_texts.h"

namespace {

const char kWrongCode[] =
    "인증코드를 잘못 입력하셨습니다. 다시 입력해주세요.\n";

}  // namespace

PickupDialogue::PickupDialogue(DVM* dvm, std::istream& in, std::ostream& out)
    : dvm(dvm), in(in), out(out) {}

void PickupDialogue::run() {
  out << "\n선결제 인증코드를 입력해주세요.\n" << std::endl;
  const std::regex pattern("^[a-zA-Z0-9]{5}$");
  while (true) {
    out << "Enter your prepayment code : " << std::flush;
    std::string code;
    if (!(in >> code)) return;
    if (!std::regex_match(code, pattern)) {
      out << kWrongCode << std::endl;
      continue;
    }
    const OrderResult result = dvm->redeem(code);
    if (result.ok()) {
      out << "선결제 한 음료가 제공되었습니다.\n" << std::endl;
      break;
    }
    if (result.status == OrderStatus::kNoSuchCode) {
      out << "이 자판기에서 선결제한 음료가 없습니다.\n" << std::endl;
    } else {
      out << kWrongCode << std::endl;
    }
  }
  writeClosingLines(out);
  waitForEnter(in);
}
