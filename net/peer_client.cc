/*
 * Puts stock and prepayment questions to other machines, blocking the caller until they have
 * answered or failed. A question is encoded to text and sent over a connection opened just for
 * that exchange, and the reply is decoded into the answer. A failed exchange becomes the answer's
 * status, so one silent peer does not keep the rest from being asked.
 */
#include "net/peer_client.h"

#include <chrono>
#include <optional>
#include <string>

#include "net/socket.h"
#include "net/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// One exchange; kAnswered with the reply text, or how it failed.
ExchangeStatus exchange(const OtherDVM& peer, const std::string& request,
                        std::string* reply) {
  int sock = -1;
  // The peer's timeout is given to the connect and again to the receive, so one exchange can use
  // it up twice: with 1000 ms, about two seconds.
  switch (connectTo(peer.getIp(), peer.getPort(), peer.getTimeoutMs(), &sock)) {
    case ConnectStatus::kConnected:
      break;
    case ConnectStatus::kSocketFailed:
      return ExchangeStatus::kSocketFailed;
    case ConnectStatus::kConnectFailed:
      return ExchangeStatus::kRefused;
  }
  sendText(sock, request);
  const bool received = receiveOnce(sock, peer.getTimeoutMs(), reply);
  closeSocket(sock);
  return received ? ExchangeStatus::kAnswered : ExchangeStatus::kSilent;
}

std::chrono::microseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                               start);
}

}  // namespace

std::vector<StockAnswer> BlockingPeerLink::askStock(
    const std::vector<OtherDVM>& peers, const CheckStockRequest& request,
    int ownDvmId) {
  wire::StockQuestion question;
  question.srcId = wire::machineId(ownDvmId);
  question.itemCode = request.itemCode;
  question.itemNum = request.itemNum;
  // No destination is set in the question, so one text serves all the peers.
  const std::string text = wire::encode(question);
  std::vector<StockAnswer> answers;
  // One peer after another, with one answer for each in the same order; the waits add up.
  for (const OtherDVM& peer : peers) {
    const Clock::time_point start = Clock::now();
    StockAnswer answer;
    std::string reply;
    answer.status = exchange(peer, text, &reply);
    if (answer.status == ExchangeStatus::kAnswered) {
      const std::optional<wire::StockAnswer> read =
          wire::decodeStockAnswer(reply);
      if (read) {
        answer.response = CheckStockResponse{
            *wire::machineNumberOf(read->dstId), read->itemCode, read->itemNum,
            read->coorX, read->coorY};
      } else {
        // The peer did reply, but not with a stock answer that decodes, so response keeps its
        // initial value.
        answer.status = ExchangeStatus::kUnreadable;
      }
    }
    answer.elapsed = since(start);
    answers.push_back(answer);
  }
  return answers;
}

PrepaymentAnswer BlockingPeerLink::askPrepayment(
    const OtherDVM& peer, const askPrepaymentRequest& request, int ownDvmId) {
  wire::PrepaymentRequest asked;
  asked.srcId = wire::machineId(ownDvmId);
  asked.dstId = wire::machineId(peer.getDvmId());
  asked.certCode = request.certCode;
  asked.itemCode = request.itemCode;
  asked.itemNum = request.itemNum;
  const Clock::time_point start = Clock::now();
  PrepaymentAnswer answer;
  std::string reply;
  answer.status = exchange(peer, wire::encode(asked), &reply);
  if (answer.status == ExchangeStatus::kAnswered) {
    const std::optional<wire::PrepaymentAnswer> read =
        wire::decodePrepaymentAnswer(reply);
    if (read) {
      answer.response = askPrepaymentResponse{read->itemCode, read->itemNum,
                                              read->availability};
    } else {
      answer.status = ExchangeStatus::kUnreadable;
    }
  }
  // Covers connecting, waiting and decoding, and is set for failures too.
  answer.elapsed = since(start);
  return answer;
}
