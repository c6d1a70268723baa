/*
 * Writes the closing lines and reads the two characters that end a dialogue.
 */
#include "console/console_texts.h"

#include "core/customer_texts.h"

void writeClosingLines(std::ostream& out) {
  out << "\n" << customer_texts::kBackToMain << std::endl;
  out << kPressEnter << std::endl;
}

void waitForEnter(std::istream& in) {
  in.ignore();
  in.get();
}
