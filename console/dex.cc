/*
 * Turns an audit report into DEX text in one pass, without touching the report. Each record
 * becomes one segment; the body is collected first because the closing SE segment must state how
 * many there are.
 */
#include "console/dex.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A field as DEX text: printable ASCII only, never the element separator.
std::string dexText(const std::string& text) {
  std::string clean;
  for (const char c : text) {
    const bool printable = c > ' ' && c <= '~' && c != '*';
    clean += printable ? c : '?';
  }
  return clean;
}

std::string segment(const std::vector<std::string>& elements) {
  std::string line;
  for (const std::string& element : elements) {
    // The separator depends on text already being there, so the first element, the segment's name,
    // must not be empty.
    if (!line.empty()) line += '*';
    line += element;
  }
  return line + "\r\n";
}

}  // namespace

std::string formatDex(const AuditReport& report) {
  // Ten characters for a machine number of up to seven digits: 3 gives DVM0000003.
  char communicationId[16];
  std::snprintf(communicationId, sizeof(communicationId), "DVM%07d",
                report.machine);
  const std::string machine = std::to_string(report.machine);

  std::vector<std::string> body;
  body.push_back(segment({"ID1", machine}));
  body.push_back(segment({"ID4", "0", "410"}));
  for (const AuditRow& row : report.items) {
    body.push_back(
        segment({"PA1", dexText(row.code), std::to_string(row.price)}));
    body.push_back(segment({"PA2", std::to_string(row.lifetime.soldUnits),
                            std::to_string(row.lifetime.soldValue),
                            std::to_string(row.sinceReset.soldUnits),
                            std::to_string(row.sinceReset.soldValue)}));
  }
  // Value comes before units here, the reverse of PA2.
  body.push_back(segment({"VA1", std::to_string(report.lifetimeTotal.soldValue),
                          std::to_string(report.lifetimeTotal.soldUnits),
                          std::to_string(report.sinceResetTotal.soldValue),
                          std::to_string(report.sinceResetTotal.soldUnits)}));

  std::string text = segment({"DXS", communicationId, "VA", "V0/6", "1"});
  text += segment({"ST", "001", "0001"});
  for (const std::string& line : body) text += line;
  // The segment count runs from ST to SE, both included.
  text += segment({"SE", std::to_string(body.size() + 2), "0001"});
  text += segment({"DXE", "1", "1"});
  return text;
}
