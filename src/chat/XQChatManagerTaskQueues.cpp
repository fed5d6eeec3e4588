/*
 * Runs the messaging manager's sends, read acknowledgements and downloads as tasks on four pools,
 * and a delayed reconnect on one timer. A send without attachment bodies goes straight to the
 * one-thread pool. One with them first joins its conversation's lane in mSlowLanes; only the head
 * of a lane is given to the pool, and its task, once done, pops it and queues the next.
 * Acknowledgements and downloads are tied to the session's login before they are queued, sends are
 * not. Tasks capture the manager, message, database or lanes they need, never this object.
 */
#include "src/chat/XQChatManagerTaskQueues.h"

#include "foundation/XQLog.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimer.h"
#include "src/chat/XQChatManagerTaskInterface.h"
#include "src/message/XQMessage.h"
#include "src/session/XQMessagingSessionInterface.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

namespace {

std::shared_ptr<XQTaskQueue> makeQueue(int threads, const std::string& name) {
  auto queue = XQTaskQueue::create(threads, name);
  queue->setLogFunction([](const std::string& text) { XQLog::getInstance(XQLog::kSdkLog)->getLogStream() << text; });
  return queue;
}

}  // namespace

// The fast pool has one thread, so its sends run one at a time. The slow pool has two, which is
// why sends on it need the lanes to keep the order within a conversation.
XQChatManagerTaskQueues::XQChatManagerTaskQueues(Services services)
    : mServices(std::move(services)),
      mFastQueue(makeQueue(1, "FastMessageQueue")),
      mSlowQueue(makeQueue(2, "SlowMessageQueue")),
      mDownloadQueue(makeQueue(2, "DownloadAttachmentsQueue")),
      mThumbnailQueue(makeQueue(2, "DownloadThumbnailAttachmentsQueue")) {}

XQChatManagerTaskQueues::~XQChatManagerTaskQueues() {
  std::unique_ptr<XQTimer> timer;
  {
    // The timer is moved out under the lock but destroyed after it is released, so nothing that
    // runs while the timer ends can meet a held mTimerMutex.
    std::lock_guard<std::mutex> guard(mTimerMutex);
    timer = std::move(mTimer);
  }
  timer.reset();  // a pending reconnect is cancelled, not run
  mFastQueue.reset();
  mSlowQueue.reset();
  mDownloadQueue.reset();
  mThumbnailQueue.reset();
}

// Clears both pools that carry sends; read acknowledgements still queued on the slow pool go with
// them, while the two download pools are left alone.
void XQChatManagerTaskQueues::finishSends() {
  if (mFastQueue) mFastQueue->clearTask();
  if (mSlowQueue) mSlowQueue->clearTask();
}

// One attachment body is enough: a text body followed by an image makes the message slow. Null
// bodies are skipped, and a null message counts as fast.
bool XQChatManagerTaskQueues::isSlowMessage(const std::shared_ptr<XQMessage>& message) {
  if (!message) return false;
  for (const auto& body : message->bodies()) {
    if (!body) continue;
    switch (body->type()) {
      case XQMessageBody::IMAGE:
      case XQMessageBody::VIDEO:
      case XQMessageBody::VOICE:
      case XQMessageBody::FILE:
      case XQMessageBody::COMBINE:
        return true;
      default:
        break;
    }
  }
  return false;
}

