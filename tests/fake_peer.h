#ifndef DVM_TESTS_FAKE_PEER_H_
#define DVM_TESTS_FAKE_PEER_H_

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/mutex.h"
#include "net/socket.h"
#include "tests/test_socket.h"

// A scripted machine on 127.0.0.1 (ephemeral port) for tests: for each
// connection it reads one request, records it and behaves as told. Serves
// on a thread of its own until destroyed. Not copyable.
class FakePeer {
 public:
  enum class Mode {
    kReply,         // sends reply(request)
    kCloseAtOnce,   // accepts and closes without reading or answering
    kSilent,        // reads, then holds the connection open, answering nothing
    kReplyInPieces  // sends reply(request) in 3-byte pieces, 20 ms apart
  };
  using Reply = std::function<std::string(const std::string& request)>;

  FakePeer(Mode mode, Reply reply);
  // Answers every request with `reply`.
  explicit FakePeer(std::string reply);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const;
  // The requests received so far, oldest first.
  std::vector<std::string> requests() const;

 private:
  void serve();

  const Mode mode;
  const Reply reply;
  Listener listener;
  mutable Mutex mutex_;
  std::vector<std::string> received GUARDED_BY(mutex_);
  std::vector<int> held GUARDED_BY(mutex_);
  std::thread thread;
};

// A loopback port on which nothing listens (bound once, then released),
// chosen at random below the ephemeral range.
int closedPort();

#endif  // DVM_TESTS_FAKE_PEER_H_
