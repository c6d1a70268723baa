#include "net/peer_client.h"

#include <iostream>

#include "net/socket.h"
#include "net/socket_message.h"

namespace {

// The content value under `key`; empty when absent.
std::string contentOf(const SocketMessage& message, const std::string& key) {
  const auto entry = message.msgContent.find(key);
  return entry == message.msgContent.end() ? std::string() : entry->second;
}

// One exchange: connect, send, one receive, close. False (with the message
// written to standard error) when it failed.
bool exchange(const OtherDVM& peer, const std::string& request,
              std::string* reply) {
  int sock = -1;
  if (!peer.establishConnection(sock)) return false;
  sendText(sock, request);
  const bool received = receiveOnce(sock, peer.getTimeoutMs(), reply);
  closeSocket(sock);
  if (!received) std::cerr << "Failed to receive response\n";
  return received;
}

}  // namespace

std::string writeStockQuestion(const CheckStockRequest& request, int ownDvmId) {
  SocketMessage message;
  message.msgType = "req_stock";
  message.srcId = "M" + std::to_string(ownDvmId);
  message.dstId = "0";
  message.msgContent["item_code"] = request.itemCode;
  message.msgContent["item_num"] = std::to_string(request.itemNum);
  return message.serialize();
}

std::string writePrepaymentRequest(const askPrepaymentRequest& request,
                                   int ownDvmId, int targetDvmId) {
  SocketMessage message;
  message.msgType = "req_prepay";
  message.srcId = "M" + std::to_string(ownDvmId);
  message.dstId = "M" + std::to_string(targetDvmId);
  message.msgContent["item_code"] = request.itemCode;
  message.msgContent["item_num"] = std::to_string(request.itemNum);
  message.msgContent["cert_code"] = request.certCode;
  return message.serialize();
}

CheckStockResponse readStockAnswer(const std::string& reply) {
  const SocketMessage message = SocketMessage::deserialize(reply);
  CheckStockResponse response{0, "", 0, 0, 0};
  response.dvmId = std::stoi(message.dstId.substr(1));
  response.itemCode = contentOf(message, "item_code");
  response.itemNum = std::stoi(contentOf(message, "item_num"));
  response.coorX = std::stoi(contentOf(message, "coor_x"));
  response.coorY = std::stoi(contentOf(message, "coor_y"));
  return response;
}

askPrepaymentResponse readPrepaymentAnswer(const std::string& reply) {
  const SocketMessage message = SocketMessage::deserialize(reply);
  askPrepaymentResponse response{"", 0, false};
  response.itemCode = contentOf(message, "item_code");
  response.itemNum = std::stoi(contentOf(message, "item_num"));
  response.availability = contentOf(message, "availability") == "T";
  return response;
}

bool OtherDVM::establishConnection(int& sock) const {
  switch (connectTo(ip, port, timeoutMs, &sock)) {
    case ConnectStatus::kConnected:
      return true;
    case ConnectStatus::kSocketFailed:
      std::cerr << "Socket creation failed\n";
      return false;
    case ConnectStatus::kConnectFailed:
      std::cerr << "Connection failed\n";
      return false;
  }
  return false;
}

CheckStockResponse OtherDVM::findAvailableStocks(
    const CheckStockRequest& request, int ownDvmId) const {
  std::string reply;
  if (!exchange(*this, writeStockQuestion(request, ownDvmId), &reply)) {
    return CheckStockResponse{0, "", 0, 0, 0};
  }
  return readStockAnswer(reply);
}

askPrepaymentResponse OtherDVM::askForPrepayment(
    const askPrepaymentRequest& request, int ownDvmId) const {
  std::string reply;
  if (!exchange(*this, writePrepaymentRequest(request, ownDvmId, dvmId),
                &reply)) {
    return askPrepaymentResponse{"", 0, false};
  }
  return readPrepaymentAnswer(reply);
}
