#include "net/request_handler.h"

#include <exception>
#include <string>
#include <string_view>

#include "domain/certification_code.h"
#include "net/socket_message.h"

RequestFields readRequestFields(const std::string& text) {
  RequestFields fields;
  forEachPair(text, [&fields](std::string_view key, std::string_view value) {
    if (key == "item_code") {
      fields.itemCode.assign(value);
    } else if (key == "item_num") {
      fields.itemNum = std::stoi(std::string(value));
    } else if (key == "src_id") {
      fields.srcId.assign(value);
    } else if (key == "cert_code") {
      fields.certCode.assign(value);
    }
  });
  return fields;
}

std::string answerStockQuestion(const std::string& request, const DVM& dvm,
                                int dvmId, const Location& location) {
  const RequestFields fields = readRequestFields(request);
  const bool available = dvm.isAvailableHere(fields.itemCode, fields.itemNum);
  const int offered = available ? fields.itemNum : 0;
  return "msg_type:resp_stock;src_id:" + std::to_string(dvmId) +
         ";dst_id:" + fields.srcId + ";item_code:" + fields.itemCode +
         ";item_num:" + std::to_string(offered) +
         ";coor_x:" + std::to_string(location.getX()) +
         ";coor_y:" + std::to_string(location.getY()) + ";";
}

namespace {

// Records the prepayment here when it may be accepted; true once recorded.
bool recordPrepayment(const RequestFields& fields, const std::string& peerIp,
                      DVM& dvm) {
  if (!dvm.isKnownPeer(fields.srcId, peerIp)) return false;
  if (!isWellFormedCode(fields.certCode) || fields.itemNum < 1) return false;
  try {
    dvm.saveSaleFromOther(fields.itemCode, fields.itemNum, fields.certCode);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

std::string answerPrepaymentRequest(const std::string& request,
                                    const std::string& peerIp, DVM& dvm,
                                    int dvmId) {
  const RequestFields fields = readRequestFields(request);
  const bool accepted = recordPrepayment(fields, peerIp, dvm);
  return "msg_type:resp_prepay;src_id:M" + std::to_string(dvmId) +
         ";dst_id:" + fields.srcId + ";item_code:" + fields.itemCode +
         ";item_num:" + std::to_string(fields.itemNum) +
         ";availability:" + (accepted ? "T" : "F") + ";";
}

std::string answerRequest(const std::string& request, const std::string& peerIp,
                          DVM& dvm, int dvmId, const Location& location) {
  try {
    if (request.find("msg_type:req_stock") != std::string::npos) {
      return answerStockQuestion(request, dvm, dvmId, location);
    }
    if (request.find("msg_type:req_prepay") != std::string::npos) {
      return answerPrepaymentRequest(request, peerIp, dvm, dvmId);
    }
  } catch (const std::exception&) {
    return kErrorReply;
  }
  return kErrorReply;
}
