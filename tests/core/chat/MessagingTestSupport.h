/*
 * Replaces the messaging manager, the session and the application's listener with objects that
 * write each call down as text, and provides a wait for a worker's queue. Calls may arrive on
 * worker threads, so the recorders keep their lines under a mutex and hand out copies. The manager
 * and the listener also store the calling thread beside each line, at the same index. Tests set
 * the plain public members, such as results and hooks, before the work starts, since these are
 * read without the lock.
 */
#pragma once
// Stand-ins for the messaging tests: the messaging manager's task operations and the session as
// small recorders, a listener that records every call with the thread it came on, and a way to
// wait until a worker has run everything queued before.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XQError.h"
#include "foundation/XQTaskQueue.h"
#include "src/chat/XQChatManagerListener.h"
#include "src/chat/XQChatManagerTaskInterface.h"
#include "src/message/XQMessage.h"
#include "src/session/XQMessagingSessionInterface.h"

namespace tenvik::test {

// Returns once |worker| has run every task queued on it before the call.
inline void drain(XQTaskQueue::XQTaskQueueThread& worker) {
  // Shared with the task, so the promise outlives this function even if the waiter wakes and
  // returns while the worker is still inside set_value.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  worker.executeTask([done] { done->set_value(); });
  // There is no timeout: the call returns only once the worker has run the task.
  ended.wait();
}

// Records what the notifications and tasks call on the messaging manager.
class RecordingChatManager : public XQChatManagerTaskInterface {
 public:
  // Only the request is noted. The message's status is not touched and no ending is reported, so a
  // test that needs one must produce it.
  void asyncSendMessage(std::shared_ptr<XQMessage> message) override {
    record("send " + message->msgId());
  }
  void failUnqueuedSend(std::shared_ptr<XQMessage> message) override { record("fail " + message->msgId()); }
  void failDroppedDownload(std::shared_ptr<XQMessage> message, std::shared_ptr<XQCallback>) override {
    record("dropped download " + message->msgId());
  }
  // A thumbnail with progress and no error reads "thumbnail m1 progress"; a silent attachment with
  // an error reads "attachment m1 silent error". The error's code is not recorded.
  void downloadAttachments(std::shared_ptr<XQMessage> message, bool thumbnail, bool reportProgress,
                           std::shared_ptr<XQError> error) override {
    record(std::string(thumbnail ? "thumbnail " : "attachment ") + message->msgId() +
           (reportProgress ? " progress" : " silent") + (error ? " error" : ""));
  }
  // A queued download is recorded as the download it stands for.
  void downloadQueued(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify, bool unasked,
                      uint64_t) override {
    // An unasked download goes to autoDownloadThumbnails, which this class does not override, and
    // |thumbnail| plays no part there. Otherwise |notify| becomes the progress flag and the null
    // error keeps " error" off the line.
    if (unasked) {
      autoDownloadThumbnails(message, notify);
    } else {
      downloadAttachments(message, thumbnail, notify, nullptr);
    }
  }
  // An empty content still leaves the space before it: "ack m1 2 single ". Tests comparing whole
  // lines must include that space.
  bool sendMessageAck(std::shared_ptr<XQMessage> message, int ackType, bool group, const std::string& content) override {
    record("ack " + message->msgId() + " " + std::to_string(ackType) + (group ? " group " : " single ") + content);
    return ackResult;
  }
  void sendMessageAckForConversation(std::shared_ptr<XQMessage> message) override {
    record("conversation ack " + message->msgId());
  }
  // The hook runs before the answer is worked out, so a test can change things between question
  // and reply. The question itself is not recorded. Only the first body counts, and the size test
  // keeps front() off an empty list.
  bool isAutoDownloadMessage(std::shared_ptr<XQMessage> message) override {
    if (onAutoDownloadAsked) onAutoDownloadAsked();
    return message->bodies().size() > 0 && message->bodies().front()->type() == XQMessageBody::IMAGE;
  }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mCalls;
  }
  // Waits up to 10 s until |count| calls were made; whether they were.
  bool waitForCalls(size_t count) {
    // The condition is checked before sleeping, so calls made earlier count too, and more than
    // |count| calls also satisfy it.
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, std::chrono::seconds(10), [&] { return mCalls.size() >= count; });
  }
  // Entry i belongs to entry i of calls(). The two copies are taken under separate locks, so
  // compare them once no more calls can arrive.
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mThreads;
  }

  bool ackResult = true;
  // Runs as the automatic-download rule is asked, if set.
  std::function<void()> onAutoDownloadAsked;

 private:
  // Both lists grow under one lock, which keeps their indexes paired.
  void record(const std::string& call) {
    std::lock_guard<std::mutex> guard(mMutex);
    mCalls.push_back(call);
    mThreads.push_back(std::this_thread::get_id());
    mArrived.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<std::string> mCalls;
  std::vector<std::thread::id> mThreads;
};

