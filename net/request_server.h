#ifndef DVM_NET_REQUEST_SERVER_H_
#define DVM_NET_REQUEST_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/other_dvm.h"
#include "net/server_loop.h"
#include "net/wire.h"

// The request server's defaults; the node's settings start from them.
constexpr char kEveryAddress[] = "0.0.0.0";
constexpr int kDefaultServerPort = 9000;
constexpr int kDefaultMaxConnections = 2048;
constexpr int kDefaultMaxPerAddress = 512;

// The I/O threads for `requested`: itself, or when it is 0 one. Its answers
// never wait, so one lane carries far more than a machine is asked.
int resolveIoThreads(int requested);

// How the request server listens and how long it gives each connection.
struct RequestServerOptions {
  std::string listenAddress = kEveryAddress;  // dotted IPv4
  int port = kDefaultServerPort;              // 0: an ephemeral port
  // Each connection's time from accept to the last byte of its reply.
  int timeoutMs = kDefaultTimeoutMs;
  // A request that is not complete is answered as it stands once no byte
  // has come for this long (or the sender half-closes, or the time limit).
  int quietMs = 200;
  // Connections open at once, in all and from one source IPv4 address;
  // one more is closed at once, never queued.
  int maxConnections = kDefaultMaxConnections;
  int maxPerAddress = kDefaultMaxPerAddress;
  // Of maxConnections, those that addresses the handler does not list may
  // hold in all (0: three quarters); the rest is kept for listed machines.
  // Once unlisted connections fill half of it, each unlisted address gets
  // an equal share. A listed address may hold rest / (k + 1) of the rest,
  // k the listed addresses holding some (itself included).
  int maxUnlisted = 0;
  int ioThreads = 0;  // see resolveIoThreads
  // The loop whose workers run RequestServerHandler::undelivered, which may
  // wait; it must outlive serve(). Unset: one worker thread of the server's
  // own, while it serves.
  ServerLoop* blocking = nullptr;
  // When tickMs > 0, onTick runs every tickMs on an I/O thread while serving.
  int tickMs = 0;
  std::function<void()> onTick;
};

// What the handler made of a text as it arrived: whether it holds a whole
// request, and of which kind it is, worked out once per read.
struct RequestShape {
  bool complete = true;
  wire::RequestKind kind = wire::RequestKind::kUnknown;
};

// One request as the handler sees it. Lives until the handler returns.
class IncomingRequest {
 public:
  // `socketFd` is the asking connection, watched by peerStillOpen; -1 for a
  // request that has none (then peerStillOpen is always true). `shape`: as
  // the handler's examine found `text`.
  IncomingRequest(std::string_view text, std::string peerIp, int socketFd = -1,
                  RequestShape shape = RequestShape());

  // What arrived, cut before the first zero byte; at most 1024 bytes.
  std::string_view text() const { return text_; }
  // The sender's dotted IPv4 address.
  const std::string& peerIp() const { return peerIp_; }
  // False when the text was answered as it stood (the sender half-closed or
  // went quiet, or the time limit came) before it was whole.
  bool complete() const { return shape_.complete; }
  wire::RequestKind kind() const { return shape_.kind; }
  // False once the connection is really gone: reset by the sender, failed,
  // or shut by the server at its time limit. A sender that only half-closed
  // is still there, reading its reply. Call it right before committing.
  bool peerStillOpen() const;

 private:
  const std::string_view text_;
  const std::string peerIp_;
  const int socketFd_;
  const RequestShape shape_;
};

// The server's request handling. answerNow runs on an I/O thread and must
// not block; a request it leaves goes to answerLater (I/O thread, must not
// block either), which answers it once ready from any thread. Every method
// may be called from several threads at once.
class RequestServerHandler {
 public:
  virtual ~RequestServerHandler();

