#include "console/report_json.h"

#include <string>
#include <tuple>

using nlohmann::json;

namespace {

// One key of a report and the member it holds. An optional key may be
// missing when read (an older node's reply): the member is then empty.
template <typename T, typename M>
struct Key {
  const char* name;
  M T::*member;
  bool optional;
};

template <typename T, typename M>
constexpr Key<T, M> key(const char* name, M T::*member) {
  return {name, member, false};
}

template <typename T, typename M>
constexpr Key<T, M> optionalKey(const char* name, M T::*member) {
  return {name, member, true};
}

// Writes each of `keys` of `value` into the object `j`.
template <typename T, typename... M>
void writeKeys(json& j, const T& value, const std::tuple<Key<T, M>...>& keys) {
  if (!j.is_object()) j = json::object();
  std::apply([&](const auto&... k) { ((j[k.name] = value.*k.member), ...); },
             keys);
}

// Reads each of `keys` of the object `j` into `value`.
template <typename T, typename... M>
void readKeys(const json& j, T& value, const std::tuple<Key<T, M>...>& keys) {
  const auto readOne = [&](const auto& k) {
    using Member = std::decay_t<decltype(value.*k.member)>;
    if (k.optional && !j.contains(k.name)) {
      value.*k.member = Member();
    } else {
      j.at(k.name).get_to(value.*k.member);
    }
  };
  std::apply([&](const auto&... k) { (readOne(k), ...); }, keys);
}

const auto kStatusKeys = std::make_tuple(
    key("machine", &StatusReport::machine), key("x", &StatusReport::x),
    key("y", &StatusReport::y), optionalKey("place", &StatusReport::place),
    key("version", &StatusReport::version),
    key("uptime_seconds", &StatusReport::uptimeSeconds),
    key("listen_address", &StatusReport::listenAddress),
    key("port", &StatusReport::port),
    key("state_path", &StatusReport::statePath),
    optionalKey("state_fault", &StatusReport::stateFault),
    optionalKey("state_rescue", &StatusReport::stateRescue),
    key("open_connections", &StatusReport::openConnections),
    key("held_codes", &StatusReport::heldCodes));

const auto kStockKeys = std::make_tuple(
    key("code", &StockRow::code), key("name", &StockRow::name),
    key("price", &StockRow::price), key("units", &StockRow::units),
    key("held", &StockRow::held));

const auto kAuditCounterKeys =
    std::make_tuple(key("sold_units", &AuditCounters::soldUnits),
                    key("sold_value", &AuditCounters::soldValue),
                    key("prepaid_units", &AuditCounters::prepaidUnits),
                    key("prepaid_value", &AuditCounters::prepaidValue),
                    key("accepted_units", &AuditCounters::acceptedUnits),
                    key("accepted_value", &AuditCounters::acceptedValue),
                    key("handed_out_units", &AuditCounters::handedOutUnits),
                    key("released_units", &AuditCounters::releasedUnits));

const auto kAuditRowKeys = std::make_tuple(
    key("code", &AuditRow::code), key("name", &AuditRow::name),
    key("price", &AuditRow::price), key("lifetime", &AuditRow::lifetime),
    key("since_reset", &AuditRow::sinceReset));

const auto kAuditKeys =
    std::make_tuple(key("machine", &AuditReport::machine),
                    key("last_reset", &AuditReport::lastReset),
                    key("items", &AuditReport::items));

// Under "total".
const auto kAuditTotalKeys =
    std::make_tuple(key("lifetime", &AuditReport::lifetimeTotal),
                    key("since_reset", &AuditReport::sinceResetTotal));

const auto kHeldCodeKeys = std::make_tuple(
    key("code", &HeldCodeRow::code), key("item_code", &HeldCodeRow::itemCode),
    key("units", &HeldCodeRow::units), key("from", &HeldCodeRow::fromMachine),
    key("age_seconds", &HeldCodeRow::ageSeconds));

const auto kIssuedCodeKeys =
    std::make_tuple(key("code", &IssuedCodeRow::code),
                    key("item_code", &IssuedCodeRow::itemCode),
                    key("units", &IssuedCodeRow::units),
                    key("collect_at", &IssuedCodeRow::collectAt),
                    key("age_seconds", &IssuedCodeRow::ageSeconds),
                    key("expired", &IssuedCodeRow::expired));

const auto kReloadKeys =
    std::make_tuple(key("applied", &ReloadReport::applied),
                    key("not_applied", &ReloadReport::notApplied));

const auto kPeerKeys = std::make_tuple(
    key("machine", &PeerRow::machine), key("address", &PeerRow::address),
    key("last_exchange", &PeerRow::lastExchange),
    key("result", &PeerRow::result),
    key("round_trip_ms", &PeerRow::roundTripMs),
    optionalKey("state", &PeerRow::state),
    optionalKey("down_since", &PeerRow::downSince),
    optionalKey("next_probe", &PeerRow::nextProbe),
    optionalKey("last_success", &PeerRow::lastSuccess));

const auto kEventKeys = std::make_tuple(
    key("number", &EventRow::number), key("at", &EventRow::at),
    key("kind", &EventRow::kind), key("item", &EventRow::item),
    key("units", &EventRow::units), key("value", &EventRow::value),
    key("peer", &EventRow::peer), key("code", &EventRow::code),
    key("result", &EventRow::result), key("detail", &EventRow::detail),
    optionalKey("source", &EventRow::source));

const auto kBackupKeys = std::make_tuple(key("path", &BackupReport::path),
                                         key("bytes", &BackupReport::bytes));

// The "kind" of each entry of a codes listing.
constexpr char kHeld[] = "held";
constexpr char kIssued[] = "issued";

}  // namespace

