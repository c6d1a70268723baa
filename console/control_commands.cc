/*
 * Turns a JSON control request into a call on a MachineControl, and the outcome into a JSON reply.
 * One table describes the commands and their fields, and a second maps the same names to the code
 * that runs them. handleControlRequest finds the command in the first, checks the request's fields
 * against it, and only then runs the entry of the second, so the runners can read fields without
 * testing their types again. A malformed request is signalled by throwing BadRequest, which
 * becomes an error reply at the top.
 */
#include "console/control_commands.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "console/report_json.h"
#include "core/events.h"
#include "net/control_server.h"

using nlohmann::json;

MachineControl::~MachineControl() = default;

namespace {

// Longest item code or certification code a request may carry, and longest
// other text.
constexpr std::size_t kMaxCodeBytes = 64;
// Both limits count bytes and not characters. A Hangul syllable takes three bytes in UTF-8, so a
// code of 64 bytes holds at most 21 of them. This larger limit bounds paths too.
constexpr std::size_t kMaxTextBytes = 4096;
// Latest time a listing may start from: the year 9999.
constexpr std::int64_t kLatestTime = 253402300799;

// A request that is not one the machine may be asked; its text is the reply.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shared by the codes and events listings. The default in the help text is written out by hand,
// while limitOf uses kDefaultListingRows, so the two have to be changed together.
const ControlField kLimit{"limit",
                          FieldType::kCount,
                          "--limit",
                          "N",
                          "Rows to show at most, newest first (default 100)",
                          false,
                          1,
                          kMaxListingRows};
// The forms in the help text are what an operator types, not what a request carries: checkField
// accepts only whole seconds since 1970, so a sender has to convert "2h" or a date first.
const ControlField kSince{
    "since", FieldType::kTime, "--since", "T",
    "Only rows from time T on: 2026-12-24T06:00:00Z, 2026-12-24, or an age "
    "such as 90s, 15m, 2h, 3d"};

std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

// Whether `value` is a whole number from `lowest` to `highest`. Parsed
// non-negative numbers are unsigned, and may exceed int64_t.
bool inRange(const json& value, std::int64_t lowest, std::int64_t highest) {
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    // The upper bound is compared as unsigned first, because only a number that passes it is sure
    // to survive the cast. 18446744073709551615 would turn into -1 if cast, but is refused before
    // that. This needs `highest` not to be negative.
    return number <= static_cast<std::uint64_t>(highest) &&
           static_cast<std::int64_t>(number) >= lowest;
  }
  const std::int64_t number = value.get<std::int64_t>();
  return number >= lowest && number <= highest;
}

// Checks one field's value against its entry in the table.
void checkField(const ControlField& field, const json& value) {
  const std::string name = quoted(field.key);
  switch (field.type) {
    case FieldType::kCode:
    case FieldType::kText: {
      // The type is tested before get_ref, which throws the JSON library's own exception on a
      // mismatch; the sender would then be told "failed" instead of "bad_request".
      if (!value.is_string()) throw BadRequest(name + " must be a string");
      const std::size_t longest =
          field.type == FieldType::kCode ? kMaxCodeBytes : kMaxTextBytes;
      const std::string& text = value.get_ref<const std::string&>();
      if (text.empty() || text.size() > longest) {
        throw BadRequest(name + " must hold 1 to " + std::to_string(longest) +
                         " bytes");
      }
      // An empty list of choices leaves the text free.
      if (!field.choices.empty() &&
          std::find(field.choices.begin(), field.choices.end(), text) ==
              field.choices.end()) {
        std::string list;
        for (const std::string& choice : field.choices) {
          list += (list.empty() ? "" : ", ") + choice;
        }
        // dump writes the value quoted and escaped, so a line break in it cannot split the
        // message.
        throw BadRequest(name + " must be one of " + list + ", not " +
                         value.dump());
      }
      return;
    }
    case FieldType::kCount: {
      const std::string range =
          std::to_string(field.lowest) + " to " + std::to_string(field.highest);
      // Goes by how the number was written: 5.0 is parsed as floating point and refused, although
      // its value is whole. So is an integer too large for 64 bits, which the parser also turns
      // into floating point.
      if (!value.is_number_integer()) {
        throw BadRequest(name + " must be a whole number " + range);
      }
      if (!inRange(value, field.lowest, field.highest)) {
        throw BadRequest(name + " must be a whole number " + range + ", not " +
                         value.dump());
      }
      return;
    }
    case FieldType::kFlag:
      if (!value.is_boolean())
        throw BadRequest(name + " must be true or false");
      return;
    case FieldType::kPath: {
      if (!value.is_string()) throw BadRequest(name + " must be a string");
      const std::string& path = value.get_ref<const std::string&>();
      // The empty test has to come first, since front() is undefined on an empty string.
      if (path.empty() || path.front() != '/' || path.size() > kMaxTextBytes) {
        throw BadRequest(name + " must be an absolute path, not " +
                         value.dump());
      }
      return;
    }
    case FieldType::kTime:
      // The type test guards inRange, whose conversion throws on a value that is no number, such
      // as a string.
      if (!value.is_number_integer() || !inRange(value, 0, kLatestTime)) {
        throw BadRequest(name +
                         " must be a time in seconds since 1970 (0 or more)");
      }
      return;
  }
}

