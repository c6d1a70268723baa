/*
 * Runs one `dvm ctl` command: it turns the command line into a JSON request, exchanges it with a
 * node over the control socket, and prints the reply as text or JSON. The command table drives
 * both the parser and the request, so a parsed subcommand carries the pointers from which its
 * request is built. The text side is a map from command name to printer, mostly built on one
 * aligned table class. Failures end in a Reporter, which picks the stream and the exit status. The
 * global options must be set up before the subcommands, and parsing must come before the exchange.
 */
#include "console/ctl.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/control_commands.h"
#include "console/dex.h"
#include "console/report_json.h"
#include "console/suggest.h"
#include "core/peer_link.h"
#include "net/control_client.h"

using nlohmann::json;

namespace {

// True for code points that a terminal draws two columns wide. The ranges leave gaps on purpose:
// fullwidth forms stop at 0xFF60, so the halfwidth Katakana from 0xFF61 on stay at one column.
bool isWide(std::uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Terminal columns that UTF-8 `text` takes: East Asian wide characters such
// as Hangul take two; a byte that is not UTF-8 counts as one.
std::size_t displayWidth(const std::string& text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    // Until a lead byte says otherwise, the byte stands for itself, which is right for ASCII. The
    // branches below keep only the payload bits of a longer sequence's lead byte.
    std::uint32_t c = lead;
    if (lead >= 0xF0 && lead < 0xF8) {
      length = 4;
      c = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2;
      c = lead & 0x1F;
    }
    // A sequence cut off by the end of the text is not decoded, which keeps text[i + k] within
    // bounds; its bytes are then taken one at a time.
    if (length > 1 && i + length <= text.size()) {
      for (std::size_t k = 1; k < length; ++k) {
        // Each continuation byte adds six bits. For EA B0 80 the lead leaves 0xA, the next byte
        // makes 0x2B0 and the last 0xAC00, a Hangul syllable, so the width grows by 2 for three
        // bytes.
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
      width += isWide(c) ? 2 : 1;
      i += length;
    } else {
      width += 1;
      i += 1;
    }
  }
  return width;
}

// Columns aligned on the widest cell, two blanks apart; numbers to the right.
class Table {
 public:
  struct Column {
    std::string header;
    bool rightAligned;
  };

  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

  // Cells are matched to columns by position. A short row prints just the cells it has, and cells
  // beyond the last column are dropped when printing.
  void add(std::vector<std::string> cells) {
    rows_.push_back(std::move(cells));
  }

  // Works in two passes, because no line can be padded before the widest cell of each column is
  // known. Rows are therefore held until here, and the header counts towards the widths like a
  // row.
  void print(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const Column& column : columns_) {
      widths.push_back(displayWidth(column.header));
    }
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
        widths[i] = std::max(widths[i], displayWidth(row[i]));
      }
    }
    std::vector<std::string> headers;
    for (const Column& column : columns_) headers.push_back(column.header);
    printRow(out, headers, widths);
    for (const auto& row : rows_) printRow(out, row, widths);
  }

 private:
  void printRow(std::ostream& out, const std::vector<std::string>& cells,
                const std::vector<std::size_t>& widths) const {
    std::string line;
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      // The subtraction cannot wrap below zero, since print() took widths[i] as the maximum over
      // these same cells. Padding counts display columns, not bytes, so Hangul names still line
      // up.
      const std::string pad(widths[i] - displayWidth(cells[i]), ' ');
      if (i > 0) line += "  ";
      line += columns_[i].rightAligned ? pad + cells[i] : cells[i] + pad;
    }
    // Removes the padding after the last visible cell. For a line of blanks only, find_last_not_of
    // gives npos, and npos + 1 is 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
  }

  const std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

std::string number(std::int64_t value) { return std::to_string(value); }

// "45s", "12m 05s", "3h 02m", "2d 03h".
std::string duration(std::int64_t seconds) {
  // A negative age, as two clocks that disagree may give, shows as "0s".
  if (seconds < 0) seconds = 0;
  char text[48];
  const auto s = static_cast<long long>(seconds);
  if (s < 60) {
    std::snprintf(text, sizeof(text), "%llds", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof(text), "%lldm %02llds", s / 60, s % 60);
  } else if (s < 86400) {
    // Lower units are cut off, not rounded: 10979 seconds give 10979 / 3600 = 3 and 10979 / 60 %
    // 60 = 2, hence "3h 02m", with the 59 seconds lost.
    std::snprintf(text, sizeof(text), "%lldh %02lldm", s / 3600, s / 60 % 60);
  } else {
    std::snprintf(text, sizeof(text), "%lldd %02lldh", s / 86400,
                  s / 3600 % 24);
  }
  return text;
}

