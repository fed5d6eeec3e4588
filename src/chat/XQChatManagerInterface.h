#pragma once
// The messaging manager as the public layer, the client object and the other managers call it:
// sending and resending, read acknowledgements, the readers of group messages, listeners and the
// look-up of a message. XQChatManager implements it.
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "src/chat/XQChatManagerConversationInterface.h"
#include "src/message/XQCursorResultRaw.h"
#include "src/message/XQGroupReadAck.h"
#include "src/message/XQMessage.h"
#include "src/message/XQMessageBody.h"

namespace tenvik {

class XQChatManagerListener;

class XQChatManagerInterface : public XQChatManagerConversationInterface {
 public:
  using GroupReadAckPage = XQCursorResultRaw<std::shared_ptr<XQGroupReadAck>>;

  virtual ~XQChatManagerInterface() = default;

  // Checks |message| and queues its send; the outcome goes to its callback and the listeners.
  virtual void sendMessage(std::shared_ptr<XQMessage> message) = 0;
  // Sends the read acknowledgement of the received one-to-one |message| from a queue thread.
  virtual void sendReadAckForMessage(std::shared_ptr<XQMessage> message) = 0;
  // Sends the read acknowledgement of the received group |message| with |content|.
  virtual void sendReadAckForGroupMessage(std::shared_ptr<XQMessage> message, std::string content) = 0;
  // Queues the acknowledgement that the whole conversation |conversationId| was read; |error|
  // gets 201, 300 or 500 when it cannot be queued.
  virtual void sendReadAckForConversation(const std::string& conversationId, XQError& error) = 0;
  // Replaces the text of the message |messageId| by |body|, blocking until the server answers;
  // the edited message, or null with the reason in |error|.
  virtual std::shared_ptr<XQMessage> modifyMessage(std::string messageId, std::shared_ptr<XQMessageBody> body,
                                                   XQError& error) = 0;
  // Takes back the sent |message| (with the extension text |extension|), blocking until the
  // server answers; |error| tells the outcome.
  virtual void recallMessage(std::shared_ptr<XQMessage> message, std::string extension, XQError& error) = 0;
  // Queues the send of |message| again.
  virtual void resendMessage(std::shared_ptr<XQMessage> message) = 0;
  // One page of |pageSize| readers of |messageId| in |groupId| from |startKey|; |total| (may be
  // null) gets the read count.
  virtual GroupReadAckPage fetchGroupReadAcks(const std::string& messageId, const std::string& groupId,
                                              XQError& error, int pageSize, int* total,
                                              const std::string& startKey) = 0;
  // Deletes the messages |messageIds| of conversation |conversationId| of |type| from the
  // server's history, then locally; blocks for up to two REST requests.
  virtual std::shared_ptr<XQError> removeMessagesFromServer(const std::string& conversationId, int type,
                                                            const std::vector<std::string>& messageIds) = 0;
  // Deletes the messages of |conversationId| up to |timestamp| (ms) from the server's history,
  // then locally.
  virtual std::shared_ptr<XQError> removeMessagesFromServer(const std::string& conversationId, int type,
                                                            long long timestamp) = 0;
  virtual void addListener(XQChatManagerListener* listener) = 0;
  virtual void removeListener(XQChatManagerListener* listener) = 0;
  virtual void clearListeners() = 0;
  // The stored message |messageId| (thread messages included); null when none is stored.
  virtual std::shared_ptr<XQMessage> getMessage(const std::string& messageId) = 0;
};

}  // namespace tenvik
