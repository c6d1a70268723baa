#include "console/control_commands.h"

#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>

#include "console/report_json.h"
#include "net/control_server.h"

using nlohmann::json;

MachineControl::~MachineControl() = default;

namespace {

// Longest item code or certification code a request may carry.
constexpr std::size_t kMaxCodeBytes = 64;

// A request that is not one the machine may be asked; its text is the reply.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The fields of one command's request, checked before anything is called.
class Fields {
 public:
  Fields(const json& request, const std::string& command,
         std::initializer_list<const char*> allowed)
      : request_(request) {
    for (const auto& [key, value] : request.items()) {
      if (key == "command") continue;
      bool known = false;
      for (const char* name : allowed) known = known || key == name;
      if (!known) {
        throw BadRequest(command + " takes no field \"" + key + "\"");
      }
    }
  }

  std::string code(const char* key) const {
    const json* value = find(key);
    if (value == nullptr)
      throw BadRequest(std::string("missing \"") + key + "\"");
    if (!value->is_string()) {
      throw BadRequest(std::string("\"") + key + "\" must be a string");
    }
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxCodeBytes) {
      throw BadRequest(std::string("\"") + key + "\" must hold 1 to " +
                       std::to_string(kMaxCodeBytes) + " bytes");
    }
    return text;
  }

  int count(const char* key, int lowest, int highest) const {
    const json* value = find(key);
    if (value == nullptr)
      throw BadRequest(std::string("missing \"") + key + "\"");
    const std::string range =
        std::to_string(lowest) + " to " + std::to_string(highest);
    if (!value->is_number_integer()) {
      throw BadRequest(std::string("\"") + key + "\" must be a whole number " +
                       range);
    }
    // Parsed non-negative numbers are unsigned, and may exceed int64_t.
    const bool inRange = value->is_number_unsigned()
                             ? value->get<std::uint64_t>() <=
                                       static_cast<std::uint64_t>(highest) &&
                                   static_cast<std::int64_t>(
                                       value->get<std::uint64_t>()) >= lowest
                             : value->get<std::int64_t>() >= lowest &&
                                   value->get<std::int64_t>() <= highest;
    if (!inRange) {
      throw BadRequest(std::string("\"") + key + "\" must be a whole number " +
                       range + ", not " + value->dump());
    }
    return value->get<int>();
  }

  bool flag(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) {
      throw BadRequest(std::string("\"") + key + "\" must be true or false");
    }
    return value->get<bool>();
  }

 private:
  const json* find(const char* key) const {
    const auto it = request_.find(key);
    return it == request_.end() ? nullptr : &*it;
  }

  const json& request_;
};

template <typename T>
json replyOf(const ControlResult<T>& result) {
  if (!result.ok()) return controlErrorReply("refused", result.reason());
  return json{{"ok", true}, {"result", result.value()}};
}

using Command = std::function<json(const json&, MachineControl&)>;

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"status",
       [](const json& request, MachineControl& machine) {
         Fields(request, "status", {});
         return replyOf(machine.status());
       }},
      {"stock",
       [](const json& request, MachineControl& machine) {
         Fields(request, "stock", {});
         return replyOf(machine.stock());
       }},
      {"restock",
       [](const json& request, MachineControl& machine) {
         const Fields fields(request, "restock", {"code", "units", "set"});
         const std::string code = fields.code("code");
         const bool set = fields.flag("set");
         const int units = fields.count("units", set ? 0 : 1, kMaxRestockUnits);
         return replyOf(machine.restock(code, units, set));
       }},
      {"reload",
       [](const json& request, MachineControl& machine) {
         Fields(request, "reload", {});
         return replyOf(machine.reload());
       }},
      {"audit",
       [](const json& request, MachineControl& machine) {
         const Fields fields(request, "audit", {"reset"});
         return replyOf(machine.audit(fields.flag("reset")));
       }},
      {"codes",
       [](const json& request, MachineControl& machine) {
         Fields(request, "codes", {});
         return replyOf(machine.codes());
       }},
      {"release",
       [](const json& request, MachineControl& machine) {
         const Fields fields(request, "release", {"code"});
         return replyOf(machine.release(fields.code("code")));
       }},
      {"peers",
       [](const json& request, MachineControl& machine) {
         const Fields fields(request, "peers", {"probe"});
         return replyOf(machine.peers(fields.flag("probe")));
       }},
  };
  return table;
}

}  // namespace

json handleControlRequest(const json& request, MachineControl& machine) {
  try {
    if (!request.is_object()) {
      throw BadRequest("a request must be a JSON object");
    }
    const auto command = request.find("command");
    if (command == request.end() || !command->is_string()) {
      throw BadRequest("a request needs \"command\" as a string");
    }
    const auto entry = commands().find(command->get<std::string>());
    if (entry == commands().end()) {
      throw BadRequest("unknown command " + command->dump());
    }
    return entry->second(request, machine);
  } catch (const BadRequest& error) {
    return controlErrorReply("bad_request", error.what());
  } catch (const std::exception& error) {
    return controlErrorReply("failed", error.what());
  }
}
