#include "net/socket_message.h"

#include <algorithm>

const char kErrorReply[] = "msg_type:error;detail:unknown_request;";

std::vector<std::pair<std::string, std::string>> splitPairs(
    const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const auto first = text.begin() + start;
    const auto last = text.begin() + end;
    const auto colon = std::find(first, last, ':');
    if (colon != last) {
      pairs.emplace_back(std::string(first, colon),
                         std::string(colon + 1, last));
    }
    start = end + 1;
  }
  return pairs;
}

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
  for (auto& [key, value] : splitPairs(text)) {
    if (key == "msg_type") {
      message.msgType = std::move(value);
    } else if (key == "src_id") {
      message.srcId = std::move(value);
    } else if (key == "dst_id") {
      message.dstId = std::move(value);
    } else {
      message.msgContent[key] = std::move(value);
    }
  }
  return message;
}
