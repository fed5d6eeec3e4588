#pragma once
// The delivery side of the messaging manager: the listener set and every notification and
// completion the manager reports. Each operation only posts a task on the session's callback
// worker ("CallbackTaskQueue"), so completion callbacks and listener calls run on that one
// thread in the order they were posted; the exceptions are the group read-count update, told on
// the receiving thread, and the completions of a message whose send is still running, kept until
// it ends. A completion callback that takes the outcome of a send
// or download replaces the status notification; listeners hear of it only when the message has
// no callback, its owner is gone, or its function returns false. The messaging manager owns one
// and calls it from its message-queue, transfer and receiving threads.
//
// Locks: the listener set's recursive lock is held for each whole walk, across the listener
// calls, so a listener may call back into the manager on the callback thread.
// Life: the posted tasks refer to the notifier and to the manager behind it, so the owner keeps
// both until the callback worker has run or dropped what was posted.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQSet.h"
#include "foundation/XQTaskQueue.h"
#include "src/chat/XQChatManagerListener.h"
#include "src/upload/XQUploadTask.h"

namespace tenvik {

class XQCallback;
class XQChatManagerTaskInterface;
class XQConfigManager;
class XQConversation;
class XQConversationManager;
class XQError;
class XQGroupReadAck;
class XQMessage;
class XQMessagingSessionInterface;

class XQChatManagerNotifier {
 public:
  using MessageList = XQChatManagerListener::MessageList;
  using RecallRecord = XQChatManagerListener::RecallRecord;
  using TransferProgress = std::function<void(double total, double done)>;

  // What the notifications use; none is owned except through the shared pointers.
  struct Services {
    // The session's callback worker; without one nothing is delivered.
    std::shared_ptr<XQTaskQueue::XQTaskQueueThread> callbackThread;
    XQChatManagerTaskInterface* manager = nullptr;
    XQMessagingSessionInterface* session = nullptr;
    std::shared_ptr<XQConfigManager> configManager;
    std::shared_ptr<XQConversationManager> conversationManager;
    // "DownloadThumbnailAttachmentsQueue", where received messages start thumbnail downloads.
    std::shared_ptr<XQTaskQueue> thumbnailQueue;
  };

  explicit XQChatManagerNotifier(Services services);
  virtual ~XQChatManagerNotifier() = default;
  XQChatManagerNotifier(const XQChatManagerNotifier&) = delete;
  XQChatManagerNotifier& operator=(const XQChatManagerNotifier&) = delete;

  // Adds |listener| (not owned) once; listeners are walked in ascending address order.
  void addListener(XQChatManagerListener* listener);
  void removeListener(XQChatManagerListener* listener);
  // Empties the listener set.
  void clearListeners();

  // ---- Completions -------------------------------------------------------------------------------

  // Reports the success of |message| to |callback|, or to the listeners (attachment status with
  // |attachment|, else message status, error code 0) when |callback| is null or does not take it.
  void callbackSuccess(std::shared_ptr<XQCallback> callback, std::shared_ptr<XQMessage> message, bool attachment);
  // Reports the failure |error| of |message| the same way.
  void callbackError(std::shared_ptr<XQCallback> callback, std::shared_ptr<XQMessage> message,
                     std::shared_ptr<XQError> error, bool attachment);
  // Reports the failure |error| of |message| to |callback| alone, never to the listeners: for an
  // operation of a login that has ended, whose listeners may hear the next login by now.
  // Nothing without a callback.
  void failCompletion(std::shared_ptr<XQCallback> callback, std::shared_ptr<XQMessage> message,
                      std::shared_ptr<XQError> error);
  // Reports |percent| of |message| to |callback|; nothing without a callback.
  void callbackProgress(std::shared_ptr<XQCallback> callback, std::shared_ptr<XQMessage> message, int percent);
  // Tells every listener onMessageStatusChanged(|message|, |error|).
  void callbackMessageStatusChanged(std::shared_ptr<XQMessage> message, std::shared_ptr<XQError> error);
  // Tells every listener onMessageAttachmentsStatusChanged(|message|, |error|).
  void callbackMessageAttachmentsStatusChanged(std::shared_ptr<XQMessage> message, std::shared_ptr<XQError> error);

  // Keeps the completions of |message| (callbackSuccess, callbackError and what is given to
  // reportWhenReleased) from now until the matching releaseCompletions: a send task holds them
  // while it still works on the message, so the host that hears the outcome finds the message
  // out of the send road (a resend then starts afresh). Holds of one message nest.
  void holdCompletions(const std::shared_ptr<XQMessage>& message);
  // Ends one hold of |message|; after the last one, reports what was kept in the order given.
  void releaseCompletions(const std::shared_ptr<XQMessage>& message);
  // Runs |report| now, or at the last releaseCompletions of |message| while it is held.
  void reportWhenReleased(const std::shared_ptr<XQMessage>& message, std::function<void()> report);

