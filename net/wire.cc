/*
 * Turns message structs into "key:value;" texts and back, without any state of its own or any
 * input and output. Encoding appends the pairs one after another in a fixed order. For reading,
 * the completeness checks tell whether the bytes received so far are enough, and the decoders then
 * gather the known keys into a plain struct and convert the numbers. Requests and replies are
 * gathered separately because they treat a bad or missing number differently.
 */
#include "net/wire.h"

#include <initializer_list>
#include <stdexcept>

#include "domain/number.h"
#include "domain/pairs.h"

namespace wire {
namespace {

// Used in both directions: it is sent as the error reply and searched for when a reply is checked
// for completeness.
constexpr char kErrorText[] = "msg_type:error;detail:unknown_request;";
// The markers leave out the closing ';', so a request's kind is known even before its first pair
// has ended.
constexpr char kStockMarker[] = "msg_type:req_stock";
constexpr char kPrepayMarker[] = "msg_type:req_prepay";

// Appends "key:value;".
void put(std::string* text, std::string_view key, std::string_view value) {
  // Nothing is escaped, so a value must not hold a ';', which would end its pair early when read
  // back.
  text->append(key);
  text->push_back(':');
  text->append(value);
  text->push_back(';');
}

// True when every key of `needed` occurs as a pair ended by ';'.
bool holdsEnded(std::string_view text,
                std::initializer_list<std::string_view> needed) {
  // Cuts off the unfinished tail. Of "src_id:M1;item_num:1" only "src_id:M1;" is searched, because
  // the 1 may be the start of 12 with the rest still to come.
  const std::string_view::size_type lastEnd = text.rfind(';');
  if (lastEnd == std::string_view::npos) return false;
  const std::string_view ended = text.substr(0, lastEnd + 1);
  // Only the presence of a key counts; whether its value converts is left to the decoders.
  for (std::string_view key : needed) {
    bool found = false;
    forEachPair(ended, [&](std::string_view k, std::string_view) {
      if (k == key) found = true;
    });
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::string machineId(int dvmId) { return "M" + std::to_string(dvmId); }

std::string encode(const StockQuestion& message) {
  std::string text;
  put(&text, "msg_type", "req_stock");
  put(&text, "src_id", message.srcId);
  put(&text, "dst_id", message.dstId);
  put(&text, "item_code", message.itemCode);
  put(&text, "item_num", std::to_string(message.itemNum));
  return text;
}

std::string encode(const ReplyHeader& header,
                   const CheckStockResponse& answer) {
  std::string text;
  text.reserve(128);  // the usual answer in one allocation
  put(&text, "msg_type", "resp_stock");
  put(&text, "src_id", header.srcId);
  put(&text, "dst_id", header.dstId);
  put(&text, "item_code", answer.itemCode);
  put(&text, "item_num", std::to_string(answer.itemNum));
  put(&text, "coor_x", std::to_string(answer.coorX));
  put(&text, "coor_y", std::to_string(answer.coorY));
  return text;
}

std::string encode(const PrepaymentRequest& message) {
  std::string text;
  put(&text, "msg_type", "req_prepay");
  put(&text, "src_id", message.srcId);
  put(&text, "dst_id", message.dstId);
  put(&text, "cert_code", message.certCode);
  put(&text, "item_code", message.itemCode);
  put(&text, "item_num", std::to_string(message.itemNum));
  return text;
}

std::string encode(const ReplyHeader& header,
                   const askPrepaymentResponse& answer) {
  std::string text;
  put(&text, "msg_type", "resp_prepay");
  put(&text, "src_id", header.srcId);
  put(&text, "dst_id", header.dstId);
  put(&text, "item_code", answer.itemCode);
  put(&text, "item_num", std::to_string(answer.itemNum));
  put(&text, "availability", answer.availability ? "T" : "F");
  return text;
}

std::string encode(const ErrorReply&) { return kErrorText; }

RequestKind requestKind(std::string_view text) {
  if (text.find(kStockMarker) != std::string_view::npos) {
    return RequestKind::kStockQuestion;
  }
  if (text.find(kPrepayMarker) != std::string_view::npos) {
    return RequestKind::kPrepaymentRequest;
  }
  return RequestKind::kUnknown;
}

const char* requestKindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::kStockQuestion:
      return "stock";
    case RequestKind::kPrepaymentRequest:
      return "prepay";
    case RequestKind::kUnknown:
      // Leaves the switch for the shared return, which also covers a value outside the enum.
      break;
  }
  return "unknown";
}

bool isCompleteRequest(std::string_view text) {
  return isCompleteRequest(text, requestKind(text));
}

bool isCompleteRequest(std::string_view text, RequestKind kind) {
  switch (kind) {
    case RequestKind::kStockQuestion:
      // dst_id is decoded but not waited for. In the order that encode writes, it comes before
      // item_code and has arrived by then.
      return holdsEnded(text, {"src_id", "item_code", "item_num"});
    case RequestKind::kPrepaymentRequest:
      return holdsEnded(text, {"src_id", "cert_code", "item_code", "item_num"});
    case RequestKind::kUnknown:
      // A msg_type pair is required besides the final ';', so "hello;" is not complete while
      // "msg_type:ping;" is. A half-received "msg_type:req_st" lacks the ';' and is not taken for
      // a finished unknown request. The empty check has to come first, since back() needs a
      // character.
      return !text.empty() && text.back() == ';' &&
             holdsEnded(text, {"msg_type"});
  }
  return false;
}

bool isCompleteReply(ReplyKind expected, std::string_view text) {
  // Comes first because the error reply has none of the keys asked for below; without it the
  // reader would go on waiting for them.
  if (text.find(kErrorText) != std::string_view::npos) return true;
  if (expected == ReplyKind::kStockAnswer) {
    return holdsEnded(text,
                      {"dst_id", "item_code", "item_num", "coor_x", "coor_y"});
  }
  return holdsEnded(text, {"item_code", "item_num", "availability"});
}

std::optional<int> machineNumberOf(std::string_view machineId) {
  // substr(1) throws on an empty text, so that case is answered first. The first character is not
  // checked: "X7" gives 7 just as "M7" does.
  if (machineId.empty()) return std::nullopt;
  return parseInt(machineId.substr(1), NumberForm::kLeading);
}

namespace {

// The fields that the server reads of either request; `readable` is false
// once an item_num fails to convert (each is converted where it stands).
struct RequestPairs {
  std::string srcId, dstId, certCode, itemCode;
  int itemNum = 0;
  bool readable = true;
};

RequestPairs readRequest(std::string_view text) {
  RequestPairs pairs;
  forEachPair(text, [&](std::string_view key, std::string_view value) {
    if (key == "src_id") {
      pairs.srcId.assign(value);
    } else if (key == "dst_id") {
      pairs.dstId.assign(value);
    } else if (key == "cert_code") {
      pairs.certCode.assign(value);
    } else if (key == "item_code") {
      pairs.itemCode.assign(value);
    } else if (key == "item_num") {
      // A bad number is remembered even if a good one follows: "item_num:x;item_num:3;" is
      // unreadable, while "item_num:2;item_num:3;" gives 3. With no item_num at all the request
      // stays readable with 0.
      const std::optional<int> number = parseInt(value, NumberForm::kLeading);
      if (number) {
        pairs.itemNum = *number;
      } else {
        pairs.readable = false;
      }
    }
  });
  return pairs;
}

}  // namespace

std::optional<StockQuestion> decodeStockQuestion(std::string_view text) {
  const RequestPairs pairs = readRequest(text);
  if (!pairs.readable) return std::nullopt;
  StockQuestion message;
  message.srcId = pairs.srcId;
  // Overwrites the struct's default, so a question without a dst_id is decoded with an empty one
  // and not with "0".
  message.dstId = pairs.dstId;
  message.itemCode = pairs.itemCode;
  message.itemNum = pairs.itemNum;
  return message;
}

std::optional<PrepaymentRequest> decodePrepaymentRequest(
    std::string_view text) {
  const RequestPairs pairs = readRequest(text);
  if (!pairs.readable) return std::nullopt;
  PrepaymentRequest message;
  message.srcId = pairs.srcId;
  message.dstId = pairs.dstId;
  message.certCode = pairs.certCode;
  message.itemCode = pairs.itemCode;
  message.itemNum = pairs.itemNum;
  return message;
}

namespace {

// The later pair wins, as for every key; numbers are converted once, from
// the value that stands.
struct ReplyPairs {
  std::string dstId, itemCode, itemNum, coorX, coorY, availability;
};

// Numbers are kept as text until all pairs are seen, so "item_num:x;item_num:3;" reads as 3 here,
// where readRequest would reject it.
ReplyPairs readReply(std::string_view text) {
  ReplyPairs pairs;
  forEachPair(text, [&](std::string_view key, std::string_view value) {
    if (key == "dst_id") {
      pairs.dstId.assign(value);
    } else if (key == "item_code") {
      pairs.itemCode.assign(value);
    } else if (key == "item_num") {
      pairs.itemNum.assign(value);
    } else if (key == "coor_x") {
      pairs.coorX.assign(value);
    } else if (key == "coor_y") {
      pairs.coorY.assign(value);
    } else if (key == "availability") {
      pairs.availability.assign(value);
    }
  });
  return pairs;
}

}  // namespace

std::optional<CheckStockResponse> decodeStockAnswer(std::string_view text) {
  const ReplyPairs pairs = readReply(text);
  const std::optional<int> dvmId = machineNumberOf(pairs.dstId);
  const std::optional<int> itemNum =
      parseInt(pairs.itemNum, NumberForm::kLeading);
  const std::optional<int> coorX = parseInt(pairs.coorX, NumberForm::kLeading);
  const std::optional<int> coorY = parseInt(pairs.coorY, NumberForm::kLeading);
  // One missing number is enough to reject the answer, unlike in a request, where an absent
  // item_num counts as 0. The values below may be dereferenced only after this check.
  if (!dvmId || !itemNum || !coorX || !coorY) return std::nullopt;
  return CheckStockResponse{*dvmId, pairs.itemCode, *itemNum, *coorX, *coorY};
}

std::optional<askPrepaymentResponse> decodePrepaymentAnswer(
    std::string_view text) {
  const ReplyPairs pairs = readReply(text);
  const std::optional<int> itemNum =
      parseInt(pairs.itemNum, NumberForm::kLeading);
  // Only the number can make the answer unreadable. An absent item_code stays empty, and an
  // availability of "F", "true" or none at all is a valid refusal.
  if (!itemNum) return std::nullopt;
  return askPrepaymentResponse{pairs.itemCode, *itemNum,
                               pairs.availability == "T"};
}

}  // namespace wire
