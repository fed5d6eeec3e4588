#pragma once
// The messaging manager's background work: its four task pools ("FastMessageQueue" for sends
// without attachments, "SlowMessageQueue" for sends with attachments and read
// acknowledgements, "DownloadAttachmentsQueue" and "DownloadThumbnailAttachmentsQueue"), the
// task bodies it queues on them, and the one timer of the diagnostic reconnect. The messaging
// manager owns one and queues from any thread; each task keeps its message alive until it ran.
// The sends with attachments of one conversation go up one after another, in the order queued.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/config/XQDNSManager.h"

namespace tenvik {

namespace test {
class XQChatManagerTaskQueuesPeer;
}

class XQChatManagerTaskInterface;
class XQDatabase;
class XQMessage;
class XQMessagingSessionInterface;
class XQTaskQueue;
class XQTimer;

class XQChatManagerTaskQueues {
 public:
  // What the tasks call; the two pointers are not owned and outlive the queues.
  struct Services {
    XQChatManagerTaskInterface* manager = nullptr;
    XQMessagingSessionInterface* session = nullptr;
    std::shared_ptr<XQDatabase> database;
  };

  // The delay of the diagnostic reconnect.
  static constexpr std::chrono::milliseconds kReconnectDelay{3000};

  // Makes the four pools, each logging the tasks it has to drop to the SDK log.
  explicit XQChatManagerTaskQueues(Services services);
  // Cancels a pending reconnect, then stops the pools after their running tasks.
  virtual ~XQChatManagerTaskQueues();
  XQChatManagerTaskQueues(const XQChatManagerTaskQueues&) = delete;
  XQChatManagerTaskQueues& operator=(const XQChatManagerTaskQueues&) = delete;

  // Lets the sends under way end and drops the queued ones (a logout failed them already), so
  // that every outcome of a send is on the callback thread when this returns.
  void finishSends();

  // Whether |message| is sent on "SlowMessageQueue": any image, video, voice, file or combine
  // body.
  static bool isSlowMessage(const std::shared_ptr<XQMessage>& message);

  // Each queue* call returns whether the task was queued (a pool without a thread drops it).

  // Queues the send (or resend) of |message| on the pool its bodies choose. A send with
  // attachments waits for the earlier ones of its conversation, so the pool's two workers never
  // let a later file of one conversation overtake an earlier one; other conversations go beside.
  // A waiting send that no worker can take when its turn comes is failed through the manager's
  // failUnqueuedSend, as are those behind it. Sends are queued one at a time (the manager holds
  // its send lock).
  bool queueSendMessage(std::shared_ptr<XQMessage> message);
  // The read acknowledgements and the downloads below are tied to the login they are queued
  // under: one that runs after that login ended sends, downloads and writes nothing (the store,
  // the attachments folder and the listeners are the next user's by then).
  // Queues the read acknowledgement of the one-to-one |message|; on success only its
  // acknowledged column is written.
  bool queueReadAckForMessage(std::shared_ptr<XQMessage> message);
  // Queues the read acknowledgement of the group |message| with |content|; on success its whole
  // row is written.
  bool queueReadAckForGroupMessage(std::shared_ptr<XQMessage> message, const std::string& content);
  // Queues the read acknowledgement of the conversation whose chosen message is |message|.
  bool queueReadAckForConversation(std::shared_ptr<XQMessage> message);
  // Queues a thumbnail download of |message| that reports progress. The host asked for it and
  // waits for its outcome: dropped at the end of its login, it fails through the manager's
  // failDroppedDownload.
  bool queueDownloadMessageThumbnail(std::shared_ptr<XQMessage> message);
  // Queues an attachment download of |message| that reports progress; dropped, it fails the same
  // way.
  bool queueDownloadMessageAttachments(std::shared_ptr<XQMessage> message);
  // Queues the automatic thumbnail download of a fetched history |message|, without progress.
  bool queueHistoryThumbnailDownload(std::shared_ptr<XQMessage> message);
  // After the reconnect delay, reconnects to |host| (a copy is kept); a later call replaces a
  // reconnect still pending.
  void scheduleReconnect(const XQDNSManager::Host& host);
  // Replaces the reconnect delay of later calls (tests shorten it).
  void setReconnectDelay(std::chrono::milliseconds delay);

  std::shared_ptr<XQTaskQueue> fastMessageQueue() const { return mFastQueue; }
  std::shared_ptr<XQTaskQueue> slowMessageQueue() const { return mSlowQueue; }
  std::shared_ptr<XQTaskQueue> downloadAttachmentsQueue() const { return mDownloadQueue; }
  std::shared_ptr<XQTaskQueue> downloadThumbnailQueue() const { return mThumbnailQueue; }

 private:
  friend class test::XQChatManagerTaskQueuesPeer;

  // The sends with attachments queued per conversation id: the first of each runs (or is queued)
  // on the pool, the others wait for it. Shared with the running tasks, which start the next.
  struct SlowLanes {
    std::mutex mutex;
    std::map<std::string, std::deque<std::shared_ptr<XQMessage>>> waiting;
  };
  // |task| tied to the present login: run after that login ended, it does nothing. A read
  // acknowledgement still queued at a logout would otherwise go out from the next user's account
  // and write the next user's row of that message id.
  // |dropped|, if any, runs in the task's place when it is dropped.
  std::function<void()> forThisLogin(std::function<void()> task, std::string what,
                                     std::function<void()> dropped = {}) const;
  // Queues the send of |message|, the head of lane |key|, on "SlowMessageQueue"; when it has
  // run, the next of the lane follows. When the pool refuses it, the lane is dropped: returns
  // false and moves the sends the lane held, |message| first, into |dropped|.
  static bool startSlowSend(XQChatManagerTaskInterface* manager, XQTaskQueue* queue,
                            const std::shared_ptr<SlowLanes>& lanes, const std::string& key,
                            std::shared_ptr<XQMessage> message, std::deque<std::shared_ptr<XQMessage>>& dropped);

  Services mServices;
  std::shared_ptr<XQTaskQueue> mFastQueue;
  std::shared_ptr<XQTaskQueue> mSlowQueue;
  std::shared_ptr<XQTaskQueue> mDownloadQueue;
  std::shared_ptr<XQTaskQueue> mThumbnailQueue;
  std::shared_ptr<SlowLanes> mSlowLanes = std::make_shared<SlowLanes>();
  std::mutex mTimerMutex;  // guards mTimer and mReconnectDelay
  std::unique_ptr<XQTimer> mTimer;
  std::chrono::milliseconds mReconnectDelay = kReconnectDelay;
};

}  // namespace tenvik
