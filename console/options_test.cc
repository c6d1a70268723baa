/*
 * Checks how parseOptions turns a command line, a TOML settings file and a fleet file into
 * NodeSettings, or into one status and a short message. Arguments pass through parse(), which
 * captures both output streams in an Outcome; expectSettings and expectFailure then compare that
 * with a full set of settings or an exact error text. Many tests are tables: a row holds the
 * arguments or file text, and either an Edit applied to fresh default settings or the expected
 * message. The two fixtures write their file into a temporary directory and put --config or
 * --fleet in front of the other arguments. One test runs the built program instead, to see the
 * exit status from outside.
 */
#include "console/options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// GoogleTest finds this function by argument-dependent lookup when a comparison of NodeSettings
// fails, so it has to stand in the global namespace, where NodeSettings is declared, and not in
// the unnamed namespace below. Without it the library would fall back to printing the object's raw
// bytes.
void PrintTo(const NodeSettings& s, std::ostream* os) {
  *os << "{id " << s.dvmId << " at " << s.x << "," << s.y << " listen "
      << s.listenAddress << " port " << s.port << " fleet-address "
      << s.fleetAddress << " timeout " << s.timeoutMs << " state \""
      << s.statePath << "\" peers [";
  // Written as id@x,y/host=ip:port, so a failed comparison shows whether the name or the address
  // it resolved to is what differs.
  for (const PeerSetting& p : s.peers) {
    *os << " " << p.dvmId << "@" << p.x << "," << p.y << "/" << p.host << "="
        << p.ip << ":" << p.port;
  }
  *os << " ] items [";
  // Written as code/name/price/count, in the order in which --item takes them.
  for (const ItemSetting& i : s.items) {
    *os << " " << i.code << "/" << i.name << "/" << i.price << "/" << i.count;
  }
  *os << " ] state-init " << s.stateInit << " connections " << s.maxConnections
      << "/" << s.maxPerAddress << " io-threads " << s.ioThreads
      << " control \"" << s.controlPath << "\" group \"" << s.controlGroup
      << "\"=" << static_cast<long long>(s.controlGid) << " metrics \""
      << s.metricsAddress << "\":" << s.metricsPort << " log \"" << s.logTarget
      << "\" hold-hours " << s.holdHours << " kiosk \"" << s.kioskAddress
      << "\":" << s.kioskPort << " idle " << s.kioskIdleSeconds << " config \""
      << s.configPath << "\" arguments [";
  for (const std::string& argument : s.arguments) *os << " " << argument;
  *os << " ]}";
}

#include "tests/process.h"

namespace {

// A label of 64 characters cannot be put in a DNS query, so the lookup fails
// on this machine without sending anything.
const char* const kUnresolvable =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid";

// The result of one parseOptions call with all it printed. The arguments are kept beside it
// because the settings hold them too, and expectSettings needs the same list to build the value it
// compares with.
struct Outcome {
  ParsedOptions parsed;
  std::string out;
  std::string err;
  std::vector<std::string> arguments;  // as passed, "dvm" first
};

// Builds a C-style argv from `args` with "dvm" in front, as a shell would pass it, and calls the
// argc/argv overload. parse({"--id", "7"}) gives argc 3. The array has no null pointer at its end,
// so the callee must go by argc.
Outcome parse(const std::vector<std::string>& args) {
  std::vector<std::string> arguments = {"dvm"};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<const char*> argv;
  // The pointers refer to the strings inside `arguments`. That vector must not grow or change from
  // here until parseOptions has returned, or they would dangle.
  for (const std::string& arg : arguments) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  ParsedOptions parsed =
      parseOptions(static_cast<int>(argv.size()), argv.data(), out, err);
  return {parsed, out.str(), err.str(), arguments};
}

// Repeats a whole string, which std::string(n, c) cannot do for a character of several bytes such
// as "역". With `times` 0 or less the result is empty.
std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// Puts each argument in brackets for the trace text, so that blanks and empty values stay visible:
// {"--place", ""} becomes "[--place] [] ".
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "] ";
  return text;
}

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Edit = std::function<void(NodeSettings*)>;

// `expected` holds the settings proper; the arguments kept are those of
// `outcome` (OptionsReload checks them).
void expectSettings(const Outcome& outcome, const NodeSettings& expected,
                    const std::string& context) {
  // Names the table row in the failure text. The expectations below stand in a shared function, so
  // their own line alone would not tell which row failed.
  SCOPED_TRACE(context);
  EXPECT_TRUE(outcome.parsed.run);
  EXPECT_EQ(outcome.parsed.exitStatus, 0);
  // A successful parse must be silent on both streams; a warning printed beside good settings
  // would fail here.
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
  // A copy is needed because `expected` is const and its arguments are empty when it comes from a
  // default NodeSettings. With the arguments filled in, the one comparison covers all members that
  // membersOf lists, so a setting changed by accident fails as well as one not set.
  NodeSettings want = expected;
  want.arguments = outcome.arguments;
  EXPECT_EQ(outcome.parsed.settings, want);
}

// Takes the message without its frame: "dvm: " before it and the line break after it are added
// here. As the whole error text is compared, extra lines fail too. The settings left behind by a
// failed parse are not looked at.
void expectFailure(const Outcome& outcome, const std::string& message,
                   const std::string& context) {
  SCOPED_TRACE(context);
  EXPECT_FALSE(outcome.parsed.run);
  EXPECT_EQ(outcome.parsed.exitStatus, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dvm: " + message + "\n");
}

// Pins the defaults as literals instead of using constants such as kDefaultServerPort, so a
// changed constant shows up here. Whoever changes a default on purpose has to change this test
// with it.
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
  // Both built-in machines have numbers, 2 and 3, that differ from the default own number 1. This
  // is why the node can start without options, and why other tests that choose --id 2 or 3 must
  // also name the other machines.
  EXPECT_EQ(defaults.peers, peers);
  const std::vector<ItemSetting> items = {{"01", "콜라", 1500, 10},
                                          {"02", "사이다", 1400, 10}};
  EXPECT_EQ(defaults.items, items);
  EXPECT_FALSE(defaults.stateInit);
  EXPECT_EQ(defaults.maxConnections, 2048);
  EXPECT_EQ(defaults.maxPerAddress, 512);
  EXPECT_EQ(defaults.ioThreads, 0);
  EXPECT_EQ(defaults.controlPath, "");
  EXPECT_EQ(defaults.controlGroup, "");
  EXPECT_EQ(defaults.controlGid, static_cast<gid_t>(-1));
  EXPECT_EQ(defaults.metricsAddress, "");
  EXPECT_EQ(defaults.metricsPort, 0);
  EXPECT_FALSE(defaults.metricsEnabled());
  EXPECT_EQ(defaults.logTarget, "");
  EXPECT_EQ(defaults.holdHours, 0.0);
  EXPECT_FALSE(defaults.kioskEnabled());
  EXPECT_EQ(defaults.kioskIdleSeconds, 60);
  EXPECT_EQ(defaults.configPath, "");
  EXPECT_TRUE(defaults.arguments.empty());

  // Parsing no options must give the same settings as constructing them, so the option code and
  // the member initialisers cannot drift apart unnoticed.
  expectSettings(parse({}), defaults, "no options");
}