  // Whether `text` holds a whole request (the server reads until it does),
  // and its kind.
  virtual RequestShape examine(std::string_view text) const = 0;
  // The reply, or nullopt when the request is answered later. A request
  // that is not complete must be answered here.
  virtual std::optional<std::string> answerNow(
      const IncomingRequest& request) = 0;
  // Takes a request that answerNow left, to answer it through `reply`
  // (exactly once, from any thread, possibly before returning); `request`
  // stays valid until then.
  using Reply = std::function<void(std::string)>;
  virtual void answerLater(const IncomingRequest& request, Reply reply) = 0;
  // True when connections from `peerIp` (dotted IPv4) may use the room kept
  // for listed machines. Asked on an I/O thread only while unlisted
  // connections fill half their share or more; must be quick.
  virtual bool isListed(const std::string& /*peerIp*/) const { return false; }
  // `reply`, given by answerLater for `request`, could not be delivered:
  // the sender reset the connection, a send failed or the time limit came
  // first. On a worker thread.
  virtual void undelivered(const IncomingRequest& /*request*/,
                           std::string_view /*reply*/) {}
};

// Why another machine's request was refused. The server closes a
// connection at once for kLimit, kPerAddress (maxPerAddress, or a listed
// address's share of the listed machines' room, is reached) and kUnlisted
// (the unlisted connections' room, or this address's share of it, is full);
// the handler answers F to a prepayment for kWrongAddress (a listed machine
// asking from an address it is not listed at) and kNotListed (a machine not
// listed).
enum class RefusalReason {
  kLimit,
  kPerAddress,
  kUnlisted,
  kWrongAddress,
  kNotListed,
};

// How an accepted connection ended; exactly one per connection.
enum class RequestOutcome {
  kAnswered,     // the whole reply was sent
  kIncomplete,   // an incomplete request was answered as it stood
  kEmpty,        // closed or timed out without a byte
  kUndelivered,  // the peer went away mid-request, or the limit passed
                 // before the reply
  kAskerGone,    // the asker reset or closed before the reply went out: it
                 // gave up waiting (a search that had its answer elsewhere)
};

// "limit", "per_address", "unlisted", "wrong_address", "not_listed";
// "answered", "incomplete", "empty",
// "undelivered", "asker_gone".
const char* refusalReasonName(RefusalReason reason);
const char* requestOutcomeName(RequestOutcome outcome);

// Told of every connection as it happens, on the I/O threads; must be quick
// and thread-safe. Not owned by the server; must outlive serve().
class RequestServerObserver {
 public:
  virtual ~RequestServerObserver();
  virtual void onConnectionOpened() {}
  virtual void onConnectionRefused(RefusalReason /*reason*/) {}
  // `text` is what arrived (possibly empty); valid during the call only.
  virtual void onConnectionClosed(RequestOutcome /*outcome*/,
                                  std::string_view /*text*/) {}
  // An accept failed for `reason` ("Too many open files"); told at most
  // once a second, like the line on standard error.
  virtual void onAcceptFailed(const std::string& /*reason*/) {}
};

// Counts since construction; read at any time from any thread.
struct RequestServerStats {
  std::int64_t open = 0;
  std::int64_t accepted = 0;
  std::int64_t refusedLimit = 0;
  std::int64_t refusedPerAddress = 0;
  std::int64_t refusedUnlisted = 0;
  std::int64_t answered = 0;
  std::int64_t incomplete = 0;
  std::int64_t empty = 0;
  std::int64_t undelivered = 0;
  std::int64_t askerGone = 0;
  std::int64_t acceptFailures = 0;
};

// An event-driven TCP request server: one request and one reply per
// connection, on I/O threads, with blocking answers on a ServerLoop's
// workers. Call open() then serve() on one thread; stop(), stopNow(),
// port(), stats() and failure() from any thread. Not copyable.
class RequestServer {
 public:
  // `handler` (and `observer`, when given) must outlive the server.
  RequestServer(RequestServerOptions options, RequestServerHandler& handler,
                RequestServerObserver* observer = nullptr);
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Socket, bind, listen. On failure writes "Failed to create server
  // socket", "Bind failed" or "Listen failed" to standard error and keeps
  // the reason for failure().
  bool open();
  // Why open() failed, as the system says it ("Address already in use").
  std::string failure() const;
  // The bound port, once open.
  int port() const;

  // Serves until stop() or stopNow() has taken effect; returns at once when
  // not open. A failed accept backs off (10 ms doubling to 1 s) and is
  // reported on standard error ("Accept failed") and to the observer at
  // most once a second.
  void serve();
  // Stops accepting at once; serve() returns once the connections open now
  // have ended (each within its time limit).
  void stop();
  // Stops accepting and closes every connection at once; serve() returns
  // once blocking answers already running have returned.
  void stopNow();

  RequestServerStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // DVM_NET_REQUEST_SERVER_H_
