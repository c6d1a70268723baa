#include "console/options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

void PrintTo(const NodeSettings& s, std::ostream* os) {
  *os << "{id " << s.dvmId << " at " << s.x << "," << s.y << " listen "
      << s.listenAddress << " port " << s.port << " timeout " << s.timeoutMs
      << " state \"" << s.statePath << "\" peers [";
  for (const PeerSetting& p : s.peers) {
    *os << " " << p.dvmId << "@" << p.x << "," << p.y << "/" << p.host << "="
        << p.ip << ":" << p.port;
  }
  *os << " ] items [";
  for (const ItemSetting& i : s.items) {
    *os << " " << i.code << "/" << i.name << "/" << i.price << "/" << i.count;
  }
  *os << " ]}";
}

namespace {

// A label of 64 characters cannot be put in a DNS query, so the lookup fails
// on this machine without sending anything.
const char* const kUnresolvable =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid";

struct Outcome {
  ParsedOptions parsed;
  std::string out;
  std::string err;
};

Outcome parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"dvm"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  ParsedOptions parsed =
      parseOptions(static_cast<int>(argv.size()), argv.data(), out, err);
  return {parsed, out.str(), err.str()};
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "] ";
  return text;
}

// A fresh folder under the system's temporary folder, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dvm-options-XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }

  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Edit = std::function<void(NodeSettings*)>;

void expectSettings(const Outcome& outcome, const NodeSettings& expected,
                    const std::string& context) {
  SCOPED_TRACE(context);
  EXPECT_TRUE(outcome.parsed.run);
  EXPECT_EQ(outcome.parsed.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.parsed.settings, expected);
}

