/*
 * Turns a request's text into a reply, asking the DVM for stock or a booking, and tells the
 * counters how it ended. For the server, examine() judges the text, answerNow() replies or returns
 * nothing for a whole prepayment, answerLater() then books it, and undelivered() takes back a
 * booking whose reply was lost; answer() and its two narrower forms do the work in one call. Both
 * ways to a booking pass senderMayBook(). The handler's own changing state is the `lastTold` map,
 * under its mutex.
 */
#include "net/request_handler.h"

#include <chrono>
#include <iostream>
#include <list>
#include <optional>
#include <utility>

#include "core/events.h"
#include "domain/certification_code.h"
#include "net/wire.h"

namespace {

// Machines whose refusals are remembered for the once-a-second rule; past
// it, one whose refusal was told in the last second is forgotten first.
constexpr std::size_t kMostTold = 1024;

}  // namespace

// Either counter may be null, as each is tested before it is called; `dvm` is used untested and
// must outlive the handler.
PeerRequestHandler::PeerRequestHandler(DVM* dvm, Location replyLocation,
                                       RequestCounter counter,
                                       RefusalCounter refusals)
    : dvm(dvm),
      replyLocation(replyLocation),
      counter(std::move(counter)),
      refusals(std::move(refusals)) {}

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
    case RequestResult::kAskerGone:
      return "asker_gone";
    case RequestResult::kError:
      break;
  }
  return "error";
}

void PeerRequestHandler::count(wire::RequestKind kind,
                               RequestResult result) const {
  if (counter) counter(kind, result);
}

bool PeerRequestHandler::senderMayBook(const wire::PrepaymentRequest& asked,
                                       const std::string& peerIp) const {
  if (dvm->isKnownPeer(asked.srcId, peerIp)) return true;
  const std::optional<int> number = wire::machineNumberOf(asked.srcId);
  std::optional<std::string> listedAt;
  // The id must be spelled just as machineId() writes it: M02, even if read as 2, comes back as M2
  // and so counts as not listed.
  if (number && wire::machineId(*number) == asked.srcId) {
    for (const OtherDVM& other : dvm->getOtherDvms()) {
      if (other.getDvmId() == *number) listedAt = other.getIp();
    }
  }
  const RefusalReason reason =
      listedAt ? RefusalReason::kWrongAddress : RefusalReason::kNotListed;
  // Counted before the once-a-second test, so the counter sees each refusal, while standard error
  // and the events get only those that are due.
  if (refusals) refusals(reason);
  if (!dueToTell(asked.srcId, dvm->clock().steady())) return false;
  std::string why;
  if (listedAt) {
    why = "machine " + std::to_string(*number) + " asked from " + peerIp +
          ", it is listed at " + *listedAt;
  } else {
    why = "machine \"" + asked.srcId + "\" at " + peerIp + " is not listed";
  }
  std::cerr << "dvm: refused a prepayment: " + why + "\n";
  Event event(EventKind::kPrepaymentReceived);
  // 0 when not listed, since the name sent belongs to no known machine; `why` still holds it as
  // sent.
  event.peer = listedAt ? *number : 0;
  event.item = asked.itemCode;
  event.units = asked.itemNum;
  event.code = asked.certCode;
  event.result = EventResult::kRefused;
  event.detail = std::string(refusalReasonName(reason)) + ": " + why;
  dvm->noteEvent(event);
  return false;
}

