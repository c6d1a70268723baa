// Fuzzes the control channel's requests: each input is sent as it is to one
// ControlServer (on its loop, the handler on a worker) answering through
// handleControlRequest over a FakeMachineControl, the sending side then
// shut. Every input gets exactly one reply line within a few seconds, a JSON
// object whose "ok" is true with a "result", or false with a known "kind"
// and an "error" text.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "console/control_commands.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_exchange.h"
#include "net/control_server.h"
#include "net/server_loop.h"
#include "tests/fake_machine_control.h"

namespace {

using nlohmann::json;

// The server of the whole run, at a path of its own.
const std::string& serverPath() {
  static ServerLoop loop(1);
  static FakeMachineControl machine;
  static const std::string path =
      "/tmp/dvm-fuzz-control-" + std::to_string(::getpid()) + ".sock";
  static ControlServer* server = [] {
    ControlServerSettings settings;
    settings.path = path;
    settings.deadlineMs = 1000;
    auto* made = new ControlServer(loop, settings, [](const json& request) {
      return handleControlRequest(request, machine);
    });
    std::string error;
    check(made->start(&error), "the server starts");
    // The socket file goes when the run ends.
    std::atexit([] { ::unlink(path.c_str()); });
    return made;
  }();
  (void)server;
  return path;
}

std::string exchange(const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  check(fd >= 0, "a socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, serverPath().c_str());
  check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
            0,
        "a connection");
  return sendAndReadToClose(fd, request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string reply =
      exchange(std::string(reinterpret_cast<const char*>(data), size));
  check(!reply.empty() && reply.back() == '\n' &&
            reply.find('\n') == reply.size() - 1,
        "one reply line");
  const json answer = json::parse(reply, nullptr, false);
  check(answer.is_object() && answer.contains("ok") &&
            answer.at("ok").is_boolean(),
        "an object with a boolean ok");
  if (answer.at("ok").get<bool>()) {
    check(answer.contains("result"), "a result");
  } else {
    const json& kind = answer.value("kind", json());
    check(kind == "bad_request" || kind == "refused" || kind == "failed",
          "a known kind");
    check(answer.value("error", json()).is_string(), "an error text");
  }
  return 0;
}
