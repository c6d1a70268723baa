/*
 * A scripted machine on loopback: one thread accepts connections in turn, stores what it received
 * and answers according to the mode. The mutex guards the request list that tests read while the
 * thread is running. Destruction ends the accept loop, joins the thread and then closes
 * connections held open.
 */
#include "tests/fake_peer.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <utility>

#include "domain/mutex.h"
#include "tests/test_socket.h"

FakePeer::FakePeer(Mode mode, Reply reply)
    : mode(mode), reply(std::move(reply)) {
  if (listener.open("127.0.0.1", 0) != Listener::Status::kListening) {
    throw std::runtime_error("fake peer cannot listen");
  }
  // Started last, because serve uses the open listener, the mode and the reply at once.
  thread = std::thread(&FakePeer::serve, this);
}

FakePeer::FakePeer(std::string text)
    : FakePeer(Mode::kReply, [text](const std::string&) { return text; }) {}

FakePeer::~FakePeer() {
  // The shutdown makes accept fail, which ends serve. After the join no other thread touches
  // `held`, so it is read without the lock.
  listener.shutdown();
  thread.join();
  for (int fd : held) closeSocket(fd);
}

int FakePeer::port() const { return listener.port(); }

std::vector<std::string> FakePeer::requests() const {
  MutexLock lock(mutex_);
  return received;
}

void FakePeer::serve() {
  while (true) {
    std::string peerIp;
    const int fd = listener.accept(&peerIp);
    if (fd < 0) return;
    if (mode == Mode::kCloseAtOnce) {
      closeSocket(fd);
      continue;
    }
    std::string request;
    receiveOnce(fd, 5000, &request);
    {
      MutexLock lock(mutex_);
      // Stored before answering, so a client that has its reply can rely on requests() containing
      // the request.
      received.push_back(request);
    }
    if (mode == Mode::kSilent) {
      MutexLock lock(mutex_);
      // Kept open so the client runs into its own timeout instead of seeing the connection close.
      held.push_back(fd);
      continue;
    }
    const std::string text = reply(request);
    if (mode == Mode::kReplyInPieces) {
      // A 10-byte reply goes out as 3, 3, 3 and 1 bytes, which makes the client reassemble it.
      for (std::size_t i = 0; i < text.size(); i += 3) {
        sendText(fd, text.substr(i, 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      sendText(fd, text);
    }
    closeSocket(fd);
  }
}

int closedPort() {
  // Below the kernel's ephemeral range, so that neither a server bound to
  // port 0 nor the source port of a client connection in a parallel test
  // takes it before the caller binds it.
  constexpr int kFirst = 20000;
  constexpr int kLast = 32767;
  // Guards the shared generator, which is not thread-safe.
  static Mutex mutex;
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(kFirst, kLast);
  for (int tries = 0; tries < 100; ++tries) {
    int port;
    {
      MutexLock lock(mutex);
      port = pick(random);
    }
    Listener probe;
    if (probe.open("127.0.0.1", port) == Listener::Status::kListening) {
      return port;
    }
  }
  // After 100 failed picks the system chooses a port; 1 is the last resort when even that fails.
  Listener probe;
  if (probe.open("127.0.0.1", 0) != Listener::Status::kListening) return 1;
  return probe.port();
}
