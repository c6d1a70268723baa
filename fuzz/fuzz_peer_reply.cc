// Fuzzes the peer client's reading of replies: any text gives a response
// or one of the two conversion exceptions; anything else that escapes is a
// finding. Acceptance needs an availability piece of exactly "T".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/other_dvm.h"
#include "net/peer_client.h"
#include "net/socket_message.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const SocketMessage message = SocketMessage::deserialize(text);
  const auto contentOf = [&](const std::string& key) {
    const auto entry = message.msgContent.find(key);
    return entry == message.msgContent.end() ? std::string() : entry->second;
  };

  try {
    const CheckStockResponse response = readStockAnswer(text);
    check(response.itemCode == contentOf("item_code"), "stock item_code");
    check(response.dvmId == std::stoi(message.dstId.substr(1)), "dst_id");
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }

  try {
    const askPrepaymentResponse response = readPrepaymentAnswer(text);
    check(response.itemCode == contentOf("item_code"), "prepay item_code");
    check(response.availability == (contentOf("availability") == "T"),
          "availability only for exactly T");
    check(!response.availability ||
              text.find("availability:T") != std::string::npos,
          "acceptance stands in the text");
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
