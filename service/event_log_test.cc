/*
 * Checks the event log from its text form to its two targets. One table of events with their
 * expected lines serves both the formatting test and the file test; the others cover time zones,
 * reopening after a rename, file modes, errors and the journal. Tests that change standard output,
 * TZ or the umask change them for the whole process and put them back at the end. Of the last two
 * tests, one needs a machine without a journal socket and the other a machine with one, so one of
 * them is normally skipped.
 */
#include "service/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/process.h"

namespace {

// Takes the fields by position; 0, "" and kNone mean that a field is not set, which is what the
// log leaves out unless the kind always carries it.
Event makeEvent(EventKind kind, const std::string& item, int units,
                std::int64_t value, int peer, const std::string& code,
                EventResult result, const std::string& detail,
                double seconds = 0) {
  Event event(kind);
  event.item = item;
  event.units = units;
  event.value = value;
  event.peer = peer;
  event.code = code;
  event.result = result;
  event.detail = detail;
  event.seconds = seconds;
  return event;
}

struct FieldsCase {
  Event event;
  std::string fields;
};

const std::vector<FieldsCase>& fieldsCases() {
  // Built on first use and shared by two tests, with machine number 7 throughout. The rows cover
  // numbers kept at 0 (a restock's value, an exchange's seconds), a negative count, and a detail
  // with every sort of escape. The Korean text is quoted only for its blank and its bytes pass
  // unchanged; "a=b" is quoted for the '='.
  static const std::vector<FieldsCase> cases = {
      {makeEvent(EventKind::kSale, "01", 3, 4500, 0, "", EventResult::kNone,
                 ""),
       "machine=7 event=sale item=01 units=3 value=4500"},
      {makeEvent(EventKind::kPrepaymentAsked, "02", 5, 7000, 2, "3a7v6",
                 EventResult::kAccepted, ""),
       "machine=7 event=prepayment_asked item=02 units=5 value=7000 peer=2 "
       "code=3a7v6 result=accepted"},
      {makeEvent(EventKind::kPrepaymentReceived, "02", 5, 0, 3, "x9k2m",
                 EventResult::kRefused, "Insufficient stock"),
       "machine=7 event=prepayment_received item=02 units=5 peer=3 "
       "code=x9k2m result=refused detail=\"Insufficient stock\""},
      // A restock to nothing still says how many units are left: 0.
      {makeEvent(EventKind::kRestock, "01", -4, 0, 0, "", EventResult::kNone,
                 "set"),
       "machine=7 event=restock item=01 units=-4 value=0 detail=set"},
      {makeEvent(EventKind::kPeerExchange, "", 0, 0, 2, "",
                 EventResult::kSilent, "stock", 3.0005),
       "machine=7 event=peer_exchange peer=2 result=silent detail=stock "
       "seconds=3.0005"},
      {makeEvent(EventKind::kPeerExchange, "", 0, 0, 3, "",
                 EventResult::kAnswered, "prepay", 0),
       "machine=7 event=peer_exchange peer=3 result=answered detail=prepay "
       "seconds=0"},
      {makeEvent(EventKind::kStateWriteFailure, "", 0, 0, 0, "",
                 EventResult::kNone,
                 "disk I/O error\nat \"state.db\" \\ x=1\t\x01"),
       "machine=7 event=state_write_failure detail=\"disk I/O error\\nat "
       "\\\"state.db\\\" \\\\ x=1\\t\\x01\""},
      {makeEvent(EventKind::kStop, "", 0, 0, 0, "", EventResult::kNone,
                 "종료 요청"),
       "machine=7 event=stop detail=\"종료 요청\""},
      {makeEvent(EventKind::kReload, "", 0, 0, 0, "", EventResult::kNone,
                 "a=b"),
       "machine=7 event=reload detail=\"a=b\""},
  };
  return cases;
}

// Lines of a file without their line ends.
std::vector<std::string> linesOf(const std::string& path) {
  // A last line without a line end still counts, and an empty file gives no lines.
  std::istringstream text(readFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Milliseconds have exactly three digits and the offset has a sign and a colon; the group catches
// all that follows the one blank.
const std::regex kLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} (.*)$)");

// The part of a log line after its timestamp; "" when it has none.
std::string afterTimestamp(const std::string& line) {
  std::smatch match;
  // The whole line has to match, so a malformed timestamp gives "", which equals none of the
  // expected texts. str() copies the group before the match goes away.
  return std::regex_match(line, match, kLine) ? match[1].str() : "";
}

}  // namespace

