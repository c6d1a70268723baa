#ifndef DVM_NET_NAME_LOOKUP_H_
#define DVM_NET_NAME_LOOKUP_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

// How looking up a host's IPv4 address ended.
enum class LookupStatus {
  kFound,
  kNotFound,   // the name has no IPv4 address
  kTimedOut,   // no answer within the time limit
  kCancelled,  // given up because the node stops
  kBusy,       // too many earlier lookups still wait for an answer
};

// Looks up `host` and sets `ip` on kFound. May block; thread-safe.
using HostLookup =
    std::function<LookupStatus(const std::string& host, std::string* ip)>;

// The system's resolver, blocking for as long as it takes: kFound or
// kNotFound. A dotted address is taken as it is.
LookupStatus lookUpNow(const std::string& host, std::string* ip);

// A lookup with a time limit: `resolve` (by default lookUpNow) runs on a
// thread of its own, which is left to finish by itself when the caller
// stops waiting after `limit` or once `cancelled` (if any) is set. A
// dotted address is taken at once. At most a few such threads are left at a
// time; past that, kBusy.
HostLookup timeLimitedLookup(std::chrono::milliseconds limit,
                             std::shared_ptr<const std::atomic<bool>> cancelled,
                             HostLookup resolve = lookUpNow);

#endif  // DVM_NET_NAME_LOOKUP_H_
