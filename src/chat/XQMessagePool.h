#pragma once
// The messaging manager's keyed collections of messages besides the store: the in-flight pool
// (messages accepted by a send or resend and not yet finished), the pinned-message map and the
// history cache (one XQRoamingMessageObject per conversation). The manager owns one, adds and
// removes entries from its message-queue threads and looks messages up from any thread; each
// collection is an XQMap whose own recursive lock guards it.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/XQMap.h"
#include "src/chat/XQRoamingMessageObject.h"

namespace tenvik {

namespace test {
class XQMessagePoolPeer;
}

class XQDatabase;
class XQFetchMessageOption;
class XQMessage;

class XQMessagePool {
 public:
  using MessageMap = XQMap<std::string, std::shared_ptr<XQMessage>>;
  using MessageList = std::vector<std::shared_ptr<XQMessage>>;
  // The manager's public look-up of a message by id.
  using MessageLookup = std::function<std::shared_ptr<XQMessage>(const std::string& msgId)>;

  // A pool whose look-ups fall back to |database| (may be null).
  explicit XQMessagePool(std::shared_ptr<XQDatabase> database);
  // Empties the history cache, dropping each object's messages.
  virtual ~XQMessagePool();
  XQMessagePool(const XQMessagePool&) = delete;
  XQMessagePool& operator=(const XQMessagePool&) = delete;

  // ---- In-flight pool ----------------------------------------------------------------------------

  // Adds |message| under its id unless the id is pooled already (the first entry stays).
  void insertMessageToPool(std::shared_ptr<XQMessage> message);
  // Removes the entry of |message|: the one under its current id, or, when its id changed since
  // it was pooled, the entry that holds this very message.
  void eraseMessageFromPool(std::shared_ptr<XQMessage> message);
  // The pooled message |msgId|, else the stored one from the message table, else from the
  // chat-thread message table; null when none has it.
  std::shared_ptr<XQMessage> findMessage(const std::string& msgId);
  // Whether this very |message| is pooled (under any id).
  bool isPooled(const std::shared_ptr<XQMessage>& message);
  // Whether a logout's sweep failed this very |message| (and its sender was told) since the last
  // call for it; the mark goes with this call. A send queued before that sweep finds the mark
  // and does not go out: its one outcome was the sweep's.
  bool takeEndedBySweep(const std::shared_ptr<XQMessage>& message);
  // As takeEndedBySweep, but the mark stays: a send under way asks at each of its steps.
  bool endedBySweep(const std::shared_ptr<XQMessage>& message);
  // Marks |message| failed when it is still new or delivering; true when this call did, so that
  // of a send ending at a logout and the logout's sweep exactly one reports the failure.
  bool failIfInFlight(const std::shared_ptr<XQMessage>& message);
  // At logout and shut-down: every pooled message still new or delivering becomes failed, in
  // memory and in its stored status; every other pooled message gets its stored status written
  // too (its send, cut short by the logout, may not write it any more: the server acknowledged
  // it, or it failed after its login ended). Then the pool is emptied. Returns the messages this
  // sweep failed, whose senders the caller tells; each is marked for takeEndedBySweep. When the
  // store refuses to write one failed, the next open of the store writes it failed.
  MessageList failPooledMessagesOnDestroy();
  // Drops from the pool every message whose time stamp is below |timestampMs|.
  void removeMessagesBeforeTimestamp(int64_t timestampMs);
  size_t poolSize() const { return mPool.size(); }

  // ---- Pinned messages ---------------------------------------------------------------------------

  // |lookup|(|msgId|) when it finds the message, else the pinned-message map's entry, else null.
  std::shared_ptr<XQMessage> getPinnedMessage(const std::string& msgId, const MessageLookup& lookup);
  // The pinned-message map, which the manager's pin handling fills and empties.
  MessageMap& pinnedMessages() { return mPinned; }

  // ---- History cache -----------------------------------------------------------------------------

  // The history object of |conversationId|, made and cached when |create| is set; else null
  // when none is cached.
  std::shared_ptr<XQRoamingMessageObject> getRoamingMessageObjectWithConversationId(const std::string& conversationId,
                                                                                   bool create);
  // Empties every history object and the cache.
  void clearRoamingMessageObjects();
  // Sorts a fetched history page ascending by server time stamp, null entries last, when
  // |option| is null or its direction is 0; any other direction keeps the server's order.
  static void sortHistoryMessages(MessageList& messages, const XQFetchMessageOption* option);

 private:
  friend class test::XQMessagePoolPeer;

  std::shared_ptr<XQDatabase> mDatabase;
  MessageMap mPool;
  // The messages a sweep failed, until their send takes the mark (guarded by mPool's lock). Held
  // weakly: a message nobody holds any more has no send left to stop.
  std::set<std::weak_ptr<XQMessage>, std::owner_less<std::weak_ptr<XQMessage>>> mEndedBySweep;
  MessageMap mPinned;
  XQMap<std::string, std::shared_ptr<XQRoamingMessageObject>> mHistory;
};

}  // namespace tenvik
