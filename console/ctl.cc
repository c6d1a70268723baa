#include "console/ctl.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/dex.h"
#include "console/report_json.h"
#include "net/control_client.h"

using nlohmann::json;

namespace {

constexpr int kDefaultTimeoutMs = 30000;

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
    if (length > 1 && i + length <= text.size()) {
      for (std::size_t k = 1; k < length; ++k) {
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

  void add(std::vector<std::string> cells) {
    rows_.push_back(std::move(cells));
  }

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
      const std::string pad(widths[i] - displayWidth(cells[i]), ' ');
      if (i > 0) line += "  ";
      line += columns_[i].rightAligned ? pad + cells[i] : cells[i] + pad;
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
  }

  const std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

std::string number(std::int64_t value) { return std::to_string(value); }

// "45s", "12m 05s", "3h 02m", "2d 03h".
std::string duration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[48];
  const auto s = static_cast<long long>(seconds);
  if (s < 60) {
    std::snprintf(text, sizeof(text), "%llds", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof(text), "%lldm %02llds", s / 60, s % 60);
  } else if (s < 86400) {
    std::snprintf(text, sizeof(text), "%lldh %02lldm", s / 3600, s / 60 % 60);
  } else {
    std::snprintf(text, sizeof(text), "%lldd %02lldh", s / 86400,
                  s / 3600 % 24);
  }
  return text;
}

void printStatus(const StatusReport& status, std::ostream& out) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"machine", number(status.machine)},
      {"position", "(" + number(status.x) + ", " + number(status.y) + ")"},
      {"version", status.version},
      {"uptime", duration(status.uptimeSeconds)},
      {"listening on", status.listenAddress + ":" + number(status.port)},
      {"state file",
       status.statePath.empty() ? "none (kept in memory)" : status.statePath},
      {"open connections", number(status.openConnections)},
      {"held codes", number(status.heldCodes)},
  };
  for (const auto& [name, value] : lines) {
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

void printLines(const char* title, const std::vector<std::string>& lines,
                std::ostream& out) {
  out << title << (lines.empty() ? ": none\n" : ":\n");
  for (const std::string& line : lines) out << "  " << line << '\n';
}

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
  if (reset) out << "\nsince-reset counters started again from zero\n";
}

void printCodes(const CodesReport& codes, std::ostream& out) {
  out << "held here, collected at this machine"
      << (codes.held.empty() ? ": none\n" : ":\n");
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
                 {"AGE", true}});
    for (const IssuedCodeRow& row : codes.issued) {
      table.add({row.code, row.itemCode, number(row.units),
                 number(row.collectAt), duration(row.ageSeconds)});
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
    const bool asked = !row.result.empty();
    table.add({number(row.machine), row.address, orDash(row.lastExchange),
               asked ? row.result : "never asked",
               asked ? number(row.roundTripMs) : "-", orDash(row.state),
               orDash(row.downSince), orDash(row.nextProbe),
               orDash(row.lastSuccess)});
  }
  table.print(out);
}

// What one invocation asks, and how its answer is printed.
struct Invocation {
  std::string path;
  bool asJson = false;
  int timeoutMs = kDefaultTimeoutMs;
  json::object_t request;
  std::function<void(const json&, std::ostream&)> print;
};

}  // namespace

