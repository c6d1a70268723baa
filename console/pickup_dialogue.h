#ifndef DVM_CONSOLE_PICKUP_DIALOGUE_H_
#define DVM_CONSOLE_PICKUP_DIALOGUE_H_

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>

#include "core/guess_limit.h"

// Menu choice 2: reads certification codes until one is handed out here,
// then returns to the menu; gives up at end of input. Each well-formed code
// is judged through the console's guessing limit: while it asks for a
// wait, the dialogue pauses before judging, with the same texts. Reads
// `in`, writes `out`. Console thread only; does not own `guesses`.
class PickupDialogue {
 public:
  // How the dialogue waits: std::this_thread::sleep_for in the node.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  PickupDialogue(std::istream& in, std::ostream& out, GuessLimiter* guesses,
                 Pause pause);
  PickupDialogue(const PickupDialogue&) = delete;
  PickupDialogue& operator=(const PickupDialogue&) = delete;

  void run();

 private:
  // Judges a well-formed code once the limit lets it.
  OrderResult judge(const std::string& code);

  std::istream& in;
  std::ostream& out;
  GuessLimiter* const guesses;
  const Pause pause;
};

#endif  // DVM_CONSOLE_PICKUP_DIALOGUE_H_
