/*
 * Turns events and plain messages into one-line key=value text and writes it to a file through
 * spdlog or to the systemd journal. The target is chosen once, in the constructor: a null sink_
 * and logger_ mean the journal, and later calls branch on that. fieldsOf decides which fields an
 * event carries, and both the file line and the journal's separate fields are built from it, so
 * the two stay in step. The file sink guards its file with the base class's mutex, which lets a
 * reopen happen between two lines but not inside one.
 */
#include "service/event_log.h"

#include <fcntl.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "domain/mutex.h"

// Makes `path` mode 0640 when it does not exist yet (the log holds
// certification codes); never makes folders. Throws spdlog::spdlog_ex.
void createLogFile(const std::string& path) {
  // There is no O_TRUNC, so an existing log keeps its contents. The mode counts only when this
  // call creates the file, and the process's umask can narrow it further.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) throw spdlog::spdlog_ex(std::strerror(errno));
  ::close(fd);
}

// A file sink whose file can be closed and opened again by name. The base
// class (instantiated here for Mutex, from base_sink-inl.h) calls sink_it_
// and flush_ with mutex_ held.
class ReopeningFileSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  explicit ReopeningFileSink(const std::string& path) : path_(path) {
    // Has to come before file_.open, which would create a missing file with default permissions
    // and missing folders too. With a folder missing, this call throws first.
    createLogFile(path_);
    file_.open(path_);
  }

  bool reopen() {
    // Reopening does not pass through the base class's log or flush, so it takes the lock itself.
    MutexLock lock(mutex_);
    try {
      // Goes first so that a path that cannot be opened throws before file_ is touched. After a
      // rename it also makes the new file with its narrow mode.
      createLogFile(path_);
      // false means do not truncate: lines already at the path are kept and new ones are appended.
      file_.reopen(false);
      return true;
    } catch (const spdlog::spdlog_ex&) {
      return false;
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override REQUIRES(mutex_) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    file_.write(line);
  }
  void flush_() override REQUIRES(mutex_) { file_.flush(); }

 private:
  const std::string path_;
  spdlog::details::file_helper file_ GUARDED_BY(mutex_);
};

namespace {

// A field's value as it stands in a line: bare, or quoted and escaped.
std::string quoted(const std::string& value) {
  // An empty value is never plain, so it comes out as "" and not as a bare key= with nothing after
  // it.
  bool plain = !value.empty();
  // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and count as
  // control characters. As it is, UTF-8 text passes unchanged.
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) return value;
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          // Room for a backslash, x, two hex digits and the closing zero: byte 0x1b becomes \x1b.
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  std::string out = text;
  out.erase(out.find_last_not_of('0') + 1);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Which numeric fields a kind always carries, zero or not.
struct NumbersUsed {
  bool units = false;
  bool value = false;
  bool seconds = false;
};

// Gives the numbers to write even at 0, in the order units, value, seconds. For the kinds that
// fall through to the empty result, fieldsOf still writes any number that is not 0. There is no
// default case, so a compiler that checks enum switches can point out a new kind.
NumbersUsed numbersOf(EventKind kind) {
  switch (kind) {
    case EventKind::kSale:
    case EventKind::kPrepaymentAsked:
    case EventKind::kRestock:
      return {true, true, false};
    case EventKind::kPrepaymentReceived:
    case EventKind::kRedemption:
    case EventKind::kRelease:
      return {true, false, false};
    case EventKind::kPeerExchange:
      return {false, false, true};
    case EventKind::kClockStep:
    case EventKind::kGuessing:
      return {false, true, false};
    case EventKind::kPeerState:
    case EventKind::kReload:
    case EventKind::kStateWriteFailure:
    case EventKind::kStateFault:
    case EventKind::kStart:
    case EventKind::kStop:
      break;
  }
  return {};
}

// The fields `event` carries, as (lower-case name, plain value), in order.
std::vector<std::pair<const char*, std::string>> fieldsOf(const Event& event) {
  const NumbersUsed used = numbersOf(event.kind);
  std::vector<std::pair<const char*, std::string>> fields;
  // The node itself is the unmarked source, so only events from elsewhere name theirs, ahead of
  // the other fields.
  if (event.source != EventSource::kNode) {
    fields.emplace_back("source", eventSourceName(event.source));
  }
  if (!event.item.empty()) fields.emplace_back("item", event.item);
  // A sale of value 0 thus still shows value=0, while a start event with the same 0 shows no
  // value.
  if (used.units || event.units != 0) {
    fields.emplace_back("units", std::to_string(event.units));
  }
  if (used.value || event.value != 0) {
    fields.emplace_back("value", std::to_string(event.value));
  }
  if (event.peer != 0) fields.emplace_back("peer", std::to_string(event.peer));
  if (!event.code.empty()) fields.emplace_back("code", event.code);
  if (event.result != EventResult::kNone) {
    fields.emplace_back("result", eventResultName(event.result));
  }
  if (!event.detail.empty()) fields.emplace_back("detail", event.detail);
  if (used.seconds || event.seconds != 0) {
    fields.emplace_back("seconds", secondsText(event.seconds));
  }
  return fields;
}

const char* levelName(EventLog::Level level) {
  switch (level) {
    case EventLog::Level::kInfo:
      return "info";
    case EventLog::Level::kWarning:
      return "warning";
    case EventLog::Level::kError:
      break;
  }
  return "error";
}

// The journal's priorities: error 3, warning 4, info 6.
const char* priorityOf(EventLog::Level level) {
  switch (level) {
    case EventLog::Level::kInfo:
      return "6";
    case EventLog::Level::kWarning:
      return "4";
    case EventLog::Level::kError:
      break;
  }
  return "3";
}

// Trouble with the state file is an error. A refused reload is a warning and an applied one is
// not, so the result counts as well as the kind. A kind not named here, including a new one, is
// logged as info.
EventLog::Level levelOf(const Event& event) {
  switch (event.kind) {
    case EventKind::kStateWriteFailure:
    case EventKind::kStateFault:
      return EventLog::Level::kError;
    case EventKind::kClockStep:
    case EventKind::kGuessing:
      return EventLog::Level::kWarning;
    case EventKind::kReload:
      return event.result == EventResult::kRefused ? EventLog::Level::kWarning
                                                   : EventLog::Level::kInfo;
    default:
      return EventLog::Level::kInfo;
  }
}

// The leading fields that events and plain messages share in the journal. MESSAGE holds the whole
// quoted line, so the journal's default view reads like the file.
std::vector<std::string> journalStart(EventLog::Level level, int machine,
                                      const std::string& fields) {
  return {"MESSAGE=" + fields, std::string("PRIORITY=") + priorityOf(level),
          "SYSLOG_IDENTIFIER=dvm", "DVM_MACHINE=" + std::to_string(machine)};
}

// Returns null for the journal, which is the mark the rest of the class goes by. A file error is
// thrown again as std::runtime_error with the setting and path in its text, so callers need not
// know spdlog's exception type.
std::shared_ptr<ReopeningFileSink> openSink(const std::string& target) {
  if (target == kJournalTarget) return nullptr;
  try {
    return std::make_shared<ReopeningFileSink>(target);
  } catch (const spdlog::spdlog_ex& error) {
    throw std::runtime_error("--log " + target +
                             ": cannot open the file: " + error.what());
  }
}

std::shared_ptr<spdlog::logger> makeLogger(
    const std::shared_ptr<ReopeningFileSink>& sink) {
  if (sink == nullptr) return nullptr;
  auto logger = std::make_shared<spdlog::logger>("dvm-events", sink);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%e%z %v", spdlog::pattern_time_type::local, "\n"));
  logger->set_level(spdlog::level::info);
  // Every level that writeLine uses is info or higher, so each line is flushed as soon as it is
  // written and does not wait in a buffer.
  logger->flush_on(spdlog::level::info);
  return logger;
}

}  // namespace

