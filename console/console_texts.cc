#include "console/console_texts.h"

void writeClosingLines(std::ostream& out) {
  out << kBackToMain << std::endl;
  out << kPressEnter << std::endl;
}

void waitForEnter(std::istream& in) {
  in.ignore();
  in.get();
}