void to_json(json& j, const StatusReport& r) { writeKeys(j, r, kStatusKeys); }
void from_json(const json& j, StatusReport& r) { readKeys(j, r, kStatusKeys); }

void to_json(json& j, const StockRow& r) { writeKeys(j, r, kStockKeys); }
void from_json(const json& j, StockRow& r) { readKeys(j, r, kStockKeys); }

void to_json(json& j, const AuditCounters& r) {
  writeKeys(j, r, kAuditCounterKeys);
}
void from_json(const json& j, AuditCounters& r) {
  readKeys(j, r, kAuditCounterKeys);
}

void to_json(json& j, const AuditRow& r) { writeKeys(j, r, kAuditRowKeys); }
void from_json(const json& j, AuditRow& r) { readKeys(j, r, kAuditRowKeys); }

void to_json(json& j, const AuditReport& r) {
  writeKeys(j, r, kAuditKeys);
  writeKeys(j["total"], r, kAuditTotalKeys);
}
void from_json(const json& j, AuditReport& r) {
  readKeys(j, r, kAuditKeys);
  readKeys(j.at("total"), r, kAuditTotalKeys);
}

void to_json(json& j, const HeldCodeRow& r) {
  j = json{{"kind", kHeld}};
  writeKeys(j, r, kHeldCodeKeys);
}
void from_json(const json& j, HeldCodeRow& r) { readKeys(j, r, kHeldCodeKeys); }

void to_json(json& j, const IssuedCodeRow& r) {
  j = json{{"kind", kIssued}};
  writeKeys(j, r, kIssuedCodeKeys);
}
void from_json(const json& j, IssuedCodeRow& r) {
  readKeys(j, r, kIssuedCodeKeys);
}

void to_json(json& j, const CodesReport& report) {
  j = json::array();
  for (const HeldCodeRow& row : report.held) j.push_back(row);
  for (const IssuedCodeRow& row : report.issued) j.push_back(row);
}

void from_json(const json& j, CodesReport& report) {
  report = CodesReport();
  for (const json& entry : j.get_ref<const json::array_t&>()) {
    const std::string kind = entry.at("kind").get<std::string>();
    if (kind == kHeld) {
      report.held.push_back(entry.get<HeldCodeRow>());
    } else if (kind == kIssued) {
      report.issued.push_back(entry.get<IssuedCodeRow>());
    } else {
      throw json::other_error::create(501, "unknown code kind \"" + kind + "\"",
                                      &entry);
    }
  }
}

void to_json(json& j, const ReloadReport& r) { writeKeys(j, r, kReloadKeys); }
void from_json(const json& j, ReloadReport& r) { readKeys(j, r, kReloadKeys); }

void to_json(json& j, const PeerRow& r) { writeKeys(j, r, kPeerKeys); }
void from_json(const json& j, PeerRow& r) { readKeys(j, r, kPeerKeys); }

void to_json(json& j, const EventRow& r) { writeKeys(j, r, kEventKeys); }
void from_json(const json& j, EventRow& r) { readKeys(j, r, kEventKeys); }

void to_json(json& j, const BackupReport& r) { writeKeys(j, r, kBackupKeys); }
void from_json(const json& j, BackupReport& r) { readKeys(j, r, kBackupKeys); }
