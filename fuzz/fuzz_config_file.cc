// Fuzzes the configuration file: the input is the TOML file that --config
// names. The reading either gives settings that meet the checks, the same
// when read again, or refuses with exit status 2 and one line that starts
// "dvm: --config". Host names resolve only when they are dotted IPv4, so
// nothing is asked of a name service. An input that names a file under
// /dev, /proc or /sys is skipped: a fleet = "..." setting reads its file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/options.h"
#include "fuzz/fuzz_check.h"
#include "net/socket.h"

namespace {

// The file the input is written to, in memory.
const std::string& configPath() {
  static const int fd = memfd_create("dvm-fuzz-config", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return path;
}

ParsedOptions parse(std::string* err) {
  std::ostringstream out;
  std::ostringstream errors;
  const std::vector<std::string> arguments = {"dvm", "--config", configPath()};
  ParsedOptions parsed = parseOptions(arguments, out, errors, dottedOnly);
  check(out.str().empty(), "nothing on standard output");
  *err = errors.str();
  return parsed;
}

void checkSettings(const NodeSettings& s) {
  check(s.maxPerAddress >= 1 && s.maxPerAddress <= s.maxConnections,
        "per-address limit within the total");
  check(s.port >= 1 && s.port <= 65535, "port in range");
  std::set<std::string> codes;
  for (const ItemSetting& item : s.items) {
    check(codes.insert(item.code).second, "item codes distinct");
    check(item.price >= 0 && item.count >= 0, "price and count not negative");
  }
  std::set<int> machines;
  for (const PeerSetting& peer : s.peers) {
    check(peer.dvmId != s.dvmId, "no peer has this machine's number");
    check(machines.insert(peer.dvmId).second, "peer numbers distinct");
    check(isDottedIpv4(peer.ip), "peer address resolved");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  for (const char* special : {"/dev/", "/proc/", "/sys/"}) {
    if (text.find(special) != std::string::npos) return 0;
  }
  const int fd = std::stoi(configPath().substr(14));
  check(ftruncate(fd, 0) == 0, "the file emptied");
  check(pwrite(fd, text.data(), text.size(), 0) ==
            static_cast<ssize_t>(text.size()),
        "the input written");
  std::string err;
  const ParsedOptions parsed = parse(&err);
  if (!parsed.run) {
    check(parsed.exitStatus == 2, "a refusal exits 2");
    check(err.rfind("dvm: --", 0) == 0, "the refusal names the setting");
    check(err.find('\n') == err.size() - 1, "the refusal is one line");
    return 0;
  }
  check(err.empty(), "nothing on standard error");
  checkSettings(parsed.settings);
  std::string again;
  check(parse(&again).settings == parsed.settings, "read again alike");
  return 0;
}
