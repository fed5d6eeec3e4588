/*
 * Carries presence requests to the core presence manager and presence updates back to the
 * delegates. An operation goes through enqueue, which runs it on the manager's serial queue,
 * checks the login there and hands a result or an error to the completion. Calls that take a
 * member list drop empty names first and fail early when none is left. In the other direction the
 * constructor registers mListener with the core, and the listener converts each update and
 * forwards it to the delegates. Closing unregisters that listener and then drains the queue.
 */
#include "api/user/QuaroChatPresenceManager.h"

#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/client/XQChatClient.h"
#include "src/presence/XQPresence.h"
#include "src/presence/XQPresenceManager.h"

namespace xqsdk {

using quarochat::QuaroChatPresenceManagerDelegate;

// Null entries are skipped, so delegates get just the presences that could be converted; an update
// with nothing usable still reaches them, as an empty list.
void QuaroChatPresenceManagerListener::onPresenceUpdated(
    const std::vector<std::shared_ptr<tenvik::XQPresence>>& presences) {
  std::vector<quarochat::QuaroChatPresence> converted;
  for (const auto& presence : presences) {
    if (presence) converted.push_back(quaro::QuaroChatPresenceManager::presenceOf(*presence));
  }
  // The list is captured by value because delegates are called on their own queues, where a
  // reference to this local could outlive the function.
  mDelegates.invoke([converted](QuaroChatPresenceManagerDelegate& d) { d.presenceStatusDidChanged(converted); });
}

void QuaroChatPresenceManagerListener::addDelegate(const std::shared_ptr<QuaroChatPresenceManagerDelegate>& delegate,
                                                   std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  std::lock_guard<std::mutex> lock(mLock);
  mDelegates.addDelegate(delegate, std::move(queue));
}

void QuaroChatPresenceManagerListener::removeDelegate(const QuaroChatPresenceManagerDelegate* delegate) {
  std::lock_guard<std::mutex> lock(mLock);
  mDelegates.removeDelegate(delegate);
}

}  // namespace xqsdk