TEST(EventLog, FieldsOfEachKindAreWrittenAsKeyValuePairs) {
  for (const FieldsCase& c : fieldsCases()) {
    EXPECT_EQ(eventFields(7, c.event), c.fields);
  }
}

TEST(EventLog, FileGetsOneTimestampedLinePerEventAndNothingOnStdout) {
  TempDir dir;
  const std::string path = dir.file("events.log");
  // Standard output goes to a file of its own while the log is written.
  std::fflush(stdout);
  // Keeps the real standard output for later. The flush just before sends out what the test runner
  // had buffered, which would otherwise land in the captured file and fail the last check.
  const int savedStdout = dup(STDOUT_FILENO);
  const int stdoutFile =
      open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(stdoutFile, 0);
  // Redirects the descriptor itself, so both buffered output and direct writes to it are caught.
  dup2(stdoutFile, STDOUT_FILENO);
  {
    // The scope closes the log before its file is read and before standard output is put back.
    EventLog log(7, path);
    EXPECT_FALSE(log.toJournal());
    for (const FieldsCase& c : fieldsCases()) log.onEvent(c.event);
    log.message(EventLog::Level::kWarning, "peer 3 failed twice");
  }
  std::fflush(stdout);
  // Only after the flush above: text still in the buffer would otherwise go to the real output and
  // escape the check.
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(stdoutFile);

  const std::vector<std::string> lines = linesOf(path);
  // One more than the events, for the message. It must stop the test here, since the loop below
  // indexes `lines` by event.
  ASSERT_EQ(lines.size(), fieldsCases().size() + 1);
  for (std::size_t i = 0; i < fieldsCases().size(); ++i) {
    EXPECT_EQ(afterTimestamp(lines[i]), fieldsCases()[i].fields) << lines[i];
  }
  EXPECT_EQ(afterTimestamp(lines.back()),
            "machine=7 level=warning message=\"peer 3 failed twice\"");
  EXPECT_EQ(readFile(dir.file("stdout")), "");
}

TEST(EventLog, TimestampIsLocalTimeWithItsOffset) {
  struct Case {
    const char* zone;  // a POSIX TZ value: no time zone database needed
    const char* offset;
  };
  // POSIX counts the offset westward, so the signs look reversed: KST-9 is nine hours ahead of
  // UTC, +09:00, and NST+3:30 is behind it, -03:30. The half hour behind UTC also checks that the
  // minutes go with the sign.
  const Case cases[] = {
      {"UTC0", "+00:00"}, {"KST-9", "+09:00"}, {"NST+3:30", "-03:30"}};
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may overwrite the text that getenv points to.
  // Afterwards `saved` is only compared with null.
  const std::string savedZone = saved == nullptr ? "" : saved;
  TempDir dir;
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    // localtime_r need not look at TZ again by itself, so each change has to be followed by tzset.
    tzset();
    // A file and a log of its own for each zone: exactly one line is expected, and no formatter
    // carries over from the zone before.
    const std::string path = dir.file(std::string(c.zone) + ".log");
    // Taken on both sides of the write, as the second may turn between them; the stamp may match
    // either.
    const std::time_t before = std::time(nullptr);
    {
      EventLog log(1, path);
      log.onEvent(makeEvent(EventKind::kStart, "", 0, 0, 0, "",
                            EventResult::kNone, "x"));
    }
    const std::time_t after = std::time(nullptr);
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 1u) << c.zone;
    EXPECT_EQ(afterTimestamp(lines[0]), "machine=1 event=start detail=x");
    // "YYYY-MM-DDTHH:MM:SS" of local time, then ".mmm", then the offset.
    std::vector<std::string> seconds;
    for (std::time_t t : {before, after}) {
      std::tm local{};
      localtime_r(&t, &local);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
      seconds.push_back(text);
    }
    // The date and time take 19 characters and ".123" the next four, at 19 to 22, so the six
    // characters of the offset start at 23.
    const std::string stamp = lines[0].substr(0, 19);
    EXPECT_TRUE(stamp == seconds[0] || stamp == seconds[1])
        << c.zone << ": " << lines[0];
    EXPECT_EQ(lines[0].substr(23, 6), c.offset) << lines[0];
  }
  // An unset TZ and an empty one mean different zones, so a variable that was missing is removed
  // again, not set to "".
  if (saved == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", savedZone.c_str(), 1);
  }
  tzset();
}