// Told at 0 s, a machine asking at 0.5 s gets false and its time stays at 0, so at 1 s it is due
// again. Moving the time on at each refusal would silence a steady asker for good.
bool PeerRequestHandler::dueToTell(const std::string& machine,
                                   Clock::Steady now) const {
  const auto second = std::chrono::seconds(1);
  MutexLock lock(toldMutex);
  const auto told = lastTold.find(machine);
  if (told != lastTold.end()) {
    if (now - told->second < second) return false;
    told->second = now;
    return true;
  }
  // Entries a second old or more would be due anyway, so dropping them loses nothing. When all
  // 1,024 are younger, the new name is neither told nor noted, which bounds both the map and the
  // output.
  if (lastTold.size() >= kMostTold) {
    for (auto entry = lastTold.begin(); entry != lastTold.end();) {
      // erase() makes its own iterator invalid and returns the next, so the loop steps here and
      // not in its head.
      entry = now - entry->second >= second ? lastTold.erase(entry)
                                            : std::next(entry);
    }
    if (lastTold.size() >= kMostTold) return false;
  }
  lastTold.emplace(machine, now);
  return true;
}

RequestShape PeerRequestHandler::examine(std::string_view text) const {
  RequestShape shape;
  shape.kind = wire::requestKind(text);
  shape.complete = wire::isCompleteRequest(text, shape.kind);
  return shape;
}

std::optional<std::string> PeerRequestHandler::answerNow(
    const IncomingRequest& request) {
  const std::string_view text = request.text();
  const wire::RequestKind kind = request.kind();
  RequestResult result = RequestResult::kUnreadable;
  std::string reply;
  switch (kind) {
    case wire::RequestKind::kStockQuestion:
      reply = stockAnswer(text, &result);
      break;
    case wire::RequestKind::kPrepaymentRequest:
      // Only a whole prepayment request may book, in answerLater.
      if (request.complete()) return std::nullopt;
      // Cut short, it must not book: `mayBook` false yields F, or the error reply if unreadable,
      // and skips the sender test with its counting.
      reply = prepaymentAnswer(text, request.peerIp(), nullptr, false, &result);
      break;
    case wire::RequestKind::kUnknown:
      reply = wire::encode(wire::ErrorReply{});
      break;
  }
  // A cut question that can still be read gets its full answer but is counted kTimeout.
  count(kind, request.complete() ? result : RequestResult::kTimeout);
  return reply;
}

void PeerRequestHandler::answerLater(const IncomingRequest& request,
                                     Reply reply) {
  const std::optional<wire::PrepaymentRequest> asked =
      wire::decodePrepaymentRequest(request.text());
  if (!asked) {
    count(wire::RequestKind::kPrepaymentRequest, RequestResult::kUnreadable);
    reply(wire::encode(wire::ErrorReply{}));
    return;
  }
  const wire::ReplyHeader header{wire::machineId(dvm->getDvmId()),
                                 asked->srcId};
  const askPrepaymentResponse answer{asked->itemCode, asked->itemNum, false};
  // The sender is tested first, so a wrong one is counted and told even when the code or the count
  // is bad too.
  if (!senderMayBook(*asked, request.peerIp()) ||
      !isWellFormedCode(asked->certCode) || asked->itemNum < 1) {
    count(wire::RequestKind::kPrepaymentRequest, RequestResult::kRefused);
    reply(wire::encode(header, answer));
    return;
  }
  const int from = wire::machineNumberOf(asked->srcId).value_or(0);
  // The booking may end after this method has returned, so the callback owns `reply` and its
  // copies of the header and answer. `request` is only referred to and must live until the booking
  // has ended.
  dvm->acceptFromOther(
      asked->itemCode, asked->itemNum, asked->certCode, from,
      [&request] { return request.peerStillOpen(); },
      [this, header, answer,
       reply = std::move(reply)](const OrderResult& booked) {
        askPrepaymentResponse told = answer;
        told.availability = booked.ok();
        count(wire::RequestKind::kPrepaymentRequest,
              booked.ok() ? RequestResult::kAnswered : RequestResult::kRefused);
        reply(wire::encode(header, told));
      });
}

void PeerRequestHandler::undelivered(const IncomingRequest& request,
                                     std::string_view reply) {
  // Only a T reply stands for a booking; F and the error reply leave nothing to release. The reply
  // does not carry the code, so it is read from the request again.
  const std::optional<askPrepaymentResponse> answer =
      wire::decodePrepaymentAnswer(reply);
  if (!answer || !answer->availability) return;
  const std::optional<wire::PrepaymentRequest> asked =
      wire::decodePrepaymentRequest(request.text());
  if (asked) dvm->release(asked->certCode, ReleaseReason::kUndelivered);
}

