#ifndef DVM_NET_SOCKET_MESSAGE_H_
#define DVM_NET_SOCKET_MESSAGE_H_

#include <map>
#include <string>

// A peer message as a generic record: the three header fields and every
// other key-value pair. Plain copyable value; enforces no invariant. The
// typed messages that machines exchange are in net/wire.h.
class SocketMessage {
 public:
  SocketMessage() = default;

  // "msg_type:..;src_id:..;dst_id:..;" then the content pairs in key order.
  std::string serialize() const;

  // Reads a message text; never fails, skips what it cannot use, and a later
  // repeated key replaces the earlier value.
  static SocketMessage deserialize(const std::string& text);

  std::string msgType;
  std::string srcId;
  std::string dstId;
  std::map<std::string, std::string> msgContent;
};

#endif  // DVM_NET_SOCKET_MESSAGE_H_