void printStatus(const StatusReport& status, std::ostream& out) {
  std::vector<std::pair<std::string, std::string>> lines = {
      {"machine", number(status.machine)},
      {"position", "(" + number(status.x) + ", " + number(status.y) + ")"},
      {"place", status.place.empty() ? "none given" : status.place},
      {"version", status.version},
      {"uptime", duration(status.uptimeSeconds)},
      {"listening on", status.listenAddress + ":" + number(status.port)},
      {"state file",
       status.statePath.empty() ? "none (kept in memory)" : status.statePath},
      {"open connections", number(status.openConnections)},
      {"held codes", number(status.heldCodes)},
  };
  // The two fault lines appear only when there is something to say, so a healthy node prints
  // neither.
  if (!status.stateFault.empty())
    lines.emplace_back("state fault", status.stateFault);
  if (!status.stateRescue.empty()) {
    lines.emplace_back("rescue copy", status.stateRescue);
  }
  for (const auto& [name, value] : lines) {
    // Values start in column 19. A name must not exceed 18 characters, or the unsigned subtraction
    // wraps to a huge count and the string constructor throws; the longest here, "open
    // connections", has 16.
    out << name << std::string(18 - name.size(), ' ') << value << '\n';
  }
}

void printStock(const std::vector<StockRow>& rows, std::ostream& out) {
  Table table({{"CODE", false},
               {"NAME", false},
               {"PRICE", true},
               {"UNITS", true},
               {"HELD", true}});
  for (const StockRow& row : rows) {
    table.add({row.code, row.name, number(row.price), number(row.units),
               number(row.held)});
  }
  table.print(out);
}

// An empty list still prints its title, with ": none", so the operator can tell it from a list
// that was left out.
void printLines(const char* title, const std::vector<std::string>& lines,
                std::ostream& out) {
  out << title << (lines.empty() ? ": none\n" : ":\n");
  for (const std::string& line : lines) out << "  " << line << '\n';
}

// Prints one of the two counter sets of the same report: `lifetime` picks it for the item rows and
// the total alike, so the two cannot come from different sets.
void printCounters(const AuditReport& report, bool lifetime,
                   std::ostream& out) {
  Table table({{"CODE", false},
               {"NAME", false},
               {"SOLD", true},
               {"SOLD WON", true},
               {"PREPAID", true},
               {"PREPAID WON", true},
               {"ACCEPTED", true},
               {"ACCEPTED WON", true},
               {"BY CODE", true},
               {"RELEASED", true}});
  const auto add = [&table](const std::string& code, const std::string& name,
                            const AuditCounters& c) {
    table.add({code, name, number(c.soldUnits), number(c.soldValue),
               number(c.prepaidUnits), number(c.prepaidValue),
               number(c.acceptedUnits), number(c.acceptedValue),
               number(c.handedOutUnits), number(c.releasedUnits)});
  };
  for (const AuditRow& row : report.items) {
    add(row.code, row.name, lifetime ? row.lifetime : row.sinceReset);
  }
  // The total is taken from the report, not summed from the rows above.
  add("total", "", lifetime ? report.lifetimeTotal : report.sinceResetTotal);
  table.print(out);
}

void printAudit(const AuditReport& report, bool reset, std::ostream& out) {
  out << "lifetime\n";
  printCounters(report, true, out);
  out << '\n'
      << (report.lastReset.empty() ? std::string("since reset (never reset)")
                                   : "since reset at " + report.lastReset)
      << '\n';
  printCounters(report, false, out);
  // `reset` is what the operator asked for. The figures above are those the reply carried; this
  // line tells that counting began anew.
  if (reset) out << "\nsince-reset counters started again from zero\n";
}

