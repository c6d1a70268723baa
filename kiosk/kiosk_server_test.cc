#include "kiosk/kiosk_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/fake_peer_link.h"

namespace {

using nlohmann::json;

// A kiosk server on 127.0.0.1, any free port, over machine 1 with 10 units
// of 01.
class KioskServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Item cola("01", "콜라", 1500);
    dvm = std::make_unique<DVM>(
        1, Location(1, 2), std::map<Item, int>{{cola, 10}},
        std::list<Item>{cola}, std::list<Sale>{}, std::list<OtherDVM>{},
        MachineLinks{nullptr, &link, nullptr, nullptr});
    api = std::make_unique<KioskApi>(
        dvm.get(), KioskSettings{},
        [](const DVM&, int) { return std::size_t{1000}; });
    server = std::make_unique<KioskServer>(api.get(), KioskServerOptions{});
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    own = "127.0.0.1:" + std::to_string(server->port());
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       httplib::Headers headers = {}) {
    return client->Post(path.c_str(), headers, body, "application/json");
  }

  FakePeerLink link;
  std::unique_ptr<DVM> dvm;
  std::unique_ptr<KioskApi> api;
  std::unique_ptr<KioskServer> server;
  std::unique_ptr<httplib::Client> client;
  std::string own;
};

TEST_F(KioskServerTest, ServesThePageAndItsApi) {
  const auto page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/kiosk.js\""), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy")
                .find("default-src 'self'"),
            std::string::npos);
  for (const char* path : {"/kiosk.js", "/kiosk.css"}) {
    const auto asset = client->Get(path);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->status, 200) << path;
    EXPECT_FALSE(asset->body.empty()) << path;
  }
  const auto missing = client->Get("/../etc/passwd");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  const auto catalogue = client->Get("/api/catalogue");
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(json::parse(catalogue->body).at("items").size(), 1u);

  const auto bought = post("/api/purchase", R"({"code":"01","count":4})",
                           {{"Origin", "http://" + own}});
  ASSERT_TRUE(bought);
  EXPECT_EQ(bought->status, 200);
  EXPECT_EQ(json::parse(bought->body).at("outcome"), "sold_here");
  EXPECT_EQ(dvm->unitsOf("01"), 6);
}

TEST_F(KioskServerTest, RefusesForeignHostsOriginsAndOddBodies) {
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string contentType;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"foreign host",
       {{"Host", "evil.example:" + port}},
       "application/json",
       R"({"code":"01","count":1})",
       403},
      {"own port elsewhere",
       {{"Host", "192.0.2.1:" + port}},
       "application/json",
       R"({"code":"01","count":1})",
       403},
      {"foreign origin",
       {{"Origin", "http://evil.example"}},
       "application/json",
       R"({"code":"01","count":1})",
       403},
      {"form post",
       {},
       "application/x-www-form-urlencoded",
       "code=01&count=1",
       415},
      {"not JSON", {}, "application/json", "{code:01", 400},
      {"not an object", {}, "application/json", "[1,2]", 400},
      {"too large",
       {},
       "application/json",
       R"({"code":"01","count":1,"pad":")" + std::string(5000, 'x') + "\"}",
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply =
        client->Post("/api/purchase", c.headers, c.body, c.contentType.c_str());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  const auto page = client->Get("/", {{"Host", "evil.example:" + port}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  EXPECT_EQ(dvm->unitsOf("01"), 10);
}

TEST_F(KioskServerTest, OwnHostIsTheBoundAddressOrLocalhostAtItsPort) {
  const std::string port = std::to_string(server->port());
  const std::string other = std::to_string(server->port() == 1 ? 2 : 1);
  EXPECT_TRUE(server->isOwnHost("127.0.0.1:" + port));
  EXPECT_TRUE(server->isOwnHost("localhost:" + port));
  EXPECT_FALSE(server->isOwnHost("127.0.0.1:" + other));
  EXPECT_FALSE(server->isOwnHost("127.0.0.2:" + port));
  EXPECT_FALSE(server->isOwnHost("localhost.evil.example:" + port));
  EXPECT_FALSE(server->isOwnHost("127.0.0.1"));
  EXPECT_FALSE(server->isOwnHost(""));
}

TEST(KioskServerStartTest, AddressInUseIsReported) {
  FakePeerLink link;
  DVM dvm(1, Location(1, 2), {}, {}, {}, {},
          MachineLinks{nullptr, &link, nullptr, nullptr});
  KioskApi api(&dvm, KioskSettings{},
               [](const DVM&, int) { return std::size_t{1000}; });
  KioskServer first(&api, KioskServerOptions{});
  std::string error;
  ASSERT_TRUE(first.start(&error)) << error;
  KioskServer second(&api, KioskServerOptions{"127.0.0.1", first.port()});
  EXPECT_FALSE(second.start(&error));
  EXPECT_EQ(error,
            "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                ": Address already in use");
  second.stop();
  first.stop();
  first.stop();
}

}  // namespace