// A row's edit changes only the members its arguments should affect; the others must keep their
// defaults. An edit that does nothing states that the value given equals the default, as with an
// empty --place.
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
         // The value begins with a minus sign and must still be read as the value of --at, not as
         // another option.
         s->x = -3;
         s->y = 40;
       }},
      {{"--at", " 5 , 6 "},
       [](NodeSettings* s) {
         // Blanks around either number are dropped before it is read.
         s->x = 5;
         s->y = 6;
       }},
      {{"--at", "2147483647,-2147483648"},
       [](NodeSettings* s) {
         // The two ends of the int range are accepted; the table of bad settings holds the values
         // one past each end, 2147483648 and -2147483649.
         s->x = 2147483647;
         s->y = -2147483648;
       }},
      {{"--listen", "127.0.0.1"},
       [](NodeSettings* s) { s->listenAddress = "127.0.0.1"; }},
      {{"--place", "서울역 2번 출구, 매표소 옆"},
       [](NodeSettings* s) { s->place = "서울역 2번 출구, 매표소 옆"; }},
      // Characters are counted, not bytes.
      {{"--place", repeated("역", 40)},
       [](NodeSettings* s) { s->place = repeated("역", 40); }},
      {{"--place", ""}, [](NodeSettings*) {}},
      {{"--peer", "2,3,4,127.0.0.1,9002, 정문 앞, 1층 "},
       [](NodeSettings* s) {
         // The first five commas separate the fields, and the rest of the text is the place. It
         // may therefore hold commas itself: " 정문 앞, 1층 " becomes "정문 앞, 1층" once the outer blanks
         // are dropped.
         s->peers = {{2, 3, 4, "127.0.0.1", "127.0.0.1", 9002, "정문 앞, 1층"}};
       }},
      {{"--port", "1"}, [](NodeSettings* s) { s->port = 1; }},
      {{"--port", "65535"}, [](NodeSettings* s) { s->port = 65535; }},
      {{"--timeout-ms", "1"}, [](NodeSettings* s) { s->timeoutMs = 1; }},
      {{"--state", "/var/lib/dvm/m1.db"},
       [](NodeSettings* s) { s->statePath = "/var/lib/dvm/m1.db"; }},
      {{"--peer", "4,7,8,127.0.0.1,9004", "--peer", "2,-1,0,localhost,1"},
       [](NodeSettings* s) {
         // Machines given with --peer replace both built-in ones rather than joining them, and
         // they keep the order given, here 4 before 2. The host stays as written, while ip holds
         // what it resolved to.
         s->peers = {{4, 7, 8, "127.0.0.1", "127.0.0.1", 9004},
                     {2, -1, 0, "localhost", "127.0.0.1", 1}};
       }},
      {{"--id", "2", "--peer=1, 1, 2, 127.0.0.1, 65535"},
       [](NodeSettings* s) {
         // Number 2 belongs to a built-in machine, so --id 2 is accepted only because --peer
         // replaces that list.
         s->dvmId = 2;
         s->peers = {{1, 1, 2, "127.0.0.1", "127.0.0.1", 65535}};
       }},
      {{"--item", "03,물,800,0", "--item", "01,콜라 제로,1600,4"},
       [](NodeSettings* s) {
         // A count of 0 is valid, since a machine may know an item without stocking it. A blank
         // inside a name is kept, although a blank inside a code is refused.
         s->items = {{"03", "물", 800, 0}, {"01", "콜라 제로", 1600, 4}};
       }},
      {{"--item", "01,a,2147483647,1", "--item", "02,b,0,2147483647", "--item",
        "03,c,46341,46340"},
       [](NodeSettings* s) {
         // Price times count may reach 2147483647 but not pass it. The rows give 2147483647 * 1, 0
         // * 2147483647 = 0, and 46341 * 46340 = 2147441940, the last being one unit below the
         // first square that is too large.
         s->items = {{"01", "a", 2147483647, 1},
                     {"02", "b", 0, 2147483647},
                     {"03", "c", 46341, 46340}};
       }},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that one row's edit cannot carry over into the next.
    NodeSettings expected;
    c.edit(&expected);
    expectSettings(parse(c.args), expected, joined(c.args));
  }
}

// The expected messages are complete, including the quoted value and the allowed range, so a
// change of wording in the option code has to be made here as well. Many rows lie one step outside
// a limit that the table above accepts: port 0 and 65536 against 1 and 65535, a place of 41
// characters against one of 40.
TEST(OptionsCommandLine, BadSettingsStopWithOneLineAndStatus2) {
  // A std::string, because the rows below join it with string literals and two plain character
  // pointers cannot be added.
  const std::string longHost = kUnresolvable;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Three rows give --place bytes that are not UTF-8, each for its own reason: \xEC\x84 begins a
  // character of three bytes but has only two, \xC0\xAF is an overlong form, and \xED\xA0\x80
  // encodes a surrogate. For these the message leaves the bytes out. When two entries clash, as
  // with a machine number or item code given twice, the message quotes the later one.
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
      {{"--place", "\xEC\x84"}, "--place: the place is not UTF-8 text"},
      {{"--place", "\xC0\xAF"}, "--place: the place is not UTF-8 text"},
      {{"--place", "\xED\xA0\x80"}, "--place: the place is not UTF-8 text"},
      {{"--place", "a\tb"},
       "--place: the place \"a\tb\" holds a control character"},
      {{"--place", repeated("역", 40) + "x"},
       "--place: the place \"" + repeated("역", 40) +
           "x\" is longer than 40 characters"},
      {{"--peer", "2,3,4,127.0.0.1,9002,\xFF"},
       "--peer \"2,3,4,127.0.0.1,9002,\xFF\": the place is not UTF-8 text"},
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
  // The last two rows also show that the product is formed in a type wider than int: 46341 * 46341
  // is reported as 2147488281 and 2147483647 * 2 as 4294967294, neither of which an int can hold.
  for (const Case& c : cases) {
    expectFailure(parse(c.args), c.message, joined(c.args));
  }
}

