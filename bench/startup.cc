// dvm_startup: how a node's start-up time and resident memory grow with
// the history its state file holds, and what an audit costs over a large
// file. Builds state files with 0, 100,000 and 1,000,000 stored sales
// (--smoke: 0 and 10,000), starts the real node on each, times it until its
// request server answers a stock question and reads its VmRSS; then times
// StateStore::counters() against an aggregate over the sales table. Last,
// the same start-up figures over files of 0, 100,000 and 1,000,000 held
// codes (--smoke: 0 and 10,000), per held code, for this binary and the one
// given with --before side by side; --held runs that table alone. Every
// figure printed is measured in this run. Loopback (127.0.0.1) only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/state_schema.h"
#include "core/state_store.h"
#include "tests/helpers.h"

namespace {

using Steady = std::chrono::steady_clock;

// Goes from machine 2 to machine 1 about item 01, so it fits the --id, --peer and --item options
// that startNode passes.
constexpr char kStockQuestion[] =
    "msg_type:req_stock;src_id:M2;dst_id:M1;item_code:01;item_num:1;";
// Only this beginning is compared, so the answer counts whatever stock figure follows it.
constexpr char kStockAnswerStart[] = "msg_type:resp_stock;";
// Received codes still held in every file: the rest were handed out.
constexpr int kHeldCodes = 100;
// Bounds every wait for the node.
constexpr int kStartLimitMs = 60000;

double millisSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start)
      .count();
}

