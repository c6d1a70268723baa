#ifndef DVM_NET_SOCKET_H_
#define DVM_NET_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The raw socket calls of the request server, IPv4 TCP only, in one place;
// the Asio parts (listening, waiting, timers) stay around them in
// request_server.cc. Every function is safe to call from any thread on
// descriptors it is given, and none blocks.

// Accepts one waiting connection on the non-blocking listening socket
// `listenFd`; the new descriptor is non-blocking and close-on-exec.
// kNone: nobody is waiting; kFailed: `*error` holds errno.
enum class AcceptStatus { kAccepted, kNone, kFailed };
AcceptStatus acceptConnection(int listenFd, int* fd, std::uint32_t* address,
                              int* error);

// Reads what has arrived into buffer[0, capacity): the count read, or
// kWouldBlock, kEnd (the peer's end of stream) or kFailed.
enum class ReceiveStatus { kReceived, kWouldBlock, kEnd, kFailed };
ReceiveStatus receiveSome(int fd, char* buffer, std::size_t capacity,
                          std::size_t* received);

// Sends what it can of `text` at once; the count sent, or -1 when the
// connection is gone (never a signal).
long sendSome(int fd, std::string_view text);

// True once the connection is really gone: reset, failed, or shut down
// here. A peer that only half-closed is not gone.
bool isConnectionGone(int fd);

void closeSocket(int fd);

// `address` (host order) as "a.b.c.d".
std::string dottedQuad(std::uint32_t address);

// Resolves a dotted IPv4 address or a host name to dotted IPv4 text.
bool resolveIpv4(const std::string& host, std::string* ip);

// True for a dotted IPv4 address such as "127.0.0.1".
bool isDottedIpv4(const std::string& text);

// Raises the soft limit on open descriptors as far as the hard limit
// allows; the soft limit in force afterwards, or -1 when it cannot be read.
long raiseOpenFileLimit();

#endif  // DVM_NET_SOCKET_H_
