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
#include "net/control_server.h"
#include "net/server_loop.h"
#include "tests/fake_machine_control.h"

namespace {

using nlohmann::json;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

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
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n =
        ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close early
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // libFuzzer's timer interrupts the wait every second.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    check(left.count() > 0, "the server ends the exchange");
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(left.count())) != 1) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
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
