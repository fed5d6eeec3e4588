/*
 * Carries chat thread calls from the public interface to the core thread manager and brings the
 * core's notices back to delegates. A blocking call goes through withThreads, which reaches the
 * core client with onCore, and each call turns its own XQError into a public error or a converted
 * value. A completion form runs the matching blocking form on the work queue, while leaving,
 * destroying, removing a member and renaming go through threadRequest. The bridge listener is
 * registered with the core by address, so close has to unregister it before the manager is
 * destroyed.
 */
#include "api/thread/QuaroChatThreadManager.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/thread/QuaroChatThreadCore.h"
#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/client/XQChatClient.h"
#include "src/thread/XQThreadManager.h"

namespace xqsdk {

using quarochat::QuaroChatThreadManagerDelegate;

// The core event is converted once, and the lambda captures the shared result by value. Every
// delegate therefore gets the same object, and it stays alive until the last delegate queue has
// run its call, even after this callback has returned to the core.
void QuaroChatThreadManagerListener::onThreadNotifyChange(std::shared_ptr<tenvik::XQThreadEvent> event) {
  auto shown = quaro::threadEventWithCoreImpl(event);
  auto thread = shown->chatThread();
  // A notice whose id or name cannot be read is of no use to anyone.
  if (!thread || !thread->threadId() || !thread->threadName()) return;
  using Operation = quarochat::QuaroChatThreadOperation;
  // Update and UpdateMsg share one callback, so a delegate that needs to tell them apart has to
  // read type() on the event. There is no default branch: an operation without a case here reaches
  // no delegate.
  switch (shown->type()) {
    case Operation::Create:
      mDelegates.invoke([shown](QuaroChatThreadManagerDelegate& d) { d.onChatThreadCreate(shown); });
      break;
    case Operation::Delete:
      mDelegates.invoke([shown](QuaroChatThreadManagerDelegate& d) { d.onChatThreadDestroy(shown); });
      break;
    case Operation::Update:
    case Operation::UpdateMsg:
      mDelegates.invoke([shown](QuaroChatThreadManagerDelegate& d) { d.onChatThreadUpdate(shown); });
      break;
    case Operation::None:
      break;
  }
}

// Needs only the thread's id, not its name. An event with id "t1" and no name is dropped by
// onThreadNotifyChange but still reported here when the reason is a kick.
void QuaroChatThreadManagerListener::onLeaveThread(std::shared_ptr<tenvik::XQThreadEvent> event,
                                                   tenvik::XQThreadLeaveReason reason) {
  auto shown = quaro::threadEventWithCoreImpl(event);
  auto thread = shown->chatThread();
  if (!thread || !thread->threadId()) return;
  // Any other leave reason ends here without a delegate call, because the one callback used below
  // says that the user was kicked out.
  if (reason != tenvik::THREAD_LEAVE_REASON_BE_KICKED) return;
  mDelegates.invoke([shown](QuaroChatThreadManagerDelegate& d) { d.onUserKickOutOfChatThread(shown); });
}

void QuaroChatThreadManagerListener::addListenerDelegate(const std::shared_ptr<QuaroChatThreadManagerDelegate>& delegate,
                                                 std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  // Held for the whole change, so that an add and a remove from two threads cannot interleave.
  std::lock_guard<std::mutex> lock(mLock);
  mDelegates.addDelegate(delegate, std::move(queue));
}

void QuaroChatThreadManagerListener::removeListenerDelegate(const QuaroChatThreadManagerDelegate* delegate) {
  std::lock_guard<std::mutex> lock(mLock);
  mDelegates.removeDelegate(delegate);
}

}  // namespace xqsdk