  // ---- Progress reporters ------------------------------------------------------------------------

  // For a one-piece upload of |message|: reports each new whole percentage of (total, done).
  TransferProgress makeUploadProgress(std::shared_ptr<XQMessage> message);
  // For a download of |message|: as the upload's, and nothing at all without |reportProgress|.
  TransferProgress makeDownloadProgress(std::shared_ptr<XQMessage> message, bool reportProgress);
  // For an upload in parts of |message|: reports every percentage it is given.
  std::shared_ptr<XQUploadTask::ProgressCallback> makeUploadInPartsProgress(std::shared_ptr<XQMessage> message);
  // For an upload in parts of |message|: stores the share secret and remote path in its first
  // body and counts the upload in the message statistics.
  std::shared_ptr<XQUploadTask::CompleteCallback> makeUploadInPartsCompletion(std::shared_ptr<XQMessage> message);

  // ---- Notifications -----------------------------------------------------------------------------

  // Received |messages| of one conversation: starts automatic thumbnail downloads and updates
  // the conversation (unless |ownSend|, or |conversationStored|: it took them with their rows, or
  // takes the rows the store refused once they are written), then tells the listeners (unless
  // |roaming|).
  void callbackReceievedMessages(const MessageList& messages, bool roaming, bool ownSend,
                                 bool conversationStored = false);
  void callbackReceievedCmdMessages(const MessageList& messages);
  void callbackReceievedPrivateMessages(const MessageList& messages);
  void callbackReceievedRecallMessages(const std::vector<RecallRecord>& recalls);
  // Marks each of |messages| read in its conversation, then tells the listeners.
  void callbackMessageHasReadReceipts(const MessageList& messages);
  void callbackMessageDeliveryReceipts(const MessageList& messages);
  // Tells the listeners that the store could not write |messages|.
  void callbackMessagesStoreFailed(const MessageList& messages, std::shared_ptr<XQError> error);
  void callbackGroupReadAckReceipts(const std::vector<std::shared_ptr<XQGroupReadAck>>& acks);
  void callbackConversationHasReadReceipts(const std::string& from, const std::string& to);
  void callbackMessageIdChanged(const std::string& conversationId, const std::string& oldId, const std::string& newId);
  // Tells the listeners that |message| was edited, with the editor and time of its first body.
  void callbackUpdateMessage(std::shared_ptr<XQMessage> message);
  void onUpdateConversationList(const std::vector<std::shared_ptr<XQConversation>>& conversations);
  // Tells every listener onUpdateGroupAcks() on the calling thread (the receiving thread that
  // stored the new counts), with the listener set's lock held.
  void callbackUpdateGroupAcks();
  // Tells the listeners of a pin ("pin") or unpin ("pin_delete") |operation| of |messageId|.
  void callbackMessagePinChanged(const std::string& messageId, const std::string& conversationId,
                                 const std::string& operation, const std::string& operatorId, int64_t time);

  // The conversation type of chat type |chatType|: 0 and 2 stay, anything else is a group (1).
  static int conversationTypeOfChatType(int chatType);

 private:
  // Posts |task| on the callback worker.
  void post(std::function<void()> task);
  // Posts |task| tied to the login of now: should it run only after that login ended, it is
  // dropped (the store, the conversations and the listeners are the next user's); |what| names it
  // in the log.
  void postForThisLogin(std::function<void()> task, std::string what);
  // Keeps |report| (moved from) for the release of |message| when it is held; false otherwise.
  bool keepIfHeld(const XQMessage* message, std::function<void()>& report);
  // Calls |call| for every listener in the set's order with the set's lock held; a listener
  // removed by an earlier call of the walk is passed over.
  void forEachListener(const std::function<void(XQChatManagerListener*)>& call);
  // The report of a one-piece transfer: see makeUploadProgress.
  TransferProgress makeTransferProgress(std::shared_ptr<XQMessage> message, bool reportProgress);

  // Completions held for a message: the number of open holds and the reports kept meanwhile.
  struct HeldCompletions {
    int holds = 0;
    std::vector<std::function<void()>> reports;
  };

  Services mServices;
  XQSet<XQChatManagerListener*> mListeners;
  std::mutex mHeldMutex;
  std::map<const XQMessage*, HeldCompletions> mHeld;
};

}  // namespace tenvik
