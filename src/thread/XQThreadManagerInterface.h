#pragma once
// Chat threads as the API layer sees them: thread operations (create, join, leave, destroy,
// remove a member, rename), queries (details, thread lists, members, last messages) and the
// thread listeners. Every call blocks on the caller's thread and reports through its XQError.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "src/message/XQCursorResultRaw.h"
#include "src/message/XQMessage.h"
#include "src/message/XQThreadEvent.h"
#include "src/thread/XQThreadManagerListener.h"

namespace tenvik {

class XQThreadManagerInterface {
 public:
  virtual ~XQThreadManagerInterface() = default;

  // Registers |listener| (once); it is not owned.
  virtual void addListener(XQThreadManagerListener* listener) = 0;
  // Unregisters |listener|.
  virtual void removeListener(XQThreadManagerListener* listener) = 0;
  // Unregisters every listener.
  virtual void clearListeners() = 0;
  // The live record of the thread |threadId| that this client knows, or null; |error| is not
  // touched.
  virtual std::shared_ptr<XQThreadEvent> getThreadWithThreadId(const std::string& threadId, XQError& error) = 0;
  // Creates the thread |threadName| from the message |messageId| of the group |parentId|; the
  // new thread's record, or null.
  virtual std::shared_ptr<XQThreadEvent> createThread(const std::string& threadName, const std::string& messageId,
                                                      const std::string& parentId, XQError& error) = 0;
  // Joins the thread |threadId|; the thread's record from the service, or null.
  virtual std::shared_ptr<XQThreadEvent> joinThread(const std::string& threadId, XQError& error) = 0;
  // Leaves the thread |threadId| and deletes its local conversation.
  virtual void leaveThread(const std::string& threadId, XQError& error) = 0;
  // Dissolves the thread |threadId| and deletes its local conversation.
  virtual void destroyThread(const std::string& threadId, XQError& error) = 0;
  // Removes the member |member| from the thread |threadId|.
  virtual void removeThreadMember(const std::string& threadId, const std::string& member, XQError& error) = 0;
  // Renames the thread |threadId| to |subject|.
  virtual void changeThreadSubject(const std::string& threadId, const std::string& subject, XQError& error) = 0;
  // One page of at most |pageSize| members of the thread |threadId| from |cursor|.
  virtual XQCursorResultRaw<std::string> fetchThreadMembers(const std::string& threadId, const std::string& cursor,
                                                            int pageSize, XQError& error) = 0;
  // One page of at most |pageSize| threads of the group |parentId| from |cursor|, only those the
  // user joined when |joined| holds.
  virtual XQCursorResultRaw<std::shared_ptr<XQThreadEvent>> fetchThreadListOfGroup(const std::string& cursor,
                                                                                   int pageSize,
                                                                                   const std::string& parentId,
                                                                                   bool joined, XQError& error) = 0;
  // One page of at most |pageSize| threads the user joined, in any group, from |cursor|.
  virtual XQCursorResultRaw<std::shared_ptr<XQThreadEvent>> fetchMineJoinedThreadList(const std::string& cursor,
                                                                                      int pageSize,
                                                                                      XQError& error) = 0;
  // The details of the thread |threadId| from the service, or null.
  virtual std::shared_ptr<XQThreadEvent> getThreadDetail(const std::string& threadId, XQError& error) = 0;
  // The last message of each of the threads |threadIds|, by thread id.
  virtual std::map<std::string, std::shared_ptr<XQMessage>> getLastMessageAccordingThreads(
      const std::vector<std::string>& threadIds, XQError& error) = 0;
};

}  // namespace tenvik
