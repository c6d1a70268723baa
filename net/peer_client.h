#ifndef DVM_NET_PEER_CLIENT_H_
#define DVM_NET_PEER_CLIENT_H_

#include <string>

#include "core/other_dvm.h"

// The texts the peer client sends and its reading of the replies, with no
// socket code. OtherDVM's network operations are built on these.

// msg_type:req_stock;src_id:M<own>;dst_id:0;item_code:..;item_num:..;
std::string writeStockQuestion(const CheckStockRequest& request, int ownDvmId);

// msg_type:req_prepay;src_id:M<own>;dst_id:M<target>;cert_code:..;
// item_code:..;item_num:..;
std::string writePrepaymentRequest(const askPrepaymentRequest& request,
                                   int ownDvmId, int targetDvmId);

// Reads a stock answer. Throws std::invalid_argument or std::out_of_range
// for a number that does not convert (an empty dst_id is out of range).
CheckStockResponse readStockAnswer(const std::string& reply);

// Reads a prepayment answer; availability is true only for exactly "T".
// Throws as readStockAnswer does for item_num.
askPrepaymentResponse readPrepaymentAnswer(const std::string& reply);

#endif  // DVM_NET_PEER_CLIENT_H_