std::string eventFields(int machine, const Event& event) {
  std::string line = "machine=" + std::to_string(machine) +
                     " event=" + eventKindName(event.kind);
  for (const auto& [name, value] : fieldsOf(event)) {
    line += ' ';
    line += name;
    line += '=';
    line += quoted(value);
  }
  return line;
}

// Each value gets a journal field of its own, so it goes in unquoted, unlike in MESSAGE. The names
// are upper-cased behind a prefix: item becomes DVM_ITEM.
std::vector<std::string> journalFields(int machine, const Event& event) {
  std::vector<std::string> fields =
      journalStart(levelOf(event), machine, eventFields(machine, event));
  fields.push_back(std::string("DVM_EVENT=") + eventKindName(event.kind));
  for (const auto& [name, value] : fieldsOf(event)) {
    std::string key = "DVM_";
    for (const char* c = name; *c != '\0'; ++c) {
      key += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    }
    fields.push_back(key + "=" + value);
  }
  return fields;
}

EventLog::EventLog(int machine, const std::string& target)
    : machine_(machine), sink_(openSink(target)), logger_(makeLogger(sink_)) {
  // A file target has been opened by now, or openSink has thrown. For the journal this check makes
  // a missing socket fail at construction and not at the first event.
  if (sink_ == nullptr && access(kJournalSocket, W_OK) != 0) {
    throw std::runtime_error(std::string("--log ") + kJournalTarget +
                             ": no journal listens at " + kJournalSocket +
                             ": " + std::strerror(errno));
  }
}

EventLog::~EventLog() = default;

void EventLog::onEvent(const Event& event) {
  if (logger_ != nullptr) {
    writeLine(levelOf(event), eventFields(machine_, event));
  } else {
    sendToJournal(journalFields(machine_, event));
  }
}

void EventLog::message(Level level, const std::string& text) {
  const std::string fields = "machine=" + std::to_string(machine_) +
                             " level=" + levelName(level) +
                             " message=" + quoted(text);
  if (logger_ != nullptr) {
    writeLine(level, fields);
    return;
  }
  std::vector<std::string> journal = journalStart(level, machine_, fields);
  // The raw text, line breaks included, goes in its own field, while MESSAGE carries the quoted
  // form.
  journal.push_back("DVM_MESSAGE=" + text);
  sendToJournal(journal);
}

bool EventLog::reopen() { return sink_ == nullptr || sink_->reopen(); }

void EventLog::writeLine(Level level, const std::string& fields) {
  const spdlog::level::level_enum spdlogLevel =
      level == Level::kInfo      ? spdlog::level::info
      : level == Level::kWarning ? spdlog::level::warn
                                 : spdlog::level::err;
  // The text is passed as an argument and not as the format, so braces in an event's detail are
  // written as they stand.
  logger_->log(spdlogLevel, "{}", fields);
}

// The iovec entries point into the strings of `fields` without copying them, so `fields` must stay
// unchanged until the call returns. The const_cast is there because iovec has no const form; the
// journal call only reads.
void EventLog::sendToJournal(const std::vector<std::string>& fields) {
  std::vector<iovec> parts;
  parts.reserve(fields.size());
  for (const std::string& field : fields) {
    parts.push_back({const_cast<char*>(field.data()), field.size()});
  }
  sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}