void printCodes(const CodesReport& codes, std::ostream& out) {
  out << "held here, collected at this machine"
      << (codes.held.empty() ? ": none\n" : ":\n");
  // With no rows the table is skipped altogether, as its header alone would follow a title that
  // already says "none".
  if (!codes.held.empty()) {
    Table table({{"CODE", false},
                 {"ITEM", false},
                 {"UNITS", true},
                 {"FROM", true},
                 {"AGE", true}});
    for (const HeldCodeRow& row : codes.held) {
      table.add({row.code, row.itemCode, number(row.units),
                 number(row.fromMachine), duration(row.ageSeconds)});
    }
    table.print(out);
  }
  out << "issued here, collected at another machine"
      << (codes.issued.empty() ? ": none\n" : ":\n");
  if (!codes.issued.empty()) {
    Table table({{"CODE", false},
                 {"ITEM", false},
                 {"UNITS", true},
                 {"AT", true},
                 {"AGE", true},
                 {"STATE", false}});
    for (const IssuedCodeRow& row : codes.issued) {
      table.add({row.code, row.itemCode, number(row.units),
                 number(row.collectAt), duration(row.ageSeconds),
                 row.expired ? "expired" : "open"});
    }
    table.print(out);
  }
}

void printPeers(const std::vector<PeerRow>& peers, std::ostream& out) {
  Table table({{"MACHINE", true},
               {"ADDRESS", false},
               {"LAST EXCHANGE", false},
               {"RESULT", false},
               {"RTT MS", true},
               {"STATE", false},
               {"DOWN SINCE", false},
               {"NEXT PROBE", false},
               {"LAST SUCCESS", false}});
  const auto orDash = [](const std::string& text) {
    return text.empty() ? std::string("-") : text;
  };
  for (const PeerRow& row : peers) {
    // An empty result marks a peer with no exchange yet. Its round trip time then prints as "-",
    // so that the field's number is not read as a measurement.
    const bool asked = !row.result.empty();
    table.add({number(row.machine), row.address, orDash(row.lastExchange),
               asked ? row.result : "never asked",
               asked ? number(row.roundTripMs) : "-", orDash(row.state),
               orDash(row.downSince), orDash(row.nextProbe),
               orDash(row.lastSuccess)});
  }
  table.print(out);
}

void printEvents(const std::vector<EventRow>& rows, std::ostream& out) {
  Table table({{"AT", false},
               {"KIND", false},
               {"SOURCE", false},
               {"ITEM", false},
               {"UNITS", true},
               {"VALUE", true},
               {"PEER", true},
               {"CODE", false},
               {"RESULT", false},
               {"DETAIL", false}});
  for (const EventRow& row : rows) {
    // A restock's value (the units after it) may be 0; other kinds' 0 is
    // no value.
    const bool valued = row.value != 0 || row.kind == "restock";
    // Cells that carry no information stay blank: the source when it is "node", the units when no
    // item is named, and the peer when its number is 0.
    table.add({row.at, row.kind, row.source == "node" ? "" : row.source,
               row.item, row.item.empty() ? "" : number(row.units),
               valued ? number(row.value) : "",
               row.peer == 0 ? "" : number(row.peer), row.code, row.result,
               row.detail});
  }
  table.print(out);
}

// How `dvm ctl` ends; the number is its exit status.
enum class Outcome {
  kDone = 0,
  kRefused = 1,       // the node declined or failed, or a probed peer did
  kBadUsage = 2,      // nothing was asked, or the node found the request bad
  kNotReachable = 3,  // no node answered at the path
};

// The kind of an error as `--json` writes it, and the exit status it gives.
struct ErrorKind {
  const char* name;
  Outcome outcome;
};
constexpr ErrorKind kBadUsage{"bad_usage", Outcome::kBadUsage};
// Shares exit status 2 with kBadUsage, but its own name lets a reader of the JSON tell a request
// the node rejected from one that was never sent.
constexpr ErrorKind kBadRequest{"bad_request", Outcome::kBadUsage};
constexpr ErrorKind kRefused{"refused", Outcome::kRefused};
constexpr ErrorKind kFailed{"failed", Outcome::kRefused};
constexpr ErrorKind kPeerFailed{"peer_failed", Outcome::kRefused};
constexpr ErrorKind kNotReachable{"not_reachable", Outcome::kNotReachable};
constexpr ErrorKind kNoReply{"no_reply", Outcome::kNotReachable};

