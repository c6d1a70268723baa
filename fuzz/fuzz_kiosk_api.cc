// Fuzzes the kiosk page's JSON bodies: each input, read as JSON, is sent as
// a purchase and as a pick-up to a machine built afresh (number 1, 10 units
// each of 01 and 02, no other machine, so nothing is asked on the network).
// Every answer is an HTTP status of the API with an object body, and the
// stock stays within what the machine had.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/dvm.h"
#include "domain/item.h"
#include "fuzz/fuzz_check.h"
#include "kiosk/kiosk_api.h"

namespace {

void checkReply(const KioskReply& reply) {
  check(reply.status == 200 || (reply.status >= 400 && reply.status < 500),
        "status is 200 or a client error");
  check(reply.body.is_object(), "body is an object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const nlohmann::json request = nlohmann::json::parse(
      data, data + size, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) return 0;
  const Item cola("01", "콜라", 1500);
  const Item cider("02", "사이다", 1400);
  DVM dvm(1, Location(1, 2), std::map<Item, int>{{cola, 10}, {cider, 10}},
          std::list<Item>{cola, cider}, std::list<Sale>{},
          std::list<OtherDVM>{});
  KioskApi api(&dvm, KioskSettings{});
  checkReply(api.purchase(request));
  checkReply(api.pickup(request, "127.0.0.1"));
  for (const char* code : {"01", "02"}) {
    const std::optional<int> units = dvm.unitsOf(code);
    check(units.has_value() && *units >= 0 && *units <= 10,
          "stock stays within 0 and 10");
  }
  return 0;
}