namespace quaro {

namespace qc = quarochat;
using qc::QuaroChatError;
using qc::QuaroChatErrorCode;
using qc::QuaroChatResult;
using Thread = qc::IQuaroChatThreadManager::Thread;
using ThreadPage = qc::IQuaroChatThreadManager::ThreadPage;
using MemberPage = qc::QuaroChatCursorResult<std::string>;
using LastMessages = qc::IQuaroChatThreadManager::LastMessages;

namespace {

// A public page over a core page of thread records; null records leave no gap.
ThreadPage threadManagerPage(const tenvik::XQCursorResultRaw<std::shared_ptr<tenvik::XQThreadEvent>>& page) {
  // The list can be shorter than the core page. With 20 records of which 2 are null, it holds 18
  // threads in their old order while the cursor is still that of the full page, so a short list
  // says nothing about whether more pages follow.
  ThreadPage result;
  for (const auto& record : page.result) {
    if (record) result.list.push_back(threadWithCoreImpl(record));
  }
  result.cursor = QuaroChatStringUtil::stdToNSString(page.cursor);
  return result;
}

}  // namespace

// Registration happens once, at construction. If withOpenCore does not run the step, or the client
// has no thread manager, the manager is still built, but its listener is not registered.
QuaroChatThreadManager::QuaroChatThreadManager(WithCore withCore, std::function<std::string()> currentUsername)
    : QuaroChatBaseManager("thread manager", std::move(withCore), std::move(currentUsername)) {
  withOpenCore([this](tenvik::XQChatClient& core) {
    // The core gets the address of a member, not a copy, so this object must stay where it is for
    // as long as the listener is registered.
    if (auto* threads = core.getThreadManager()) threads->addListener(&mListener);
  });
}

// The close has to run here and not in a base destructor: mListener is a member of this class and
// is already gone when the base destructors start, while the core could still hold its address.
QuaroChatThreadManager::~QuaroChatThreadManager() { close(); }

void QuaroChatThreadManager::close() {
  // Makes a second close do nothing, which is the usual case when the owner closes the manager and
  // the destructor then closes it again.
  if (isClosed()) return;
  // Comes before the base class close because the removal itself goes through withOpenCore and so
  // needs the core to be reachable.
  removeThreadListener();
  QuaroChatBaseManager::close();
}

// Called on its own, this does not mark the manager as closed, so a later close asks the core to
// remove the same listener again. Delegates stay in mListener but hear nothing from the core any
// more.
void QuaroChatThreadManager::removeThreadListener() {
  withOpenCore([this](tenvik::XQChatClient& core) {
    if (auto* threads = core.getThreadManager()) threads->removeListener(&mListener);
  });
}

void QuaroChatThreadManager::addDelegate(const std::weak_ptr<qc::QuaroChatThreadManagerDelegate>& delegate,
                                         qc::QuaroChatExecutor executor) {
  // A delegate that has already expired is ignored without an error. The locked pointer keeps a
  // live one from being destroyed while it is being registered.
  if (auto live = delegate.lock()) mListener.addListenerDelegate(live, delegateQueue(std::move(executor)));
}

void QuaroChatThreadManager::removeDelegate(const qc::QuaroChatThreadManagerDelegate* delegate) {
  if (delegate != nullptr) mListener.removeListenerDelegate(delegate);
}

// Runs the call on the caller's thread and returns its result, which is why the callers' lambdas
// may capture their arguments by reference. R must be constructible from a QuaroChatError, since
// the login and shut-down errors are returned as R.
template <typename R>
R QuaroChatThreadManager::withThreads(bool checkLogin, const std::function<R(CoreThreads&)>& call) {
  return onCore<R>(
      [&](tenvik::XQChatClient& core) -> R {
        auto* threads = core.getThreadManager();
        // The null test comes first and does not depend on checkLogin: without a thread manager
        // even a call that skips the login check gets the login error. With checkLogin false the
        // login state is not asked for at all.
        if (threads == nullptr || (checkLogin && !isLoggedIn(core))) return R(notLoginError());
        return call(*threads);
      },
      R(shutDownError()));
}

// The blocking lambdas passed in capture a bare this, and the self captured here is what keeps
// that pointer valid while they run. shared_from_this requires the manager to be owned by a
// shared_ptr. Callers name R explicitly because it cannot be deduced from a lambda.
template <typename R>
void QuaroChatThreadManager::background(std::function<R()> blocking, std::function<void(R)> completion) {
  // The work keeps the manager until it has run.
  runInBackground<R>(
      weak_from_this(), [self = shared_from_this(), blocking = std::move(blocking)] { return blocking(); },
      std::move(completion), goneError(), mWorkQueue);
}

// ---- one thread ----

QuaroChatResult<Thread> QuaroChatThreadManager::getChatThreadDetail(const std::string& threadId) {
  // Passes false, so a logged-out caller gets past this layer and whatever error the core reports
  // is the answer.
  return withThreads<QuaroChatResult<Thread>>(false, [&](CoreThreads& threads) -> QuaroChatResult<Thread> {
    tenvik::XQError error;
    auto record = threads.getThreadDetail(threadId, error);
    if (auto failure = errorFromCore(error)) return *failure;
    // A null record without an error gives no thread and no error.
    return threadWithCoreImpl(std::move(record));
  });
}

// The id is captured by copy, as the caller's string may be gone by the time the work queue gets
// to it. The other completion forms copy their arguments for the same reason.
void QuaroChatThreadManager::getChatThreadFromSever(const std::string& threadId, ThreadCompletion completion) {
  background<QuaroChatResult<Thread>>([this, threadId] { return getChatThreadDetail(threadId); },
                                      std::move(completion));
}

// ---- pages ----

QuaroChatResult<ThreadPage> QuaroChatThreadManager::getJoinedChatThreadsFromServerWithCursor(
    const std::string& cursor, int32_t pageSize) {
  return withThreads<QuaroChatResult<ThreadPage>>(true, [&](CoreThreads& threads) -> QuaroChatResult<ThreadPage> {
    tenvik::XQError error;
    auto page = threads.fetchMineJoinedThreadList(cursor, pageSize, error);
    if (auto failure = errorFromCore(error)) return *failure;
    return threadManagerPage(page);
  });
}

void QuaroChatThreadManager::getJoinedChatThreadsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                                                      ThreadPageCompletion completion) {
  // This form alone does not keep the manager: once it is gone the completion gets the gone error.
  runInBackground<QuaroChatResult<ThreadPage>>(
      weak_from_this(), [this, cursor, pageSize] { return getJoinedChatThreadsFromServerWithCursor(cursor, pageSize); },
      std::move(completion), goneError(), mWorkQueue);
}