void expectFailure(const Outcome& outcome, const std::string& message,
                   const std::string& context) {
  SCOPED_TRACE(context);
  EXPECT_FALSE(outcome.parsed.run);
  EXPECT_EQ(outcome.parsed.exitStatus, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dvm: " + message + "\n");
}

TEST(OptionsDefaults, NoOptionsGiveTheBuiltInSettings) {
  const NodeSettings defaults;
  EXPECT_EQ(defaults.dvmId, 1);
  EXPECT_EQ(defaults.x, 1);
  EXPECT_EQ(defaults.y, 2);
  EXPECT_EQ(defaults.listenAddress, "0.0.0.0");
  EXPECT_EQ(defaults.port, 9000);
  EXPECT_EQ(defaults.timeoutMs, 3000);
  EXPECT_EQ(defaults.statePath, "");
  const std::vector<PeerSetting> peers = {
      {2, 3, 4, "127.0.0.1", "127.0.0.1", 9000},
      {3, 5, 6, "127.0.0.1", "127.0.0.1", 9000}};
  EXPECT_EQ(defaults.peers, peers);
  const std::vector<ItemSetting> items = {{"01", "콜라", 1500, 10},
                                          {"02", "사이다", 1400, 10}};
  EXPECT_EQ(defaults.items, items);

  expectSettings(parse({}), defaults, "no options");
}

TEST(OptionsCommandLine, EachOptionSetsItsSetting) {
  struct Case {
    std::vector<std::string> args;
    Edit edit;
  };
  const std::vector<Case> cases = {
      {{"--id", "7"}, [](NodeSettings* s) { s->dvmId = 7; }},
      {{"--id=4"}, [](NodeSettings* s) { s->dvmId = 4; }},
      {{"--at", "-3,40"},
       [](NodeSettings* s) {
         s->x = -3;
         s->y = 40;
       }},
      {{"--at", " 5 , 6 "},
       [](NodeSettings* s) {
         s->x = 5;
         s->y = 6;
       }},
      {{"--at", "2147483647,-2147483648"},
       [](NodeSettings* s) {
         s->x = 2147483647;
         s->y = -2147483648;
       }},
      {{"--listen", "127.0.0.1"},
       [](NodeSettings* s) { s->listenAddress = "127.0.0.1"; }},
      {{"--port", "1"}, [](NodeSettings* s) { s->port = 1; }},
      {{"--port", "65535"}, [](NodeSettings* s) { s->port = 65535; }},
      {{"--timeout-ms", "1"}, [](NodeSettings* s) { s->timeoutMs = 1; }},
      {{"--state", "/var/lib/dvm/m1.db"},
       [](NodeSettings* s) { s->statePath = "/var/lib/dvm/m1.db"; }},
      {{"--peer", "4,7,8,127.0.0.1,9004", "--peer", "2,-1,0,localhost,1"},
       [](NodeSettings* s) {
         s->peers = {{4, 7, 8, "127.0.0.1", "127.0.0.1", 9004},
                     {2, -1, 0, "localhost", "127.0.0.1", 1}};
       }},
      {{"--id", "2", "--peer=1, 1, 2, 127.0.0.1, 65535"},
       [](NodeSettings* s) {
         s->dvmId = 2;
         s->peers = {{1, 1, 2, "127.0.0.1", "127.0.0.1", 65535}};
       }},
      {{"--item", "03,물,800,0", "--item", "01,콜라 제로,1600,4"},
       [](NodeSettings* s) {
         s->items = {{"03", "물", 800, 0}, {"01", "콜라 제로", 1600, 4}};
       }},
      {{"--item", "01,a,2147483647,1", "--item", "02,b,0,2147483647", "--item",
        "03,c,46341,46340"},
       [](NodeSettings* s) {
         s->items = {{"01", "a", 2147483647, 1},
                     {"02", "b", 0, 2147483647},
                     {"03", "c", 46341, 46340}};
       }},
  };
  for (const Case& c : cases) {
    NodeSettings expected;
    c.edit(&expected);
    expectSettings(parse(c.args), expected, joined(c.args));
  }
}

TEST(OptionsCommandLine, BadSettingsStopWithOneLineAndStatus2) {
  const std::string longHost = kUnresolvable;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--id", "0"}, "--id: \"0\" is not a machine number (1 or more)"},
      {{"--id", "x1"}, "--id: \"x1\" is not a machine number (1 or more)"},
      {{"--id", "2147483648"},
       "--id: \"2147483648\" is not a machine number (1 or more)"},
      {{"--id", "3"},
       "--id: 3 is the number of a built-in other machine; give the other "
       "machines with --peer"},
      {{"--at", "1"}, "--at: \"1\" is not a position X,Y"},
      {{"--at", "1,2,3"}, "--at: \"1,2,3\" is not a position X,Y"},
      {{"--at", "1,2147483648"},
       "--at: \"2147483648\" is not a coordinate (a whole number from "
       "-2147483648 to 2147483647)"},
      {{"--at", "-2147483649,0"},
       "--at: \"-2147483649\" is not a coordinate (a whole number from "
       "-2147483648 to 2147483647)"},
      {{"--listen", "localhost"},
       "--listen: \"localhost\" is not a dotted IPv4 address"},
      {{"--listen", "10.0.0"},
       "--listen: \"10.0.0\" is not a dotted IPv4 address"},
      {{"--port", "0"}, "--port: \"0\" is not a port number from 1 to 65535"},
      {{"--port", "65536"},
       "--port: \"65536\" is not a port number from 1 to 65535"},
      {{"--port", "90o0"},
       "--port: \"90o0\" is not a port number from 1 to 65535"},
      {{"--port", "+9000"},
       "--port: \"+9000\" is not a port number from 1 to 65535"},
      {{"--timeout-ms", "0"},
       "--timeout-ms: \"0\" is not a time in milliseconds (1 or more)"},
      {{"--peer", "2,3,4,127.0.0.1"},
       "--peer \"2,3,4,127.0.0.1\": expected ID,X,Y,HOST,PORT"},
      {{"--peer", "0,3,4,127.0.0.1,9000"},
       "--peer \"0,3,4,127.0.0.1,9000\": \"0\" is not a machine number (1 or "
       "more)"},
      {{"--peer", "2,3,x,127.0.0.1,9000"},
       "--peer \"2,3,x,127.0.0.1,9000\": \"x\" is not a coordinate (a whole "
       "number from -2147483648 to 2147483647)"},
      {{"--peer", "2,3,4,127.0.0.1,70000"},
       "--peer \"2,3,4,127.0.0.1,70000\": \"70000\" is not a port number "
       "from 1 to 65535"},
      {{"--peer", "2,3,4,,9000"}, "--peer \"2,3,4,,9000\": the host is empty"},
      {{"--peer", "2,3,4," + longHost + ",9000"},
       "--peer \"2,3,4," + longHost + ",9000\": the host \"" + longHost +
           "\" does not resolve to an IPv4 address"},
      {{"--peer", "1,3,4,127.0.0.1,9000"},
       "--peer \"1,3,4,127.0.0.1,9000\": machine number 1 is this machine's "
       "own (--id)"},
      {{"--id", "5", "--peer", "2,3,4,127.0.0.1,9002", "--peer",
        "5,0,0,127.0.0.1,9005"},
       "--peer \"5,0,0,127.0.0.1,9005\": machine number 5 is this machine's "
       "own (--id)"},
      {{"--peer", "2,3,4,127.0.0.1,9002", "--peer", "2,5,6,127.0.0.1,9003"},
       "--peer \"2,5,6,127.0.0.1,9003\": machine number 2 is given twice"},
      {{"--item", "01,콜라,1500"},
       "--item \"01,콜라,1500\": expected CODE,NAME,PRICE,COUNT"},
      {{"--item", "01,콜라,1,5", "--item", "01,사이다,1,5"},
       "--item \"01,사이다,1,5\": the code \"01\" is given twice"},
      {{"--item", ",콜라,1500,10"},
       "--item \",콜라,1500,10\": the code is empty"},
      {{"--item", "01, ,1500,10"},
       "--item \"01, ,1500,10\": the name is empty"},
      {{"--item", "0;1,콜라,1500,10"},
       "--item \"0;1,콜라,1500,10\": the code \"0;1\" holds \";\" or \":\""},
      {{"--item", "0:1,콜라,1500,10"},
       "--item \"0:1,콜라,1500,10\": the code \"0:1\" holds \";\" or \":\""},
      {{"--item", "01,콜;라,1500,10"},
       "--item \"01,콜;라,1500,10\": the name \"콜;라\" holds \";\" or \":\""},
      {{"--item", "01,a:b,1500,10"},
       "--item \"01,a:b,1500,10\": the name \"a:b\" holds \";\" or \":\""},
      {{"--item", "0 1,콜라,1500,10"},
       "--item \"0 1,콜라,1500,10\": the code \"0 1\" holds a blank"},
      {{"--item", "01,콜라,-1,10"},
       "--item \"01,콜라,-1,10\": \"-1\" is not a price in won (0 or more)"},
      {{"--item", "01,콜라,1500,-1"},
       "--item \"01,콜라,1500,-1\": \"-1\" is not a count of units (0 or "
       "more)"},
      {{"--item", "01,콜라,15.5,1"},
       "--item \"01,콜라,15.5,1\": \"15.5\" is not a price in won (0 or more)"},
      {{"--item", "01,콜라,46341,46341"},
       "--item \"01,콜라,46341,46341\": price times count (2147488281 won) "
       "exceeds 2147483647"},
      {{"--item", "01,콜라,2147483647,2"},
       "--item \"01,콜라,2147483647,2\": price times count (4294967294 won) "
       "exceeds 2147483647"},
  };
  for (const Case& c : cases) {
    expectFailure(parse(c.args), c.message, joined(c.args));
  }
}