bool XQChatManagerTaskQueues::queueSendMessage(std::shared_ptr<XQMessage> message) {
  XQChatManagerTaskInterface* manager = mServices.manager;
  if (!isSlowMessage(message)) return mFastQueue->tryAddTask([manager, message] { manager->asyncSendMessage(message); });
  const std::string key = message->conversationId();
  {
    // The push and the size check share one lock with the pop in the finished task. Otherwise a
    // lane could be emptied and erased between them, and this send would wait for a predecessor
    // that is already gone.
    std::lock_guard<std::mutex> guard(mSlowLanes->mutex);
    auto& lane = mSlowLanes->waiting[key];
    lane.push_back(message);
    // With A under way and B queued for the same conversation, the lane is [A, B]: size 2, so B is
    // accepted without touching the pool and A's task starts it.
    if (lane.size() > 1) return true;  // an earlier send of the conversation starts it
  }
  // Only this send is in a lane that it starts itself; the caller fails it when it is refused.
  std::deque<std::shared_ptr<XQMessage>> dropped;
  // Called with the lanes unlocked, because a refusal locks the same non-recursive mutex again.
  return startSlowSend(manager, mSlowQueue.get(), mSlowLanes, key, std::move(message), dropped);
}

bool XQChatManagerTaskQueues::startSlowSend(XQChatManagerTaskInterface* manager, XQTaskQueue* queue,
                                            const std::shared_ptr<SlowLanes>& lanes, const std::string& key,
                                            std::shared_ptr<XQMessage> message,
                                            std::deque<std::shared_ptr<XQMessage>>& dropped) {
  // The task runs on |queue|'s own workers, which the pool joins before it is freed: the plain
  // pointer stays valid, and a pool being stopped refuses the next send.
  const bool queued = queue->tryAddTask([manager, queue, lanes, key, message] {
    // The message stays at the front of its lane while it is sent, so a send queued meanwhile
    // finds the lane occupied and waits.
    manager->asyncSendMessage(message);
    std::shared_ptr<XQMessage> next;
    {
      std::lock_guard<std::mutex> guard(lanes->mutex);
      auto lane = lanes->waiting.find(key);
      // The lane may have been dropped by a refusal in the meantime; then nothing is left to
      // start.
      if (lane == lanes->waiting.end()) return;
      lane->second.pop_front();
      // An empty lane is erased, so the map holds only conversations with sends outstanding and
      // the next send starts a lane of its own.
      if (lane->second.empty()) {
        lanes->waiting.erase(lane);
        return;
      }
      next = lane->second.front();
    }
    // Each send the lane still held was accepted by its caller and is delivering: when no worker
    // takes the next one, they all fail rather than stay delivering with nothing to end them.
    std::deque<std::shared_ptr<XQMessage>> refused;
    // This only queues the next send and does not run it here, so a long lane does not nest calls.
    // From [A, B, C], A's end leaves [B, C]; if B is refused, |refused| receives B and C in that
    // order and both fail.
    if (!startSlowSend(manager, queue, lanes, key, next, refused)) {
      XQLog::error() << "SlowMessageQueue: the next send of a conversation could not be queued, " << refused.size()
                     << " waiting sends fail";
      for (auto& waiting : refused) manager->failUnqueuedSend(waiting);
    }
  });
  // Erasing the refused lane matters for later sends: left in place, it would make them wait
  // behind a head that no worker has.
  if (!queued) {
    std::lock_guard<std::mutex> guard(lanes->mutex);
    auto lane = lanes->waiting.find(key);
    if (lane != lanes->waiting.end()) {
      dropped = std::move(lane->second);
      lanes->waiting.erase(lane);
    }
  }
  return queued;
}

std::function<void()> XQChatManagerTaskQueues::forThisLogin(std::function<void()> task, std::string what,
                                                            std::function<void()> dropped) const {
  return tieToSessionLogin(mServices.session, std::move(task), std::move(what), std::move(dropped));
}

// True means queued, not sent. The flag and the row change only after the manager reports the
// acknowledgement as sent, so a failed one leaves the message unacknowledged.
bool XQChatManagerTaskQueues::queueReadAckForMessage(std::shared_ptr<XQMessage> message) {
  XQChatManagerTaskInterface* manager = mServices.manager;
  std::shared_ptr<XQDatabase> database = mServices.database;
  return mSlowQueue->tryAddTask(forThisLogin(
      [manager, database, message] {
        if (!manager->sendMessageAck(message, XQChatManagerTaskInterface::READ, false, "")) return;
        message->setIsReadAcked(true);
        if (database) database->updateMessage(message, XQDatabase::UPDATE_READ_ACK);
      },
      "read acknowledgement"));
}

