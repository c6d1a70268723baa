// The configuration installed with the package (packaging/dvm.toml) and the
// systemd unit that starts the node with it (packaging/dvm.service).

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console/ctl.h"
#include "console/options.h"
#include "tests/fake_peer.h"
#include "tests/process.h"
#include "tests/test_support.h"

namespace {

const std::string kConfig = std::string(DVM_SOURCE_DIR) + "/packaging/dvm.toml";
const std::string kUnit =
    std::string(DVM_SOURCE_DIR) + "/packaging/dvm.service";

// The value of the first `key=value` line of a unit file (no blanks around
// `=`), or of the first `key = "value"` line of the configuration file.
std::string unitSetting(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}
std::string configString(const std::string& config, const std::string& key) {
  std::smatch match;
  const std::regex pattern("(^|\n)" + key + " = \"([^\"]*)\"");
  return std::regex_search(config, match, pattern) ? match[2].str() : "";
}

bool startsWith(const std::string& text, const std::string& head) {
  return text.rfind(head, 0) == 0;
}

// The unit starts the binary with the installed file, and every path the
// file names lies in a folder the unit gives the service user.
TEST(PackagingTest, UnitProvidesThePathsTheConfigurationNames) {
  const std::string unit = readFile(kUnit);
  const std::string config = readFile(kConfig);
  ASSERT_FALSE(unit.empty());
  ASSERT_FALSE(config.empty());
  const std::string configDir = unitSetting(unit, "ConfigurationDirectory");
  const std::string stateDir = unitSetting(unit, "StateDirectory");
  const std::string runtimeDir = unitSetting(unit, "RuntimeDirectory");
  ASSERT_FALSE(configDir.empty());
  ASSERT_FALSE(stateDir.empty());
  ASSERT_FALSE(runtimeDir.empty());
  const std::string configFile = "/etc/" + configDir + "/dvm.toml";
  EXPECT_EQ(unitSetting(unit, "ExecStart"),
            "/usr/bin/dvm --no-console --config " + configFile);
  EXPECT_EQ(unitSetting(unit, "ExecStartPre"),
            "/usr/bin/dvm --check-config --config " + configFile);
  EXPECT_PRED2(startsWith, configString(config, "state"),
               "/var/lib/" + stateDir + "/");
  EXPECT_PRED2(startsWith, configString(config, "control"),
               "/run/" + runtimeDir + "/");
}

// A bad setting stops the unit for good; descriptors fit the connections
// the configuration allows; a reload is checked, then asked through the
// control socket the configuration names, so a refused one fails.
TEST(PackagingTest, UnitChecksReloadsAndLimitsAsTheConfigurationNeeds) {
  const std::string unit = readFile(kUnit);
  const std::string config = readFile(kConfig);
  EXPECT_EQ(unitSetting(unit, "RestartPreventExitStatus"), "2");
  EXPECT_EQ(unitSetting(unit, "StandardInput"), "null");
  const std::vector<std::string> args = {"dvm", "--config", kConfig};
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const ParsedOptions parsed =
      parseOptions(static_cast<int>(argv.size()), argv.data(), out, err);
  ASSERT_TRUE(parsed.run) << err.str();
  EXPECT_GE(std::stoi(unitSetting(unit, "LimitNOFILE")),
            parsed.settings.maxConnections + 1024);
  EXPECT_EQ(parsed.settings.controlPath, kDefaultControlPath);
  EXPECT_NE(parsed.settings.metricsPort, 9100);

  std::vector<std::string> reloads;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ExecReload=", 0) == 0) reloads.push_back(line.substr(11));
  }
  EXPECT_EQ(reloads,
            (std::vector<std::string>{
                "/usr/bin/dvm --check-config --config /etc/dvm/dvm.toml",
                "/usr/bin/dvm ctl --timeout 30 reload"}));
}

// The unit's check passes on the installed file, with the service's
// folders moved into the test's own and its ports to free ones (the check
// tries them).
TEST(PackagingTest, InstalledConfigurationPassesTheCheck) {
  TempDir dir;
  std::string out;
  std::string err;
  EXPECT_EQ(
      runCommand(
          {DVM_BINARY, "--check-config", "--config", kConfig, "--state",
           dir.file("state.db"), "--control", dir.file("control.sock"), "--log",
           dir.file("events.log"), "--port", std::to_string(closedPort()),
           "--metrics", "127.0.0.1:0", "--kiosk", "127.0.0.1:0"},
          20000, &out, &err),
      0)
      << out << err;
  EXPECT_NE(out.find("configuration ok\n"), std::string::npos) << out;
}

// The installed file describes machine 1 with the built-in catalogue on the
// default port, keeping its state in the service's state folder.
TEST(PackagingTest, ConfigurationIsMachineOneWithTheBuiltInCatalogue) {
  const std::vector<std::string> args = {"dvm", "--config", kConfig};
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const ParsedOptions parsed =
      parseOptions(static_cast<int>(argv.size()), argv.data(), out, err);
  ASSERT_TRUE(parsed.run) << err.str();
  const NodeSettings builtIn;
  EXPECT_EQ(parsed.settings.dvmId, 1);
  EXPECT_EQ(parsed.settings.port, builtIn.port);
  EXPECT_EQ(parsed.settings.items, builtIn.items);
  EXPECT_EQ(parsed.settings.statePath, "/var/lib/dvm/state.db");
  EXPECT_EQ(parsed.settings.kioskAddress, "127.0.0.1");
}

// The real binary starts from the installed file, with only the paths and
// addresses that belong to the service moved into the test's own folder and
// loopback (and the event log into a file: no journal runs here), and
// answers another machine.
TEST(PackagingTest, NodeStartsFromTheInstalledConfiguration) {
  TempDir dir;
  const int port = closedPort();
  ChildLaunch launch;
  launch.argv = {DVM_BINARY,
                 "--config",
                 kConfig,
                 "--listen",
                 "127.0.0.1",
                 "--port",
                 std::to_string(port),
                 "--state",
                 dir.file("state.db"),
                 "--control",
                 dir.file("control.sock"),
                 "--metrics",
                 "127.0.0.1:" + std::to_string(closedPort()),
                 "--log",
                 dir.file("events.log"),
                 "--kiosk",
                 "127.0.0.1:0"};
  launch.stdoutPath = dir.file("out");
  launch.stderrPath = dir.file("err");
  std::unique_ptr<ChildProcess> node;
  ASSERT_NO_THROW(node = std::make_unique<ChildProcess>(launch));
  const bool started = node->waitForOutput(
      "DVM Controller Server is running on port " + std::to_string(port), 0,
      20000);
  ASSERT_TRUE(started) << node->output() << node->errors();

  std::string reply;
  EXPECT_TRUE(exchangeOnce(
      port, "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:10;",
      {3000, 3000}, &reply));
  EXPECT_EQ(reply,
            "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:10;"
            "coor_x:0;coor_y:0;");
  node->stop(5000);
}

}  // namespace