// Errors found by the option library itself; its wording is its own.
TEST(OptionsCommandLine, MalformedCommandLinesStopWithOneLineAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"extra"}, "extra"},
      {{"--port"}, "--port"},
      {{"--id", "2", "--id", "3"}, "--id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Outcome outcome = parse(c.args);
    EXPECT_FALSE(outcome.parsed.run);
    EXPECT_EQ(outcome.parsed.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("dvm: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find(c.fragment), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
  }
}

TEST(OptionsHelp, HelpAndVersionPrintAndExitZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const Outcome help = parse({flag});
    EXPECT_FALSE(help.parsed.run);
    EXPECT_EQ(help.parsed.exitStatus, 0);
    EXPECT_EQ(help.err, "");
    for (const char* name :
         {"Usage: dvm", "--id", "--at", "--listen", "--port", "--peer",
          "--item", "--timeout-ms", "--state", "--config", "--version"}) {
      EXPECT_NE(help.out.find(name), std::string::npos) << name;
    }
  }
  const Outcome version = parse({"--version"});
  EXPECT_FALSE(version.parsed.run);
  EXPECT_EQ(version.parsed.exitStatus, 0);
  EXPECT_EQ(version.out, std::string("dvm ") + DVM_VERSION + "\n");
  EXPECT_EQ(version.err, "");
}

class OptionsConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  Outcome parseFile(const std::string& text,
                    std::vector<std::string> args = {}) {
    const std::string file = dir_.write("node.toml", text);
    args.insert(args.begin(), {"--config", file});
    return parse(args);
  }

  std::string file() const { return dir_.path("node.toml"); }

  TempDir dir_;
};

TEST_F(OptionsConfigFile, FileSetsEverySetting) {
  const Outcome outcome = parseFile(
      "# machine 2\n"
      "id = 2\n"
      "at = \"3,4\"\n"
      "listen = \"127.0.0.1\"\n"
      "port = 9002\n"
      "timeout-ms = 1500\n"
      "state = \"/tmp/m2.db\"\n"
      "peer = [\"1,1,2,127.0.0.1,9001\", \"3,5,6,localhost,9003\"]\n"
      "item = [\"01,콜라,1500,10\", \"02,사이다,1400,2\"]\n");
  NodeSettings expected;
  expected.dvmId = 2;
  expected.x = 3;
  expected.y = 4;
  expected.listenAddress = "127.0.0.1";
  expected.port = 9002;
  expected.timeoutMs = 1500;
  expected.statePath = "/tmp/m2.db";
  expected.peers = {{1, 1, 2, "127.0.0.1", "127.0.0.1", 9001},
                    {3, 5, 6, "localhost", "127.0.0.1", 9003}};
  expected.items = {{"01", "콜라", 1500, 10}, {"02", "사이다", 1400, 2}};
  expectSettings(outcome, expected, "full file");
}

TEST_F(OptionsConfigFile, CommandLineWinsOverFile) {
  const std::string text =
      "id = 2\n"
      "port = 9002\n"
      "timeout-ms = 1500\n"
      "peer = [\"1,1,2,127.0.0.1,9001\", \"3,5,6,127.0.0.1,9003\"]\n"
      "item = [\"01,콜라,1500,10\", \"02,사이다,1400,2\"]\n";
  // Options after and before --config alike; one --peer replaces the
  // file's whole list.
  const Outcome outcome =
      parseFile(text, {"--port", "9100", "--peer", "4,0,0,127.0.0.1,9004"});
  NodeSettings expected;
  expected.dvmId = 2;
  expected.port = 9100;
  expected.timeoutMs = 1500;
  expected.peers = {{4, 0, 0, "127.0.0.1", "127.0.0.1", 9004}};
  expected.items = {{"01", "콜라", 1500, 10}, {"02", "사이다", 1400, 2}};
  expectSettings(outcome, expected, "command line over file");

  // The own-number check runs on the merged settings.
  expectFailure(parseFile(text, {"--id", "3"}),
                "--peer \"3,5,6,127.0.0.1,9003\": machine number 3 is this "
                "machine's own (--id)",
                "--id from the command line against the file's peers");
}

