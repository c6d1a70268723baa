/*
 * Runs an HttpServer on the loopback address at a free port and sends it real requests. The
 * fixture's server answers through a Gate that keeps a request on its worker until the test lets
 * it go, so a test can watch the loop and stop() while an answer is under way. A second server,
 * with no gate, gives one large and one small body to check compression against the
 * Accept-Encoding lines.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "domain/mutex.h"
#include "net/gzip.h"
#include "net/server_loop.h"
#include "tests/test_http.h"

namespace {

// Holds the requests for /wait until let go; answers everything else at
// once with the method and path.
class Gate {
 public:
  // The text is built before the lock, and only /wait goes on to the shared state, so an answer
  // given on the loop thread never blocks here.
  HttpAnswer answer(const HttpRequest& request) EXCLUDES(mutex_) {
    HttpAnswer answer;
    answer.body = request.method + " " + request.path + " " + request.body;
    if (request.path != "/wait") return answer;
    MutexLock lock(mutex_);
    ++waiting_;
    changed_.notifyAll();
    while (!open_) changed_.wait(mutex_);
    return answer;
  }
  // The count only grows, so this returns at once when enough requests have already arrived, even
  // if they have been let go since.
  void waitFor(int waiting) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (waiting_ < waiting) changed_.wait(mutex_);
  }
  void open() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    open_ = true;
    changed_.notifyAll();
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  int waiting_ GUARDED_BY(mutex_) = 0;
  bool open_ GUARDED_BY(mutex_) = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions options;
    options.maxBodyBytes = 64;
    // The second function must pick the same path that the gate holds; if /wait ran on the loop,
    // it would block the requests after it.
    server = std::make_unique<HttpServer>(
        loop, options,
        [this](const HttpRequest& request) { return gate.answer(request); },
        [](const HttpRequest& request) { return request.path == "/wait"; });
    std::string error;
    ASSERT_TRUE(server->start("127.0.0.1", 0, &error)) << error;
  }

  // The port is read here and copied, so the task never touches `server`, which another thread may
  // be stopping. The long timeout leaves room for the gate.
  std::future<HttpReply> callLater(const std::string& path) {
    const int port = server->port();
    return std::async(std::launch::async, [port, path] {
      HttpCall call;
      call.target = path;
      call.timeoutMs = 20000;
      return httpCall("127.0.0.1", port, call);
    });
  }

  // Declared before the server, as is the gate, so that both outlive it: members are destroyed in
  // reverse order.
  ServerLoop loop{1};
  Gate gate;
  std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, ABlockingAnswerHoldsNeitherTheLoopNorTheStop) {
  auto waiting = callLater("/wait");
  // Without this wait the next requests might run before the worker is taken and prove nothing.
  gate.waitFor(1);
  // The one worker is taken; the loop still answers.
  const HttpReply now = httpRequest("127.0.0.1", server->port(), "/now?x=1");
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body, "GET /now ");
  HttpCall post;
  post.method = "POST";
  post.target = "/echo";
  post.body = "a body";
  EXPECT_EQ(httpCall("127.0.0.1", server->port(), post).body,
            "POST /echo a body");
  post.body = std::string(65, 'x');
  EXPECT_EQ(httpCall("127.0.0.1", server->port(), post).status, 413);

  // The stop closes the port at once and waits for the answer under way.
  const int port = server->port();
  auto stopped = std::async(std::launch::async, [this] { server->stop(); });
  for (int tries = 0; tries < 2000; ++tries) {
    if (httpRequest("127.0.0.1", port, "/now", "GET", 200).status == 0) break;
  }
  EXPECT_EQ(httpRequest("127.0.0.1", port, "/now", "GET", 200).status, 0);
  // The gate must open before the futures are read: stop() waits for the held answer, which would
  // otherwise never end.
  gate.open();
  stopped.get();
  const HttpReply answered = waiting.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "GET /wait ");
}

TEST_F(HttpServerTest, RequestLinesAndTheirVersions) {
  struct Case {
    const char* line;
    int status;  // 0: closed unanswered
  };
  // A minor version of 2 is served like 1.1, another major version gets 505, and a malformed
  // version or none gets 400.
  const Case cases[] = {
      {"GET /now HTTP/1.0", 200},
      {"GET /now HTTP/1.1", 200},
      {"GET /now HTTP/1.2", 200},
      {"GET /now HTTP/1.1x", 400},
      {"GET /now HTTP/1.", 400},
      {"GET /now HTTPS/1.1", 400},
      {"GET /now", 400},
      {"GET /now HTTP/2.0", 505},
      {"HELLO", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const HttpReply reply =
        httpRaw("127.0.0.1", server->port(),
                std::string(c.line) + "\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.status, c.status);
  }
}

// Answers of 1,000 bytes and more go gzip-compressed to the clients that
// take gzip, and only to them; HEAD tells the same length as GET.
TEST(HttpServerGzip, CompressesLargeAnswersForClientsThatTakeGzip) {
  std::string large;
  // 1,690 bytes: 10 lines of 7, 90 of 8 and 100 of 9, well over the 1,000 set below; the other
  // answer, at 999, falls one short.
  for (int i = 0; i < 200; ++i) large += "line " + std::to_string(i) + "\n";
  ServerLoop loop{1};
  HttpServerOptions options;
  options.gzipMinBytes = 1000;
  HttpServer server(loop, options, [&large](const HttpRequest& request) {
    HttpAnswer answer;
    answer.body = request.path == "/large" ? large : std::string(999, 's');
    return answer;
  });
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;

  struct Case {
    std::vector<const char*> acceptEncoding;  // one header line each
    bool compressed;
  };
  // A weight of 0 refuses gzip and 0.001 still takes it. Naming gzip outweighs the star, so "*,
  // gzip;q=0" stays uncompressed.
  const Case cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"deflate, gzip;q=1.0, *;q=0.5"}, true},
      {{"br", "gzip"}, true},
      {{"*"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip ; Q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"*;q=0"}, false},
      {{"*, gzip;q=0"}, false},
      {{"identity"}, false},
      {{"br, deflate"}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    HttpCall call;
    call.target = "/large";
    std::string trace;
    // Each text becomes a header line of its own, so the pair br and gzip checks that the second
    // line is read too.
    for (const char* line : c.acceptEncoding) {
      call.headers.emplace_back("Accept-Encoding", line);
      trace += std::string(line) + " | ";
    }
    SCOPED_TRACE(trace);
    const HttpReply reply = httpCall("127.0.0.1", server.port(), call);
    ASSERT_EQ(reply.status, 200);
    // Expected on the uncompressed answer too, since a cache must know that the body depends on
    // this header.
    EXPECT_EQ(reply.header("Vary"), "Accept-Encoding");
    if (c.compressed) {
      EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
      EXPECT_LT(reply.body.size(), large.size() / 2);
      EXPECT_EQ(gzipDecompressed(reply.body, large.size()), large);
    } else {
      EXPECT_EQ(reply.header("Content-Encoding"), "");
      EXPECT_EQ(reply.body, large);
    }
    EXPECT_EQ(reply.header("Content-Length"),
              std::to_string(reply.body.size()));

    call.method = "HEAD";
    const HttpReply head = httpCall("127.0.0.1", server.port(), call);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Encoding"),
              reply.header("Content-Encoding"));
    EXPECT_EQ(head.header("Content-Length"), reply.header("Content-Length"));
  }

  HttpCall small;
  small.target = "/small";
  small.headers.emplace_back("Accept-Encoding", "gzip");
  const HttpReply reply = httpCall("127.0.0.1", server.port(), small);
  EXPECT_EQ(reply.header("Content-Encoding"), "");
  EXPECT_EQ(reply.body, std::string(999, 's'));
}

}  // namespace