TEST(EventLog, ReopenAfterRenameWritesToANewFile) {
  TempDir dir;
  const std::string path = dir.file("events.log");
  const std::string rotated = dir.file("events.log.1");
  EventLog log(1, path);
  log.onEvent(makeEvent(EventKind::kSale, "01", 1, 1500, 0, "",
                        EventResult::kNone, ""));
  // A rename changes only the name; the open handle stays with the same file.
  ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
  // Until reopened, lines still go to the renamed file.
  log.onEvent(makeEvent(EventKind::kSale, "02", 2, 2800, 0, "",
                        EventResult::kNone, ""));
  ASSERT_TRUE(log.reopen());
  log.onEvent(makeEvent(EventKind::kSale, "01", 3, 4500, 0, "",
                        EventResult::kNone, ""));

  // Both files are read while the log is still open, which works because each line is flushed when
  // written.
  const std::vector<std::string> old = linesOf(rotated);
  const std::vector<std::string> fresh = linesOf(path);
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(afterTimestamp(old[0]),
            "machine=1 event=sale item=01 units=1 value=1500");
  EXPECT_EQ(afterTimestamp(old[1]),
            "machine=1 event=sale item=02 units=2 value=2800");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(afterTimestamp(fresh[0]),
            "machine=1 event=sale item=01 units=3 value=4500");
}

TEST(EventLog, AnUnopenableFileIsNamedInTheError) {
  TempDir dir;
  writeFile(dir.file("plain"), "");
  // Uses a plain file as if it were a folder, so the open fails whatever rights the user has; a
  // test by permissions would not fail for root.
  const std::string path = dir.file("plain") + "/events.log";
  try {
    EventLog log(1, path);
    FAIL() << "opened " << path;
  } catch (const std::runtime_error& error) {
    // The message must give the setting and its value together, as openSink puts them.
    EXPECT_NE(std::string(error.what()).find("--log " + path),
              std::string::npos)
        << error.what();
  }
}

// The log holds certification codes: it is made 0640, as it is made anew
// after a rotation, and only in a folder that exists.
TEST(EventLog, FileIsMadeForOwnerAndGroupOnlyInAnExistingFolder) {
  TempDir dir;
  // A fixed umask makes the result the same everywhere. With 022 a file made the default way,
  // 0666, would end as 0644, so 0640 proves that the log asked for its own mode.
  const mode_t previous = ::umask(022);
  const std::string path = dir.file("events.log");
  {
    EventLog log(1, path);
    // Leaves two files to check: the one made by the constructor, now renamed, and the one made by
    // reopen.
    ASSERT_EQ(std::rename(path.c_str(), dir.file("events.log.1").c_str()), 0);
    ASSERT_TRUE(log.reopen());
  }
  for (const std::string& file : {path, dir.file("events.log.1")}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    // st_mode also holds the file type, so only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 0777, 0640u) << file;
  }
  const std::string missing = dir.file("logs") + "/events.log";
  EXPECT_THROW(EventLog(1, missing), std::runtime_error);
  // The failed start must not have left the folder behind, which spdlog alone would have created.
  EXPECT_NE(::access(dir.file("logs").c_str(), F_OK), 0);
  ::umask(previous);
}