// Reports whatever login state and generation the test sets, and turns a reconnect into a recorded
// address without connecting. The generation is atomic, so a test may change it while a worker
// reads it; the state is a plain int.
class RecordingSession : public XQMessagingSessionInterface {
 public:
  int loginState() override { return state; }
  uint64_t loginGeneration() override { return generation; }
  void reconnect(const XQDNSManager::Host& host, std::shared_ptr<XQRequestReport>) override {
    std::lock_guard<std::mutex> guard(mutex);
    reconnects.push_back(host.address());
    // Works once: a second set_value on the same promise would throw, so the pointer is dropped
    // after the first use and later reconnects are only recorded. The address is stored before the
    // waiter is released.
    if (reconnected) reconnected->set_value();
    reconnected.reset();
  }
  int state = LOGGED_IN;
  std::atomic<uint64_t> generation{0};
  std::mutex mutex;
  std::vector<std::string> reconnects;
  std::shared_ptr<std::promise<void>> reconnected;
};

// Records every listener call as a line, with the thread it came on.
class RecordingListener : public XQChatManagerListener {
 public:
  explicit RecordingListener(std::string name) : name(std::move(name)) {}

  void onReceiveMessages(const MessageList& messages) override { add("received", messages); }
  void onReceiveCmdMessages(const MessageList& messages) override { add("cmd", messages); }
  // A null error is written as -100, which keeps it apart from an error object with code 0:
  // "status m1 -100" against "status m1 0".
  void onMessageStatusChanged(std::shared_ptr<XQMessage> message, std::shared_ptr<XQError> error) override {
    add("status " + message->msgId() + " " + std::to_string(error ? error->mErrorCode : -100));
  }
  void onMessageAttachmentsStatusChanged(std::shared_ptr<XQMessage> message, std::shared_ptr<XQError> error) override {
    add("attachment " + message->msgId() + " " + std::to_string(error ? error->mErrorCode : -100));
  }
  void onMessageContentChanged(std::shared_ptr<XQMessage> message, const std::string& operatorId,
                               uint64_t operationTime) override {
    add("edited " + message->msgId() + " " + operatorId + " " + std::to_string(operationTime));
  }
  void onReceiveHasReadAcks(const MessageList& messages) override { add("read", messages); }
  void onReceiveReadAcksForGroupMessage(const std::vector<std::shared_ptr<XQGroupReadAck>>& acks) override {
    add("group acks " + std::to_string(acks.size()));
  }
  void onReceiveHasDeliveredAcks(const MessageList& messages) override { add("delivered", messages); }
  // Only the first two fields of each record are kept, joined by a colon; one line covers the
  // whole batch.
  void onReceiveRecallMessages(const std::vector<RecallRecord>& recalls) override {
    std::string line = "recall";
    for (const auto& recall : recalls) line += " " + std::get<0>(recall) + ":" + std::get<1>(recall);
    add(line);
  }
  void onReceiveReadAckForConversation(const std::string& from, const std::string& to) override {
    add("conversation read " + from + " " + to);
  }
  void onUpdateConversationList(const std::vector<std::shared_ptr<XQConversation>>& conversations) override {
    add("conversations " + std::to_string(conversations.size()));
  }
  void onUpdateGroupAcks() override { add("group acks updated"); }
  void onMessageIdChanged(const std::string& conversationId, const std::string& oldId,
                          const std::string& newId) override {
    add("id " + conversationId + " " + oldId + " " + newId);
  }
  void onReceivePrivateMessages(const MessageList& messages) override { add("private", messages); }
  void onMessagePinChanged(const std::string& messageId, const std::string& conversationId, bool pinned,
                           const std::string& operatorId, int64_t time) override {
    add(std::string(pinned ? "pinned " : "unpinned ") + messageId + " " + conversationId + " " + operatorId + " " +
        std::to_string(time));
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mLines;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mThreads;
  }

  const std::string name;
  // Called after each recorded line, on the calling thread (a listener acting inside its call).
  std::function<void()> onCall;

 private:
  // A batch becomes one line with its ids in order, such as "received m1 m2"; an empty batch
  // leaves just the word.
  void add(const std::string& what, const MessageList& messages) {
    std::string line = what;
    for (const auto& message : messages) line += " " + message->msgId();
    add(line);
  }
  void add(const std::string& line) {
    {
      std::lock_guard<std::mutex> guard(mMutex);
      mLines.push_back(line);
      mThreads.push_back(std::this_thread::get_id());
    }
    // Runs after the lock is released, so the hook may call lines() or trigger another listener
    // call without blocking on the mutex. The current line is already recorded by then.
    if (onCall) onCall();
  }
  std::mutex mMutex;
  std::vector<std::string> mLines;
  std::vector<std::thread::id> mThreads;
};

}  // namespace tenvik::test
