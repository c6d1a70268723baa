/*
 * Runs the console's prepaid pick-up as a loop of prompt, format check and judgement. Ill-formed
 * words are refused on the spot and never reach the limiter, so they bring no wait. A handed-out
 * code ends the loop and leads to the closing lines and the wait for Enter; end of input returns
 * at once without either.
 */
#include "console/pickup_dialogue.h"

#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "console/console_texts.h"
#include "core/customer_texts.h"

namespace {

// The one source of codes at the console.
constexpr char kConsole[] = "console";

}  // namespace

PickupDialogue::PickupDialogue(std::istream& in, std::ostream& out,
                               GuessLimiter* guesses, Pause pause)
    : in(in), out(out), guesses(guesses), pause(std::move(pause)) {}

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
    const OrderResult result = judge(code);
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

OrderResult PickupDialogue::judge(const std::string& code) {
  // An empty result means the code was not judged, so the same code goes round again and the wait
  // is asked for afresh.
  while (true) {
    const std::chrono::milliseconds wait = guesses->waitFor(kConsole);
    if (wait.count() > 0) pause(wait);
    std::optional<OrderResult> result = guesses->redeem(kConsole, code);
    if (result) return *result;
  }
}
