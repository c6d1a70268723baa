#ifndef DVM_TESTS_SLOW_CLIENTS_H_
#define DVM_TESTS_SLOW_CLIENTS_H_

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

// A non-blocking connection from `from` to ip:port, under way or made; -1
// when the socket cannot be had.
int connectFrom(const std::string& from, const std::string& ip, int port);

// Clients that send an HTTP request one byte at a time and never finish
// it: `addresses` client addresses of this machine (127.0.1.1 upwards),
// `perAddress` connections from each, each sending its next byte every
// `every`. A connection that the server closes or refuses is opened again
// at its next byte. Runs on a thread of its own from construction to
// stop(). Not copyable.
class SlowClients {
 public:
  SlowClients(const std::string& ip, int port, int addresses, int perAddress,
              std::chrono::milliseconds every);
  ~SlowClients();  // stops
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  void stop();
  // Connections opened so far (the first ones and every reopening), and
  // bytes sent; any thread.
  long opened() const { return opened_.load(); }
  long sent() const { return sent_.load(); }

 private:
  void run(const std::string& ip, int port, int addresses, int perAddress,
           std::chrono::milliseconds every);

  std::atomic<bool> stopping_{false};
  std::atomic<long> opened_{0};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

#endif  // DVM_TESTS_SLOW_CLIENTS_H_