// Asks for exactly the same list as the joined form: "mine" has no core request of its own here.
QuaroChatResult<ThreadPage> QuaroChatThreadManager::getMineChatThreadsFromServerWithCursor(const std::string& cursor,
                                                                                           int32_t pageSize) {
  return getJoinedChatThreadsFromServerWithCursor(cursor, pageSize);
}

void QuaroChatThreadManager::getMineChatThreadsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                                                    ThreadPageCompletion completion) {
  // Without a completion nobody would see the page: nothing is asked.
  if (!completion) return;
  // Goes through the joined completion form and so inherits its lifetime rule: the pending work
  // does not keep the manager alive, unlike the forms that use background.
  getJoinedChatThreadsFromServerWithCursor(cursor, pageSize, std::move(completion));
}

QuaroChatResult<ThreadPage> QuaroChatThreadManager::getChatThreadsFromServerWithParentId(const std::string& parentId,
                                                                                         const std::string& cursor,
                                                                                         int32_t pageSize,
                                                                                         bool joined) {
  return withThreads<QuaroChatResult<ThreadPage>>(true, [&](CoreThreads& threads) -> QuaroChatResult<ThreadPage> {
    tenvik::XQError error;
    // The core wants the cursor and page size before the parent id, while the public method takes
    // the parent id first. Both ids and cursors are strings, so a swap would compile without
    // complaint.
    auto page = threads.fetchThreadListOfGroup(cursor, pageSize, parentId, joined, error);
    if (auto failure = errorFromCore(error)) return *failure;
    return threadManagerPage(page);
  });
}

void QuaroChatThreadManager::getChatThreadsFromServerWithParentId(const std::string& parentId,
                                                                  const std::string& cursor, int32_t pageSize,
                                                                  ThreadPageCompletion completion) {
  // Returns before anything is queued, so no request is made.
  if (!completion) return;
  background<QuaroChatResult<ThreadPage>>(
      [=, this] { return getChatThreadsFromServerWithParentId(parentId, cursor, pageSize, false); },
      std::move(completion));
}

