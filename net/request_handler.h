#ifndef DVM_NET_REQUEST_HANDLER_H_
#define DVM_NET_REQUEST_HANDLER_H_

#include <string>

#include "core/dvm.h"
#include "domain/item.h"

// The request server's answers, as functions of the request text and this
// machine's state. No socket code here.

// The fields a request carries. item_num is converted when met (std::stoi
// rules); a value that does not convert throws std::invalid_argument or
// std::out_of_range.
struct RequestFields {
  std::string itemCode;
  int itemNum = 0;
  std::string srcId;
  std::string certCode;
};
RequestFields readRequestFields(const std::string& text);

// The stock answer: offers the count when it is stocked here.
std::string answerStockQuestion(const std::string& request, const DVM& dvm,
                                int dvmId, const Location& location);

// The prepayment answer. Answers T only after the prepayment is recorded
// here (units taken, sale holding the code); F, recording nothing, unless
// the sender is a listed machine at its address, the code is well formed
// and the count is at least 1.
std::string answerPrepaymentRequest(const std::string& request,
                                    const std::string& peerIp, DVM& dvm,
                                    int dvmId);

// Dispatch on the raw text: a stock question when it holds
// "msg_type:req_stock", else a prepayment request when it holds
// "msg_type:req_prepay", else the error reply; the error reply as well when
// item_num does not convert.
std::string answerRequest(const std::string& request, const std::string& peerIp,
                          DVM& dvm, int dvmId, const Location& location);

#endif  // DVM_NET_REQUEST_HANDLER_H_
