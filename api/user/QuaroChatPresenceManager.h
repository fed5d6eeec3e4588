#pragma once
// The presence manager behind IQuaroChatPresenceManager, over the core presence manager; its
// operations run one at a time on its serial queue "presenceManager". The bridge listener
// xqsdk::QuaroChatPresenceManagerListener turns the core's presence updates into delegate calls.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client/QuaroChatBaseManager.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "quarochat/IQuaroChatPresenceManager.h"
#include "src/presence/XQPresenceManagerListener.h"

namespace tenvik {
class XQPresence;
}

namespace quaro::test {
class QuaroChatPresenceManagerPeer;
}

namespace xqsdk {

class QuaroChatPresenceManagerListener final : public tenvik::XQPresenceManagerListener {
 public:
  void onPresenceUpdated(const std::vector<std::shared_ptr<tenvik::XQPresence>>& presences) override;
  void addDelegate(const std::shared_ptr<quarochat::QuaroChatPresenceManagerDelegate>& delegate,
                   std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  void removeDelegate(const quarochat::QuaroChatPresenceManagerDelegate* delegate);

 private:
  std::mutex mLock;  // serialises registration; events do not take it
  quaro::QuaroChatMulticastDelegate<quarochat::QuaroChatPresenceManagerDelegate> mDelegates;
};

}  // namespace xqsdk

namespace quaro {

class QuaroChatPresenceManager final : public quarochat::IQuaroChatPresenceManager,
                                       public QuaroChatBaseManager,
                                       public std::enable_shared_from_this<QuaroChatPresenceManager> {
 public:
  // |clientLoggedIn| is the public client's login test, which these operations ask.
  QuaroChatPresenceManager(WithCore withCore, std::function<std::string()> currentUsername, std::function<bool()> clientLoggedIn);
  ~QuaroChatPresenceManager() override;

  // Unregisters the bridge listener; queued operations still complete (with the shut-down error).
  void close() override;

  void addDelegate(const std::weak_ptr<quarochat::QuaroChatPresenceManagerDelegate>& delegate,
                   quarochat::QuaroChatExecutor executor) override;
  void removeDelegate(const quarochat::QuaroChatPresenceManagerDelegate* delegate) override;
  void publishPresenceWithDescription(const std::string& description, Completion completion) override;
  void subscribe(const std::vector<std::string>& members, int64_t expiry, PresencesCompletion completion) override;
  void unsubscribe(const std::vector<std::string>& members, Completion completion) override;
  void fetchSubscribedMembersWithPageNum(uint32_t pageNum, uint32_t pageSize, MembersCompletion completion) override;
  void fetchPresenceStatus(const std::vector<std::string>& members, PresencesCompletion completion) override;

  // The public form of |presence|: its statuses ordered by device.
  static quarochat::QuaroChatPresence presenceOf(const tenvik::XQPresence& presence);

  // A bridge listener kept beside the manager; the manager itself neither sets nor reads it.
  xqsdk::QuaroChatPresenceManagerListener* cc() const { return mCc; }
  void setCc(xqsdk::QuaroChatPresenceManagerListener* cc) { mCc = cc; }

 private:
  // Runs |call| on the serial queue with the login checked; |completion| gets its result.
  template <typename R>
  void enqueue(std::function<R(tenvik::XQChatClient&)> call, std::function<void(R)> completion);

  friend class test::QuaroChatPresenceManagerPeer;

  xqsdk::QuaroChatPresenceManagerListener mListener;
  const std::function<bool()> mClientLoggedIn;
  std::shared_ptr<QuaroChatDispatchQueue> mQueue;
  xqsdk::QuaroChatPresenceManagerListener* mCc = nullptr;
};

}  // namespace quaro
