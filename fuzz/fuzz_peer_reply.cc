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

#include "net/socket_message.h"
#include "net/wire.h"

namespace {

// abort() ends the run so that the fuzzer keeps the input as a failure. Unlike assert, this also
// works when NDEBUG is defined.
void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// A ';' inside a value would end the piece early on reading back. A ':' does no harm, since pieces
// split at their first one.
bool keepsPairs(const std::string& value) {
  return value.find(';') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  // Passing the size keeps null bytes in the text.
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const SocketMessage message = SocketMessage::deserialize(text);
  // A missing key reads as an empty string, returned by value so that it does not depend on the
  // map.
  const auto contentOf = [&](const std::string& key) {
    const auto entry = message.msgContent.find(key);
    return entry == message.msgContent.end() ? std::string() : entry->second;
  };
  // The results are not used; these calls only have to get through any text without crashing.
  wire::isCompleteReply(wire::ReplyKind::kStockAnswer, text);
  wire::isCompleteReply(wire::ReplyKind::kPrepaymentAnswer, text);

  const std::optional<wire::StockAnswer> stock = wire::decodeStockAnswer(text);
  if (stock) {
    check(stock->itemCode == contentOf("item_code"), "stock item_code");
    check(stock->dstId == message.dstId, "dst_id");
    // A decoded answer must name a destination from which a machine number can be read.
    check(wire::machineNumberOf(stock->dstId).has_value(), "dst_id number");
    if (keepsPairs(stock->srcId) && keepsPairs(stock->dstId) &&
        keepsPairs(stock->itemCode)) {
      // `back` is tested first, so a failed second reading fails the check instead of being
      // dereferenced.
      const std::optional<wire::StockAnswer> back =
          wire::decodeStockAnswer(wire::encode(*stock));
      check(back && back->srcId == stock->srcId &&
                back->dstId == stock->dstId &&
                back->itemCode == stock->itemCode &&
                back->itemNum == stock->itemNum &&
                back->coorX == stock->coorX && back->coorY == stock->coorY,
            "a stock answer reads back as written");
    }
  }

  const std::optional<wire::PrepaymentAnswer> prepay =
      wire::decodePrepaymentAnswer(text);
  if (prepay) {
    check(prepay->itemCode == contentOf("item_code"), "prepay item_code");
    // The comparison runs both ways: "T" must give true, and "t", "true" or a missing piece must
    // give false.
    check(prepay->availability == (contentOf("availability") == "T"),
          "availability only for exactly T");
    // Searches the raw text, so this check does not depend on how deserialize() filled the map.
    check(!prepay->availability ||
              text.find("availability:T") != std::string::npos,
          "acceptance stands in the text");
    if (keepsPairs(prepay->srcId) && keepsPairs(prepay->dstId) &&
        keepsPairs(prepay->itemCode)) {
      // The flag has to survive the round trip too, so a refusal cannot turn into an acceptance
      // when written and read again.
      const std::optional<wire::PrepaymentAnswer> back =
          wire::decodePrepaymentAnswer(wire::encode(*prepay));
      check(back && back->itemCode == prepay->itemCode &&
                back->itemNum == prepay->itemNum &&
                back->availability == prepay->availability,
            "a prepayment answer reads back as written");
    }
  }
  return 0;
}