// Differs from getChatThreadsFromServerWithParentId only in passing true for joined; the blocking
// method serves both.
void QuaroChatThreadManager::getJoinedChatThreadsFromServerWithParentId(const std::string& parentId,
                                                                        const std::string& cursor, int32_t pageSize,
                                                                        ThreadPageCompletion completion) {
  if (!completion) return;
  background<QuaroChatResult<ThreadPage>>(
      [=, this] { return getChatThreadsFromServerWithParentId(parentId, cursor, pageSize, true); },
      std::move(completion));
}

QuaroChatResult<MemberPage> QuaroChatThreadManager::getChatThreadMemberListFromServerWithId(
    const std::string& threadId, const std::string& cursor, int32_t pageSize) {
  return withThreads<QuaroChatResult<MemberPage>>(true, [&](CoreThreads& threads) -> QuaroChatResult<MemberPage> {
    // Tested inside withThreads, hence after the login: a logged-out caller with an empty id gets
    // the login error, not this one.
    if (threadId.empty()) return QuaroChatError(QuaroChatErrorCode::GroupInvalidId, "Chat thread id is invalid");
    tenvik::XQError error;
    auto page = threads.fetchThreadMembers(threadId, cursor, pageSize, error);
    if (auto failure = errorFromCore(error)) return *failure;
    return MemberPage::cursorResultWithList(QuaroChatStringUtil::stdToNSStrings(page.result),
        QuaroChatStringUtil::stdToNSString(page.cursor));
  });
}

void QuaroChatThreadManager::getChatThreadMemberListFromServerWithId(const std::string& threadId,
                                                                     const std::string& cursor, int32_t pageSize,
                                                                     MemberPageCompletion completion) {
  background<QuaroChatResult<MemberPage>>(
      [=, this] { return getChatThreadMemberListFromServerWithId(threadId, cursor, pageSize); },
      std::move(completion));
}

QuaroChatResult<LastMessages> QuaroChatThreadManager::getMesssageWithChatThreads(
    const std::vector<std::string>& threadIds) {
  return withThreads<QuaroChatResult<LastMessages>>(true, [&](CoreThreads& threads) -> QuaroChatResult<LastMessages> {
    // An empty list is refused with an error and not answered with an empty map. As with the
    // member list, the login error takes precedence.
    if (threadIds.empty()) return QuaroChatError(QuaroChatErrorCode::GroupInvalidId, "threadIds is invalid");
    tenvik::XQError error;
    auto found = threads.getLastMessageAccordingThreads(threadIds, error);
    if (auto failure = errorFromCore(error)) return *failure;
    LastMessages messages;
    // A thread id that is not UTF-8 is left out (read as "", every such id would share one entry).
    for (const auto& [threadId, message] : found) {
      if (!QuaroChatStringUtil::isValidUtf8(threadId)) continue;
      // Entries come from the core's answer, not from the ids asked for. If three ids are asked
      // for and the core returns messages for two, the map has two keys, so callers must look an
      // id up and not assume it is there.
      messages.emplace(threadId, qc::QuaroChatCoreAccess::initWithCoreMessage(message));
    }
    return messages;
  });
}

void QuaroChatThreadManager::getLastMessageFromSeverWithChatThreads(const std::vector<std::string>& threadIds,
                                                                    LastMessagesCompletion completion) {
  background<QuaroChatResult<LastMessages>>([this, threadIds] { return getMesssageWithChatThreads(threadIds); },
                                            std::move(completion));
}

// ---- threads ----

