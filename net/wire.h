#ifndef DVM_NET_WIRE_H_
#define DVM_NET_WIRE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/other_dvm.h"

// The peer messages between machines: one typed struct per message, the
// field order of each written once (in wire.cc), and pure encode/decode.
// A message is "key:value;" pairs; decoding splits at ';' and the first ':'
// and a later repeated key wins. Numbers are read by the std::stoi rules
// (leading blanks, a sign, digits; the rest ignored).
namespace wire {

// Largest request or reply that is read; longer input is cut there.
constexpr std::size_t kMaxMessageBytes = 1024;

// msg_type:req_stock;src_id:M<n>;dst_id:0;item_code:..;item_num:..;
struct StockQuestion {
  std::string srcId;
  std::string dstId = "0";
  std::string itemCode;
  int itemNum = 0;
};

// msg_type:req_prepay;src_id:M<n>;dst_id:M<m>;cert_code:..;item_code:..;
// item_num:..;
struct PrepaymentRequest {
  std::string srcId;
  std::string dstId;
  std::string certCode;
  std::string itemCode;
  int itemNum = 0;
};

// The src_id and dst_id that the answering side writes in a reply: its own
// id, and the request's src_id as received. The answers themselves are the
// peer records of core/other_dvm.h.
struct ReplyHeader {
  std::string srcId;
  std::string dstId;
};

// Exactly "msg_type:error;detail:unknown_request;".
struct ErrorReply {};

std::string encode(const StockQuestion& message);
std::string encode(const PrepaymentRequest& message);
std::string encode(const ErrorReply& message);
// msg_type:resp_stock;src_id:<n>;dst_id:..;item_code:..;item_num:..;
// coor_x:..;coor_y:..;  (src_id is the bare number). `answer.dvmId` is not
// written: the asking side reads it back from dst_id.
std::string encode(const ReplyHeader& header, const CheckStockResponse& answer);
// msg_type:resp_prepay;src_id:M<n>;dst_id:..;item_code:..;item_num:..;
// availability:T|F;
std::string encode(const ReplyHeader& header,
                   const askPrepaymentResponse& answer);

// The machine id of machine `dvmId` in src_id and dst_id: "M" and the number.
std::string machineId(int dvmId);

// What a request text asks for: a stock question when it holds
// "msg_type:req_stock" anywhere, else a prepayment request when it holds
// "msg_type:req_prepay", else neither.
enum class RequestKind { kStockQuestion, kPrepaymentRequest, kUnknown };
RequestKind requestKind(std::string_view text);
// The word for a kind in metrics labels: "stock", "prepay", "unknown".
const char* requestKindName(RequestKind kind);

// A request is complete when it holds every field its kind needs, each
// ended by ';' (stock question: src_id, item_code, item_num; prepayment
// request: src_id, cert_code, item_code, item_num). A text of neither kind
// is complete as soon as it ends with ';'. The server reads until this
// holds, the peer closes, the size limit or the deadline.
bool isCompleteRequest(std::string_view text);
// The same for a text whose kind is known.
bool isCompleteRequest(std::string_view text, RequestKind kind);

// A reply is complete when it is the error reply, or holds every field the
// asking side reads, each ended by ';' (stock answer: dst_id, item_code,
// item_num, coor_x, coor_y; prepayment answer: item_code, item_num,
// availability).
enum class ReplyKind { kStockAnswer, kPrepaymentAnswer };
bool isCompleteReply(ReplyKind expected, std::string_view text);

// The request as the server reads it: absent fields are empty (item_num 0);
// nullopt when an item_num does not convert. Never throws.
std::optional<StockQuestion> decodeStockQuestion(std::string_view text);
std::optional<PrepaymentRequest> decodePrepaymentRequest(std::string_view text);

// The reply as the asking side reads it; nullopt when a number does not
// convert or is missing (a stock answer's dst_id must hold a character and
// then a number, its dvmId). availability is true only for exactly "T".
// Never throws.
std::optional<CheckStockResponse> decodeStockAnswer(std::string_view text);
std::optional<askPrepaymentResponse> decodePrepaymentAnswer(
    std::string_view text);

// The number after the machine id's first character ("M1" -> 1); nullopt
// when it does not convert.
std::optional<int> machineNumberOf(std::string_view machineId);

}  // namespace wire

#endif  // DVM_NET_WIRE_H_