// Connection limits, threads, control socket, metrics, event log, holding
// time and state creation.
TEST(OptionsServices, EachOptionSetsItsSetting) {
  // 107 bytes with the slash, the longest path accepted. A Linux socket address has room for 108
  // bytes, one of which is left for the terminating null.
  const std::string longestPath = "/" + std::string(106, 'c');
  struct Case {
    std::vector<std::string> args;
    Edit edit;
  };
  const std::vector<Case> cases = {
      // The per-address default never exceeds the total.
      {{"--max-connections", "100"},
       [](NodeSettings* s) {
         // The default of 512 per address is lowered to the total of 100 because --max-per-address
         // was not given. Had it been given as 101, the parse would fail instead, as the table of
         // bad settings shows.
         s->maxConnections = 100;
         s->maxPerAddress = 100;
       }},
      {{"--max-connections", "1000000", "--max-per-address", "1000000"},
       [](NodeSettings* s) {
         // The highest value allowed for both limits; equal limits are fine, since only a
         // per-address limit above the total is refused.
         s->maxConnections = 1000000;
         s->maxPerAddress = 1000000;
       }},
      {{"--max-per-address", "2048"},
       [](NodeSettings* s) { s->maxPerAddress = 2048; }},
      {{"--max-per-address", "1"},
       [](NodeSettings* s) { s->maxPerAddress = 1; }},
      {{"--io-threads", "64"}, [](NodeSettings* s) { s->ioThreads = 64; }},
      {{"--io-threads", "0"}, [](NodeSettings*) {}},
      {{"--control", "/run/dvm/control.sock"},
       [](NodeSettings* s) { s->controlPath = "/run/dvm/control.sock"; }},
      {{"--control", longestPath},
       [&](NodeSettings* s) { s->controlPath = longestPath; }},
      {{"--control-group", "root"},
       [](NodeSettings* s) {
         // The group name is looked up on the system running the test. "root" serves because its
         // id is 0 on Linux, which differs from the default (gid_t)-1 and so proves that the
         // lookup took place.
         s->controlGroup = "root";
         s->controlGid = 0;
       }},
      {{"--control-group", ""}, [](NodeSettings*) {}},
      {{"--metrics", "127.0.0.1:9100"},
       [](NodeSettings* s) {
         // One option fills two members: the text is divided into an address and a port. The row
         // with port 0 sets only the address, because 0 is already the default port.
         s->metricsAddress = "127.0.0.1";
         s->metricsPort = 9100;
       }},
      {{"--metrics", "0.0.0.0:0"},
       [](NodeSettings* s) { s->metricsAddress = "0.0.0.0"; }},
      {{"--metrics", ""}, [](NodeSettings*) {}},
      {{"--log", "journal"}, [](NodeSettings* s) { s->logTarget = "journal"; }},
      {{"--log", "/var/log/dvm/events.log"},
       [](NodeSettings* s) { s->logTarget = "/var/log/dvm/events.log"; }},
      {{"--hold-hours", "24"}, [](NodeSettings* s) { s->holdHours = 24; }},
      {{"--hold-hours", "0.01"}, [](NodeSettings* s) { s->holdHours = 0.01; }},
      {{"--hold-hours", "1e6"}, [](NodeSettings* s) { s->holdHours = 1e6; }},
      {{"--max-held-units", "40"},
       [](NodeSettings* s) { s->maxHeldUnits = 40; }},
      {{"--max-held-units", "0"}, [](NodeSettings*) {}},
      {{"--state-init"}, [](NodeSettings* s) { s->stateInit = true; }},
      {{"--state-init=false"}, [](NodeSettings*) {}},
      {{"--kiosk", "127.0.0.1:8080"},
       [](NodeSettings* s) {
         s->kioskAddress = "127.0.0.1";
         s->kioskPort = 8080;
       }},
      {{"--kiosk", "127.0.0.1:0", "--kiosk-idle-seconds", "3600"},
       [](NodeSettings* s) {
         // 3600 is the top of the range for idle seconds. The port given as 0 equals the default,
         // so the edit does not mention it.
         s->kioskAddress = "127.0.0.1";
         s->kioskIdleSeconds = 3600;
       }},
      {{"--kiosk", "127.0.0.1:0", "--kiosk-code-seconds", "5"},
       [](NodeSettings* s) {
         s->kioskAddress = "127.0.0.1";
         s->kioskCodeSeconds = 5;
       }},
  };
  for (const Case& c : cases) {
    NodeSettings expected;
    c.edit(&expected);
    expectSettings(parse(c.args), expected, joined(c.args));
  }
  // Whether metrics are on depends on the address alone. Port 0 asks for any free port and must
  // not be taken for "off".
  EXPECT_TRUE(
      parse({"--metrics", "127.0.0.1:0"}).parsed.settings.metricsEnabled());
}

TEST(OptionsServices, BadSettingsStopWithOneLineAndStatus2) {
  // 108 bytes with the slash, one more than longestPath in the test above.
  const std::string tooLong = "/" + std::string(107, 'c');
  // Text shared by several rows. The rows wrap their first part in std::string, because + does not
  // join two character arrays.
  constexpr char kConnections[] = "a number of connections from 1 to 1000000";
  constexpr char kHours[] =
      "is not a number of hours (more than 0, at most 1000000)";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The value 0 is refused for --hold-hours although holdHours 0 means that nothing is released:
  // that state is reached only by leaving the option out. Infinity, hexadecimal and a decimal
  // comma are refused too. A value that breaks its own range is quoted in the message, while a
  // clash between two settings shows bare numbers, as in "2049 is more than --max-connections
  // (2048)".
  const std::vector<Case> cases = {
      {{"--max-connections", "0"},
       std::string("--max-connections: \"0\" is not ") + kConnections},
      {{"--max-connections", "1000001"},
       std::string("--max-connections: \"1000001\" is not ") + kConnections},
      {{"--max-per-address", "0"},
       std::string("--max-per-address: \"0\" is not ") + kConnections},
      {{"--max-per-address", "2049"},
       "--max-per-address: 2049 is more than --max-connections (2048)"},
      {{"--max-connections", "100", "--max-per-address", "101"},
       "--max-per-address: 101 is more than --max-connections (100)"},
      {{"--io-threads", "-1"},
       "--io-threads: \"-1\" is not a number of threads from 0 to 64"},
      {{"--io-threads", "65"},
       "--io-threads: \"65\" is not a number of threads from 0 to 64"},
      {{"--control", tooLong},
       "--control: \"" + tooLong +
           "\" is longer than 107 bytes, the most a socket path may hold"},
      {{"--control-group", "dvm-no-such-group"},
       "--control-group: \"dvm-no-such-group\" is not a group on this system"},
      {{"--metrics", "127.0.0.1"}, "--metrics: \"127.0.0.1\" is not ADDR:PORT"},
      {{"--metrics", "localhost:9100"},
       "--metrics: \"localhost\" is not a dotted IPv4 address"},
      {{"--metrics", "127.0.0.1:65536"},
       "--metrics: \"65536\" is not a port number from 0 to 65535"},
      {{"--metrics", "127.0.0.1:"},
       "--metrics: \"\" is not a port number from 0 to 65535"},
      {{"--hold-hours", "0"}, std::string("--hold-hours: \"0\" ") + kHours},
      {{"--hold-hours", "-2"}, std::string("--hold-hours: \"-2\" ") + kHours},
      {{"--hold-hours", "1000001"},
       std::string("--hold-hours: \"1000001\" ") + kHours},
      {{"--hold-hours", "inf"}, std::string("--hold-hours: \"inf\" ") + kHours},
      {{"--hold-hours", "0x10"},
       std::string("--hold-hours: \"0x10\" ") + kHours},
      {{"--hold-hours", "1,5"}, std::string("--hold-hours: \"1,5\" ") + kHours},
      {{"--max-held-units", "-1"},
       "--max-held-units: \"-1\" is not a number of units from 0 to "
       "2147483647"},
      {{"--kiosk", "localhost:8080"},
       "--kiosk: \"localhost\" is not a dotted IPv4 address"},
      {{"--kiosk", "8080"}, "--kiosk: \"8080\" is not ADDR:PORT"},
      {{"--kiosk-idle-seconds", "0"},
       "--kiosk-idle-seconds: \"0\" is not a number of seconds from 1 to "
       "3600"},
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
  // The four faults are an unknown option, a stray word, an option without its value, and an
  // option given twice that takes one value. --peer and --item, by contrast, may be repeated.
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
    // rfind with position 0 can match only at the start, so this tests the prefix without
    // searching the whole text.
    EXPECT_EQ(outcome.err.rfind("dvm: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find(c.fragment), std::string::npos) << outcome.err;
    // The fault on one line, then one line of help.
    const std::string::size_type first = outcome.err.find('\n');
    // Comparing everything after the first line break shows that exactly one more line follows.
    // Without any line break, first + 1 wraps to 0, substr returns the whole text and the
    // comparison fails without an exception.
    EXPECT_EQ(outcome.err.substr(first + 1),
              "Run 'dvm --help' for the options; a value that holds blanks "
              "goes in quotes.\n");
  }
}

// An option the node does not know names the nearest one it does: a few
// edits away (a swap of neighbours is one), or the only one it begins.
TEST(OptionsCommandLine, UnknownOptionsSuggestTheNearest) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // "--prot" becomes "--port" by swapping two neighbours, and "--chek-config" needs one added
  // letter. "--timeout" is several letters short but is the beginning of just one option.
  // "--bogus" and "--xy" are near nothing, so their line ends without a question. A misspelt
  // "--hepl" is only suggested as --help and must not print the help.
  const std::vector<Case> cases = {
      {{"--prot", "9000"}, "unknown option --prot; did you mean --port?"},
      {{"--listne=127.0.0.1"},
       "unknown option --listne; did you mean --listen?"},
      {{"--max-conections", "5"},
       "unknown option --max-conections; did you mean --max-connections?"},
      {{"--timeout", "5"},
       "unknown option --timeout; did you mean --timeout-ms?"},
      {{"--chek-config"},
       "unknown option --chek-config; did you mean --check-config?"},
      {{"--id", "2", "--hepl"}, "unknown option --hepl; did you mean --help?"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--xy", "1"}, "unknown option --xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Outcome outcome = parse(c.args);
    EXPECT_EQ(outcome.parsed.exitStatus, 2);
    // Compares the first line only; the help line that follows is checked in the test above.
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), "dvm: " + c.line);
  }
}