// Checks `request` against `command`'s fields: none unknown, every required
// one present, each of its type.
void checkFields(const json& request, const ControlCommand& command) {
  for (const auto& [key, value] : request.items()) {
    if (key == "command") continue;
    // The init-capture is needed because C++17 does not let a lambda capture a structured binding
    // directly.
    const auto field = std::find_if(
        command.fields.begin(), command.fields.end(),
        [&key = key](const ControlField& f) { return key == f.key; });
    // Refusing unknown fields keeps a misspelt option from being ignored. With "Set" for "set", a
    // restock of 5 would otherwise add 5 units instead of making the stock 5.
    if (field == command.fields.end()) {
      throw BadRequest(std::string(command.name) + " takes no field \"" + key +
                       "\"");
    }
  }
  // Walks the table and not the request, so missing fields are found, and reported in table order:
  // a restock with neither field is told about "code" first. An explicit null counts as present
  // and then fails its type check.
  for (const ControlField& field : command.fields) {
    const auto value = request.find(field.key);
    if (value == request.end()) {
      if (field.required) throw BadRequest("missing " + quoted(field.key));
      continue;
    }
    checkField(field, *value);
  }
}

// A refusal by the machine is an ordinary result and not an exception, and gets its own error
// kind, "refused". On success T must be convertible to json.
template <typename T>
json replyOf(const ControlResult<T>& result) {
  if (!result.ok()) return controlErrorReply("refused", result.reason());
  return json{{"ok", true}, {"result", result.value()}};
}

// An optional field that was left out reads as an empty string. A field of the wrong type would
// throw here, which checkFields has already ruled out.
std::string textOf(const json& request, const char* key) {
  return request.value(key, std::string());
}

// An absent flag is false, so counters are reset and peers probed only when the request asks for
// it.
bool flagOf(const json& request, const char* key) {
  return request.value(key, false);
}

int limitOf(const json& request) {
  return request.value("limit", kDefaultListingRows);
}

using Runner = std::function<json(const json&, MachineControl&)>;

// What each command of the table calls; its fields are checked already.
const std::map<std::string, Runner>& runners() {
  static const std::map<std::string, Runner> table = {
      {"status",
       [](const json&, MachineControl& machine) {
         return replyOf(machine.status());
       }},
      {"stock",
       [](const json&, MachineControl& machine) {
         return replyOf(machine.stock());
       }},
      {"restock",
       [](const json& request, MachineControl& machine) {
         const bool set = flagOf(request, "set");
         const int units = request.at("units").get<int>();
         // The table lets 0 through because with "set" it empties the stock. Whether 0 makes sense
         // depends on a second field, which checkField does not see, so the rule is kept here.
         if (!set && units == 0) {
           throw BadRequest(
               "\"units\" must be a whole number 1 to 10000 without \"set\", "
               "not 0");
         }
         return replyOf(machine.restock(textOf(request, "code"), units, set));
       }},
      {"reload",
       [](const json&, MachineControl& machine) {
         return replyOf(machine.reload());
       }},
      {"audit",
       [](const json& request, MachineControl& machine) {
         return replyOf(machine.audit(flagOf(request, "reset")));
       }},
      {"codes",
       [](const json& request, MachineControl& machine) {
         CodesQuery query;
         const std::string kind = textOf(request, "kind");
         // Without "kind" neither line applies, and the query keeps its default kind.
         if (kind == "held") query.kind = CodesQuery::Kind::kHeld;
         if (kind == "issued") query.kind = CodesQuery::Kind::kIssued;
         // The type of the default decides the type that is read. A plain 0 would read the time as
         // int, which cannot hold times after January 2038. An absent "since" starts at 1970.
         query.since = request.value("since", std::int64_t{0});
         query.limit = limitOf(request);
         return replyOf(machine.codes(query));
       }},
      {"release",
       [](const json& request, MachineControl& machine) {
         return replyOf(machine.release(textOf(request, "code")));
       }},
      {"peers",
       [](const json& request, MachineControl& machine) {
         return replyOf(machine.peers(flagOf(request, "probe")));
       }},
      {"events",
       [](const json& request, MachineControl& machine) {
         EventsQuery query;
         query.kind = textOf(request, "kind");
         query.since = request.value("since", std::int64_t{0});
         query.limit = limitOf(request);
         return replyOf(machine.events(query));
       }},
      {"backup",
       [](const json& request, MachineControl& machine) {
         const std::string path = textOf(request, "path");
         if (path.front() != '/') {
           throw BadRequest("\"path\" must be an absolute path, not \"" + path +
                            "\"");
         }
         return replyOf(machine.backup(path));
       }},
  };
  return table;
}

}  // namespace