// Writes errors as one line on `err`, or with --json as one JSON object on
// `out`, and gives the exit status.
class Reporter {
 public:
  Reporter(bool asJson, std::ostream& out, std::ostream& err)
      : asJson_(asJson), out_(out), err_(err) {}

  // `result` is used only in JSON form, where it is added to the error object so that a partly
  // failed command can still deliver its data. Text callers must print theirs themselves.
  int error(const ErrorKind& kind, const std::string& message,
            const json* result = nullptr) const {
    if (asJson_) {
      json reply{{"ok", false}, {"kind", kind.name}, {"error", message}};
      if (result != nullptr) reply["result"] = *result;
      // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
      // throw and the error would go unreported.
      out_ << reply.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
    } else {
      err_ << "dvm ctl: " << message << '\n';
    }
    return static_cast<int>(kind.outcome);
  }

  // A usage error from the command line parser, with a pointer to help.
  int usage(const std::string& message) const {
    // Only the text form adds the hint about --help. The JSON form goes through error() and keeps
    // the same object shape as other failures.
    if (!asJson_) {
      err_ << "dvm ctl: " << message << "\nRun 'dvm ctl --help' for usage.\n";
      return static_cast<int>(Outcome::kBadUsage);
    }
    return error(kBadUsage, message);
  }

 private:
  const bool asJson_;
  std::ostream& out_;
  std::ostream& err_;
};

// Seconds since the Unix epoch of `text`: 2026-12-24T06:00:00Z,
// 2026-12-24 (midnight UTC), or an age before `now` such as 90s, 15m, 2h,
// 3d. Throws CLI::ValidationError.
std::int64_t parseSince(const std::string& text, std::int64_t now) {
  const auto bad = [&text] {
    return CLI::ValidationError(
        "--since", "\"" + text +
                       "\" is not a time such as 2026-12-24T06:00:00Z or "
                       "2026-12-24, or an age such as 90s, 15m, 2h or 3d");
  };
  // The last letter tells an age from a date, since the accepted dates end in a digit or in "Z".
  // The length limit leaves at most nine digits, so neither stoll nor the multiplication by up to
  // 86400 can overflow 64 bits.
  if (!text.empty() && std::strchr("smhd", text.back()) != nullptr &&
      text.size() <= 10) {
    const std::string digits = text.substr(0, text.size() - 1);
    if (digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      throw bad();
    }
    const std::int64_t count = std::stoll(digits);
    const std::map<char, std::int64_t> unit = {
        {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    // With now = 1000, "15m" gives 1000 - 15 * 60 = 100, while "2h" would give -6200 and is raised
    // to 0, the epoch.
    return std::max<std::int64_t>(0, now - count * unit.at(text.back()));
  }
  std::tm parts{};
  int consumed = 0;
  // Ten characters is the length of YYYY-MM-DD. Text of another length has to match the full form
  // with a time.
  const bool dateOnly = text.size() == 10;
  const int fields =
      dateOnly ? std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &parts.tm_year,
                             &parts.tm_mon, &parts.tm_mday, &consumed)
               : std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n",
                             &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                             &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                             &consumed);
  // The field count alone does not prove a full match. %n stores how far sscanf got, so
  // "2026-12-24T06:00:00Zx" gives 20 against a size of 21, and without the "Z" `consumed` stays 0;
  // both are rejected. A second of 60 is let through for leap seconds.
  if (fields != (dateOnly ? 3 : 6) ||
      consumed != static_cast<int>(text.size()) || parts.tm_year < 1970 ||
      parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 ||
      parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 ||
      parts.tm_sec > 60) {
    throw bad();
  }
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. The range
  // check above works on the numbers as typed and has to come first.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the operator's local time zone.
  return static_cast<std::int64_t>(timegm(&parts));
}

// The values a command's arguments and options write into.
struct Given {
  // The field's type decides which member is used: `flag` for kFlag, `count` for kCount, and
  // `text` for the rest, which requestOf converts later where needed.
  std::string text;
  long long count = 0;
  bool flag = false;
};

// A subcommand built from the shared command table.
struct Subcommand {
  // Points at an entry of the command table, which must outlive this object.
  const ControlCommand* command = nullptr;
  // Owned by the parent parser, so it is valid only as long as that one.
  CLI::App* app = nullptr;
  std::map<std::string, Given> given;  // by field key; a std::map keeps the
                                       // values' addresses fixed
  std::map<std::string, CLI::Option*> options;
};