TEST_F(OptionsConfigFile, TomlForms) {
  struct Case {
    std::string text;
    Edit edit;
  };
  const std::vector<Case> cases = {
      {"\n  # only comments\n\n# and blank lines\n", [](NodeSettings*) {}},
      {"id = 3 # trailing comment\n"
       "peer = \"2,3,4,127.0.0.1,9002\"\n",
       [](NodeSettings* s) {
         s->dvmId = 3;
         s->peers = {{2, 3, 4, "127.0.0.1", "127.0.0.1", 9002}};
       }},
      {"item = [\n"
       "  \"01,콜라,1500,10\",  # first\n"
       "\n"
       "  '02,사이다,1400,3' ,\n"
       "]\n",
       [](NodeSettings* s) {
         s->items = {{"01", "콜라", 1500, 10}, {"02", "사이다", 1400, 3}};
       }},
      {"item = [\"01,콜라#1,1500,10\"]\nport = 9005\n",
       [](NodeSettings* s) {
         s->items = {{"01", "콜라#1", 1500, 10}};
         s->port = 9005;
       }},
      {"at = '7,-8'\nport = +9_001\nid = \"4\"\n",
       [](NodeSettings* s) {
         s->x = 7;
         s->y = -8;
         s->port = 9001;
         s->dvmId = 4;
       }},
      {"state = \"C:\\\\dvm \\\"m1\\\" caf\\u00e9 \\U0001F964.db\"\n",
       [](NodeSettings* s) {
         s->statePath = "C:\\dvm \"m1\" caf\xC3\xA9 \xF0\x9F\xA5\xA4.db";
       }},
      {"\xEF\xBB\xBFid = 4\r\nat = \"5,5\"\r\n",
       [](NodeSettings* s) {
         s->dvmId = 4;
         s->x = 5;
         s->y = 5;
       }},
  };
  for (const Case& c : cases) {
    NodeSettings expected;
    c.edit(&expected);
    expectSettings(parseFile(c.text), expected, c.text);
  }
}

TEST_F(OptionsConfigFile, BadFilesStopWithOneLineAndStatus2) {
  struct Case {
    std::string text;
    std::string message;  // after "--config "FILE": "
  };
  const std::vector<Case> cases = {
      {"tiemout-ms = 5\n", "unknown setting \"tiemout-ms\""},
      {"id = 2\n[node]\nid = 3\n",
       "line 2: tables are not used: give every key at the top"},
      {"node.id = 2\n", "line 1: dotted keys are not used"},
      {"port = 9001\n\nport = 9002\n", "line 3: port is given twice"},
      {"item = [\n\"01,a,1,1\"\n]\nitem = [\n\"02,b,1,1\"\n]\n",
       "line 4: item is given twice"},
      {"garbage line\n", "line 1: expected \"=\" after garbage"},
      {"= 5\n", "line 1: expected a key such as port = 9000"},
      {"state = \"abc\n", "line 1: the string is not closed"},
      {"state = 'abc\n", "line 1: the string is not closed"},
      {"state = \"\"\"abc\"\"\"\n", "line 1: multi-line strings are not used"},
      {"state = \"a\\qb\"\n", "line 1: unknown escape \\q in a string"},
      {"state = \"\\u00\"\n",
       "line 1: a \\u or \\U escape needs 4 hexadecimal digits"},
      {"item = [\"01,콜라,1500,10\"\n",
       "line 2: the array of item is not closed with \"]\""},
      {"item = [\"01,콜라,1500,10\" \"02,사이다,1400,10\"]\n",
       "line 1: expected \",\" or \"]\" in the array of item"},
      {"peer = []\n", "line 1: the array of peer is empty"},
      {"port = 9001 9002\n", "line 1: unexpected text after the value of port"},
      {"at = 3,4\n", "line 1: unexpected text after the value of at"},
      {"port = 1.5\n", "line 1: \"1.5\" is not a whole number"},
      {"port = 0x2329\n", "line 1: \"0x2329\" is not a whole number"},
      {"port = 9__000\n", "line 1: \"9__000\" is not a whole number"},
      {"id =\n",
       "line 1: the value of id must be a string, a whole number or an array "
       "of them"},
      {"id = true\n",
       "line 1: the value of id must be a string, a whole number or an array "
       "of them"},
  };
  for (const Case& c : cases) {
    expectFailure(parseFile(c.text),
                  "--config \"" + file() + "\": " + c.message, c.text);
  }
}

