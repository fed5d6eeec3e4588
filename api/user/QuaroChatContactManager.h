#pragma once
// The contact manager behind IQuaroChatContactManager, a thin layer over the core contact manager:
// it checks the login and the user names where the public interface says so, turns core records
// and errors into public values and moves the work between the queues. The bridge listener
// xqsdk::QuaroChatContactManagerListener turns the core's friendship events into delegate calls.
#include <memory>
#include <mutex>
#include <string>

#include "api/client/QuaroChatBaseManager.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "quarochat/IQuaroChatContactManager.h"
#include "src/contact/XQContactListener.h"

namespace tenvik {
class XQContact;
class XQContactManagerInterface;
template <typename T>
class XQCursorResultRaw;
class XQError;
}  // namespace tenvik

namespace quaro::test {
class QuaroChatContactManagerPeer;
}

namespace xqsdk {

// Registered with the core contact manager; forwards each event to every delegate on its queue.
class QuaroChatContactManagerListener final : public tenvik::XQContactListener {
 public:
  void onContactAdded(const std::string& user) override;
  void onContactDeleted(const std::string& user) override;
  void onContactInvited(const std::string& user, std::string& reason) override;
  void onContactAgreed(const std::string& user) override;
  void onContactRefused(const std::string& user) override;

  void addDelegate(const std::shared_ptr<quarochat::QuaroChatContactManagerDelegate>& delegate,
                   std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  void removeDelegate(const quarochat::QuaroChatContactManagerDelegate* delegate);
  quaro::QuaroChatMulticastDelegate<quarochat::QuaroChatContactManagerDelegate>& delegates() { return mDelegates; }

 private:
  std::mutex mLock;  // serialises registration; events do not take it
  quaro::QuaroChatMulticastDelegate<quarochat::QuaroChatContactManagerDelegate> mDelegates;
};

}  // namespace xqsdk

namespace quaro {

class QuaroChatContactManager final : public quarochat::IQuaroChatContactManager,
                                      public QuaroChatBaseManager,
                                      public std::enable_shared_from_this<QuaroChatContactManager> {
 public:
  // A manager over the core client that |withCore| reaches; registers its bridge listener.
  QuaroChatContactManager(WithCore withCore, std::function<std::string()> currentUsername);
  ~QuaroChatContactManager() override;

  // Unregisters the bridge listener from the core; later calls fail with the shut-down error.
  void close() override;
  // Unregisters the bridge listener from the core contact manager; the listener stays.
  void removeContactListener();

  // The public record of |contact|: its user name and remark as API text.
  static quarochat::QuaroChatContact contactOf(const tenvik::XQContact& contact);
  // The public form of a server page: its contacts (empty entries skipped) and its next-page
  // cursor as API text.
  static quarochat::QuaroChatCursorResult<quarochat::QuaroChatContact> pageOf(
      const tenvik::XQCursorResultRaw<std::shared_ptr<tenvik::XQContact>>& page);

  void addDelegate(const std::weak_ptr<quarochat::QuaroChatContactManagerDelegate>& delegate,
                   quarochat::QuaroChatExecutor executor) override;
  void removeDelegate(const quarochat::QuaroChatContactManagerDelegate* delegate) override;

  std::optional<std::vector<std::string>> getContacts() override;
  std::optional<std::vector<quarochat::QuaroChatContact>> getAllContacts() override;
  std::optional<quarochat::QuaroChatContact> getContact(const std::string& userId) override;
  std::optional<std::vector<std::string>> getBlackList() override;
  std::optional<std::vector<std::string>> getBlackListFromDB() override;

  quarochat::QuaroChatResult<std::vector<std::string>> getContactsFromServer() override;
  void getContactsFromServer(NamesCompletion completion) override;
  void getAllContactsFromServer(ContactsCompletion completion) override;
  void getContactsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                       ContactPageCompletion completion) override;
  quarochat::QuaroChatResult<std::vector<std::string>> getBlackListFromServer() override;
  void getBlackListFromServer(NamesCompletion completion) override;
  quarochat::QuaroChatResult<std::vector<std::string>> getSelfIdsOnOtherPlatform() override;
  void getSelfIdsOnOtherPlatform(NamesCompletion completion) override;

  std::optional<quarochat::QuaroChatError> addContact(const std::string& username, const std::string& message) override;
  void addContact(const std::string& username, const std::string& message, UsernameCompletion completion) override;
  std::optional<quarochat::QuaroChatError> deleteContact(const std::string& username) override;
  std::optional<quarochat::QuaroChatError> deleteContact(const std::string& username,
                                                         bool isDeleteConversation) override;
  void deleteContact(const std::string& username, UsernameCompletion completion) override;
  void deleteContact(const std::string& username, bool isDeleteConversation, UsernameCompletion completion) override;
  void setContactRemark(const std::string& userId, const std::string& remark, ContactCompletion completion) override;
  std::optional<quarochat::QuaroChatError> acceptInvitationForUsername(const std::string& username) override;
  std::optional<quarochat::QuaroChatError> declineInvitationForUsername(const std::string& username) override;
  void approveFriendRequestFromUser(const std::string& username, UsernameCompletion completion) override;
  void declineFriendRequestFromUser(const std::string& username, UsernameCompletion completion) override;

  std::optional<quarochat::QuaroChatError> addUserToBlackList(const std::string& username) override;
  std::optional<quarochat::QuaroChatError> addUserToBlackList(const std::string& username,
                                                              bool relationshipBoth) override;
  void addUserToBlackList(const std::string& username, UsernameCompletion completion) override;
  void addUserToBlackList(const std::string& username, bool relationshipBoth, UsernameCompletion completion) override;
  std::optional<quarochat::QuaroChatError> removeUserFromBlackList(const std::string& username) override;
  void removeUserFromBlackList(const std::string& username, UsernameCompletion completion) override;

 private:
  // Runs |blocking| on the global queue, the manager held until it has run, and hands its result
  // to |completion| on the main queue.
  template <typename R>
  void held(std::function<R()> blocking, std::function<void(R)> completion);

  using CoreContacts = tenvik::XQContactManagerInterface;
  using NameRequest = std::function<void(CoreContacts&, const std::string& user, tenvik::XQError& error)>;

  // The blocking user-name operation: login check, trimmed non-empty name, then |request|.
  std::optional<quarochat::QuaroChatError> checkedNameOperation(const std::string& username, const NameRequest& request);
  // The non-blocking one: |request| with the trimmed name, no checks of its own; the completion
  // gets the name as given.
  void nameOperation(const std::string& username, NameRequest request, UsernameCompletion completion);
  // A local read of names, none while logged out.
  std::optional<std::vector<std::string>> localNames(
      const std::function<std::vector<std::string>(CoreContacts&, tenvik::XQError&)>& read);
  // A server list of names with the login check.
  quarochat::QuaroChatResult<std::vector<std::string>> serverNames(
      const std::function<std::vector<std::string>(CoreContacts&, tenvik::XQError&)>& read, bool checkLogin);

  friend class test::QuaroChatContactManagerPeer;

  xqsdk::QuaroChatContactManagerListener mListener;
  // Where the non-blocking forms run; the global queue when null (tests set their own).
  std::shared_ptr<QuaroChatDispatchQueue> mWorkQueue;
};

}  // namespace quaro