QuaroChatResult<Thread> QuaroChatThreadManager::createChatThread(const std::string& threadName,
                                                                 const std::string& messageId,
                                                                 const std::string& parentId) {
  // The arguments are tested before the login.
  if (threadName.empty() || messageId.empty() || parentId.empty()) {
    // Returned without touching the core, so it also wins over the shut-down error. One text
    // covers all three arguments and does not tell which of them was empty.
    return QuaroChatError(QuaroChatErrorCode::InvalidParam, "empty params");
  }
  return withThreads<QuaroChatResult<Thread>>(true, [&](CoreThreads& threads) -> QuaroChatResult<Thread> {
    tenvik::XQError error;
    // Three strings in a row: name, message id, parent id. The compiler cannot catch a changed
    // order.
    auto record = threads.createThread(threadName, messageId, parentId, error);
    if (auto failure = errorFromCore(error)) return *failure;
    return threadWithCoreImpl(std::move(record));
  });
}

void QuaroChatThreadManager::createChatThread(const std::string& threadName, const std::string& messageId,
                                              const std::string& parentId, ThreadCompletion completion) {
  // The argument tests run as part of the queued work, so even an empty name is reported through
  // the completion and not to the caller directly.
  background<QuaroChatResult<Thread>>([=, this] { return createChatThread(threadName, messageId, parentId); },
                                      std::move(completion));
}

QuaroChatResult<Thread> QuaroChatThreadManager::joinChatThread(const std::string& threadId) {
  return withThreads<QuaroChatResult<Thread>>(true, [&](CoreThreads& threads) -> QuaroChatResult<Thread> {
    tenvik::XQError error;
    auto record = threads.joinThread(threadId, error);
    if (auto failure = errorFromCore(error)) return *failure;
    // A join the service answered without an "ok" status brings no record: no thread, no error.
    return threadWithCoreImpl(std::move(record));
  });
}

void QuaroChatThreadManager::joinChatThread(const std::string& threadId, ThreadCompletion completion) {
  background<QuaroChatResult<Thread>>([this, threadId] { return joinChatThread(threadId); }, std::move(completion));
}

// The login is not checked here; only a missing thread manager gives the login error, and the rest
// is left to the core. The completion gets an empty optional on success, which is what
// errorFromCore gives when the request leaves the error untouched.
void QuaroChatThreadManager::threadRequest(std::function<void(CoreThreads&, tenvik::XQError&)> request,
                                           ErrorCompletion completion) {
  using R = std::optional<QuaroChatError>;
  background<R>(
      [this, request = std::move(request)] {
        return onCore<R>(
            [&](tenvik::XQChatClient& core) -> R {
              auto* threads = core.getThreadManager();
              if (threads == nullptr) return notLoginError();
              tenvik::XQError error;
              // The error lives on this stack frame and is read right after the call, so a request
              // has to finish its work before it returns and must not keep the reference.
              request(*threads, error);
              return errorFromCore(error);
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatThreadManager::leaveChatThread(const std::string& threadId, ErrorCompletion completion) {
  // The id is captured by value because the request runs later on the work queue, when the
  // caller's reference may no longer be valid.
  threadRequest([threadId](CoreThreads& threads, tenvik::XQError& error) { threads.leaveThread(threadId, error); },
                std::move(completion));
}

void QuaroChatThreadManager::destroyChatThread(const std::string& threadId, ErrorCompletion completion) {
  threadRequest([threadId](CoreThreads& threads, tenvik::XQError& error) { threads.destroyThread(threadId, error); },
                std::move(completion));
}

void QuaroChatThreadManager::removeMemberFromChatThread(const std::string& member, const std::string& threadId,
                                                        ErrorCompletion completion) {
  threadRequest(
      [member, threadId](CoreThreads& threads, tenvik::XQError& error) {
        // The argument order is reversed on the way: the public method takes the member first, the
        // core takes the thread id first.
        threads.removeThreadMember(threadId, member, error);
      },
      std::move(completion));
}

void QuaroChatThreadManager::updateChatThreadName(const std::string& threadName, const std::string& threadId,
                                                  ErrorCompletion completion) {
  threadRequest(
      [threadName, threadId](CoreThreads& threads, tenvik::XQError& error) {
        // Reversed as well: the public method takes the name first, the core takes the thread id
        // first and calls the name a subject.
        threads.changeThreadSubject(threadId, threadName, error);
      },
      std::move(completion));
}

}  // namespace quaro