// Help and version end the program without starting a node, so `run` is false as after an error.
// The exit status of 0 and the choice of stream, `out` instead of `err`, are what set them apart.
TEST(OptionsHelp, HelpAndVersionPrintAndExitZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const Outcome help = parse({flag});
    EXPECT_FALSE(help.parsed.run);
    EXPECT_EQ(help.parsed.exitStatus, 0);
    EXPECT_EQ(help.err, "");
    // Only the names are looked for, so the descriptions and layout of the help can change freely.
    // An option added to the program has to be added here to be covered.
    for (const char* name : {"Usage: dvm",
                             "--id",
                             "--at",
                             "--listen",
                             "--port",
                             "--peer",
                             "--item",
                             "--timeout-ms",
                             "--state",
                             "--state-init",
                             "--max-connections",
                             "--max-per-address",
                             "--io-threads",
                             "--control",
                             "--control-group",
                             "--metrics",
                             "--log",
                             "--hold-hours",
                             "--no-console",
                             "--config",
                             "--version",
                             "dvm ctl",
                             "--check-config"}) {
      EXPECT_NE(help.out.find(name), std::string::npos) << name;
    }
  }
  const Outcome version = parse({"--version"});
  EXPECT_FALSE(version.parsed.run);
  EXPECT_EQ(version.parsed.exitStatus, 0);
  // The full output is compared: one line made of the program's name and the version compiled into
  // the test through DVM_VERSION.
  EXPECT_EQ(version.out, std::string("dvm ") + DVM_VERSION + "\n");
  EXPECT_EQ(version.err, "");
}

// Shared by the tests that read a settings file. GoogleTest creates a new fixture object for each
// test, so every test gets its own dir_; within one test, repeated parseFile calls overwrite the
// same node.toml.
class OptionsConfigFile : public ::testing::Test {
 protected:
  // Writes `text` to node.toml and parses it with --config placed before `args`. Any option in
  // `args` therefore follows --config on the command line, and the kept arguments begin "dvm",
  // "--config", the path.
  Outcome parseFile(const std::string& text,
                    std::vector<std::string> args = {}) {
    const std::string file = dir_.file("node.toml");
    writeFile(file, text);
    args.insert(args.begin(), {"--config", file});
    return parse(args);
  }

  std::string file() const { return dir_.file("node.toml"); }

  // The defaults, read from file().
  NodeSettings fromFile() const {
    // configPath takes part in the equality of settings, so expected values for a file must start
    // from here and not from a plain NodeSettings.
    NodeSettings settings;
    settings.configPath = file();
    return settings;
  }

  // How a message about the file begins.
  std::string inFile() const { return "--config \"" + file() + "\": "; }

  TempDir dir_;
};

TEST_F(OptionsConfigFile, FileSetsEverySetting) {
  // Keys are the option names without the leading dashes. The value of max-per-address is a string
  // on purpose: a number may be written either way. Machine 2 lists machines 1 and 3, since its
  // own number may not appear among the others.
  const Outcome outcome = parseFile(
      "# machine 2\n"
      "id = 2\n"
      "at = \"3,4\"\n"
      "listen = \"127.0.0.1\"\n"
      "port = 9002\n"
      "timeout-ms = 1500\n"
      "state = \"/tmp/m2.db\"\n"
      "state-init = true\n"
      "peer = [\"1,1,2,127.0.0.1,9001\", \"3,5,6,localhost,9003\"]\n"
      "item = [\"01,콜라,1500,10\", \"02,사이다,1400,2\"]\n"
      "max-connections = 100\n"
      "max-per-address = \"50\"\n"
      "io-threads = 2\n"
      "control = \"/run/dvm/control.sock\"\n"
      "control-group = \"root\"\n"
      "metrics = \"127.0.0.1:9102\"\n"
      "log = \"journal\"\n"
      "hold-hours = 0.5\n");
  NodeSettings expected = fromFile();
  expected.dvmId = 2;
  expected.x = 3;
  expected.y = 4;
  expected.listenAddress = "127.0.0.1";
  expected.port = 9002;
  expected.timeoutMs = 1500;
  expected.statePath = "/tmp/m2.db";
  expected.stateInit = true;
  expected.peers = {{1, 1, 2, "127.0.0.1", "127.0.0.1", 9001},
                    {3, 5, 6, "localhost", "127.0.0.1", 9003}};
  expected.items = {{"01", "콜라", 1500, 10}, {"02", "사이다", 1400, 2}};
  expected.maxConnections = 100;
  expected.maxPerAddress = 50;
  expected.ioThreads = 2;
  expected.controlPath = "/run/dvm/control.sock";
  expected.controlGroup = "root";
  // The id found for the group "root", which the file gives only by name.
  expected.controlGid = 0;
  expected.metricsAddress = "127.0.0.1";
  expected.metricsPort = 9102;
  expected.logTarget = "journal";
  expected.holdHours = 0.5;
  expectSettings(outcome, expected, "full file");
}