int runCtl(int argc, const char* const* argv, std::ostream& out,
           std::ostream& err) {
  Invocation call;
  std::string code;
  long long units = 0;
  long long setUnits = 0;
  bool reset = false;
  bool probe = false;
  std::string format = "table";

  CLI::App app("Sends one command to a running dvm node.", "dvm ctl");
  app.fallthrough();
  app.require_subcommand(0, 1);
  app.add_option("--control", call.path, "The node's control socket")
      ->required()
      ->type_name("PATH");
  app.add_flag("--json", call.asJson, "Print the answer as JSON");
  app.add_option("--timeout-ms", call.timeoutMs,
                 "Time limit of the exchange (default 30000)")
      ->type_name("MS")
      ->check(CLI::Range(1, 3600000));

  CLI::App* status = app.add_subcommand("status", "This node at a glance");
  CLI::App* stock = app.add_subcommand("stock", "Units on hand per item");
  CLI::App* restock = app.add_subcommand(
      "restock", "Add N units of an item, or set them with --set N");
  restock->add_option("code", code, "Item code")->required();
  CLI::Option* addOption =
      restock->add_option("units", units, "Units to add")->type_name("N");
  CLI::Option* setOption =
      restock->add_option("--set", setUnits, "Units on hand from now")
          ->type_name("N");
  addOption->excludes(setOption);
  CLI::App* reload = app.add_subcommand(
      "reload", "Read the configuration again and apply what can change");
  CLI::App* audit = app.add_subcommand("audit", "Sales and code counters");
  audit->add_flag("--reset", reset,
                  "Start the since-reset counters again from zero");
  audit->add_option("--format", format, "table (default) or dex")
      ->check(CLI::IsMember({"table", "dex"}));
  CLI::App* codes = app.add_subcommand("codes", "Open certification codes");
  CLI::App* release = app.add_subcommand(
      "release", "Void a held code and put its units back in stock");
  release->add_option("code", code, "Certification code")->required();
  CLI::App* peers = app.add_subcommand("peers", "The other machines");
  peers->add_flag("--probe", probe, "Ask each one a stock question first");

  try {
    app.parse(argc, argv);
    if (app.get_subcommands().empty()) {
      throw CLI::ValidationError(
          "a command is needed: status, stock, restock, reload, audit, "
          "codes, release or peers");
    }
    if (restock->parsed() && addOption->count() == 0 &&
        setOption->count() == 0) {
      throw CLI::ValidationError("restock", "give N, or --set N");
    }
    if (audit->parsed() && format == "dex" && call.asJson) {
      throw CLI::ValidationError("--format dex",
                                 "cannot be combined with --json");
    }
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error, out, err);
    err << "dvm ctl: " << error.what() << "\nRun 'dvm ctl --help' for usage.\n";
    return 2;
  }

  const auto printAs = [](auto shape, auto printer) {
    using Report = decltype(shape);
    return [printer](const json& result, std::ostream& stream) {
      printer(result.get<Report>(), stream);
    };
  };
  if (status->parsed()) {
    call.request = {{"command", "status"}};
    call.print = printAs(StatusReport(), printStatus);
  } else if (stock->parsed()) {
    call.request = {{"command", "stock"}};
    call.print = printAs(std::vector<StockRow>(), printStock);
  } else if (restock->parsed()) {
    const bool set = setOption->count() > 0;
    call.request = {{"command", "restock"},
                    {"code", code},
                    {"units", set ? setUnits : units},
                    {"set", set}};
    call.print = [](const json& result, std::ostream& stream) {
      printStock({result.get<StockRow>()}, stream);
    };
  } else if (reload->parsed()) {
    call.request = {{"command", "reload"}};
    call.print = [](const json& result, std::ostream& stream) {
      const auto report = result.get<ReloadReport>();
      printLines("applied", report.applied, stream);
      printLines("not applied until restart", report.notApplied, stream);
    };
  } else if (audit->parsed()) {
    call.request = {{"command", "audit"}, {"reset", reset}};
    const bool dex = format == "dex";
    call.print = [dex, reset](const json& result, std::ostream& stream) {
      const auto report = result.get<AuditReport>();
      if (dex) {
        stream << formatDex(report);
      } else {
        printAudit(report, reset, stream);
      }
    };
  } else if (codes->parsed()) {
    call.request = {{"command", "codes"}};
    call.print = printAs(CodesReport(), printCodes);
  } else if (release->parsed()) {
    call.request = {{"command", "release"}, {"code", code}};
    call.print = [](const json& result, std::ostream& stream) {
      const auto row = result.get<HeldCodeRow>();
      stream << "released " << row.code << ": " << row.units << " units of "
             << row.itemCode << " (from machine " << row.fromMachine
             << ") back in stock\n";
    };
  } else if (peers->parsed()) {
    call.request = {{"command", "peers"}, {"probe", probe}};
    call.print = printAs(std::vector<PeerRow>(), printPeers);
  }
  const std::string command = call.request["command"].get<std::string>();

  const ControlExchange exchange =
      exchangeControl(call.path, json(call.request).dump(), call.timeoutMs);
  if (exchange.status == ControlExchange::Status::kNoNode) {
    err << "dvm ctl: no node at " << call.path << ": " << exchange.failure
        << '\n';
    return 2;
  }
  if (exchange.status == ControlExchange::Status::kNoReply) {
    err << "dvm ctl: no reply from the node at " << call.path << ": "
        << exchange.failure << '\n';
    return 2;
  }

  const json reply = json::parse(exchange.reply, nullptr, false);
  try {
    if (!reply.at("ok").get<bool>()) {
      const std::string kind = reply.at("kind").get<std::string>();
      const std::string error = reply.at("error").get<std::string>();
      if (kind == "bad_request") {
        err << "dvm ctl: " << command << ": " << error << '\n';
        return 2;
      }
      err << "dvm ctl: " << command
          << (kind == "refused" ? " refused: " : " failed: ") << error << '\n';
      return 1;
    }
    const json& result = reply.at("result");
    std::ostringstream text;
    if (call.asJson) {
      text << result.dump(2, ' ', false, json::error_handler_t::replace)
           << '\n';
    } else {
      call.print(result, text);
    }
    out << text.str();
    return 0;
  } catch (const json::exception& error) {
    err << "dvm ctl: unreadable reply from the node at " << call.path << ": "
        << error.what() << '\n';
    return 2;
  }
}