TEST(EventLog, JournalFieldsCarryTheLineAndEachFieldPlain) {
  const Event refused =
      makeEvent(EventKind::kPrepaymentReceived, "02", 5, 0, 3, "x9k2m",
                EventResult::kRefused, "Insufficient stock");
  // MESSAGE holds the detail in quotes, DVM_DETAIL the same text without them. There is no
  // DVM_VALUE: the value is 0 and this kind does not always carry one. The refusal still has
  // priority 6, info.
  EXPECT_EQ(journalFields(7, refused),
            (std::vector<std::string>{
                "MESSAGE=" + eventFields(7, refused), "PRIORITY=6",
                "SYSLOG_IDENTIFIER=dvm", "DVM_MACHINE=7",
                "DVM_EVENT=prepayment_received", "DVM_ITEM=02", "DVM_UNITS=5",
                "DVM_PEER=3", "DVM_CODE=x9k2m", "DVM_RESULT=refused",
                "DVM_DETAIL=Insufficient stock"}));
  // A failed state write is an error, priority 3, and with no numbers set none is listed.
  const Event failure = makeEvent(EventKind::kStateWriteFailure, "", 0, 0, 0,
                                  "", EventResult::kNone, "full");
  EXPECT_EQ(journalFields(1, failure),
            (std::vector<std::string>{
                "MESSAGE=machine=1 event=state_write_failure detail=full",
                "PRIORITY=3", "SYSLOG_IDENTIFIER=dvm", "DVM_MACHINE=1",
                "DVM_EVENT=state_write_failure", "DVM_DETAIL=full"}));
}

// The constructor has to refuse at once and name the socket it looked for, so that a machine does
// not run with its events going nowhere.
TEST(EventLog, JournalTargetWithoutAJournalIsRefused) {
  if (access(kJournalSocket, F_OK) == 0) {
    GTEST_SKIP() << kJournalSocket << " exists: a journal listens here";
  }
  try {
    EventLog log(1, kJournalTarget);
    FAIL() << "started without a journal";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(kJournalSocket), std::string::npos)
        << error.what();
  }
}

TEST(EventLog, JournalReceivesTheEventFields) {
  if (access(kJournalSocket, F_OK) != 0) {
    GTEST_SKIP() << "no journal socket at " << kJournalSocket
                 << ": no systemd journal runs here";
  }
  std::mt19937 random(std::random_device{}());
  // A random code tells this entry from those that earlier runs left in the journal, which keeps
  // them.
  const std::string code = "t" + std::to_string(random() % 100000000);
  {
    EventLog log(4, kJournalTarget);
    ASSERT_TRUE(log.toJournal());
    log.onEvent(makeEvent(EventKind::kRedemption, "01", 2, 0, 0, code,
                          EventResult::kNone, ""));
  }
  sd_journal* journal = nullptr;
  ASSERT_GE(sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY), 0);
  const std::string match = "DVM_CODE=" + code;
  // Length 0 tells the call that the text ends with a zero byte. From here on, reading sees only
  // entries with this code.
  ASSERT_GE(sd_journal_add_match(journal, match.c_str(), 0), 0);
  std::string event;
  std::string item;
  // The journal takes entries in on its own time, so the test looks again every 100 ms for up to
  // 10 seconds. The steady clock keeps that limit when the system time is changed.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (event.empty() && std::chrono::steady_clock::now() < deadline) {
    // Goes back before the first entry in each round, so that the next step finds a match that has
    // arrived since.
    sd_journal_seek_head(journal);
    if (sd_journal_next(journal) > 0) {
      const void* data = nullptr;
      std::size_t length = 0;
      if (sd_journal_get_data(journal, "DVM_EVENT", &data, &length) >= 0) {
        // Copied at once: the data belongs to the journal handle, may be replaced by the next
        // read, and is bounded by its length, not by a zero byte.
        event.assign(static_cast<const char*>(data), length);
      }
      if (sd_journal_get_data(journal, "DVM_ITEM", &data, &length) >= 0) {
        item.assign(static_cast<const char*>(data), length);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  sd_journal_close(journal);
  // The data comes back with its field name, hence the prefix. If the time ran out, both texts are
  // empty and the test fails here.
  EXPECT_EQ(event, "DVM_EVENT=redemption");
  EXPECT_EQ(item, "DVM_ITEM=01");
}
