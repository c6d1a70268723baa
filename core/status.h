#ifndef DVM_CORE_STATUS_H_
#define DVM_CORE_STATUS_H_

#include <string>
#include <utility>

// How an operation that either succeeds or fails with one line for the
// operator ended. An operation that makes something returns the Status and
// hands the thing out through a pointer, set only on success.
class Status {
 public:
  static Status Ok() { return Status(std::string()); }
  static Status Error(std::string message) {
    if (message.empty()) message = "failed";
    return Status(std::move(message));
  }

  bool ok() const { return message_.empty(); }
  // The reason, naming what failed and why; empty when ok.
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : message_(std::move(message)) {}

  std::string message_;
};

#endif  // DVM_CORE_STATUS_H_
