#include "console/check_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "domain/mutex.h"
#include "tests/silent_name_service.h"

namespace {

const std::vector<std::string> kArguments = {"dvm", "--peer",
                                             "2,3,4,vending-2.example,9002",
                                             "--item", "01,콜라,1500,10"};

// The other machines' names are looked up through the given lookup.
TEST(CheckConfigTest, PrintsThePeersAsLookedUp) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = checkConfig(kArguments, out, err,
                                 [](const std::string& host, std::string* ip) {
                                   if (host != "vending-2.example")
                                     return LookupStatus::kNotFound;
                                   *ip = "192.0.2.12";
                                   return LookupStatus::kFound;
                                 });
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_NE(out.str().find("  2 at (3, 4)  vending-2.example (192.0.2.12)"
                           ":9002\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(err.str(), "");
}

// A name service that never answers fails the check at the reload's time
// limit, with the line a reload refused for it gives, instead of holding
// the start or the reload that runs the check.
TEST(CheckConfigTest, HostNotLookedUpInTimeIsTheFault) {
  auto silent = std::make_shared<SilentNameService>();
  std::ostringstream out;
  std::ostringstream err;
  const int status = checkConfig(kArguments, out, err,
                                 [silent](const std::string&, std::string* ip) {
                                   return silent->lookUp(ip);
                                 });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "dvm: --peer \"2,3,4,vending-2.example,9002\": the host "
            "\"vending-2.example\" was not looked up in time (no answer from "
            "the name service)\n");
  EXPECT_TRUE(silent->waitAsked());
  silent->release();
}

}  // namespace