bool PeerRequestHandler::isListed(const std::string& peerIp) const {
  return dvm->isListedAddress(peerIp);
}

// Unlike answerNow(), books within the call and does not look at whether the text is whole, so
// kTimeout never comes from here.
std::string PeerRequestHandler::answer(const std::string& request,
                                       const std::string& peerIp) const {
  const wire::RequestKind kind = wire::requestKind(request);
  RequestResult result = RequestResult::kUnreadable;
  std::string reply;
  switch (kind) {
    case wire::RequestKind::kStockQuestion:
      reply = stockAnswer(request, &result);
      break;
    case wire::RequestKind::kPrepaymentRequest:
      reply = prepaymentAnswer(request, peerIp, nullptr, true, &result);
      break;
    case wire::RequestKind::kUnknown:
      reply = wire::encode(wire::ErrorReply{});
      break;
  }
  count(kind, result);
  return reply;
}

std::string PeerRequestHandler::answerStockQuestion(
    std::string_view request) const {
  RequestResult result = RequestResult::kUnreadable;
  std::string reply = stockAnswer(request, &result);
  count(wire::RequestKind::kStockQuestion, result);
  return reply;
}

std::string PeerRequestHandler::answerPrepaymentRequest(
    const std::string& request, const std::string& peerIp,
    std::function<bool()> stillWanted) const {
  RequestResult result = RequestResult::kUnreadable;
  std::string reply =
      prepaymentAnswer(request, peerIp, std::move(stillWanted), true, &result);
  count(wire::RequestKind::kPrepaymentRequest, result);
  return reply;
}

std::string PeerRequestHandler::stockAnswer(std::string_view request,
                                            RequestResult* result) const {
  const std::optional<wire::StockQuestion> question =
      wire::decodeStockQuestion(request);
  if (!question) {
    *result = RequestResult::kUnreadable;
    return wire::encode(wire::ErrorReply{});
  }
  // All or nothing: with 10 on hand, 3 asked offers 3, while 11 asked offers 0 and not 10.
  const int offered =
      dvm->isAvailableHere(question->itemCode, question->itemNum)
          ? question->itemNum
          : 0;
  *result = RequestResult::kAnswered;
  // The sender is the bare number here, such as 1, where the prepayment answer writes M1.
  return wire::encode(
      wire::ReplyHeader{std::to_string(dvm->getDvmId()), question->srcId},
      CheckStockResponse{0, question->itemCode, offered, replyLocation.getX(),
                         replyLocation.getY()});
}

std::string PeerRequestHandler::prepaymentAnswer(
    std::string_view request, const std::string& peerIp,
    std::function<bool()> stillWanted, bool mayBook,
    RequestResult* result) const {
  const std::optional<wire::PrepaymentRequest> asked =
      wire::decodePrepaymentRequest(request);
  if (!asked) {
    *result = RequestResult::kUnreadable;
    return wire::encode(wire::ErrorReply{});
  }
  bool accepted = false;
  if (mayBook && senderMayBook(*asked, peerIp) &&
      isWellFormedCode(asked->certCode) && asked->itemNum >= 1) {
    const int from = wire::machineNumberOf(asked->srcId).value_or(0);
    accepted =
        dvm->acceptFromOther(asked->itemCode, asked->itemNum, asked->certCode,
                             from, std::move(stillWanted))
            .ok();
  }
  *result = accepted ? RequestResult::kAnswered : RequestResult::kRefused;
  // The count goes back as asked, even -5 in a refusal; only the availability tells the outcome.
  return wire::encode(
      wire::ReplyHeader{wire::machineId(dvm->getDvmId()), asked->srcId},
      askPrepaymentResponse{asked->itemCode, asked->itemNum, accepted});
}