// The node is a separate process with its own working directory, so a relative path is completed
// here, from the operator's. Nothing is normalised: "../a" given in /home/x becomes
// "/home/x/../a". An empty path, or one whose directory cannot be read, is returned as given.
std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char here[4096];
  if (::getcwd(here, sizeof(here)) == nullptr) return path;
  return std::string(here) + "/" + path;
}

// The request of the command the operator gave, from its parsed fields.
json requestOf(const Subcommand& sub, std::int64_t now) {
  json request{{"command", sub.command->name}};
  for (const ControlField& field : sub.command->fields) {
    const CLI::Option* option = sub.options.at(field.key);
    // An option that was not given is left out of the request instead of being sent with its
    // initial value. Code that reads the request has to supply its own default, as noteLimit does
    // for "limit".
    if (option->count() == 0) continue;
    const Given& value = sub.given.at(field.key);
    switch (field.type) {
      case FieldType::kCount:
        request[field.key] = value.count;
        break;
      case FieldType::kFlag:
        request[field.key] = value.flag;
        break;
      case FieldType::kTime:
        // May throw CLI::ValidationError. As requestOf runs inside parseRequest, a bad time is
        // reported like other usage errors, before the node is contacted.
        request[field.key] = parseSince(value.text, now);
        break;
      case FieldType::kPath:
        request[field.key] = absolutePath(value.text);
        break;
      case FieldType::kCode:
      case FieldType::kText:
        request[field.key] = value.text;
        break;
    }
  }
  return request;
}

// Prints a command's result as a table or text.
using Printer = std::function<void(const json& request, const json& result,
                                   std::ostream& out)>;

// Adapts a plain print function to a Printer that ignores the request. The report type is deduced
// from the function's parameter; a result that does not fit it throws a json exception, which
// showReply catches.
template <typename Report>
Printer printAs(void (*print)(const Report&, std::ostream&)) {
  return [print](const json&, const json& result, std::ostream& out) {
    print(result.get<Report>(), out);
  };
}

// Says when a listing may have been cut at its limit.
void noteLimit(std::size_t rows, const json& request, std::ostream& out) {
  const auto limit =
      static_cast<std::size_t>(request.value("limit", kDefaultListingRows));
  // The reply does not say whether more rows exist, so reaching the limit is the only sign. With
  // --limit 20 and exactly 20 rows the note appears even if nothing was cut.
  if (rows >= limit) {
    out << "(the newest " << limit << " shown; --limit N shows more)\n";
  }
}

// Maps command names to their text printers. A command added to the table needs an entry here too:
// showReply looks it up with at(), and the std::out_of_range of a missing key is not a json
// exception, so its handler would not catch it. `dex` is read when the audit is printed, so it
// must still be valid then.
std::map<std::string, Printer> printers(const bool* dex) {
  return {
      {"status", printAs(printStatus)},
      {"stock", printAs(printStock)},
      {"restock",
       [](const json&, const json& result, std::ostream& out) {
         // The result is a single row; it is wrapped in a list to reuse the stock table.
         printStock({result.get<StockRow>()}, out);
       }},
      {"reload",
       [](const json&, const json& result, std::ostream& out) {
         const auto report = result.get<ReloadReport>();
         printLines("applied", report.applied, out);
         printLines("not applied until restart", report.notApplied, out);
       }},
      {"audit",
       [dex](const json& request, const json& result, std::ostream& out) {
         const auto report = result.get<AuditReport>();
         if (*dex) {
           out << formatDex(report);
         } else {
           printAudit(report, request.value("reset", false), out);
         }
       }},
      {"codes",
       [](const json& request, const json& result, std::ostream& out) {
         const auto report = result.get<CodesReport>();
         printCodes(report, out);
         // The longer list decides, so the note appears once as soon as either list reaches the
         // limit.
         noteLimit(std::max(report.held.size(), report.issued.size()), request,
                   out);
       }},
      {"release",
       [](const json&, const json& result, std::ostream& out) {
         const auto row = result.get<HeldCodeRow>();
         out << "released " << row.code << ": " << row.units << " units of "
             << row.itemCode << " (from machine " << row.fromMachine
             << ") back in stock\n";
       }},
      {"peers", printAs(printPeers)},
      {"events",
       [](const json& request, const json& result, std::ostream& out) {
         const auto rows = result.get<std::vector<EventRow>>();
         if (rows.empty()) {
           out << "no events\n";
           return;
         }
         printEvents(rows, out);
         noteLimit(rows.size(), request, out);
       }},
      {"backup",
       [](const json&, const json& result, std::ostream& out) {
         const auto report = result.get<BackupReport>();
         out << "backed up to " << report.path << " (" << report.bytes
             << " bytes)\n";
       }},
  };
}