// Takes its own copy because it sorts. The list must not be empty, since n = 0 would index before
// the start. {3, 1, 2} gives 2 and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Lets one helper serve open, prepare, exec and step: DONE and ROW are the normal results of a
// step. Anything else becomes an exception that main reports.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Writes sales (with one event each) straight into a state file made by the
// store, in one transaction; finish() adds the audit counters they sum to
// and commits.
class StateFileWriter {
 public:
  explicit StateFileWriter(const std::string& path) {
    {
      std::unique_ptr<StateStore> store;
      const Status opened = StateStore::open(path, false, &store);
      if (!opened.ok()) throw std::runtime_error(opened.message());
      if (!store->addMissingStock({{"01", 1000000}, {"02", 1000000}})) {
        throw std::runtime_error("cannot store the units");
      }
    }
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr),
          db_, "open");
    check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
    check(sqlite3_prepare_v2(
              db_,
              "INSERT INTO sales(sale_id, sale_time, item_code, item_name, "
              "item_price, item_num, total_price, prepaid_for, cert_code, "
              "redeemed, from_dvm, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
              "?, ?, ?, ?, ?)",
              -1, &sale_, nullptr),
          db_, "prepare sales");
    check(sqlite3_prepare_v2(
              db_,
              "INSERT INTO events(at, kind, item_code, units, value, peer, "
              "cert_code, result) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              -1, &event_, nullptr),
          db_, "prepare events");
  }
  ~StateFileWriter() {
    sqlite3_finalize(sale_);
    sqlite3_finalize(event_);
    sqlite3_close(db_);
  }
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  enum class Kind { kHere, kReceived, kPrepaidHere };

  // Sale number `i`, of 1 to 3 units; `code` for a prepayment, `redeemed`
  // for a received one handed out.
  void add(int i, Kind kind, const std::string& code, bool redeemed) {
    const bool cola = i % 2 == 0;
    const int units = 1 + i % 3;
    const int price = cola ? 1500 : 1400;
    const bool received = kind == Kind::kReceived;
    const std::int64_t at = kStart + i;
    const std::string saleId = "SALE_" + std::to_string(at);
    sqlite3_bind_text(sale_, 1, saleId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(sale_, 2, "Tue Dec 22 06:29:00 2026", -1, SQLITE_STATIC);
    sqlite3_bind_text(sale_, 3, cola ? "01" : "02", -1, SQLITE_STATIC);
    sqlite3_bind_text(sale_, 4, cola ? "콜라" : "사이다", -1, SQLITE_STATIC);
    sqlite3_bind_int(sale_, 5, price);
    sqlite3_bind_int(sale_, 6, units);
    sqlite3_bind_int(sale_, 7, price * units);
    if (kind != Kind::kHere) {
      sqlite3_bind_int(sale_, 8, received ? 0 : 2);
      sqlite3_bind_text(sale_, 9, code.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(sale_, 10, received && redeemed ? 1 : 0);
    if (received) sqlite3_bind_int(sale_, 11, 2);
    sqlite3_bind_int64(sale_, 12, at);
    check(sqlite3_step(sale_), db_, "insert sale");
    sqlite3_reset(sale_);
    sqlite3_clear_bindings(sale_);

    sqlite3_bind_text(event_, 1, "2026-12-22T06:29:00.000Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(event_, 2,
                      received                     ? "prepayment_received"
                      : kind == Kind::kPrepaidHere ? "prepayment_asked"
                                                   : "sale",
                      -1, SQLITE_STATIC);
    sqlite3_bind_text(event_, 3, cola ? "01" : "02", -1, SQLITE_STATIC);
    sqlite3_bind_int(event_, 4, units);
    sqlite3_bind_int(event_, 5, price * units);
    sqlite3_bind_int(event_, 6, kind != Kind::kHere ? 2 : 0);
    if (kind != Kind::kHere) {
      sqlite3_bind_text(event_, 7, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(event_, 8, "accepted", -1, SQLITE_STATIC);
    }
    check(sqlite3_step(event_), db_, "insert event");
    sqlite3_reset(event_);
    sqlite3_clear_bindings(event_);
  }

  void finish() {
    const std::string counters =
        std::string(state_schema::kCountersFromSales) + "COMMIT";
    check(sqlite3_exec(db_, counters.c_str(), nullptr, nullptr, nullptr), db_,
          "counters");
  }

 private:
  static constexpr std::int64_t kStart = 1797920940;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* sale_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
};

// A state file of `sales` sales. Every tenth sale is a prepayment received
// from machine 2 and every twentieth one made here for machine 2; all
// received codes but the last kHeldCodes are handed out.
void buildStateFile(const std::string& path, int sales) {
  StateFileWriter file(path);
  const int lastHeldFrom = std::max(0, sales / 10 - kHeldCodes);
  for (int i = 0; i < sales; ++i) {
    const bool received = i % 10 == 5;
    const bool prepaidHere = i % 20 == 0;
    char code[8];
    std::snprintf(code, sizeof code, "%c%04d", 'a' + (i / 10000) % 26,
                  i % 10000);
    file.add(i,
             received      ? StateFileWriter::Kind::kReceived
             : prepaidHere ? StateFileWriter::Kind::kPrepaidHere
                           : StateFileWriter::Kind::kHere,
             code, i / 10 < lastHeldFrom);
  }
  file.finish();
}

// A state file of `held` prepayments received from machine 2, each with
// its own code, none handed out yet. The codes are scattered over all
// 62^5 as random ones would be (104729 is a prime that 62^5 is not a
// multiple of), so the index of codes is not in sale order.
void buildHeldFile(const std::string& path, int held) {
  StateFileWriter file(path);
  constexpr std::int64_t kCodes = 916132832;  // 62^5
  for (int i = 0; i < held; ++i) {
    const int scattered = static_cast<int>(i * std::int64_t{104729} % kCodes);
    file.add(i, StateFileWriter::Kind::kReceived, codeFor(scattered), false);
  }
  file.finish();
}

// True when the server at `port` answers the stock question.
bool answersStock(int port) {
  // Each call makes one attempt on a new connection. Any failure is just false, so startNode can
  // keep calling while the node is still coming up.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  // A partial send counts as no answer. MSG_NOSIGNAL turns a connection closed by the node into an
  // error instead of a SIGPIPE that would end the benchmark.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
          0 &&
      ::send(fd, kStockQuestion, std::strlen(kStockQuestion), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(std::strlen(kStockQuestion))) {
    std::string reply;
    char buffer[512];
    pollfd ready{fd, POLLIN, 0};
    // TCP may deliver the reply in pieces, so reading goes on until there is enough to compare.
    // Each wait lasts at most 2 seconds; a timeout, a close or an error leaves a short reply,
    // which fails the test below.
    while (reply.size() < std::strlen(kStockAnswerStart) &&
           ::poll(&ready, 1, 2000) == 1) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
    answered = reply.rfind(kStockAnswerStart, 0) == 0;
  }
  ::close(fd);
  return answered;
}

// The node's resident set in KiB, from /proc; `field` is VmRSS or VmHWM.
long residentKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes the whole field name match. For a line such as "VmRSS: 5120 kB", strtol
    // skips the blanks, reads 5120 and stops at the unit.
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  // Reached when the process has no status file or the file lacks the field.
  return -1;
}

// startNode fills this with -1 first; a millis that is still negative means no answer came.
struct StartFigures {
  double millis;
  long rssKiB;
  long peakKiB;
};

// Starts the node on `path` (standard input /dev/null, output discarded),
// waits until it answers, reads its memory and stops it with `stopSignal`
// (SIGTERM: a clean stop; SIGKILL: as a crash).
StartFigures startNode(const std::string& binary, const std::string& path,
                       int stopSignal = SIGTERM) {
  const int port = freePort();
  const std::vector<std::string> args = {binary,
                                         "--state",
                                         path,
                                         "--listen",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(port),
                                         "--id",
                                         "1",
                                         "--peer",
                                         "2,3,4,127.0.0.1,1",
                                         "--item",
                                         "01,콜라,1500,10",
                                         "--item",
                                         "02,사이다,1400,10",
                                         "--timeout-ms",
                                         "1000"};
  const auto start = Steady::now();
  const pid_t pid = startQuietly(args);
  StartFigures figures{-1, -1, -1};
  while (millisSince(start) < kStartLimitMs) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error("the node ended before it answered: " + path);
    }
    if (answersStock(port)) {
      figures.millis = millisSince(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (figures.millis >= 0) {
    figures.rssKiB = residentKiB(pid, "VmRSS");
    figures.peakKiB = residentKiB(pid, "VmHWM");
  }
  ::kill(pid, stopSignal);
  ::waitpid(pid, nullptr, 0);
  if (figures.millis < 0) throw std::runtime_error("the node did not answer");
  return figures;
}

// The time of the integrity check that opening a state file runs.
double quickCheckMillis(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db,
        "open");
  const auto start = Steady::now();
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr), db,
        "prepare quick_check");
  const bool ok = sqlite3_step(stmt) == SQLITE_ROW &&
                  std::string(reinterpret_cast<const char*>(
                      sqlite3_column_text(stmt, 0))) == "ok";
  sqlite3_finalize(stmt);
  const double millis = millisSince(start);
  sqlite3_close(db);
  if (!ok) throw std::runtime_error("quick_check failed on " + path);
  return millis;
}

