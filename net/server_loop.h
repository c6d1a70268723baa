#ifndef DVM_NET_SERVER_LOOP_H_
#define DVM_NET_SERVER_LOOP_H_

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

// The threads that the node's small servers share (the control socket,
// metrics and the kiosk page): one event loop that owns their sockets and
// timers, and `workers` threads for answers that may block. The loop and
// the workers start at construction and run until stop(), which a server
// on the loop must not outlive. Not copyable.
class ServerLoop {
 public:
  explicit ServerLoop(int workers = 1);
  ~ServerLoop();  // stops
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  // The loop's context: handlers posted to it run on the loop thread, one
  // at a time.
  asio::io_context& context() { return context_; }
  // Runs `work` on a worker thread; from any thread. Work still queued at
  // stop() is run before the workers end.
  void runBlocking(std::function<void()> work);
  // Ends the loop and the workers and joins them; from any thread but
  // theirs. Idempotent.
  void stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  asio::io_context context_;
  Guard busy_;
  asio::io_context work_;
  Guard working_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// The wait before the next accept once accepts fail (out of descriptors,
// say): 10 ms, doubling to 1 s, back to none once one succeeds. The
// request server's lanes and the control socket keep one each; for one
// thread.
class AcceptBackoff {
 public:
  // After a failed accept: how long to wait before the next.
  std::chrono::milliseconds failed();
  void succeeded() { wait_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds wait_{0};
};

#endif  // DVM_NET_SERVER_LOOP_H_