// After `peers --probe`: the machines that did not answer, in one line;
// empty when all did.
std::string peersThatFailed(const json& request, const json& result) {
  // This test also shields the other commands: their results are not peer lists, and converting
  // them below would throw.
  if (!request.value("probe", false)) return "";
  std::string failed;
  for (const PeerRow& row : result.get<std::vector<PeerRow>>()) {
    if (exchangeStatusNamed(row.result) == ExchangeStatus::kAnswered) continue;
    failed += (failed.empty() ? "" : ", ") + std::string("machine ") +
              number(row.machine) + " (" +
              (row.result.empty() ? "not asked" : row.result) + ")";
  }
  return failed;
}

// Shown as the footer of the help text. It repeats the numbers of Outcome in words, so the two
// must change together.
constexpr char kExitStatuses[] =
    "Exit status: 0 done; 1 the node refused or failed (also a peer that "
    "did not answer peers --probe); 2 bad usage; 3 no node reachable at the "
    "control socket.\nThe socket is --control, else $DVM_CONTROL, else "
    "/run/dvm/control.sock.";

}  // namespace

namespace {

// The command line of `dvm ctl`: the global options and one subcommand per
// entry of the command table, with the values they write into.
struct CtlCommandLine {
  CtlCommandLine()
      : app("Sends one command to a running dvm node and prints the answer.",
            "dvm ctl") {}
  // Not copyable, because the parser keeps pointers to the members below; a copy's parser would
  // still write into the original.
  CtlCommandLine(const CtlCommandLine&) = delete;
  CtlCommandLine& operator=(const CtlCommandLine&) = delete;