// The audit as an aggregate over every stored sale, without the counters.
double aggregateMillis(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db,
        "open");
  const auto start = Steady::now();
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "SELECT item_code,"
            " total(CASE WHEN prepaid_for IS NULL THEN item_num END),"
            " total(CASE WHEN prepaid_for IS NULL THEN total_price END),"
            " total(CASE WHEN prepaid_for > 0 THEN item_num END),"
            " total(CASE WHEN prepaid_for = 0 THEN item_num END),"
            " total(CASE WHEN prepaid_for = 0 AND redeemed = 1 THEN item_num"
            " END) FROM sales GROUP BY item_code",
            -1, &stmt, nullptr),
        db, "prepare aggregate");
  int rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
  sqlite3_finalize(stmt);
  const double millis = millisSince(start);
  sqlite3_close(db);
  if (rows != 2) throw std::runtime_error("aggregate gave no rows");
  return millis;
}

struct Settings {
  bool smoke = false;
  bool onlyHeld = false;
  std::string binary = DVM_BINARY;
  std::string before;  // a second binary started on the same files
  int starts() const { return smoke ? 3 : 7; }
};

// The stored sales, or the held codes, of each file.
std::vector<int> sizesOf(const Settings& settings) {
  return settings.smoke ? std::vector<int>{0, 10000}
                        : std::vector<int>{0, 100000, 1000000};
}

// Starts `settings.starts()` times on `path` after one warm-up start; the
// medians of the figures (MiB for memory).
struct Medians {
  double millis;
  double rssMiB;
  double peakMiB;
};
Medians medianStarts(const std::string& binary, const std::string& path,
                     int starts) {
  startNode(binary, path);
  std::vector<double> millis;
  std::vector<double> rss;
  std::vector<double> peak;
  for (int i = 0; i < starts; ++i) {
    const StartFigures figures = startNode(binary, path);
    millis.push_back(figures.millis);
    rss.push_back(figures.rssKiB / 1024.0);
    peak.push_back(figures.peakKiB / 1024.0);
  }
  return Medians{median(millis), median(rss), median(peak)};
}

