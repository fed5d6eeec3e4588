#pragma once
// The chat thread manager: one thread's details, pages of the threads the user joined, of a
// group's threads and of a thread's members, the last message of several threads, and creating,
// joining, leaving, destroying and renaming threads and removing their members. Reached with
// QuaroChatClient::threadManager() once the library is initialised; the client owns it.
// Blocking forms run on the caller's thread; each non-blocking form runs in the background and
// calls its completion exactly once on the callback executor, with an error when the library
// shut down or the manager is gone. Thread notices reach QuaroChatThreadManagerDelegate.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatCursorResult.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatExecutor.h"
#include "quarochat/QuaroChatResult.h"
#include "quarochat/QuaroChatThread.h"

namespace quarochat {

// Hears the thread notices of the user's groups; every event does nothing by default. Each
// event brings a new notice over the library's record.
class QuaroChatThreadManagerDelegate {
 public:
  virtual ~QuaroChatThreadManagerDelegate() = default;
  // A thread was created.
  virtual void onChatThreadCreate(const std::shared_ptr<QuaroChatThreadEvent>& event) { (void)event; }
  // A thread was renamed or got a new last message.
  virtual void onChatThreadUpdate(const std::shared_ptr<QuaroChatThreadEvent>& event) { (void)event; }
  // A thread was destroyed.
  virtual void onChatThreadDestroy(const std::shared_ptr<QuaroChatThreadEvent>& event) { (void)event; }
  // The user was removed from a thread.
  virtual void onUserKickOutOfChatThread(const std::shared_ptr<QuaroChatThreadEvent>& event) { (void)event; }
};

class IQuaroChatThreadManager {
 public:
  using Thread = std::shared_ptr<QuaroChatThread>;
  using ThreadPage = QuaroChatCursorResult<Thread>;
  using ThreadCompletion = std::function<void(QuaroChatResult<Thread>)>;
  using ThreadPageCompletion = std::function<void(QuaroChatResult<ThreadPage>)>;
  using MemberPageCompletion = std::function<void(QuaroChatResult<QuaroChatCursorResult<std::string>>)>;
  using LastMessages = std::map<std::string, std::shared_ptr<QuaroChatMessage>>;
  using LastMessagesCompletion = std::function<void(QuaroChatResult<LastMessages>)>;
  using ErrorCompletion = std::function<void(std::optional<QuaroChatError>)>;

  virtual ~IQuaroChatThreadManager() = default;

  // Registers |delegate| (held weakly), called through |executor| or the callback executor.
  virtual void addDelegate(const std::weak_ptr<QuaroChatThreadManagerDelegate>& delegate,
                           QuaroChatExecutor executor = {}) = 0;
  virtual void removeDelegate(const QuaroChatThreadManagerDelegate* delegate) = 0;

  // The details of |threadId| from the server; a null thread (and no error) when the core gave
  // no record (so too createChatThread and joinChatThread).
  virtual QuaroChatResult<Thread> getChatThreadDetail(const std::string& threadId) = 0;
  virtual void getChatThreadFromSever(const std::string& threadId, ThreadCompletion completion) = 0;

  // ---- Pages ----
  // The page queries refuse a logged-out user (201 "User not login"). A page size of 0 or less
  // asks the server for its own page without a cursor.

  // A page of at most |pageSize| threads the user joined, from |cursor| (empty: the first).
  virtual QuaroChatResult<ThreadPage> getJoinedChatThreadsFromServerWithCursor(const std::string& cursor,
                                                                               int32_t pageSize) = 0;
  virtual void getJoinedChatThreadsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                                        ThreadPageCompletion completion) = 0;
  // The same page; without a completion nothing is asked.
  virtual QuaroChatResult<ThreadPage> getMineChatThreadsFromServerWithCursor(const std::string& cursor,
                                                                             int32_t pageSize) = 0;
  virtual void getMineChatThreadsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                                      ThreadPageCompletion completion) = 0;
  // A page of the threads of the group |parentId|, only those the user joined when |joined|.
  virtual QuaroChatResult<ThreadPage> getChatThreadsFromServerWithParentId(const std::string& parentId,
                                                                           const std::string& cursor,
                                                                           int32_t pageSize, bool joined) = 0;
  // All of the group's threads / those the user joined; without a completion nothing is asked.
  virtual void getChatThreadsFromServerWithParentId(const std::string& parentId, const std::string& cursor,
                                                    int32_t pageSize, ThreadPageCompletion completion) = 0;
  virtual void getJoinedChatThreadsFromServerWithParentId(const std::string& parentId, const std::string& cursor,
                                                          int32_t pageSize, ThreadPageCompletion completion) = 0;
  // A page of the members of |threadId| (600 "Chat thread id is invalid" for an empty id).
  virtual QuaroChatResult<QuaroChatCursorResult<std::string>> getChatThreadMemberListFromServerWithId(
      const std::string& threadId, const std::string& cursor, int32_t pageSize) = 0;
  virtual void getChatThreadMemberListFromServerWithId(const std::string& threadId, const std::string& cursor,
                                                       int32_t pageSize, MemberPageCompletion completion) = 0;
  // The last message of each of |threadIds| by thread id (600 "threadIds is invalid" for none).
  virtual QuaroChatResult<LastMessages> getMesssageWithChatThreads(const std::vector<std::string>& threadIds) = 0;
  virtual void getLastMessageFromSeverWithChatThreads(const std::vector<std::string>& threadIds,
                                                      LastMessagesCompletion completion) = 0;

  // ---- Threads ----

  // Starts the thread |threadName| on the message |messageId| of the group |parentId| (110
  // "empty params" when one of them is empty, before the login test).
  virtual QuaroChatResult<Thread> createChatThread(const std::string& threadName, const std::string& messageId,
                                                   const std::string& parentId) = 0;
  virtual void createChatThread(const std::string& threadName, const std::string& messageId,
                                const std::string& parentId, ThreadCompletion completion) = 0;
  // A join the server answered without an "ok" status gives a null thread and no error.
  virtual QuaroChatResult<Thread> joinChatThread(const std::string& threadId) = 0;
  virtual void joinChatThread(const std::string& threadId, ThreadCompletion completion) = 0;
  // These four leave their checks to the library's core, whose errors they hand on.
  virtual void leaveChatThread(const std::string& threadId, ErrorCompletion completion) = 0;
  virtual void destroyChatThread(const std::string& threadId, ErrorCompletion completion) = 0;
  virtual void removeMemberFromChatThread(const std::string& member, const std::string& threadId,
                                          ErrorCompletion completion) = 0;
  virtual void updateChatThreadName(const std::string& threadName, const std::string& threadId,
                                    ErrorCompletion completion) = 0;
};

}  // namespace quarochat