  CLI::App app;
  std::string path;
  double timeoutSeconds = 5;
  // 0 means that --timeout-ms was not given; its range check admits nothing below 1.
  int timeoutMs = 0;
  bool asJson = false;
  bool dex = false;
  std::vector<std::unique_ptr<Subcommand>> subcommands;
};

void addGlobalOptions(CtlCommandLine& line) {
  // The environment sets the path first, and the parser overwrites it only when --control is
  // given, which yields the order option, environment, built-in path. A variable set to nothing
  // counts as unset.
  const char* environment = std::getenv("DVM_CONTROL");
  line.path = environment != nullptr && *environment != '\0'
                  ? environment
                  : kDefaultControlPath;
  CLI::App& app = line.app;
  // Lets global options stand after the subcommand, as in `dvm ctl status --json`. Subcommands
  // inherit this setting when they are created, so it has to be made before they are added.
  app.fallthrough();
  // Zero subcommands is allowed here so that parseRequest can raise its own error, which lists the
  // command names.
  app.require_subcommand(0, 1);
  app.footer(kExitStatuses);
  app.add_option("--control", line.path,
                 "The node's control socket (default $DVM_CONTROL, else " +
                     std::string(kDefaultControlPath) + ")")
      ->type_name("PATH");
  app.add_flag("--json", line.asJson, "Print the answer, and errors, as JSON");
  CLI::Option* timeout =
      app.add_option("--timeout", line.timeoutSeconds,
                     "Seconds to wait for the node's answer (default 5)")
          ->type_name("S")
          ->check(CLI::Range(0.001, 3600.0));
  app.add_option("--timeout-ms", line.timeoutMs, "The same in milliseconds")
      ->type_name("MS")
      ->check(CLI::Range(1, 3600000))
      ->excludes(timeout);
}

// One subcommand with an option or argument per field of its table entry.
std::unique_ptr<Subcommand> subcommandOf(const ControlCommand& command,
                                         CtlCommandLine& line) {
  auto sub = std::make_unique<Subcommand>();
  sub->command = &command;
  sub->app = line.app.add_subcommand(command.name, command.help);
  for (const ControlField& field : command.fields) {
    // The parser stores the address of this value and writes to it during parsing. It stays put
    // because map nodes do not move and the Subcommand lives on the heap, so handing over the
    // unique_ptr does not relocate it.
    Given& value = sub->given[field.key];
    // A field without an option name is registered under its bare key, which CLI11 takes as a
    // positional argument because it has no leading dash.
    const std::string name = field.option != nullptr ? field.option : field.key;
    CLI::Option* option = nullptr;
    if (field.type == FieldType::kFlag) {
      option = sub->app->add_flag(name, value.flag, field.help);
    } else if (field.type == FieldType::kCount) {
      option = sub->app->add_option(name, value.count, field.help);
    } else {
      option = sub->app->add_option(name, value.text, field.help);
    }
    if (field.type != FieldType::kFlag) option->type_name(field.typeName);
    if (field.required) option->required();
    if (!field.choices.empty()) option->check(CLI::IsMember(field.choices));
    sub->options[field.key] = option;
  }
  // --format concerns only how the reply is printed here. It is therefore kept out of the command
  // table and of `options`, and never enters the request.
  if (std::string(command.name) == "audit") {
    bool* const dex = &line.dex;
    sub->app
        ->add_option_function<std::string>(
            "--format",
            [dex](const std::string& format) { *dex = format == "dex"; },
            "table (default) or dex")
        ->check(CLI::IsMember({"table", "dex"}));
  }
  return sub;
}

// Parses the command line into the request for the node; throws CLI11's
// errors for bad usage.
json parseRequest(CtlCommandLine& line, int argc, const char* const* argv,
                  const Subcommand** chosen) {
  // Also throws for --help, with exit code 0; runCtl tells that case apart from real errors.
  line.app.parse(argc, argv);
  *chosen = nullptr;
  for (const auto& sub : line.subcommands) {
    if (sub->app->parsed()) *chosen = sub.get();
  }
  if (*chosen == nullptr) {
    std::string names;
    for (const ControlCommand& command : controlCommands()) {
      names += (names.empty() ? "" : ", ") + std::string(command.name);
    }
    throw CLI::ValidationError("a command is needed: " + names);
  }
  // The two options belong to different parsers, one global and one of audit, so the conflict is
  // checked once both have been read.
  if (line.dex && line.asJson) {
    throw CLI::ValidationError("--format dex",
                               "cannot be combined with --json");
  }
  // One reading of the clock serves the whole request, so ages are all measured back from the same
  // moment.
  return requestOf(**chosen, static_cast<std::int64_t>(std::time(nullptr)));
}

// The names a mistyped word on `app`'s line may have meant: its options
// (with a "-" word) or its subcommands.
std::vector<std::string> namesOf(const CLI::App& app, bool options) {
  std::vector<std::string> names;
  if (options) {
    for (const CLI::Option* option : app.get_options()) {
      // CLI11 gives long names without their dashes. They are put back so that the names compare
      // with the word as typed.
      for (const std::string& name : option->get_lnames()) {
        names.push_back("--" + name);
      }
    }
  } else {
    // The empty filter selects all subcommands; without an argument the call would return only
    // those that were parsed.
    for (const CLI::App* sub : app.get_subcommands({})) {
      names.push_back(sub->get_name());
    }
  }
  return names;
}

// CLI11's message for a word it did not expect, with the nearest known name
// when one is near: unknown command "stauts"; did you mean "status"?
std::string usageMessage(const CLI::ParseError& error,
                         const CtlCommandLine& line) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) {
    return error.what();
  }
  // `true` also collects the words left over inside subcommands, not just those at the top level.
  const std::vector<std::string> extras = line.app.remaining(true);
  if (extras.empty()) return error.what();
  const std::string& word = extras.front();
  const bool option = word.rfind("-", 0) == 0;
  const CLI::App* where = &line.app;
  for (const auto& sub : line.subcommands) {
    if (sub->app->parsed()) where = sub->app;
  }
  std::vector<std::string> names = namesOf(*where, option);
  // Global options are accepted after a subcommand as well, so they are candidates there too.
  if (option && where != &line.app) {
    const std::vector<std::string> global = namesOf(line.app, true);
    names.insert(names.end(), global.begin(), global.end());
  }
  // Only the part before "=" is compared: "--limt=5" is looked up as "--limt", though the message
  // quotes the whole word.
  const std::string nearest =
      nearestName(word.substr(0, word.find('=')), names);
  if (nearest.empty()) return error.what();
  return std::string(option ? "unknown option" : "unknown command") + " \"" +
         word + "\"; did you mean \"" + nearest + "\"?";
}