// A new command needs an entry here and one under the same name in runners(). A field that a
// runner reads with at(), such as "units", has to be marked required here, or leaving it out would
// be answered as "failed".
const std::vector<ControlCommand>& controlCommands() {
  static const std::vector<ControlCommand> table = {
      {"status", "This node at a glance", {}},
      {"stock", "Units on hand and held, per item", {}},
      {"restock",
       "Add N units of an item, or make them N with --set",
       {{"code", FieldType::kCode, nullptr, "CODE", "Item code", true},
        {"units", FieldType::kCount, nullptr, "N",
         "Units to add (1 to 10000), or with --set units on hand from now "
         "(0 to 10000)",
         true, 0, kMaxRestockUnits},
        {"set", FieldType::kFlag, "--set", "", "Make the units on hand N"}}},
      {"reload", "Read the configuration again and apply what can change", {}},
      {"audit",
       "Sales and code counters",
       {{"reset", FieldType::kFlag, "--reset", "",
         "Start the since-reset counters again from zero"}}},
      {"codes",
       "Open certification codes, newest first",
       {{"kind",
         FieldType::kText,
         "--kind",
         "KIND",
         "held (collected here) or issued (collected at another machine)",
         false,
         0,
         0,
         {"held", "issued"}},
        kSince,
        kLimit}},
      {"release",
       "Void a held code and put its units back in stock",
       {{"code", FieldType::kCode, nullptr, "CODE", "Certification code",
         true}}},
      {"peers",
       "The other machines and the last exchange with each",
       {{"probe", FieldType::kFlag, "--probe", "",
         "Ask each one a stock question first; fails when one does not "
         "answer"}}},
      {"events",
       "Stored events, newest first",
       {{"kind", FieldType::kText, "--kind", "KIND", "Only events of this kind",
         false, 0, 0, eventKindNames()},
        kSince,
        kLimit}},
      {"backup",
       "Copy the state file, while the node runs, to FILE (a new file)",
       {{"path", FieldType::kPath, nullptr, "FILE",
         "Where the copy goes; it must not exist yet", true}}},
  };
  return table;
}

// For example, {"command":"restock","code":"01","units":5} passes the field checks, calls
// restock("01", 5, false) and, if the machine accepts, is answered with "ok" true and the result.
json handleControlRequest(const json& request, MachineControl& machine) {
  try {
    if (!request.is_object()) {
      throw BadRequest("a request must be a JSON object");
    }
    const auto name = request.find("command");
    // The lambda below reads the name with get_ref and relies on this string test.
    if (name == request.end() || !name->is_string()) {
      throw BadRequest("a request needs \"command\" as a string");
    }
    const auto& table = controlCommands();
    const auto command =
        std::find_if(table.begin(), table.end(), [&](const ControlCommand& c) {
          return c.name == name->get_ref<const std::string&>();
        });
    if (command == table.end()) {
      throw BadRequest("unknown command " + name->dump());
    }
    checkFields(request, *command);
    // at() throws when the runner table lacks the name, which would be answered as "failed". A
    // runner may still throw BadRequest itself, so the call stays inside the try.
    return runners().at(command->name)(request, machine);
  } catch (const BadRequest& error) {
    // BadRequest derives from std::exception, so its handler has to stand before the general one;
    // otherwise the sender's own mistakes would be reported as "failed".
    return controlErrorReply("bad_request", error.what());
  } catch (const std::exception& error) {
    return controlErrorReply("failed", error.what());
  }
}