// Start-up time and memory against the stored sales; the largest file.
std::string historyTable(const Settings& settings, const std::string& dir) {
  const std::vector<int> sizes = sizesOf(settings);
  std::printf("## Start-up and audit over the stored history\n\n");
  std::printf(
      "The node started on a state file holding N sales (one event each, "
      "%d codes held), timed from fork until its server answers a stock "
      "question; median of %d starts after one warm-up start, each start "
      "after a clean stop (SIGTERM); then one start after a SIGKILL, when "
      "the node first copies the WAL into the file (a file over 1 MiB is "
      "then checked page by page in the background, a smaller one before "
      "it serves). quick_check is that check, timed alone. Memory is VmRSS "
      "(and peak VmHWM) read right after the first answer.\n\n",
      kHeldCodes, settings.starts());
  std::printf(
      "| sales stored | file MiB | build s | start ms | x empty | "
      "after a kill ms | quick_check ms | RSS MiB | x empty | peak MiB "
      "|\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  Medians empty{};
  std::string path;
  for (const int sales : sizes) {
    path = dir + "/state" + std::to_string(sales) + ".db";
    const auto built = Steady::now();
    buildStateFile(path, sales);
    const double buildSeconds = millisSince(built) / 1000;
    // Timed before the warm-up start: a read-only connection leaves a
    // -wal file, as a crash does.
    const double checkMs = quickCheckMillis(path);
    const Medians figures =
        medianStarts(settings.binary, path, settings.starts());
    startNode(settings.binary, path, SIGKILL);
    const double afterKillMs = startNode(settings.binary, path).millis;
    if (sales == 0) empty = figures;
    std::printf(
        "| %d | %.1f | %.1f | %.1f | %.2f | %.1f | %.1f | %.1f | %.2f | "
        "%.1f |\n",
        sales, std::filesystem::file_size(path) / 1048576.0, buildSeconds,
        figures.millis, figures.millis / empty.millis, afterKillMs, checkMs,
        figures.rssMiB, figures.rssMiB / empty.rssMiB, figures.peakMiB);
    std::fflush(stdout);
  }
  return path;
}

// The audit over the file at `path` of `sales` sales.
void auditTable(const Settings& settings, const std::string& path, int sales) {
  const int audits = settings.smoke ? 3 : 7;
  std::vector<double> counterMillis;
  std::vector<double> aggregate;
  {
    std::unique_ptr<StateStore> store;
    const Status opened = StateStore::open(path, false, &store);
    if (!opened.ok()) throw std::runtime_error(opened.message());
    for (int i = 0; i < audits; ++i) {
      const auto start = Steady::now();
      const Counters counters = store->counters();
      counterMillis.push_back(millisSince(start));
      if (counters.lifetime.size() != 2) {
        throw std::runtime_error("the counters lack an item");
      }
      aggregate.push_back(aggregateMillis(path));
    }
  }
  std::printf(
      "\nThe audit over the %d-sale file, median of %d: the counters table "
      "(StateStore::counters()) against an aggregate over the sales "
      "table.\n\n",
      sales, audits);
  std::printf("| audit | ms | x counters |\n|---|---:|---:|\n");
  const double counters = median(counterMillis);
  const double scan = median(aggregate);
  std::printf("| StateStore::counters() | %.3f | 1 |\n", counters);
  std::printf("| aggregate over sales | %.1f | %.0f |\n", scan,
              scan / counters);
}

// One binary's figures on a held-codes file: the medians after a clean
// stop and after a SIGKILL, what one code adds to the empty file's, and
// (when given) the ratios to the binary before.
struct HeldFigures {
  Medians medians;
  Medians afterKill;
};
void heldRow(const char* which, int held, double fileMiB, double checkMs,
             const HeldFigures& figures, const Medians& empty,
             const HeldFigures* before) {
  const Medians& m = figures.medians;
  const double perCodeUs =
      held == 0 ? 0 : (m.millis - empty.millis) * 1000.0 / held;
  const double perCodeBytes =
      held == 0 ? 0 : (m.rssMiB - empty.rssMiB) * 1048576.0 / held;
  char ratios[64] = "| | | ";
  if (before != nullptr) {
    std::snprintf(ratios, sizeof ratios, "| %.2f | %.2f | %.2f ",
                  m.millis / before->medians.millis,
                  figures.afterKill.millis / before->afterKill.millis,
                  m.rssMiB / before->medians.rssMiB);
  }
  std::printf(
      "| %d | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | "
      "%.0f %s|\n",
      held, which, fileMiB, m.millis, figures.afterKill.millis, checkMs,
      m.rssMiB, figures.afterKill.rssMiB, m.peakMiB, perCodeUs, perCodeBytes,
      ratios);
  std::fflush(stdout);
}

// The medians of `starts` starts after a clean stop, and of as many each
// after a start killed with SIGKILL once it answered.
HeldFigures heldStarts(const std::string& binary, const std::string& path,
                       int starts) {
  HeldFigures figures{medianStarts(binary, path, starts), {}};
  std::vector<double> millis;
  std::vector<double> rss;
  std::vector<double> peak;
  for (int i = 0; i < starts; ++i) {
    startNode(binary, path, SIGKILL);
    const StartFigures after = startNode(binary, path);
    millis.push_back(after.millis);
    rss.push_back(after.rssKiB / 1024.0);
    peak.push_back(after.peakKiB / 1024.0);
  }
  figures.afterKill = Medians{median(millis), median(rss), median(peak)};
  return figures;
}

// Start-up time and memory against the codes held, for the binary and,
// when given, the one before it, started on the same files in turn.
void heldTable(const Settings& settings, const std::string& dir) {
  const std::vector<int> sizes = sizesOf(settings);
  std::printf("\n## Start-up against the codes held\n\n");
  std::printf(
      "The node started on a state file of N prepayments received from "
      "machine 2, every code still held, the codes scattered as random ones "
      "are; timed and measured as above (median of %d starts after a "
      "warm-up start, each after a clean stop; then the median of as many "
      "starts each after a start killed with SIGKILL once it answered); "
      "quick_check is the page check of the file, timed alone. Per code: "
      "the start time and VmRSS after a clean stop beyond the empty file's, "
      "divided by N.%s\n\n",
      settings.starts(),
      settings.before.empty()
          ? ""
          : " \"before\" is the binary given with --before, started on the "
            "same files; x before is the start times and VmRSS over its.");
  std::printf(
      "| codes held | binary | file MiB | start ms | after a kill ms | "
      "quick_check ms | RSS MiB | after a kill RSS MiB | peak MiB | us per "
      "code | bytes per code | x before start | x before after a kill | x "
      "before RSS |\n");
  std::printf(
      "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
      "\n");
  Medians emptyBefore{};
  Medians empty{};
  for (const int held : sizes) {
    const std::string path = dir + "/held" + std::to_string(held) + ".db";
    buildHeldFile(path, held);
    const double fileMiB = std::filesystem::file_size(path) / 1048576.0;
    const double checkMs = quickCheckMillis(path);
    std::optional<HeldFigures> before;
    if (!settings.before.empty()) {
      before = heldStarts(settings.before, path, settings.starts());
      if (held == 0) emptyBefore = before->medians;
      heldRow("before", held, fileMiB, checkMs, *before, emptyBefore, nullptr);
    }
    const HeldFigures after =
        heldStarts(settings.binary, path, settings.starts());
    if (held == 0) empty = after.medians;
    heldRow(before ? "after" : "this", held, fileMiB, checkMs, after, empty,
            before ? &*before : nullptr);
    std::filesystem::remove(path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      settings.smoke = true;
    } else if (arg == "--held") {
      settings.onlyHeld = true;
    } else if (arg.rfind("--binary=", 0) == 0) {
      settings.binary = arg.substr(9);
    } else if (arg.rfind("--before=", 0) == 0) {
      settings.before = arg.substr(9);
    } else {
      std::fprintf(stderr,
                   "usage: dvm_startup [--smoke] [--held] [--binary=PATH] "
                   "[--before=PATH]\n");
      return 2;
    }
  }
  char pattern[] = "/tmp/dvm-startup-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  int status = 0;
  try {
    if (!settings.onlyHeld) {
      const std::string largest = historyTable(settings, dir);
      auditTable(settings, largest, sizesOf(settings).back());
    }
    heldTable(settings, dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dvm_startup: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
