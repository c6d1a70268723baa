#ifndef DVM_SERVICE_EVENT_LOG_H_
#define DVM_SERVICE_EVENT_LOG_H_

#include <memory>
#include <string>
#include <vector>

#include "core/events.h"

namespace spdlog {
class logger;
}

class ReopeningFileSink;

// The value of the log setting that sends the event log to the journal.
inline constexpr const char* kJournalTarget = "journal";
// Where the journal listens; without it the journal target cannot start.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// "machine=N event=<name>" and then the fields `event` carries, as key=value
// pairs in a fixed order (item, units, value, peer, code, result, detail,
// seconds). A text field is written when not empty; a number when not 0 or
// when the kind always carries it (a sale's units and value, for one). A
// value holding a blank, a quote, '=', '\' or a control character is quoted,
// with \" \\ \n \r \t and \xNN escapes, so that an event is one line.
std::string eventFields(int machine, const Event& event);

// The journal fields of `event`: MESSAGE=eventFields(...), PRIORITY=,
// SYSLOG_IDENTIFIER=dvm, DVM_MACHINE=, DVM_EVENT= and DVM_ITEM=, DVM_UNITS=,
// ... for the fields that eventFields writes, with their plain values.
std::vector<std::string> journalFields(int machine, const Event& event);

// One line per event, to a file or to the systemd journal; never to standard
// output. A file line is an ISO 8601 local time with milliseconds and offset
// (2026-12-22T07:10:03.123+09:00), a blank, then eventFields. Thread-safe;
// not copyable.
class EventLog : public EventListener {
 public:
  enum class Level { kInfo, kWarning, kError };

  // `target` is kJournalTarget or the path of a file, appended to (created
  // when missing). Throws std::runtime_error naming the log setting, the
  // value and the reason when the file cannot be opened or no journal
  // listens.
  EventLog(int machine, const std::string& target);
  ~EventLog() override;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void onEvent(const Event& event) override;

  // A line that is not an event, such as a server warning: "machine=N
  // level=<info|warning|error> message=<text>", quoted as above.
  void message(Level level, const std::string& text);

  // Closes the file and opens its path again, so that after a rename new
  // lines go to a new file (log rotation; the node calls this on SIGUSR1).
  // False, with lines lost until a later reopen works, when the path cannot
  // be opened. Nothing to do, and true, for the journal.
  bool reopen();

  bool toJournal() const { return sink_ == nullptr; }

 private:
  void writeLine(Level level, const std::string& fields);
  static void sendToJournal(const std::vector<std::string>& fields);

  const int machine_;
  const std::shared_ptr<ReopeningFileSink> sink_;  // null for the journal
  const std::shared_ptr<spdlog::logger> logger_;   // null for the journal
};

#endif  // DVM_SERVICE_EVENT_LOG_H_