TEST_F(OptionsConfigFile, CommandLineWinsOverFile) {
  const std::string text =
      "id = 2\n"
      "port = 9002\n"
      "timeout-ms = 1500\n"
      "peer = [\"1,1,2,127.0.0.1,9001\", \"3,5,6,127.0.0.1,9003\"]\n"
      "item = [\"01,콜라,1500,10\", \"02,사이다,1400,2\"]\n"
      "state-init = true\n"
      "max-connections = 10\n";
  // Options after and before --config alike; one --peer replaces the
  // file's whole list.
  const Outcome outcome =
      parseFile(text, {"--port", "9100", "--peer", "4,0,0,127.0.0.1,9004",
                       "--state-init=false", "--max-connections", "20"});
  // Settings named only in the file, such as id and timeout-ms, stay in force. stateInit is not
  // set here because --state-init=false cancels the file's true and leaves the default.
  NodeSettings expected = fromFile();
  expected.dvmId = 2;
  expected.port = 9100;
  expected.timeoutMs = 1500;
  expected.peers = {{4, 0, 0, "127.0.0.1", "127.0.0.1", 9004}};
  expected.items = {{"01", "콜라", 1500, 10}, {"02", "사이다", 1400, 2}};
  expected.maxConnections = 20;
  // Follows from the merged total: the default of 512 is lowered to the 20 of the command line,
  // not to the 10 of the file.
  expected.maxPerAddress = 20;
  expectSettings(outcome, expected, "command line over file");

  // A file value that the command line replaces is not used, so not checked.
  NodeSettings overridden = fromFile();
  overridden.port = 9100;
  // Port 0 in the file would stop the program if it were used, so success here proves that the
  // replaced value is skipped.
  expectSettings(parseFile("port = 0\n", {"--port", "9100"}), overridden,
                 "bad port replaced");

  // The own-number check runs on the merged settings.
  expectFailure(parseFile(text, {"--id", "3"}),
                inFile() +
                    "line 4: peer \"3,5,6,127.0.0.1,9003\": machine number 3 "
                    "is this machine's own (--id)",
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
         // A single string may stand where a list of one entry is meant. The peer line is needed,
         // because number 3 would otherwise clash with a built-in machine.
         s->dvmId = 3;
         s->peers = {{2, 3, 4, "127.0.0.1", "127.0.0.1", 9002}};
       }},
      {"item = [\n"
       "  \"01,콜라,1500,10\",  # first\n"
       "\n"
       "  '02,사이다,1400,3' ,\n"
       "]\n",
       [](NodeSettings* s) {
         // The array runs over several lines with a comment, an empty line, a string in single
         // quotes and a trailing comma, all of which TOML permits.
         s->items = {{"01", "콜라", 1500, 10}, {"02", "사이다", 1400, 3}};
       }},
      {"item = [\"01,콜라#1,1500,10\"]\nport = 9005\n",
       [](NodeSettings* s) {
         // The # inside the quotes belongs to the name and does not begin a comment. The port on
         // the next line shows that reading carries on properly after it.
         s->items = {{"01", "콜라#1", 1500, 10}};
         s->port = 9005;
       }},
      {"at = '7,-8'\nport = +9_001\nid = \"4\"\n",
       [](NodeSettings* s) {
         // TOML's own integer syntax applies to a bare number, so +9_001 is 9001. As text the plus
         // sign is refused: --port "+9000" is an error on the command line.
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
         // The file starts with a UTF-8 byte order mark and ends its lines with CR LF; neither may
         // become part of a key or a value.
         s->dvmId = 4;
         s->x = 5;
         s->y = 5;
       }},
      // Whatever TOML allows: quoted keys, other integer forms, multi-line
      // strings.
      {"\"port\" = 0x2329\ntimeout-ms = 1_000\nstate = \"\"\"\nm.db\"\"\"\n",
       [](NodeSettings* s) {
         // 0x2329 is 2 * 4096 + 3 * 256 + 2 * 16 + 9 = 9001.
         s->port = 9001;
         s->timeoutMs = 1000;
         // TOML drops a line break that directly follows the opening three quotes, so the path is
         // "m.db" without a leading break.
         s->statePath = "m.db";
       }},
      {"hold-hours = 2\nio-threads = \"3\"\nstate-init = false\n",
       [](NodeSettings* s) {
         // A whole number is accepted where a fraction is allowed, and a string where a whole
         // number is wanted.
         s->holdHours = 2;
         s->ioThreads = 3;
       }},
      {"hold-hours = \"0.25\"\nstate-init = true\nmetrics = \"\"\n",
       [](NodeSettings* s) {
         s->holdHours = 0.25;
         s->stateInit = true;
       }},
      {"hold-hours = 1e-2\n", [](NodeSettings* s) { s->holdHours = 0.01; }},
  };
  for (const Case& c : cases) {
    NodeSettings expected = fromFile();
    c.edit(&expected);
    expectSettings(parseFile(c.text), expected, c.text);
  }
}

TEST_F(OptionsConfigFile, UnknownKeysAndWrongTypesAreNamedWithTheirLine) {
  struct Case {
    std::string text;
    std::string message;  // after "--config "FILE": "
  };
  // config and help are options on the command line but not settings in a file, so they are
  // unknown here. A dotted key, an inline table and a [header] are all reported as a table.
  // Strings may stand for numbers but not for true and false. For an array over several lines the
  // message names the line of the bad element: 3 for the second entry of peer.
  const std::vector<Case> cases = {
      {"tiemout-ms = 5\n", "line 1: unknown setting \"tiemout-ms\""},
      {"port = 9001\nconfig = \"x\"\n", "line 2: unknown setting \"config\""},
      {"help = true\n", "line 1: unknown setting \"help\""},
      {"id = 2\n[node]\nid = 3\n", "line 2: unknown table \"node\""},
      {"node.id = 2\n", "line 1: unknown table \"node\""},
      {"id = 2\nnode = { id = 3 }\n", "line 2: unknown table \"node\""},
      {"[port]\nvalue = 9001\n",
       "line 1: port must be a whole number or a string, not a table"},
      {"port = { value = 9001 }\n",
       "line 1: port must be a whole number or a string, not a table"},
      {"port = 1.5\n",
       "line 1: port must be a whole number or a string, not the number 1.5"},
      {"id = true\n",
       "line 1: id must be a whole number or a string, not the boolean true"},
      {"id = [1]\n",
       "line 1: id must be a whole number or a string, not an array"},
      {"at = 3\n", "line 1: at must be a string, not the whole number 3"},
      {"log = 1979-05-27\n",
       "line 1: log must be a string, not the date or time 1979-05-27"},
      {"state-init = \"yes\"\n",
       "line 1: state-init must be true or false, not the string \"yes\""},
      {"state-init = 1\n",
       "line 1: state-init must be true or false, not the whole number 1"},
      {"hold-hours = true\n",
       "line 1: hold-hours must be a number or a string, not the boolean "
       "true"},
      {"peer = []\n", "line 1: the array of peer is empty"},
      {"peer = [\n  \"2,3,4,127.0.0.1,9002\",\n  3,\n]\n",
       "line 3: peer must be a string or an array of strings, not the whole "
       "number 3"},
      {"[[item]]\ncode = \"01\"\n",
       "line 1: item must be a string or an array of strings, not a table"},
  };
  // The prefix with the file's path is added here, because the path depends on the temporary
  // directory and cannot be written in the table.
  for (const Case& c : cases) {
    expectFailure(parseFile(c.text), inFile() + c.message, c.text);
  }
}

