/*
 * Converts a message record to and from its "key:value;" text. Writing puts the three header
 * fields first; reading accepts them at any position and files other keys under the content.
 */
#include "net/socket_message.h"

#include "domain/pairs.h"

std::string SocketMessage::serialize() const {
  std::string text;
  text += "msg_type:" + msgType + ";";
  text += "src_id:" + srcId + ";";
  text += "dst_id:" + dstId + ";";
  for (const auto& [key, value] : msgContent) {
    text += key + ":" + value + ";";
  }
  return text;
}

SocketMessage SocketMessage::deserialize(const std::string& text) {
  SocketMessage message;
  forEachPair(text, [&message](std::string_view key, std::string_view value) {
    if (key == "msg_type") {
      message.msgType.assign(value);
    } else if (key == "src_id") {
      message.srcId.assign(value);
    } else if (key == "dst_id") {
      message.dstId.assign(value);
    } else {
      // Creates the entry or replaces its value; the copy makes the message independent of `text`.
      message.msgContent[std::string(key)].assign(value);
    }
  });
  return message;
}
