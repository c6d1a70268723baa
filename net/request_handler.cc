#include "net/request_handler.h"

#include <optional>

#include "domain/certification_code.h"
#include "net/wire.h"

PeerRequestHandler::PeerRequestHandler(DVM* dvm, Location replyLocation)
    : dvm(dvm), replyLocation(replyLocation) {}

std::string PeerRequestHandler::answer(const std::string& request,
                                       const std::string& peerIp) const {
  switch (wire::requestKind(request)) {
    case wire::RequestKind::kStockQuestion:
      return answerStockQuestion(request);
    case wire::RequestKind::kPrepaymentRequest:
      return answerPrepaymentRequest(request, peerIp);
    case wire::RequestKind::kUnknown:
      break;
  }
  return wire::encode(wire::ErrorReply{});
}

std::string PeerRequestHandler::answerStockQuestion(
    const std::string& request) const {
  const std::optional<wire::StockQuestion> question =
      wire::decodeStockQuestion(request);
  if (!question) return wire::encode(wire::ErrorReply{});
  wire::StockAnswer answer;
  answer.srcId = std::to_string(dvm->getDvmId());
  answer.dstId = question->srcId;
  answer.itemCode = question->itemCode;
  answer.itemNum = dvm->isAvailableHere(question->itemCode, question->itemNum)
                       ? question->itemNum
                       : 0;
  answer.coorX = replyLocation.getX();
  answer.coorY = replyLocation.getY();
  return wire::encode(answer);
}

std::string PeerRequestHandler::answerPrepaymentRequest(
    const std::string& request, const std::string& peerIp) const {
  const std::optional<wire::PrepaymentRequest> asked =
      wire::decodePrepaymentRequest(request);
  if (!asked) return wire::encode(wire::ErrorReply{});
  bool accepted = false;
  if (dvm->isKnownPeer(asked->srcId, peerIp) &&
      isWellFormedCode(asked->certCode) && asked->itemNum >= 1) {
    const int from = wire::machineNumberOf(asked->srcId).value_or(0);
    accepted = dvm->acceptFromOther(asked->itemCode, asked->itemNum,
                                    asked->certCode, from)
                   .ok();
  }
  wire::PrepaymentAnswer answer;
  answer.srcId = wire::machineId(dvm->getDvmId());
  answer.dstId = asked->srcId;
  answer.itemCode = asked->itemCode;
  answer.itemNum = asked->itemNum;
  answer.availability = accepted;
  return wire::encode(answer);
}
