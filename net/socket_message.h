#ifndef DVM_NET_SOCKET_MESSAGE_H_
#define DVM_NET_SOCKET_MESSAGE_H_

#include <map>
#include <string>
#include <string_view>

// Cuts `text` into "key:value" pieces at every ';' (a final piece without
// ';' counts, an empty one does not) and calls visit(key, value) for each,
// split at its first ':', in text order. Pieces without ':' are skipped.
// The views point into `text`.
template <typename Visit>
void forEachPair(std::string_view text, Visit&& visit) {
  std::string_view::size_type start = 0;
  while (start < text.size()) {
    std::string_view::size_type end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const std::string_view::size_type colon = piece.find(':');
    if (colon != std::string_view::npos) {
      visit(piece.substr(0, colon), piece.substr(colon + 1));
    }
    start = end + 1;
  }
}

// A peer message: the three header fields and every other key-value pair.
// Plain copyable value; enforces no invariant.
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

// The reply to a text that is neither request.
extern const char kErrorReply[];

#endif  // DVM_NET_SOCKET_MESSAGE_H_
