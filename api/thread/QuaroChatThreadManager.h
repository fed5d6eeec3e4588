#pragma once
// The chat thread manager behind IQuaroChatThreadManager, a thin layer over the core thread
// manager: it checks the login and the arguments where the public interface says so, wraps core
// thread records as public threads and moves the work between the queues. The bridge listener
// xqsdk::QuaroChatThreadManagerListener turns the core's thread notices into delegate calls.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/client/QuaroChatBaseManager.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "quarochat/IQuaroChatThreadManager.h"
#include "src/thread/XQThreadManagerListener.h"

namespace tenvik {
class XQThreadManagerInterface;
class XQError;
}  // namespace tenvik

namespace quaro::test {
class QuaroChatThreadManagerPeer;
}

namespace xqsdk {

// Registered with the core thread manager; converts each notice on the core's callback thread
// and hands it to every delegate on its queue. The registration lock exists from construction on.
class QuaroChatThreadManagerListener final : public tenvik::XQThreadManagerListener {
 public:
  using Delegates = quaro::QuaroChatMulticastDelegate<quarochat::QuaroChatThreadManagerDelegate>;

  void onThreadNotifyChange(std::shared_ptr<tenvik::XQThreadEvent> event) override;
  void onLeaveThread(std::shared_ptr<tenvik::XQThreadEvent> event, tenvik::XQThreadLeaveReason reason) override;

  void addListenerDelegate(const std::shared_ptr<quarochat::QuaroChatThreadManagerDelegate>& delegate,
                   std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  void removeListenerDelegate(const quarochat::QuaroChatThreadManagerDelegate* delegate);
  Delegates& delegates() { return mDelegates; }

 private:
  std::mutex mLock;  // serialises registration; notices do not take it
  Delegates mDelegates;
};

}  // namespace xqsdk

namespace quaro {

class QuaroChatThreadManager final : public quarochat::IQuaroChatThreadManager,
                                     public QuaroChatBaseManager,
                                     public std::enable_shared_from_this<QuaroChatThreadManager> {
 public:
  // A manager over the core client that |withCore| reaches; registers its bridge listener.
  QuaroChatThreadManager(WithCore withCore, std::function<std::string()> currentUsername);
  ~QuaroChatThreadManager() override;

  // Unregisters the bridge listener from the core; later calls fail with the shut-down error.
  void close() override;
  // Unregisters the bridge listener from the core thread manager; the listener stays.
  void removeThreadListener();

  // The listener's delegate fan-out; empty until the first delegate is added.
  xqsdk::QuaroChatThreadManagerListener::Delegates& delegates() { return mListener.delegates(); }

  void addDelegate(const std::weak_ptr<quarochat::QuaroChatThreadManagerDelegate>& delegate,
                   quarochat::QuaroChatExecutor executor) override;
  void removeDelegate(const quarochat::QuaroChatThreadManagerDelegate* delegate) override;

  quarochat::QuaroChatResult<Thread> getChatThreadDetail(const std::string& threadId) override;
  void getChatThreadFromSever(const std::string& threadId, ThreadCompletion completion) override;
  quarochat::QuaroChatResult<ThreadPage> getJoinedChatThreadsFromServerWithCursor(const std::string& cursor,
                                                                                  int32_t pageSize) override;
  void getJoinedChatThreadsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                                ThreadPageCompletion completion) override;
  quarochat::QuaroChatResult<ThreadPage> getMineChatThreadsFromServerWithCursor(const std::string& cursor,
                                                                                int32_t pageSize) override;
  void getMineChatThreadsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                              ThreadPageCompletion completion) override;
  quarochat::QuaroChatResult<ThreadPage> getChatThreadsFromServerWithParentId(const std::string& parentId,
                                                                              const std::string& cursor,
                                                                              int32_t pageSize, bool joined) override;
  void getChatThreadsFromServerWithParentId(const std::string& parentId, const std::string& cursor, int32_t pageSize,
                                            ThreadPageCompletion completion) override;
  void getJoinedChatThreadsFromServerWithParentId(const std::string& parentId, const std::string& cursor,
                                                  int32_t pageSize, ThreadPageCompletion completion) override;
  quarochat::QuaroChatResult<quarochat::QuaroChatCursorResult<std::string>> getChatThreadMemberListFromServerWithId(
      const std::string& threadId, const std::string& cursor, int32_t pageSize) override;
  void getChatThreadMemberListFromServerWithId(const std::string& threadId, const std::string& cursor,
                                               int32_t pageSize, MemberPageCompletion completion) override;
  quarochat::QuaroChatResult<LastMessages> getMesssageWithChatThreads(
      const std::vector<std::string>& threadIds) override;
  void getLastMessageFromSeverWithChatThreads(const std::vector<std::string>& threadIds,
                                              LastMessagesCompletion completion) override;
  quarochat::QuaroChatResult<Thread> createChatThread(const std::string& threadName, const std::string& messageId,
                                                      const std::string& parentId) override;
  void createChatThread(const std::string& threadName, const std::string& messageId, const std::string& parentId,
                        ThreadCompletion completion) override;
  quarochat::QuaroChatResult<Thread> joinChatThread(const std::string& threadId) override;
  void joinChatThread(const std::string& threadId, ThreadCompletion completion) override;
  void leaveChatThread(const std::string& threadId, ErrorCompletion completion) override;
  void destroyChatThread(const std::string& threadId, ErrorCompletion completion) override;
  void removeMemberFromChatThread(const std::string& member, const std::string& threadId,
                                  ErrorCompletion completion) override;
  void updateChatThreadName(const std::string& threadName, const std::string& threadId,
                            ErrorCompletion completion) override;

 private:
  friend class test::QuaroChatThreadManagerPeer;
  using CoreThreads = tenvik::XQThreadManagerInterface;

  // |call| with the core thread manager; 201 first while logged out when |checkLogin|; the
  // shut-down error once the library is gone.
  template <typename R>
  R withThreads(bool checkLogin, const std::function<R(CoreThreads&)>& call);
  // Runs |blocking| on the work queue, the manager held until it has run, and hands its result
  // to |completion| on the main queue.
  template <typename R>
  void background(std::function<R()> blocking, std::function<void(R)> completion);
  // The operations whose only form is non-blocking: |request| on the core, its error handed on.
  void threadRequest(std::function<void(CoreThreads&, tenvik::XQError&)> request, ErrorCompletion completion);

  xqsdk::QuaroChatThreadManagerListener mListener;
  // Where the non-blocking forms run; the global queue when null (tests set their own).
  std::shared_ptr<QuaroChatDispatchQueue> mWorkQueue;
};

}  // namespace quaro
