#include "net/request_handler.h"

#include <optional>
#include <utility>

#include "domain/certification_code.h"
#include "net/wire.h"

PeerRequestHandler::PeerRequestHandler(DVM* dvm, Location replyLocation,
                                       RequestCounter counter)
    : dvm(dvm), replyLocation(replyLocation), counter(std::move(counter)) {}

const char* requestResultName(RequestResult result) {
  switch (result) {
    case RequestResult::kAnswered:
      return "answered";
    case RequestResult::kRefused:
      return "refused";
    case RequestResult::kUnreadable:
      return "unreadable";
    case RequestResult::kTimeout:
      return "timeout";
    case RequestResult::kError:
      break;
  }
  return "error";
}

void PeerRequestHandler::count(wire::RequestKind kind,
                               RequestResult result) const {
  if (counter) counter(kind, result);
}

bool PeerRequestHandler::isComplete(std::string_view text) const {
  return wire::isCompleteRequest(text);
}

std::optional<std::string> PeerRequestHandler::answerNow(
    const IncomingRequest& request) {
  const std::string_view text = request.text();
  switch (wire::requestKind(text)) {
    case wire::RequestKind::kStockQuestion:
      return answerStockQuestion(text);
    case wire::RequestKind::kPrepaymentRequest:
      return std::nullopt;
    case wire::RequestKind::kUnknown:
      break;
  }
  count(wire::RequestKind::kUnknown, RequestResult::kUnreadable);
  return wire::encode(wire::ErrorReply{});
}

std::string PeerRequestHandler::answerBlocking(const IncomingRequest& request) {
  const std::string text(request.text());
  if (wire::requestKind(text) != wire::RequestKind::kPrepaymentRequest) {
    return answer(text, request.peerIp());
  }
  return answerPrepaymentRequest(
      text, request.peerIp(), [&request] { return request.peerStillOpen(); });
}

std::string PeerRequestHandler::incompleteReply() const {
  return wire::encode(wire::ErrorReply{});
}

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
  count(wire::RequestKind::kUnknown, RequestResult::kUnreadable);
  return wire::encode(wire::ErrorReply{});
}

std::string PeerRequestHandler::answerStockQuestion(
    std::string_view request) const {
  const std::optional<wire::StockQuestion> question =
      wire::decodeStockQuestion(request);
  if (!question) {
    count(wire::RequestKind::kStockQuestion, RequestResult::kUnreadable);
    return wire::encode(wire::ErrorReply{});
  }
  wire::StockAnswer answer;
  answer.srcId = std::to_string(dvm->getDvmId());
  answer.dstId = question->srcId;
  answer.itemCode = question->itemCode;
  answer.itemNum = dvm->isAvailableHere(question->itemCode, question->itemNum)
                       ? question->itemNum
                       : 0;
  answer.coorX = replyLocation.getX();
  answer.coorY = replyLocation.getY();
  count(wire::RequestKind::kStockQuestion, RequestResult::kAnswered);
  return wire::encode(answer);
}

std::string PeerRequestHandler::answerPrepaymentRequest(
    const std::string& request, const std::string& peerIp,
    std::function<bool()> stillWanted) const {
  const std::optional<wire::PrepaymentRequest> asked =
      wire::decodePrepaymentRequest(request);
  if (!asked) {
    count(wire::RequestKind::kPrepaymentRequest, RequestResult::kUnreadable);
    return wire::encode(wire::ErrorReply{});
  }
  bool accepted = false;
  if (dvm->isKnownPeer(asked->srcId, peerIp) &&
      isWellFormedCode(asked->certCode) && asked->itemNum >= 1) {
    const int from = wire::machineNumberOf(asked->srcId).value_or(0);
    accepted =
        dvm->acceptFromOther(asked->itemCode, asked->itemNum, asked->certCode,
                             from, std::move(stillWanted))
            .ok();
  }
  count(wire::RequestKind::kPrepaymentRequest,
        accepted ? RequestResult::kAnswered : RequestResult::kRefused);
  wire::PrepaymentAnswer answer;
  answer.srcId = wire::machineId(dvm->getDvmId());
  answer.dstId = asked->srcId;
  answer.itemCode = asked->itemCode;
  answer.itemNum = asked->itemNum;
  answer.availability = accepted;
  return wire::encode(answer);
}
