#ifndef DVM_CONSOLE_CONSOLE_TEXTS_H_
#define DVM_CONSOLE_CONSOLE_TEXTS_H_

#include <istream>
#include <ostream>

// The closing lines of the console's dialogues and the wait for Enter that
// ends a purchase or a pick-up.
inline constexpr char kPressEnter[] = "계속하려면 Enter를 누르세요...";

// The two closing lines of a dialogue, each followed by a line end.
void writeClosingLines(std::ostream& out);

// Discards the character left behind the last word (normally the line end),
// then blocks for one more character: the customer's Enter.
void waitForEnter(std::istream& in);

#endif  // DVM_CONSOLE_CONSOLE_TEXTS_H_
