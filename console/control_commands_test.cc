/*
 * Checks handleControlRequest from JSON text to reply, with FakeMachineControl in the machine's
 * place recording each call as one line of text. One table of requests has to be refused before a
 * call is made, another has to lead to exactly one call with the right arguments. The last two
 * tests compare whole replies, first for values the machine returns, then for its refusals and a
 * thrown failure. Messages are matched to the letter, so rewording one in the code means rewording
 * it here.
 */
#include "console/control_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_machine_control.h"

namespace {

using nlohmann::json;

struct BadCase {
  const char* request;
  const char* error;
};

TEST(ControlCommandsTest, BadRequestsGetAnErrorAndCallNothing) {
  // The units cases show the order of the checks. "5" and 5.5 fail on their type, so the message
  // leaves the value out; 10001 and -1 fail on the range and are echoed. 0 passes the field's
  // range of 0 to 10000 and is refused by the restock runner, whose message starts the range at 1.
  const std::vector<BadCase> cases = {
      {R"([1])", "a request must be a JSON object"},
      {R"({})", "a request needs \"command\" as a string"},
      {R"({"command":7})", "a request needs \"command\" as a string"},
      {R"({"command":"sell"})", "unknown command \"sell\""},
      {R"({"command":"stock","probe":true})", "stock takes no field \"probe\""},
      {R"({"command":"restock","units":5})", "missing \"code\""},
      {R"({"command":"restock","code":1,"units":5})",
       "\"code\" must be a string"},
      {R"({"command":"restock","code":"","units":5})",
       "\"code\" must hold 1 to 64 bytes"},
      {R"({"command":"restock","code":"01"})", "missing \"units\""},
      {R"({"command":"restock","code":"01","units":"5"})",
       "\"units\" must be a whole number 0 to 10000"},
      {R"({"command":"restock","code":"01","units":5.5})",
       "\"units\" must be a whole number 0 to 10000"},
      {R"({"command":"restock","code":"01","units":-1})",
       "\"units\" must be a whole number 0 to 10000, not -1"},
      {R"({"command":"restock","code":"01","units":0})",
       "\"units\" must be a whole number 1 to 10000 without \"set\", not 0"},
      {R"({"command":"restock","code":"01","units":10001})",
       "\"units\" must be a whole number 0 to 10000, not 10001"},
      {R"({"command":"restock","code":"01","units":18446744073709551615})",
       "\"units\" must be a whole number 0 to 10000, not 18446744073709551615"},
      {R"({"command":"restock","code":"01","units":-1,"set":true})",
       "\"units\" must be a whole number 0 to 10000, not -1"},
      {R"({"command":"restock","code":"01","units":5,"set":1})",
       "\"set\" must be true or false"},
      {R"({"command":"audit","reset":"yes"})",
       "\"reset\" must be true or false"},
      {R"({"command":"release"})", "missing \"code\""},
      {R"({"command":"peers","probe":null})",
       "\"probe\" must be true or false"},
      {R"({"command":"codes","kind":"redeemed"})",
       "\"kind\" must be one of held, issued, not \"redeemed\""},
      {R"({"command":"codes","limit":0})",
       "\"limit\" must be a whole number 1 to 10000, not 0"},
      {R"({"command":"events","limit":10001})",
       "\"limit\" must be a whole number 1 to 10000, not 10001"},
      {R"({"command":"events","since":-5})",
       "\"since\" must be a time in seconds since 1970 (0 or more)"},
      {R"({"command":"events","kind":7})", "\"kind\" must be a string"},
      {R"({"command":"events","code":"ab3cd"})",
       "events takes no field \"code\""},
      {R"({"command":"backup"})", "missing \"path\""},
      {R"({"command":"backup","path":"copy.db"})",
       "\"path\" must be an absolute path, not \"copy.db\""},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.request);
    // A fresh machine for each case, so that calls() holds only what this request caused.
    FakeMachineControl machine;
    const json reply = handleControlRequest(json::parse(c.request), machine);
    // The parentheses around json{...} keep the macro from splitting its arguments at the commas
    // inside the braces.
    EXPECT_EQ(
        reply,
        (json{{"ok", false}, {"kind", "bad_request"}, {"error", c.error}}));
    EXPECT_TRUE(machine.calls().empty());
  }
}

