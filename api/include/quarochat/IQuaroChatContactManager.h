#pragma once
// The contact manager: the user's friends with their remarks, friend requests and their answers,
// the block list and the user's ids on other devices. Reached with QuaroChatClient::contactManager()
// once the library is initialised; the client owns it. Blocking forms run on the caller's thread;
// each non-blocking form runs in the background and calls its completion exactly once on the
// callback executor, with an error when the library shut down or the manager is gone.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatCursorResult.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatExecutor.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat {

// A friend of the current user with the remark the user gave it.
struct QuaroChatContact {
  std::string userId;
  std::string remark;

  friend bool operator==(const QuaroChatContact&, const QuaroChatContact&) = default;
};

// Hears the changes of the user's friendships; every event does nothing by default.
class QuaroChatContactManagerDelegate {
 public:
  virtual ~QuaroChatContactManagerDelegate() = default;
  // |username| is now a friend.
  virtual void friendshipDidAddByUser(const std::string& username) { (void)username; }
  // |username| is no longer a friend.
  virtual void friendshipDidRemoveByUser(const std::string& username) { (void)username; }
  // |username| asks to become a friend, with |message|.
  virtual void friendRequestDidReceiveFromUser(const std::string& username, const std::string& message) {
    (void)username;
    (void)message;
  }
  // |username| accepted the user's friend request.
  virtual void friendRequestDidApproveByUser(const std::string& username) { (void)username; }
  // |username| declined the user's friend request.
  virtual void friendRequestDidDeclineByUser(const std::string& username) { (void)username; }
};

class IQuaroChatContactManager {
 public:
  // Gets the user name as the caller passed it, or the error.
  using UsernameCompletion = std::function<void(QuaroChatResult<std::string>)>;
  using NamesCompletion = std::function<void(QuaroChatResult<std::vector<std::string>>)>;
  using ContactCompletion = std::function<void(QuaroChatResult<QuaroChatContact>)>;
  using ContactsCompletion = std::function<void(QuaroChatResult<std::vector<QuaroChatContact>>)>;
  using ContactPageCompletion = std::function<void(QuaroChatResult<QuaroChatCursorResult<QuaroChatContact>>)>;

  virtual ~IQuaroChatContactManager() = default;

  // Registers |delegate| (held weakly), called through |executor| or the callback executor.
  virtual void addDelegate(const std::weak_ptr<QuaroChatContactManagerDelegate>& delegate,
                           QuaroChatExecutor executor = {}) = 0;
  virtual void removeDelegate(const QuaroChatContactManagerDelegate* delegate) = 0;

  // ---- Local reads: none while logged out ----

  // The friends' user names as the library holds them (empty on a store failure).
  virtual std::optional<std::vector<std::string>> getContacts() = 0;
  // The friends with their remarks from the local store; none also on a store failure.
  virtual std::optional<std::vector<QuaroChatContact>> getAllContacts() = 0;
  // The friend |userId| from the local store; none when it is not stored.
  virtual std::optional<QuaroChatContact> getContact(const std::string& userId) = 0;
  // The blocked user names as the library holds them.
  virtual std::optional<std::vector<std::string>> getBlackList() = 0;
  // The blocked user names of the local store.
  virtual std::optional<std::vector<std::string>> getBlackListFromDB() = 0;

  // ---- Server lists ----

  // The friends' user names from the server (201 "User not login" while logged out).
  virtual QuaroChatResult<std::vector<std::string>> getContactsFromServer() = 0;
  virtual void getContactsFromServer(NamesCompletion completion) = 0;
  // The friends with their remarks from the server.
  virtual void getAllContactsFromServer(ContactsCompletion completion) = 0;
  // One page of at most |pageSize| friends with their remarks, from |cursor| (empty: the first).
  virtual void getContactsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                               ContactPageCompletion completion) = 0;
  // The blocked user names from the server.
  virtual QuaroChatResult<std::vector<std::string>> getBlackListFromServer() = 0;
  virtual void getBlackListFromServer(NamesCompletion completion) = 0;
  // The current user's ids on its other devices.
  virtual QuaroChatResult<std::vector<std::string>> getSelfIdsOnOtherPlatform() = 0;
  virtual void getSelfIdsOnOtherPlatform(NamesCompletion completion) = 0;

  // ---- Friendships ----
  // The blocking forms refuse a logged-out user (201) and a name that is empty once trimmed
  // (101 "User name is illegal."); the non-blocking forms leave those checks to the core.

  // Sends |username| a friend request with |message|.
  [[nodiscard]] virtual std::optional<QuaroChatError> addContact(const std::string& username,
                                                                 const std::string& message) = 0;
  virtual void addContact(const std::string& username, const std::string& message,
                          UsernameCompletion completion) = 0;
  // Ends the friendship with |username| and deletes the conversation with it. DatabaseError: the
  // friendship ended on the server, but the local store refused to delete the conversation.
  [[nodiscard]] virtual std::optional<QuaroChatError> deleteContact(const std::string& username) = 0;
  // The same; the conversation is deleted only with |isDeleteConversation|.
  [[nodiscard]] virtual std::optional<QuaroChatError> deleteContact(const std::string& username,
                                                                    bool isDeleteConversation) = 0;
  // Ends the friendship with |username| and deletes the conversation with it.
  virtual void deleteContact(const std::string& username, UsernameCompletion completion) = 0;
  // The same; the conversation is deleted only with |isDeleteConversation|.
  virtual void deleteContact(const std::string& username, bool isDeleteConversation,
                             UsernameCompletion completion) = 0;
  // Sets the remark of the friend |userId|; completes with the friend and its new remark.
  virtual void setContactRemark(const std::string& userId, const std::string& remark,
                                ContactCompletion completion) = 0;
  // Accepts or declines the friend request of |username|.
  [[nodiscard]] virtual std::optional<QuaroChatError> acceptInvitationForUsername(const std::string& username) = 0;
  [[nodiscard]] virtual std::optional<QuaroChatError> declineInvitationForUsername(const std::string& username) = 0;
  virtual void approveFriendRequestFromUser(const std::string& username, UsernameCompletion completion) = 0;
  virtual void declineFriendRequestFromUser(const std::string& username, UsernameCompletion completion) = 0;

  // ---- Block list ----

  // Blocks |username|: no messages from it reach the user.
  [[nodiscard]] virtual std::optional<QuaroChatError> addUserToBlackList(const std::string& username) = 0;
  // The same: the blocking form always blocks one way, whatever |relationshipBoth| says.
  [[nodiscard]] virtual std::optional<QuaroChatError> addUserToBlackList(const std::string& username,
                                                                         bool relationshipBoth) = 0;
  virtual void addUserToBlackList(const std::string& username, UsernameCompletion completion) = 0;
  // The same, asking the server to block both ways when |relationshipBoth|.
  virtual void addUserToBlackList(const std::string& username, bool relationshipBoth,
                                  UsernameCompletion completion) = 0;
  // Unblocks |username|.
  [[nodiscard]] virtual std::optional<QuaroChatError> removeUserFromBlackList(const std::string& username) = 0;
  virtual void removeUserFromBlackList(const std::string& username, UsernameCompletion completion) = 0;
};

}  // namespace quarochat