namespace quaro {

namespace qc = quarochat;
using qc::QuaroChatErrorCode;
using qc::QuaroChatResult;

namespace {

qc::QuaroChatError presenceNotLogin() { return qc::QuaroChatError(QuaroChatErrorCode::UserNotLogin, "Not login"); }
// Reported when a member list is empty or holds nothing but empty names.
qc::QuaroChatError presenceNoMembers() { return qc::QuaroChatError(QuaroChatErrorCode::GeneralError, "param is nil"); }

// Keeps order and duplicates and drops only empty names: "a", "", "b" becomes "a", "b", while a
// list of empty names becomes an empty list, which the callers refuse.
std::vector<std::string> presenceMembers(const std::vector<std::string>& members) {
  std::vector<std::string> kept;
  for (const auto& member : members) {
    if (!member.empty()) kept.push_back(member);
  }
  return kept;
}

std::vector<qc::QuaroChatPresence> presenceList(const std::vector<std::shared_ptr<tenvik::XQPresence>>& presences) {
  std::vector<qc::QuaroChatPresence> out;
  for (const auto& presence : presences) {
    if (presence) out.push_back(QuaroChatPresenceManager::presenceOf(*presence));
  }
  return out;
}

}  // namespace

QuaroChatPresenceManager::QuaroChatPresenceManager(WithCore withCore, std::function<std::string()> currentUsername,
                                                    std::function<bool()> clientLoggedIn)
    : QuaroChatBaseManager("presence manager", std::move(withCore), std::move(currentUsername)),
      mClientLoggedIn(std::move(clientLoggedIn)),
      mQueue(std::make_shared<QuaroChatDispatchQueue>("presenceManager")) {
  // The core gets a raw pointer to a member of this object, so close() has to take it back before
  // the manager is destroyed.
  withOpenCore([this](tenvik::XQChatClient& core) {
    if (auto presence = core.getPresenceManager()) presence->addListener(&mListener);
  });
}

QuaroChatPresenceManager::~QuaroChatPresenceManager() {
  // close() returns early when the manager was closed before, yet an operation enqueued since then
  // may have restarted the queue; the second shutdown covers that case.
  close();
  mQueue->shutdown();
}

void QuaroChatPresenceManager::close() {
  if (isClosed()) return;
  // The listener is removed before the base class closes, while the core can still be reached
  // through withOpenCore.
  withOpenCore([this](tenvik::XQChatClient& core) {
    if (auto presence = core.getPresenceManager()) presence->removeListener(&mListener);
  });
  QuaroChatBaseManager::close();
  // Queued operations run now and complete with the shut-down error; later ones restart the queue.
  mQueue->shutdown();
}

qc::QuaroChatPresence QuaroChatPresenceManager::presenceOf(const tenvik::XQPresence& presence) {
  qc::QuaroChatPresence out;
  out.publisher = QuaroChatStringUtil::stdToNSString(presence.publisher());
  out.statusDescription = QuaroChatStringUtil::stdToNSString(presence.ext());
  out.lastTime = presence.lastTime();
  out.expirytime = presence.expiry();
  for (const auto& [device, status] : presence.getStatusList()) {
    out.statusDetails.push_back(qc::QuaroChatPresenceStatusDetail{QuaroChatStringUtil::stdToNSString(device), status});
  }
  return out;
}

void QuaroChatPresenceManager::addDelegate(const std::weak_ptr<qc::QuaroChatPresenceManagerDelegate>& delegate,
                                           qc::QuaroChatExecutor executor) {
  // A delegate that has already expired is ignored without an error.
  if (auto live = delegate.lock()) mListener.addDelegate(live, delegateQueue(std::move(executor)));
}

void QuaroChatPresenceManager::removeDelegate(const qc::QuaroChatPresenceManagerDelegate* delegate) {
  if (delegate != nullptr) mListener.removeDelegate(delegate);
}

template <typename R>
void QuaroChatPresenceManager::enqueue(std::function<R(tenvik::XQChatClient&)> call, std::function<void(R)> completion) {
  // The work keeps the manager until it has run.
  runInBackground<R>(
      weak_from_this(),
      [this, self = shared_from_this(), call = std::move(call)] {
        return onCore<R>(
            [&](tenvik::XQChatClient& core) -> R {
              // A missing presence manager is answered like a missing login. The operations below
              // rely on this test when they use getPresenceManager() without checking it again.
              if (!clientIsLoggedIn(mClientLoggedIn) || !core.getPresenceManager()) return presenceNotLogin();
              return call(core);
            },
            shutDownError());
      },
      std::move(completion), goneError(), mQueue);
}

void QuaroChatPresenceManager::publishPresenceWithDescription(const std::string& description, Completion completion) {
  using R = std::optional<qc::QuaroChatError>;
  // The leading 1 passed to the core is fixed; callers choose only the description.
  enqueue<R>(
      [description](tenvik::XQChatClient& core) -> R {
        return errorFromCore(core.getPresenceManager()->publishPresence(1, description));
      },
      std::move(completion));
}

void QuaroChatPresenceManager::subscribe(const std::vector<std::string>& members, int64_t expiry,
                                         PresencesCompletion completion) {
  using R = QuaroChatResult<std::vector<qc::QuaroChatPresence>>;
  // The member check comes before the login check, so an unusable list gives "param is nil" even
  // while logged out.
  auto kept = presenceMembers(members);
  if (kept.empty()) {
    // The refusal is posted to the main queue, so the completion does not run inside this call; a
    // null completion is simply skipped.
    if (completion) QuaroChatDispatchQueue::mainQueue()->async([completion] { completion(presenceNoMembers()); });
    return;
  }
  enqueue<R>(
      [kept, expiry](tenvik::XQChatClient& core) -> R {
        std::vector<std::shared_ptr<tenvik::XQPresence>> presences;
        // The core fills presences through a reference and reports failure separately, so the
        // error is tested before the list is converted.
        if (auto failure = errorFromCore(core.getPresenceManager()->subscribePresences(kept, presences, expiry))) {
          return *failure;
        }
        return presenceList(presences);
      },
      std::move(completion));
}

void QuaroChatPresenceManager::unsubscribe(const std::vector<std::string>& members, Completion completion) {
  using R = std::optional<qc::QuaroChatError>;
  auto kept = presenceMembers(members);
  if (kept.empty()) {
    if (completion) QuaroChatDispatchQueue::mainQueue()->async([completion] { completion(presenceNoMembers()); });
    return;
  }
  // The lambda owns its copy of the filtered names, since it runs after this function has
  // returned.
  enqueue<R>(
      [kept](tenvik::XQChatClient& core) -> R {
        return errorFromCore(core.getPresenceManager()->unsubscribePresences(kept));
      },
      std::move(completion));
}

void QuaroChatPresenceManager::fetchSubscribedMembersWithPageNum(uint32_t pageNum, uint32_t pageSize,
                                                                 MembersCompletion completion) {
  using R = QuaroChatResult<std::vector<std::string>>;
  // Both page values go to the core as given, and the names come back through the members
  // argument, which is read only when the core reports no error.
  enqueue<R>(
      [pageNum, pageSize](tenvik::XQChatClient& core) -> R {
        std::vector<std::string> members;
        if (auto failure = errorFromCore(core.getPresenceManager()->fetchSubscribedMembers(members, pageNum, pageSize))) {
          return *failure;
        }
        return QuaroChatStringUtil::stdToNSStrings(members);
      },
      std::move(completion));
}

void QuaroChatPresenceManager::fetchPresenceStatus(const std::vector<std::string>& members,
                                                   PresencesCompletion completion) {
  using R = QuaroChatResult<std::vector<qc::QuaroChatPresence>>;
  // Uses the same filter and early refusal as subscribe, but passes no expiry to the core.
  auto kept = presenceMembers(members);
  if (kept.empty()) {
    if (completion) QuaroChatDispatchQueue::mainQueue()->async([completion] { completion(presenceNoMembers()); });
    return;
  }
  enqueue<R>(
      [kept](tenvik::XQChatClient& core) -> R {
        std::vector<std::shared_ptr<tenvik::XQPresence>> presences;
        if (auto failure = errorFromCore(core.getPresenceManager()->fetchPresenceStatus(kept, presences))) {
          return *failure;
        }
        return presenceList(presences);
      },
      std::move(completion));
}

}  // namespace quaro
