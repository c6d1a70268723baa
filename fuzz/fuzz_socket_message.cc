// Fuzzes the peer message reader and writer: reading never fails, reading
// what was written gives the message back whenever its keys and values are
// writable, and writing then reading again is stable for any text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "net/socket_message.h"

namespace {

bool sameMessage(const SocketMessage& a, const SocketMessage& b) {
  return a.msgType == b.msgType && a.srcId == b.srcId && a.dstId == b.dstId &&
         a.msgContent == b.msgContent;
}

bool isHeaderKey(const std::string& key) {
  return key == "msg_type" || key == "src_id" || key == "dst_id";
}

// True when serialize() of `message` reads back as the same message.
bool isWritable(const SocketMessage& message) {
  for (const std::string* value :
       {&message.msgType, &message.srcId, &message.dstId}) {
    if (value->find(';') != std::string::npos) return false;
  }
  for (const auto& [key, value] : message.msgContent) {
    if (key.find_first_of(":;") != std::string::npos) return false;
    if (value.find(';') != std::string::npos) return false;
    if (isHeaderKey(key)) return false;
  }
  return true;
}

void checkRoundTrip(const SocketMessage& message) {
  if (!isWritable(message)) return;
  const SocketMessage back = SocketMessage::deserialize(message.serialize());
  check(sameMessage(back, message), "deserialize(serialize(m)) == m");
}

// A message with fields taken from the fuzzer's bytes, so that the writer
// also sees keys and values that no reader would produce.
SocketMessage messageFrom(FuzzedDataProvider& data) {
  SocketMessage message;
  message.msgType = data.ConsumeRandomLengthString(64);
  message.srcId = data.ConsumeRandomLengthString(64);
  message.dstId = data.ConsumeRandomLengthString(64);
  const int entries = data.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < entries && data.remaining_bytes() > 0; ++i) {
    std::string key = data.ConsumeRandomLengthString(32);
    message.msgContent[key] = data.ConsumeRandomLengthString(64);
  }
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);

  const SocketMessage read = SocketMessage::deserialize(text);
  check(isWritable(read), "a message read from text is writable");
  checkRoundTrip(read);

  const SocketMessage again = SocketMessage::deserialize(read.serialize());
  check(sameMessage(SocketMessage::deserialize(again.serialize()), again),
        "serialize/deserialize is stable after one round");
  check(sameMessage(again, read), "a read message survives one round");

  FuzzedDataProvider data(bytes, size);
  checkRoundTrip(messageFrom(data));
  return 0;
}
