/*
 * Scans a text exposition line by line and returns the first matching sample's value.
 */
#include "service/test_http.h"

#include <sstream>

std::string sampleOf(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > series.size() &&
        line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      const std::string rest = line.substr(series.size() + 1);
      // Anything after a second space is dropped: "3 1700" gives "3".
      return rest.substr(0, rest.find(' '));
    }
  }
  return "";
}