TEST_F(OptionsConfigFile, BadValuesInTheFileAreNamedLikeOptions) {
  expectFailure(parseFile("port = 0\n"),
                "--port: \"0\" is not a port number from 1 to 65535", "port 0");
  expectFailure(parseFile("item = [\"01,콜라,1500,1\", \"01,물,1,1\"]\n"),
                "--item \"01,물,1,1\": the code \"01\" is given twice",
                "duplicate code");
}

TEST_F(OptionsConfigFile, UnreadableOrForbiddenFilesStop) {
  for (const std::string& path : {dir_.path("missing.toml"), dir_.path("")}) {
    SCOPED_TRACE(path);
    const Outcome outcome = parse({"--config", path});
    EXPECT_FALSE(outcome.parsed.run);
    EXPECT_EQ(outcome.parsed.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("dvm: --config: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find(path), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
  }
  for (const char* key : {"config", "help"}) {
    SCOPED_TRACE(key);
    const Outcome outcome = parseFile(std::string(key) + " = \"x\"\n");
    EXPECT_EQ(outcome.parsed.exitStatus, 2);
    EXPECT_EQ(outcome.err.rfind("dvm: --config \"" + file() + "\": ", 0), 0u)
        << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
  }
}

// The sample network: three machines on one host, each listing the other
// two as they are, machine 2 nearer to machine 1 than machine 3, and
// machine 1 short of one item that the others stock.
TEST(OptionsExamples, ThreeMachineNetworkIsConsistent) {
  std::vector<NodeSettings> machines;
  for (int i = 1; i <= 3; ++i) {
    const std::string file = std::string(DVM_SOURCE_DIR) + "/examples/machine" +
                             std::to_string(i) + ".toml";
    const Outcome outcome = parse({"--config", file});
    ASSERT_TRUE(outcome.parsed.run) << file << ": " << outcome.err;
    machines.push_back(outcome.parsed.settings);
  }
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const NodeSettings& machine = machines[i];
    SCOPED_TRACE("machine " + std::to_string(i + 1));
    EXPECT_EQ(machine.dvmId, static_cast<int>(i + 1));
    EXPECT_EQ(machine.listenAddress, "127.0.0.1");
    std::vector<PeerSetting> others;
    for (const NodeSettings& other : machines) {
      if (&other == &machine) continue;
      others.push_back({other.dvmId, other.x, other.y, "127.0.0.1", "127.0.0.1",
                        other.port});
    }
    EXPECT_EQ(machine.peers, others);
    ASSERT_EQ(machine.items.size(), machines[1].items.size());
    for (std::size_t k = 0; k < machine.items.size(); ++k) {
      EXPECT_EQ(machine.items[k].code, machines[1].items[k].code);
      EXPECT_EQ(machine.items[k].name, machines[1].items[k].name);
      EXPECT_EQ(machine.items[k].price, machines[1].items[k].price);
    }
  }
  EXPECT_NE(machines[0].port, machines[1].port);
  EXPECT_NE(machines[1].port, machines[2].port);
  EXPECT_NE(machines[0].port, machines[2].port);
  const auto distance = [&](int a, int b) {
    return std::abs(machines[a].x - machines[b].x) +
           std::abs(machines[a].y - machines[b].y);
  };
  EXPECT_LT(distance(0, 1), distance(0, 2));
  bool shortHere = false;
  for (std::size_t k = 0; k < machines[0].items.size(); ++k) {
    shortHere =
        shortHere || (machines[0].items[k].count < machines[1].items[k].count &&
                      machines[0].items[k].count < machines[2].items[k].count);
  }
  EXPECT_TRUE(shortHere);
}

// The built program stops before binding a port or showing the menu.
TEST(OptionsBinary, BadOptionExitsWithStatus2AndOneLine) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string out = dir.path("out");
  const std::string err = dir.path("err");
  // Port 0 is refused; were it taken, the node would bind an ephemeral port
  // and the time limit would end it.
  const std::string command = std::string("timeout 20 '") + DVM_BINARY +
                              "' --port 0 --listen 127.0.0.1 </dev/null >'" +
                              out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(slurp(err),
            "dvm: --port: \"0\" is not a port number from 1 to 65535\n");
  EXPECT_EQ(slurp(out), "");
}

}  // namespace
