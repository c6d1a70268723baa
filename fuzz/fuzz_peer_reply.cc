// Fuzzes the asking side's reading of replies: any text reads as an answer
// or as unreadable, never anything else; a read answer holds what the text
// holds, acceptance needs an availability piece of exactly "T", and what is
// read encodes to a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "net/socket_message.h"
#include "net/wire.h"

namespace {

// A ';' ends a piece in the pair format, so a value such as "0;1" would read back as "0". The
// round-trip checks run only for values without one.
bool keepsPairs(const std::string& value) {
  return value.find(';') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const SocketMessage message = SocketMessage::deserialize(text);
  // A missing key gives empty text, so the comparisons below also cover replies that lack the key.
  const auto contentOf = [&](const std::string& key) {
    const auto entry = message.msgContent.find(key);
    return entry == message.msgContent.end() ? std::string() : entry->second;
  };
  // The results are dropped because either answer is allowed for arbitrary text; the calls only
  // have to return normally.
  wire::isCompleteReply(wire::ReplyKind::kStockAnswer, text);
  wire::isCompleteReply(wire::ReplyKind::kPrepaymentAnswer, text);

  const std::optional<CheckStockResponse> stock = wire::decodeStockAnswer(text);
  if (stock) {
    check(stock->itemCode == contentOf("item_code"), "stock item_code");
    check(wire::machineNumberOf(message.dstId) == stock->dvmId,
          "dvmId is the number of dst_id");
    if (keepsPairs(stock->itemCode)) {
      // The header repeats the message's own ids, since dvmId is read from dst_id and would not
      // compare equal under another one.
      const std::optional<CheckStockResponse> back =
          wire::decodeStockAnswer(wire::encode(
              wire::ReplyHeader{message.srcId, message.dstId}, *stock));
      check(back && back->dvmId == stock->dvmId &&
                back->itemCode == stock->itemCode &&
                back->itemNum == stock->itemNum &&
                back->coorX == stock->coorX && back->coorY == stock->coorY,
            "a stock answer reads back as written");
    }
  }

  const std::optional<askPrepaymentResponse> prepay =
      wire::decodePrepaymentAnswer(text);
  if (prepay) {
    check(prepay->itemCode == contentOf("item_code"), "prepay item_code");
    // The comparison is exact, so "t", "TT" or a missing availability all have to decode as false.
    check(prepay->availability == (contentOf("availability") == "T"),
          "availability only for exactly T");
    // This searches the raw text, independently of the pair parsing. It holds in one direction
    // only: "availability:TX" contains the searched text without being an acceptance.
    check(!prepay->availability ||
              text.find("availability:T") != std::string::npos,
          "acceptance stands in the text");
    if (keepsPairs(prepay->itemCode)) {
      // Fixed ids are enough here, as none of the fields compared below comes from the header.
      const std::optional<askPrepaymentResponse> back =
          wire::decodePrepaymentAnswer(
              wire::encode(wire::ReplyHeader{"M1", "M2"}, *prepay));
      check(back && back->itemCode == prepay->itemCode &&
                back->itemNum == prepay->itemNum &&
                back->availability == prepay->availability,
            "a prepayment answer reads back as written");
    }
  }
  return 0;
}