// The wording after the line is the TOML reader's own.
TEST_F(OptionsConfigFile, MalformedTomlIsNamedWithItsLine) {
  struct Case {
    std::string text;
    int line;
    std::string key;  // named in the message when not empty
  };
  const std::vector<Case> cases = {
      {"port = 9001\n\nport = 9002\n", 3, "port"},
      {"item = [\n\"01,a,1,1\"\n]\nitem = [\n\"02,b,1,1\"\n]\n", 4, "item"},
      {"[node]\nid = 1\n[node]\n", 3, "node"},
      {"garbage line\n", 1, ""},
      {"= 5\n", 1, ""},
      {"id = 2\nport = 9001\nstate = \"abc\n", 3, ""},
      {"state = 'abc\n", 1, ""},
      {"state = \"a\\qb\"\n", 1, ""},
      {"port = 9001 9002\n", 1, ""},
      {"at = 3,4\n", 1, ""},
      {"port = 9__000\n", 1, ""},
      {"id =\n", 1, ""},
      {"state = \"\xFF\"\n", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome outcome = parseFile(c.text);
    EXPECT_FALSE(outcome.parsed.run);
    EXPECT_EQ(outcome.parsed.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    const std::string start =
        "dvm: " + inFile() + "line " + std::to_string(c.line) + ": ";
    EXPECT_EQ(outcome.err.rfind(start, 0), 0u) << outcome.err;
    // There must be some text between the prefix and the final line break. Its wording is left
    // open, since it comes from the TOML reader.
    EXPECT_GT(outcome.err.size(), start.size() + 1) << outcome.err;
    // The search starts after the prefix, so that a key occurring in the path cannot satisfy it.
    // An empty key is found at once, which lets rows without a key pass.
    EXPECT_NE(outcome.err.find(c.key, start.size()), std::string::npos)
        << outcome.err;
    // The first line break must be the last character, so the message is exactly one line however
    // the reader words or formats it.
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
  }
}

TEST_F(OptionsConfigFile, BadValuesNameTheFileTheLineAndTheKey) {
  struct Case {
    std::string text;
    std::string message;  // after "--config "FILE": "
  };
  // These values have the right type but break a rule of the setting. Messages use the file's
  // names, without dashes, and speak of "(id)" where a number set on the command line gives
  // "(--id)". An item that repeats a code is named by the line of its own entry, here 3, not the
  // line where the array begins.
  const std::vector<Case> cases = {
      {"id = 2\nport = 0\n",
       "line 2: port: \"0\" is not a port number from 1 to 65535"},
      {"item = [\n  \"01,콜라,1500,1\",\n  \"01,물,1,1\",\n]\n",
       "line 3: item \"01,물,1,1\": the code \"01\" is given twice"},
      {"id = 3\n",
       "line 1: id: 3 is the number of a built-in other machine; give the "
       "other machines with peer"},
      {"id = 2\npeer = \"2,0,0,127.0.0.1,9002\"\n",
       "line 2: peer \"2,0,0,127.0.0.1,9002\": machine number 2 is this "
       "machine's own (id)"},
      {"max-connections = 10\nmax-per-address = 11\n",
       "line 2: max-per-address: 11 is more than max-connections (10)"},
      {"metrics = \"127.0.0.1:x\"\n",
       "line 1: metrics: \"x\" is not a port number from 0 to 65535"},
      {"control-group = \"dvm-no-such-group\"\n",
       "line 1: control-group: \"dvm-no-such-group\" is not a group on this "
       "system"},
      {"hold-hours = -0.5\n",
       "line 1: hold-hours: \"-0.5\" is not a number of hours (more than 0, "
       "at most 1000000)"},
      {"hold-hours = nan\n",
       "line 1: hold-hours: \"nan\" is not a number of hours (more than 0, "
       "at most 1000000)"},
  };
  for (const Case& c : cases) {
    expectFailure(parseFile(c.text), inFile() + c.message, c.text);
  }
}

TEST_F(OptionsConfigFile, UnreadableFilesStop) {
  // A device that never ends is cut off rather than read forever.
  for (const std::string& path :
       {dir_.file("missing.toml"), dir_.file(""), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // Calls parse directly, because parseFile would first create the file it names.
    const Outcome outcome = parse({"--config", path});
    EXPECT_FALSE(outcome.parsed.run);
    EXPECT_EQ(outcome.parsed.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    // Only the start of the message is fixed; the reason after it differs from path to path.
    const std::string start =
        "dvm: --config \"" + path + "\": cannot read the file: ";
    EXPECT_EQ(outcome.err.rfind(start, 0), 0u) << outcome.err;
    EXPECT_GT(outcome.err.size(), start.size() + 1) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
  }
}

// A running node reads its settings again from the arguments it kept.
TEST_F(OptionsConfigFile, ParsingAgainGivesEqualSettingsAndSeesChanges) {
  // Includes a host name and a group name, so that both lookups are repeated in the second parse
  // and must give the same result. Its five lines also fix the line number expected at the end of
  // the test.
  const std::string text =
      "id = 2\n"
      "peer = [\"1,1,2,localhost,9001\"]\n"
      "control-group = \"root\"\n"
      "metrics = \"127.0.0.1:0\"\n"
      "hold-hours = 0.01\n";
  const Outcome first = parseFile(text, {"--timeout-ms", "700"});
  ASSERT_TRUE(first.parsed.run) << first.err;
  // A reference into `first`, which stays alive and unchanged to the end of the test while the
  // file behind it is rewritten.
  const NodeSettings& kept = first.parsed.settings;
  const std::vector<std::string> arguments = {"dvm", "--config", file(),
                                              "--timeout-ms", "700"};
  EXPECT_EQ(kept.arguments, arguments);
  EXPECT_EQ(kept.configPath, file());

  std::ostringstream out;
  std::ostringstream err;
  // Uses the overload that takes a list. The kept arguments already begin with "dvm", so they are
  // passed as they are and nothing is put in front.
  const ParsedOptions again = parseOptions(kept.arguments, out, err);
  EXPECT_TRUE(again.run);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(again.settings, kept);

  writeFile(dir_.file("node.toml"), text + "port = 9012\n");
  const ParsedOptions changed = parseOptions(kept.arguments, out, err);
  // Only the port may differ from the settings read before; the kept arguments and the path stay
  // equal although the file has changed.
  NodeSettings expected = kept;
  expected.port = 9012;
  EXPECT_TRUE(changed.run);
  EXPECT_EQ(changed.settings, expected);

  writeFile(dir_.file("node.toml"), text + "port = 0\n");
  const ParsedOptions broken = parseOptions(kept.arguments, out, err);
  EXPECT_FALSE(broken.run);
  EXPECT_EQ(broken.exitStatus, 2);
  EXPECT_EQ(err.str(), "dvm: " + inFile() +
                           "line 6: port: \"0\" is not a port number from 1 "
                           "to 65535\n");
  EXPECT_EQ(out.str(), "");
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
    // Stops the whole test rather than going on, because the checks below index `machines` and
    // rely on its having three elements.
    ASSERT_TRUE(outcome.parsed.run) << file << ": " << outcome.err;
    machines.push_back(outcome.parsed.settings);
  }
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const NodeSettings& machine = machines[i];
    SCOPED_TRACE("machine " + std::to_string(i + 1));
    EXPECT_EQ(machine.dvmId, static_cast<int>(i + 1));
    EXPECT_EQ(machine.listenAddress, "127.0.0.1");
    // The list that this machine should hold, built from the files of the others. It follows
    // ascending machine numbers, and vectors compare in order, so each sample file has to list its
    // peers in that order too.
    std::vector<PeerSetting> others;
    for (const NodeSettings& other : machines) {
      // Compares addresses, not values. Both references point into `machines`, so this skips
      // exactly the machine being checked.
      if (&other == &machine) continue;
      others.push_back({other.dvmId, other.x, other.y, "127.0.0.1", "127.0.0.1",
                        other.port});
    }
    EXPECT_EQ(machine.peers, others);
    // Every machine is measured against machine 2. The equal sizes must be established first,
    // since the loop below indexes both lists. Counts are left out of the comparison, because the
    // stock is meant to differ.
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
  // The sum of the horizontal and vertical distances. The arguments are positions in `machines`,
  // so distance(0, 1) lies between machines 1 and 2.
  const auto distance = [&](int a, int b) {
    return std::abs(machines[a].x - machines[b].x) +
           std::abs(machines[a].y - machines[b].y);
  };
  EXPECT_LT(distance(0, 1), distance(0, 2));
  // Becomes true as soon as one item is scarcer on machine 1 than on both others, so either of
  // them could make up a shortage there.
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
  const std::string out = dir.file("out");
  const std::string err = dir.file("err");
  // Port 0 is refused; were it taken, the node would bind an ephemeral port
  // and the time limit would end it.
  const std::string command = std::string("timeout 20 '") + DVM_BINARY +
                              "' --port 0 --listen 127.0.0.1 </dev/null >'" +
                              out + "' 2>'" + err + "'";
  // The shell started here handles the redirections, and the single quotes keep paths with blanks
  // in one piece. When its limit runs out, timeout itself exits with 124, so a node that did start
  // would fail the check for 2 instead of hanging the test.
  const int status = std::system(command.c_str());
  // system returns a wait status, not an exit code. WEXITSTATUS has a meaning only if the process
  // ended normally, hence the assertion before it.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(slurp(err),
            "dvm: --port: \"0\" is not a port number from 1 to 65535\n");
  EXPECT_EQ(slurp(out), "");
}

TEST(OptionsSearch, ModeAndMarkingDown) {
  NodeSettings nearest;
  nearest.searchMode = SearchMode::kNearest;
  expectSettings(parse({"--search", "nearest"}), nearest, "nearest");
  // "all" is the default mode, so naming it must leave the settings unchanged.
  expectSettings(parse({"--search", "all"}), NodeSettings(), "all");
  NodeSettings marking;
  marking.markDown = true;
  expectSettings(parse({"--mark-down"}), marking, "mark-down");
  // The mode is matched exactly: no abbreviation and no capitals. An empty value is an error here,
  // whereas for --metrics or --place it means "not given".
  for (const char* bad : {"near", "ALL", ""}) {
    expectFailure(parse({"--search", bad}),
                  std::string("--search: \"") + bad +
                      "\" is not a search mode (all or nearest)",
                  bad);
  }
  NodeSettings unhedged;
  // 0 is a valid value that turns the second connection off, so the range starts at 0 and not at 1
  // as for --timeout-ms.
  unhedged.hedgeMs = 0;
  expectSettings(parse({"--hedge-ms", "0"}), unhedged, "hedge-ms 0");
  expectFailure(parse({"--hedge-ms", "60001"}),
                "--hedge-ms: \"60001\" is not a time in milliseconds from 0 "
                "to 60000",
                "hedge-ms too large");
}

// One fleet file for every machine: each finds itself by its number.
class OptionsFleetFile : public ::testing::Test {
 protected:
  // Writes `text` to fleet.toml and puts --fleet before `args`. A second call in the same test
  // overwrites the file, so an earlier Outcome no longer matches what is on disk.
  Outcome parseFleet(const std::string& text, std::vector<std::string> args) {
    writeFile(file(), text);
    args.insert(args.begin(), {"--fleet", file()});
    return parse(args);
  }
  std::string file() const { return dir_.file("fleet.toml"); }
  std::string inFile() const { return "--fleet \"" + file() + "\": "; }

  TempDir dir_;
};

constexpr char kFleet[] =
    "# ID,X,Y,HOST,PORT of every machine of the fleet\n"
    "machine = [\n"
    "  \"1,1,2,127.0.0.1,9001\",\n"
    "  \"2,3,4,127.0.0.1,9002\",\n"
    "  \"3,-5,6,127.0.0.3,9000\",\n"
    "]\n";

TEST_F(OptionsFleetFile, EachMachineFindsItselfAndAsksTheOthersInFileOrder) {
  // Position, port and own address come from the entry with the number given by --id, and the
  // remaining entries become the peers. listenAddress is not taken from the entry and keeps its
  // default.
  NodeSettings two;
  two.dvmId = 2;
  two.x = 3;
  two.y = 4;
  two.port = 9002;
  two.fleetAddress = "127.0.0.1";
  two.peers = {{1, 1, 2, "127.0.0.1", "127.0.0.1", 9001},
               {3, -5, 6, "127.0.0.3", "127.0.0.3", 9000}};
  expectSettings(parseFleet(kFleet, {"--id", "2"}), two, "machine 2");
  // A --port of its own and an --at that agrees.
  two.port = 9500;
  // An explicit port wins over the 9002 of the entry. The position cannot be overridden in this
  // way: --at may only repeat what the file says, and "3, 4" matches 3,4 once the blanks are
  // dropped.
  expectSettings(
      parseFleet(kFleet, {"--id", "2", "--at", "3, 4", "--port", "9500"}), two,
      "own port");
  // The port is not set here because the entry of machine 3 names 9000, which is the default as
  // well.
  NodeSettings three;
  three.dvmId = 3;
  three.x = -5;
  three.y = 6;
  three.fleetAddress = "127.0.0.3";
  three.peers = {{1, 1, 2, "127.0.0.1", "127.0.0.1", 9001},
                 {2, 3, 4, "127.0.0.1", "127.0.0.1", 9002}};
  expectSettings(parseFleet(kFleet, {"--id", "3"}), three, "machine 3");
  // Machine 1 needs no --id; the built-in machines 2 and 3 do not clash.
  const Outcome one = parseFleet(kFleet, {});
  ASSERT_TRUE(one.parsed.run) << one.err;
  // The port 9001 comes from the first entry, which was chosen by the default number 1.
  EXPECT_EQ(one.parsed.settings.port, 9001);
  EXPECT_EQ(one.parsed.settings.peers.size(), 2u);
}

// A place after the port names where each machine stands; this machine
// takes its own from its entry unless --place is given.
TEST_F(OptionsFleetFile, PlacesComeFromTheEntries) {
  const std::string fleet =
      "machine = [\n"
      "  \"1,1,2,127.0.0.1,9001,1층 로비\",\n"
      "  \"2,3,4,127.0.0.1,9002, 정문 앞, 주차장 쪽 \",\n"
      "  \"3,5,6,127.0.0.1,9003\",\n"
      "]\n";
  NodeSettings two;
  two.dvmId = 2;
  two.x = 3;
  two.y = 4;
  two.port = 9002;
  // The text after the fifth comma, inner comma included, with the outer blanks dropped. The same
  // rule applies to --peer.
  two.place = "정문 앞, 주차장 쪽";
  two.fleetAddress = "127.0.0.1";
  two.peers = {{1, 1, 2, "127.0.0.1", "127.0.0.1", 9001, "1층 로비"},
               {3, 5, 6, "127.0.0.1", "127.0.0.1", 9003, ""}};
  expectSettings(parseFleet(fleet, {"--id", "2"}), two, "from the entry");
  // With --place given, only this machine's own place changes; the places of the peers still come
  // from the file.
  two.place = "옥상";
  expectSettings(parseFleet(fleet, {"--id", "2", "--place", "옥상"}), two,
                 "given");
}

TEST_F(OptionsFleetFile, BadFleetsStopWithOneLineAndStatus2) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
    std::string message;  // after the file's name, unless it starts "--"
  };
  const std::vector<Case> cases = {
      {kFleet, {"--id", "2", "--at", "3,5"}, ""},
      {kFleet, {"--id", "7"}, "machine 7 (--id) is not in the file"},
      {kFleet,
       {"--id", "2", "--peer", "5,1,1,127.0.0.1,9005"},
       "--peer cannot be given with --fleet: the fleet file lists the other "
       "machines"},
      {"machine = [\"1,1,2,127.0.0.1,9001\", \"1,3,4,127.0.0.1,9002\"]\n",
       {},
       "line 1: machine \"1,3,4,127.0.0.1,9002\": machine number 1 is given "
       "twice"},
      {"machine = [\n\"1,1,2,127.0.0.1,9001\",\n\"2,3,4,127.0.0.1,0\"]\n",
       {},
       "line 3: machine \"2,3,4,127.0.0.1,0\": \"0\" is not a port number "
       "from 1 to 65535"},
      {"machine = [\"1,1,2,127.0.0.1,9001\", \"2,3,4,127.0.0.1\"]\n",
       {},
       "line 1: machine \"2,3,4,127.0.0.1\": expected ID,X,Y,HOST,PORT"},
      {"machine = [\"1,1,2,127.0.0.1,9001\", 2]\n",
       {},
       "line 1: machine must be a string, not the whole number 2"},
      {"machines = [\"1,1,2,127.0.0.1,9001\"]\n",
       {},
       "line 1: unknown setting \"machines\"; a fleet file holds machine "
       "only"},
      {"peer = 3\n",
       {},
       "line 1: unknown setting \"peer\"; a fleet file holds machine only"},
      {"", {}, "expected machine = [\"ID,X,Y,HOST,PORT\", ...]"},
      // Two machines cannot listen at one address and port, however the
      // host is written.
      {"machine = [\n\"1,1,2,127.0.0.1,9001\",\n\"2,3,4,localhost,9001\"]\n",
       {},
       "line 3: machine \"2,3,4,localhost,9001\": 127.0.0.1:9001 is the "
       "address of machine 1 (line 2) as well"},
      {"machine = [\"1,1,2,127.0.0.1,9001,\", "
       "\"2,3,4,127.0.0.1,9002,a\\tb\"]\n",
       {},
       "line 1: machine \"2,3,4,127.0.0.1,9002,a\tb\": the place \"a\tb\" "
       "holds a control character"},
      {"machine = [\n", {}, ""},
  };
  for (const Case& c : cases) {
    const Outcome outcome = parseFleet(c.text, c.args);
    SCOPED_TRACE(c.text + joined(c.args));
    EXPECT_FALSE(outcome.parsed.run);
    EXPECT_EQ(outcome.parsed.exitStatus, 2);
    // A row takes one of three forms. An empty message asks only that the file is named, one that
    // starts with "--" follows "dvm: " directly, and any other comes after the file's path.
    if (c.message.empty()) {
      EXPECT_NE(outcome.err.find(file()), std::string::npos) << outcome.err;
    } else if (c.message.rfind("--", 0) == 0) {
      EXPECT_EQ(outcome.err, "dvm: " + c.message + "\n");
    } else {
      EXPECT_EQ(outcome.err, "dvm: " + inFile() + c.message + "\n");
    }
  }
  // An --at that disagrees names both positions.
  EXPECT_EQ(parseFleet(kFleet, {"--id", "2", "--at", "3,5"}).err,
            "dvm: --at \"3,5\" disagrees with " + inFile() +
                "line 4: machine \"2,3,4,127.0.0.1,9002\", which puts it at "
                "3,4\n");
  EXPECT_EQ(parse({"--fleet", dir_.file("missing.toml")}).parsed.exitStatus, 2);
}

// A reload reads the fleet file again: the same arguments see a changed
// file.
TEST_F(OptionsFleetFile, ParsingAgainSeesTheChangedFile) {
  const Outcome before = parseFleet(kFleet, {"--id", "2"});
  ASSERT_TRUE(before.parsed.run);
  // Machine 2 has to remain in the new file, because the kept arguments still say --id 2 and a
  // number without an entry is an error. Machines 1 and 3 go and machine 4 arrives.
  writeFile(file(),
            "machine = [\"2,3,4,127.0.0.1,9002\", \"4,0,0,127.0.0.4,9000\"]\n");
  std::ostringstream out;
  std::ostringstream err;
  const ParsedOptions after =
      parseOptions(before.parsed.settings.arguments, out, err);
  ASSERT_TRUE(after.run) << err.str();
  // Checked with ASSERT because the next line reads the first element, which an empty list does
  // not have.
  ASSERT_EQ(after.settings.peers.size(), 1u);
  EXPECT_EQ(after.settings.peers[0].dvmId, 4);
}

}  // namespace
