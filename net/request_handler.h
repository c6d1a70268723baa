#ifndef DVM_NET_REQUEST_HANDLER_H_
#define DVM_NET_REQUEST_HANDLER_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/dvm.h"
#include "domain/item.h"
#include "domain/mutex.h"
#include "net/request_server.h"
#include "net/wire.h"

// How a request ended: kAnswered (a reply sent), kRefused (a prepayment
// refused, the refusal sent), kUnreadable (the text could not be read),
// kTimeout (answered as it stood before it was whole: the sender went quiet,
// half-closed or ran out of time), kError (the reply could not be made or
// sent).
enum class RequestResult {
  kAnswered,
  kRefused,
  kUnreadable,
  kTimeout,
  kError,      // the reply could not be sent for a reason of this machine's
  kAskerGone,  // the asker reset or closed before the reply went out
};

// The word for a result in metrics labels: "answered", "refused",
// "unreadable", "timeout", "error", "asker_gone".
const char* requestResultName(RequestResult result);

// How one request was answered, for the metrics.
using RequestCounter =
    std::function<void(wire::RequestKind kind, RequestResult result)>;

// Told of every prepayment refused for its sender: kWrongAddress or
// kNotListed.
using RefusalCounter = std::function<void(RefusalReason reason)>;

// Answers the other machines' requests from this machine's stock, through
// the wire codec: stock questions for anyone, prepayments only from a listed
// machine at its address. Stock questions are answered on the server's I/O
// threads; prepayments, which wait for the state file, on its workers.
// A prepayment refused for its sender is written to standard error and
// recorded as an event at most once a second per machine named.
// Holds the DVM without owning it; any thread.
class PeerRequestHandler : public RequestServerHandler {
 public:
  // `replyLocation` is the position written as coor_x/coor_y in stock
  // answers (the machines of the network expect (0, 0)). `counter`, when
  // set, is told of every request answered; `refusals` of every prepayment
  // refused for its sender.
  PeerRequestHandler(DVM* dvm, Location replyLocation,
                     RequestCounter counter = nullptr,
                     RefusalCounter refusals = nullptr);

  // A request answered before it was whole is counted kTimeout; a
  // prepayment books only when whole.
  RequestShape examine(std::string_view text) const override;
  std::optional<std::string> answerNow(const IncomingRequest& request) override;
  // A whole prepayment: booked without a thread waiting for the state
  // file; the reply goes out once the booking is durable.
  void answerLater(const IncomingRequest& request, Reply reply) override;
  // An accepted prepayment whose T never reached its asker is released at
  // once (reason "undelivered").
  void undelivered(const IncomingRequest& request,
                   std::string_view reply) override;
  // The addresses of the machines in the list.
  bool isListed(const std::string& peerIp) const override;

  // Dispatches on the request text: a stock question, a prepayment request,
  // or the error reply for anything else and for an item_num that does not
  // convert. `peerIp` is the sender's dotted IPv4 address.
  std::string answer(const std::string& request,
                     const std::string& peerIp) const;

  // The stock answer: offers the count when it is stocked here.
  std::string answerStockQuestion(std::string_view request) const;

  // The prepayment answer: T only after the prepayment is recorded here
  // (units taken, sale holding the code); F, recording nothing, unless the
  // sender is a listed machine at its address, the code is well formed, the
  // count is at least 1 and the code is not already held here.
  std::string answerPrepaymentRequest(
      const std::string& request, const std::string& peerIp,
      std::function<bool()> stillWanted = nullptr) const;

 private:
  void count(wire::RequestKind kind, RequestResult result) const;
  // True when `asked` comes from a listed machine at its listed address;
  // otherwise counts the refusal and tells of it, at most once a second
  // per machine named.
  bool senderMayBook(const wire::PrepaymentRequest& asked,
                     const std::string& peerIp) const;
  // True when nothing was told of `machine` in the last second; notes now.
  bool dueToTell(const std::string& machine, Clock::Steady now) const;
  // The replies, with how each ended in `*result`; nothing counted.
  // `mayBook` false answers F without booking.
  std::string stockAnswer(std::string_view request,
                          RequestResult* result) const;
  std::string prepaymentAnswer(std::string_view request,
                               const std::string& peerIp,
                               std::function<bool()> stillWanted, bool mayBook,
                               RequestResult* result) const;

  DVM* const dvm;
  const Location replyLocation;
  const RequestCounter counter;
  const RefusalCounter refusals;
  mutable Mutex toldMutex;
  // When each machine's refusal was last told, by its src_id.
  mutable std::map<std::string, Clock::Steady> lastTold GUARDED_BY(toldMutex);
};

#endif  // DVM_NET_REQUEST_HANDLER_H_