bool XQChatManagerTaskQueues::queueReadAckForGroupMessage(std::shared_ptr<XQMessage> message,
                                                          const std::string& content) {
  XQChatManagerTaskInterface* manager = mServices.manager;
  std::shared_ptr<XQDatabase> database = mServices.database;
  return mSlowQueue->tryAddTask(forThisLogin(
      [manager, database, message, content] {
        if (!manager->sendMessageAck(message, XQChatManagerTaskInterface::READ, true, content)) return;
        message->setIsReadAcked(true);
        if (database) database->updateMessage(message);
      },
      "group read acknowledgement"));
}

// Changes no message flag and no row itself; the task only calls the manager.
bool XQChatManagerTaskQueues::queueReadAckForConversation(std::shared_ptr<XQMessage> message) {
  XQChatManagerTaskInterface* manager = mServices.manager;
  return mSlowQueue->tryAddTask(forThisLogin([manager, message] { manager->sendMessageAckForConversation(message); },
                                             "conversation read acknowledgement"));
}

// Each queued download goes on with the login count it was tied to, not one it reads again once
// it runs.
bool XQChatManagerTaskQueues::queueDownloadMessageThumbnail(std::shared_ptr<XQMessage> message) {
  XQChatManagerTaskInterface* manager = mServices.manager;
  // The completion is read from the message now, while queuing, so a drop reports to the one set
  // for this request even if the message is given another before the task runs.
  return mThumbnailQueue->tryAddTask(tieToSessionLoginCounted(
      mServices.session,
      [manager, message](uint64_t login) { manager->downloadQueued(message, true, true, false, login); },
      "thumbnail download",
      [manager, message, callback = message->callback()] { manager->failDroppedDownload(message, callback); }));
}

bool XQChatManagerTaskQueues::queueDownloadMessageAttachments(std::shared_ptr<XQMessage> message) {
  XQChatManagerTaskInterface* manager = mServices.manager;
  return mDownloadQueue->tryAddTask(tieToSessionLoginCounted(
      mServices.session,
      [manager, message](uint64_t login) { manager->downloadQueued(message, false, true, false, login); },
      "attachment download",
      [manager, message, callback = message->callback()] { manager->failDroppedDownload(message, callback); }));
}

bool XQChatManagerTaskQueues::queueHistoryThumbnailDownload(std::shared_ptr<XQMessage> message) {
  XQChatManagerTaskInterface* manager = mServices.manager;
  // No drop handler is given, since nobody asked for this download or waits for it: after its
  // login ended it simply does nothing.
  return mThumbnailQueue->tryAddTask(tieToSessionLoginCounted(
      mServices.session,
      [manager, message](uint64_t login) { manager->downloadQueued(message, true, false, true, login); },
      "history thumbnail download"));
}

void XQChatManagerTaskQueues::scheduleReconnect(const XQDNSManager::Host& host) {
  XQMessagingSessionInterface* session = mServices.session;
  XQTimer::Callback callback = [session, host](XQTimer::Result result) {
    // The callback is also told of a cancellation, which must not lead to a reconnect.
    if (result == XQTimer::Cancelled) return;
    XQLog::debug() << "delay to reconnect";
    if (session) session->reconnect(host, nullptr);
  };
  std::lock_guard<std::mutex> guard(mTimerMutex);
  // The timer is made on the first call and restarted afterwards, so at most one reconnect is
  // pending.
  if (!mTimer) {
    mTimer = std::make_unique<XQTimer>(static_cast<int>(mReconnectDelay.count()), std::move(callback), false);
  } else {
    mTimer->start(static_cast<int>(mReconnectDelay.count()), std::move(callback), false);
  }
}

void XQChatManagerTaskQueues::setReconnectDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(mTimerMutex);
  mReconnectDelay = delay;
}

}  // namespace tenvik
