// GCC's thread sanitizer warns that it cannot see the memory fences Asio
// places around handler calls; Asio's scheduler hands work between threads
// under a mutex, which the sanitizer does see.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "net/server_loop.h"

#include <pthread.h>

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

namespace {

constexpr auto kFirstAcceptWait = std::chrono::milliseconds(10);
constexpr auto kLastAcceptWait = std::chrono::milliseconds(1000);

}  // namespace

ServerLoop::ServerLoop(int workers)
    : context_(1),
      busy_(asio::make_work_guard(context_)),
      work_(std::max(1, workers)),
      working_(asio::make_work_guard(work_)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "dvm-loop");
    context_.run();
  });
  for (int i = 0; i < std::max(1, workers); ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "dvm-work");
      work_.run();
    });
  }
}

ServerLoop::~ServerLoop() { stop(); }

void ServerLoop::runBlocking(std::function<void()> work) {
  asio::post(work_, std::move(work));
}

void ServerLoop::stop() {
  if (!thread_.joinable()) return;
  busy_.reset();
  context_.stop();
  thread_.join();
  working_.reset();
  for (std::thread& worker : workers_) worker.join();
}

std::chrono::milliseconds AcceptBackoff::failed() {
  wait_ = wait_.count() == 0 ? kFirstAcceptWait
                             : std::min(wait_ * 2, kLastAcceptWait);
  return wait_;
}
