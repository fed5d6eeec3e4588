#pragma once
// Message reactions as the API layer sees them: add or remove the current user's reaction on a
// message, read the reactions of several messages and the users of one reaction page by page.
// Every call blocks on the caller's thread and reports through its XQError.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "src/message/XQMessageReaction.h"
#include "src/reaction/XQReactionManagerListener.h"

namespace tenvik {

class XQReactionManagerInterface {
 public:
  // Adds the current user's reaction |reaction| to the message |messageId|.
  virtual void addReaction(const std::string& messageId, const std::string& reaction, XQError& error) = 0;
  // Removes the current user's reaction |reaction| from the message |messageId|.
  virtual void removeReaction(const std::string& messageId, const std::string& reaction, XQError& error) = 0;
  // The reactions of the messages |messageIds| of type |messageType| ("chat" or "groupchat", the
  // latter with the group |groupId|), by message id.
  virtual std::map<std::string, std::vector<std::shared_ptr<XQMessageReaction>>> getReactionList(
      const std::vector<std::string>& messageIds, const std::string& messageType, const std::string& groupId,
      XQError& error) = 0;
  // The reaction |reaction| of the message |messageId| with one page of at most |pageSize| users
  // starting at |cursor| (empty for the first page); |nextCursor| gets the next page's cursor.
  virtual std::shared_ptr<XQMessageReaction> getReactionDetail(const std::string& messageId,
                                                               const std::string& reaction,
                                                               const std::string& cursor,
                                                               const unsigned long long& pageSize,
                                                               std::string& nextCursor, XQError& error) = 0;
  // Registers |listener| (once); it is not owned.
  virtual void addListener(XQReactionManagerListener* listener) = 0;
  // Unregisters |listener|.
  virtual void removeListener(XQReactionManagerListener* listener) = 0;
  // Unregisters every listener.
  virtual void clearListeners() = 0;

  virtual ~XQReactionManagerInterface() = default;
};

}  // namespace tenvik