TEST(ControlCommandsTest, GoodRequestsCallTheMachineOnceWithTheirArguments) {
  // The second text of a pair is the line the fake records, with defaults filled in: a bare codes
  // request becomes "codes all 0 100", that is both kinds, from time 0, at most 100 rows. A "-"
  // stands for no kind of event. "set" and "probe" given as false have to act as if left out, and
  // 10000 is the upper end of its range.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"command":"status"})", "status"},
      {R"({"command":"stock"})", "stock"},
      {R"({"command":"restock","code":"01","units":5})", "restock 01 5 add"},
      {R"({"command":"restock","code":"01","units":10000,"set":false})",
       "restock 01 10000 add"},
      {R"({"command":"restock","code":"02","units":0,"set":true})",
       "restock 02 0 set"},
      {R"({"command":"reload"})", "reload"},
      {R"({"command":"audit"})", "audit"},
      {R"({"command":"audit","reset":true})", "audit reset"},
      {R"({"command":"codes"})", "codes all 0 100"},
      {R"({"command":"codes","kind":"held","since":1700000000,"limit":5})",
       "codes held 1700000000 5"},
      {R"({"command":"codes","kind":"issued","limit":10000})",
       "codes issued 0 10000"},
      {R"({"command":"events"})", "events - 0 100"},
      {R"({"command":"events","kind":"sale","since":0,"limit":1})",
       "events sale 0 1"},
      {R"({"command":"backup","path":"/var/lib/dvm/copy.db"})",
       "backup /var/lib/dvm/copy.db"},
      {R"({"command":"release","code":"ab3cd"})", "release ab3cd"},
      {R"({"command":"peers","probe":false})", "peers"},
      {R"({"command":"peers","probe":true})", "peers probe"},
  };
  for (const auto& [request, call] : cases) {
    SCOPED_TRACE(request);
    FakeMachineControl machine;
    const json reply = handleControlRequest(json::parse(request), machine);
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_TRUE(reply.contains("result"));
    // Comparing the whole list also catches a second call, not just a wrong one.
    EXPECT_EQ(machine.calls(), std::vector<std::string>{call});
  }
}

TEST(ControlCommandsTest, ResultsCarryTheMachinesValues) {
  FakeMachineControl machine;
  // Both sides are parsed JSON, so spacing and the order of keys do not matter, while the order of
  // rows in an array does.
  EXPECT_EQ(handleControlRequest(
                json::parse(R"({"command":"restock","code":"02","units":4})"),
                machine),
            json::parse(R"({"ok":true,"result":{"code":"02","name":"사이다",
                "price":1400,"units":7,"held":2}})"));
  // The rows of one array differ by kind: a held code has "from", an issued one "collect_at" and
  // "expired". The issued code aged 4000 seconds is still open, the one aged 90000 (25 hours) has
  // expired.
  EXPECT_EQ(
      handleControlRequest(json::parse(R"({"command":"codes"})"), machine),
      json::parse(R"({"ok":true,"result":[
                {"kind":"held","code":"ab3cd","item_code":"02","units":2,
                 "from":2,"age_seconds":125},
                {"kind":"issued","code":"x9y8z","item_code":"01","units":1,
                 "collect_at":3,"age_seconds":4000,"expired":false},
                {"kind":"issued","code":"old01","item_code":"02","units":2,
                 "collect_at":3,"age_seconds":90000,"expired":true}]})"));
}

TEST(ControlCommandsTest, RefusalsAndFailuresSayWhy) {
  FakeMachineControl machine;
  EXPECT_EQ(handleControlRequest(
                json::parse(R"({"command":"restock","code":"09","units":1})"),
                machine),
            (json{{"ok", false},
                  {"kind", "refused"},
                  {"error", "unknown item \"09\""}}));
  EXPECT_EQ(
      handleControlRequest(
          json::parse(R"({"command":"release","code":"zzzzz"})"), machine),
      (json{{"ok", false},
            {"kind", "refused"},
            {"error", "no held code \"zzzzz\""}}));
  // "failed" is the answer to an exception, so this text has to reach the reply through the last
  // catch clause of handleControlRequest.
  machine.failWith("state file write failed: disk I/O error");
  EXPECT_EQ(
      handleControlRequest(json::parse(R"({"command":"stock"})"), machine),
      (json{{"ok", false},
            {"kind", "failed"},
            {"error", "state file write failed: disk I/O error"}}));
}

}  // namespace