// Prints the node's reply to `request`, or the error it carries; returns
// the exit status.
int showReply(const std::string& reply, const json& request,
              const CtlCommandLine& line, const Reporter& report,
              std::ostream& out) {
  const std::string command = request.at("command").get<std::string>();
  // With exceptions off, text that is not JSON gives a discarded value. The first at() below then
  // throws a type error, so broken JSON and missing fields end in the same handler.
  const json answer = json::parse(reply, nullptr, false);
  try {
    if (!answer.at("ok").get<bool>()) {
      const std::string kind = answer.at("kind").get<std::string>();
      const std::string error = answer.at("error").get<std::string>();
      if (kind == "bad_request") {
        return report.error(kBadRequest, command + ": " + error);
      }
      if (kind == "refused") {
        return report.error(kRefused, command + " refused: " + error);
      }
      // Any other kind the node names is treated as a failure, with exit status 1.
      return report.error(kFailed, command + " failed: " + error);
    }
    const json& result = answer.at("result");
    // Output is collected first and written only after the whole result has been read. A result
    // that turns out malformed halfway thus leaves no partial table on `out`.
    std::ostringstream text;
    if (line.asJson) {
      text << result.dump(2, ' ', false, json::error_handler_t::replace)
           << '\n';
    } else {
      printers(&line.dex).at(command)(request, result, text);
    }
    const std::string failed = peersThatFailed(request, result);
    if (!failed.empty()) {
      // The table is still worth showing when some peers failed. In JSON form it travels inside
      // the error object instead, so `out` holds one JSON document and not two.
      if (!line.asJson) out << text.str();
      return report.error(kPeerFailed, "peers: no answer from " + failed,
                          line.asJson ? &result : nullptr);
    }
    out << text.str();
    return 0;
  } catch (const json::exception& error) {
    return report.error(kNoReply, "unreadable reply from the node at " +
                                      line.path + ": " + error.what());
  }
}

}  // namespace

int runCtl(int argc, const char* const* argv, std::ostream& out,
           std::ostream& err) {
  // --json is looked for before the real parse, because a parse error must already be reported in
  // the right form. The search stops at "--", after which words are no longer options.
  bool asJson = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") break;
    if (std::string(argv[i]) == "--json") asJson = true;
  }
  const Reporter report(asJson, out, err);

  CtlCommandLine line;
  addGlobalOptions(line);
  for (const ControlCommand& command : controlCommands()) {
    // Each Subcommand keeps pointers into `line` and the table entry, so both have to stay in
    // place until the reply has been shown.
    line.subcommands.push_back(subcommandOf(command, line));
  }
  const Subcommand* chosen = nullptr;
  json request;
  try {
    request = parseRequest(line, argc, argv, &chosen);
  } catch (const CLI::ParseError& error) {
    // Exit code 0 marks a request for help, not a mistake; CLI11 prints the text itself.
    if (error.get_exit_code() == 0) return line.app.exit(error, out, err);
    return report.usage(usageMessage(error, line));
  }
  // --timeout-ms wins when given. Otherwise 2.5 seconds become 2500 ms; the cast drops fractions,
  // and the lower bound of 1 keeps a tiny value from turning into 0.
  const int timeoutMs =
      line.timeoutMs != 0
          ? line.timeoutMs
          : std::max(1, static_cast<int>(line.timeoutSeconds * 1000));
  const ControlExchange exchange =
      exchangeControl(line.path, request.dump(), timeoutMs);
  if (exchange.status == ControlExchange::Status::kNoNode) {
    return report.error(kNotReachable,
                        "no node at " + line.path + ": " + exchange.failure);
  }
  if (exchange.status == ControlExchange::Status::kNoReply) {
    return report.error(kNoReply, "no reply from the node at " + line.path +
                                      ": " + exchange.failure);
  }
  // A reply came back; whether the command succeeded is decided from its content.
  return showReply(exchange.reply, request, line, report, out);
}
