/*
 * Checks the text form of SocketMessage in both directions and then as a round trip. Each test
 * walks a table of cases and attaches the case's name or text to a failed check, so that a failure
 * in the loop can be traced to its row.
 */
#include "net/socket_message.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Content = std::map<std::string, std::string>;

// Sets the four public fields directly, without going through the parser, so that the serializing
// tests do not depend on deserialize().
SocketMessage makeMessage(std::string msgType, std::string srcId,
                          std::string dstId, Content content) {
  SocketMessage message;
  message.msgType = std::move(msgType);
  message.srcId = std::move(srcId);
  message.dstId = std::move(dstId);
  message.msgContent = std::move(content);
  return message;
}

struct SerializeCase {
  const char* name;
  SocketMessage message;
  std::string text;
};

TEST(SocketMessageSerialize, WritesHeaderThenContentInKeyOrder) {
  // The content is listed out of order on purpose: item_num stands before item_code here but after
  // it in the expected text, as the map sorts its keys. The sorting goes by byte value, which puts
  // "B" before "a".
  const std::vector<SerializeCase> cases = {
      {"default", SocketMessage(), "msg_type:;src_id:;dst_id:;"},
      {"stock question",
       makeMessage("req_stock", "M1", "0",
                   {{"item_num", "3"}, {"item_code", "01"}}),
       "msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;item_num:3;"},
      {"prepayment request",
       makeMessage(
           "req_prepay", "M1", "M2",
           {{"item_num", "2"}, {"item_code", "02"}, {"cert_code", "aB3xZ"}}),
       "msg_type:req_prepay;src_id:M1;dst_id:M2;cert_code:aB3xZ;"
       "item_code:02;item_num:2;"},
      {"header key in content is written again",
       makeMessage("a", "b", "c", {{"src_id", "M9"}}),
       "msg_type:a;src_id:b;dst_id:c;src_id:M9;"},
      {"byte-wise key order, empty values kept",
       makeMessage("", "", "", {{"b", ""}, {"B", "x"}, {"a", "1"}}),
       "msg_type:;src_id:;dst_id:;B:x;a:1;b:;"},
  };
  for (const SerializeCase& c : cases) {
    EXPECT_EQ(c.message.serialize(), c.text) << c.name;
  }
}

// A text and the four fields expected from it; a field that the text does not set is expected to
// be empty.
struct DeserializeCase {
  std::string text;
  std::string msgType;
  std::string srcId;
  std::string dstId;
  Content content;
};

TEST(SocketMessageDeserialize, ReadsPiecesAsWritten) {
  // A piece is split at its first colon, so "a:b:c" gives the key "a" and the value "b:c". A piece
  // without a colon is dropped, while an empty key or an empty value is kept. The last piece
  // counts even without its semicolon. Keys must match exactly: " src_id" with a space and
  // "Src_id" land in the content, not in the header.
  const std::vector<DeserializeCase> cases = {
      {"", "", "", "", {}},
      {";;;", "", "", "", {}},
      {"msg_type:resp_prepay;availability:T",
       "resp_prepay",
       "",
       "",
       {{"availability", "T"}}},
      {"a:b:c;", "", "", "", {{"a", "b:c"}}},
      {"abc;", "", "", "", {}},
      {"abc", "", "", "", {}},
      {":x;", "", "", "", {{"", "x"}}},
      {"k:;", "", "", "", {{"k", ""}}},
      {"src_id:M1;src_id:M2;", "", "M2", "", {}},
      {"k:1;k:2;", "", "", "", {{"k", "2"}}},
      {" src_id:M1;", "", "", "", {{" src_id", "M1"}}},
      {"Src_id:M1;", "", "", "", {{"Src_id", "M1"}}},
      {"dst_id:M1;msg_type:x;src_id:2;", "x", "2", "M1", {}},
      {"msg_type:error;detail:unknown_request;",
       "error",
       "",
       "",
       {{"detail", "unknown_request"}}},
      {"msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:3;"
       "coor_x:0;coor_y:0;",
       "resp_stock",
       "2",
       "M1",
       {{"item_code", "01"},
        {"item_num", "3"},
        {"coor_x", "0"},
        {"coor_y", "0"}}},
  };
  for (const DeserializeCase& c : cases) {
    const SocketMessage message = SocketMessage::deserialize(c.text);
    EXPECT_EQ(message.msgType, c.msgType) << '"' << c.text << '"';
    EXPECT_EQ(message.srcId, c.srcId) << '"' << c.text << '"';
    EXPECT_EQ(message.dstId, c.dstId) << '"' << c.text << '"';
    EXPECT_EQ(message.msgContent, c.content) << '"' << c.text << '"';
  }
}

TEST(SocketMessageRoundTrip, ReadingBackGivesAnEqualObject) {
  // The rows cover what must survive: empty header fields, an empty key, an empty value and colons
  // inside a value. None has a header key in its content, since reading would put that value into
  // the header field.
  const std::vector<SocketMessage> messages = {
      SocketMessage(),
      makeMessage(
          "req_prepay", "M1", "M12",
          {{"cert_code", "Zz9aA"}, {"item_code", "01"}, {"item_num", "-4"}}),
      makeMessage("x", "", "y", {{"", "empty key"}, {"k", "a:b:c"}, {"e", ""}}),
  };
  for (const SocketMessage& original : messages) {
    const std::string text = original.serialize();
    const SocketMessage back = SocketMessage::deserialize(text);
    EXPECT_EQ(back.msgType, original.msgType) << text;
    EXPECT_EQ(back.srcId, original.srcId) << text;
    EXPECT_EQ(back.dstId, original.dstId) << text;
    EXPECT_EQ(back.msgContent, original.msgContent) << text;
    // Writing the copy again must give the same bytes, which also pins the order of the pairs.
    EXPECT_EQ(back.serialize(), text);
  }
}

}  // namespace
