/*
 * Carries contact, friendship and block list calls to the core contact manager and passes the
 * core's contact notices on to delegates. Local reads answer with an optional, server reads and
 * changes with a value or an error. The blocking and completion forms of one operation do not make
 * the same checks: checkedNameOperation tests the login and the trimmed name, while nameOperation
 * leaves both to the core. Completion work runs on the work queue, and held keeps the manager
 * alive for it. The listener is registered by address, so close must unregister it before the
 * manager is destroyed.
 */
#include "api/user/QuaroChatContactManager.h"

#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/client/XQChatClient.h"
#include "src/contact/XQContactManager.h"

namespace xqsdk {

using quarochat::QuaroChatContactManagerDelegate;

namespace {

std::string contactText(const std::string& core) { return quaro::QuaroChatStringUtil::stdToNSString(core); }

}  // namespace

// User names and messages reach delegates as API text (empty when not valid UTF-8).

void QuaroChatContactManagerListener::onContactAdded(const std::string& user) {
  // The init capture stores a converted copy in the lambda. The core's string is only a reference
  // and may be gone when a delegate's queue runs the call. The other notices below do the same.
  mDelegates.invoke([name = contactText(user)](QuaroChatContactManagerDelegate& d) { d.friendshipDidAddByUser(name); });
}

void QuaroChatContactManagerListener::onContactDeleted(const std::string& user) {
  mDelegates.invoke([name = contactText(user)](QuaroChatContactManagerDelegate& d) { d.friendshipDidRemoveByUser(name); });
}

// The reason arrives as a modifiable reference, but it is only read here: the core's string is
// left as it was and delegates get their own copy.
void QuaroChatContactManagerListener::onContactInvited(const std::string& user, std::string& reason) {
  mDelegates.invoke([name = contactText(user), message = contactText(reason)](QuaroChatContactManagerDelegate& d) {
    d.friendRequestDidReceiveFromUser(name, message);
  });
}

void QuaroChatContactManagerListener::onContactAgreed(const std::string& user) {
  mDelegates.invoke(
      [name = contactText(user)](QuaroChatContactManagerDelegate& d) { d.friendRequestDidApproveByUser(name); });
}

void QuaroChatContactManagerListener::onContactRefused(const std::string& user) {
  mDelegates.invoke(
      [name = contactText(user)](QuaroChatContactManagerDelegate& d) { d.friendRequestDidDeclineByUser(name); });
}

void QuaroChatContactManagerListener::addDelegate(const std::shared_ptr<QuaroChatContactManagerDelegate>& delegate,
                                                  std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  // Keeps an add and a remove from different threads from overlapping.
  std::lock_guard<std::mutex> lock(mLock);
  mDelegates.addDelegate(delegate, std::move(queue));
}

void QuaroChatContactManagerListener::removeDelegate(const QuaroChatContactManagerDelegate* delegate) {
  std::lock_guard<std::mutex> lock(mLock);
  mDelegates.removeDelegate(delegate);
}

}  // namespace xqsdk

namespace quaro {

namespace qc = quarochat;
using qc::QuaroChatContact;
using qc::QuaroChatErrorCode;
using qc::QuaroChatResult;
using Names = std::vector<std::string>;

namespace {

// Used for the local list, the server list and the pages alike. Null pointers are skipped and the
// order is kept: of three entries with the second one null, the first and third come out, next to
// each other.
std::vector<QuaroChatContact> contactManagerConverted(const std::vector<std::shared_ptr<tenvik::XQContact>>& contacts) {
  std::vector<QuaroChatContact> out;
  for (const auto& contact : contacts) {
    if (contact) out.push_back(QuaroChatContactManager::contactOf(*contact));
  }
  return out;
}

}  // namespace

// Copies both texts out of the core contact, so the result does not depend on the core object
// afterwards. The user name comes first and the remark second; both are text, so a swap would go
// unnoticed by the compiler.
QuaroChatContact QuaroChatContactManager::contactOf(const tenvik::XQContact& contact) {
  return QuaroChatContact{QuaroChatStringUtil::stdToNSString(contact.getUsername()),
                          QuaroChatStringUtil::stdToNSString(contact.getRemark())};
}

// The cursor is taken over even when null contacts were skipped, so the list may be shorter than
// the page size asked for although more pages follow.
qc::QuaroChatCursorResult<QuaroChatContact> QuaroChatContactManager::pageOf(
    const tenvik::XQCursorResultRaw<std::shared_ptr<tenvik::XQContact>>& page) {
  return qc::QuaroChatCursorResult<QuaroChatContact>::cursorResultWithList(
      contactManagerConverted(page.result), QuaroChatStringUtil::stdToNSString(page.cursor));
}

// The listener is registered once, here. When withOpenCore does not run the step or the client has
// no contact manager, construction still succeeds without a registration.
QuaroChatContactManager::QuaroChatContactManager(WithCore withCore, std::function<std::string()> currentUsername)
    : QuaroChatBaseManager("contact manager", std::move(withCore), std::move(currentUsername)) {
  withOpenCore([this](tenvik::XQChatClient& core) {
    if (auto* contacts = core.getContactManager()) contacts->registerContactListener(&mListener);
  });
}

// Must close here, because mListener is destroyed before the base class destructors run and the
// core may not be left with its address.
QuaroChatContactManager::~QuaroChatContactManager() { close(); }

void QuaroChatContactManager::close() {
  // The destructor calls close again after an explicit close; this test turns the second call into
  // a no-op.
  if (isClosed()) return;
  // Has to precede the base class close, since the removal needs the core that withOpenCore
  // reaches.
  removeContactListener();
  QuaroChatBaseManager::close();
}

// Leaves the manager open and the delegates in place; only the notices from the core stop.
void QuaroChatContactManager::removeContactListener() {
  withOpenCore([this](tenvik::XQChatClient& core) {
    if (auto* contacts = core.getContactManager()) contacts->removeContactListener(&mListener);
  });
}

void QuaroChatContactManager::addDelegate(const std::weak_ptr<qc::QuaroChatContactManagerDelegate>& delegate,
                                          qc::QuaroChatExecutor executor) {
  // An expired delegate is skipped silently. Holding the locked pointer keeps a live one in
  // existence until it has been added.
  if (auto live = delegate.lock()) mListener.addDelegate(live, delegateQueue(std::move(executor)));
}

void QuaroChatContactManager::removeDelegate(const qc::QuaroChatContactManagerDelegate* delegate) {
  if (delegate != nullptr) mListener.removeDelegate(delegate);
}

// ---- local reads ----

std::optional<Names> QuaroChatContactManager::localNames(
    const std::function<Names(CoreContacts&, tenvik::XQError&)>& read) {
  // No value means that the user is logged out, that there is no contact manager or that the
  // library is shut down. A logged-in user without entries gets a list that is present but empty,
  // so callers should test the optional and not just the size.
  return onCore<std::optional<Names>>(
      [&](tenvik::XQChatClient& core) -> std::optional<Names> {
        auto* contacts = core.getContactManager();
        if (!isLoggedIn(core) || contacts == nullptr) return std::nullopt;
        tenvik::XQError error;
        return QuaroChatStringUtil::stdToNSStrings(read(*contacts, error));
      },
      std::nullopt);
}

std::optional<Names> QuaroChatContactManager::getContacts() {
  return localNames([](CoreContacts& c, tenvik::XQError& e) { return c.allContacts(e); });
}

std::optional<Names> QuaroChatContactManager::getBlackList() {
  return localNames([](CoreContacts& c, tenvik::XQError& e) { return c.blacklist(e); });
}

std::optional<Names> QuaroChatContactManager::getBlackListFromDB() {
  return localNames([](CoreContacts& c, tenvik::XQError& e) { return c.getBlackListFromDB(e); });
}

std::optional<std::vector<QuaroChatContact>> QuaroChatContactManager::getAllContacts() {
  return onCore<std::optional<std::vector<QuaroChatContact>>>(
      [&](tenvik::XQChatClient& core) -> std::optional<std::vector<QuaroChatContact>> {
        auto* contacts = core.getContactManager();
        if (!isLoggedIn(core) || contacts == nullptr) return std::nullopt;
        tenvik::XQError error;
        auto all = contacts->fetchAllContactsFromLocal(error);
        // Tested before the conversion, so that a failed read comes out as no value and cannot be
        // mistaken for a user who has no contacts.
        if (error.mErrorCode != tenvik::XQError::EM_NO_ERROR) return std::nullopt;
        return contactManagerConverted(all);
      },
      std::nullopt);
}

std::optional<QuaroChatContact> QuaroChatContactManager::getContact(const std::string& userId) {
  return onCore<std::optional<QuaroChatContact>>(
      [&](tenvik::XQChatClient& core) -> std::optional<QuaroChatContact> {
        auto* contacts = core.getContactManager();
        if (!isLoggedIn(core) || contacts == nullptr) return std::nullopt;
        tenvik::XQError error;
        // The core call is given a local copy, which leaves the caller's string alone whatever the
        // core does with its argument. The id is not trimmed here, unlike in the friendship
        // operations.
        std::string user = userId;
        auto found = contacts->fetchContactFromLocal(user, error);
        // A failed read and an unknown contact both give no value, the same answer as when logged
        // out, so a caller cannot tell these cases apart.
        if (error.mErrorCode != tenvik::XQError::EM_NO_ERROR || !found) return std::nullopt;
        return contactOf(*found);
      },
      std::nullopt);
}

// ---- server lists ----

QuaroChatResult<Names> QuaroChatContactManager::serverNames(
    const std::function<Names(CoreContacts&, tenvik::XQError&)>& read, bool checkLogin) {
  // With checkLogin false a logged-out call is passed to the core, whose own error is then the
  // answer. A missing contact manager gives the login error either way.
  return onCore<QuaroChatResult<Names>>(
      [&](tenvik::XQChatClient& core) -> QuaroChatResult<Names> {
        auto* contacts = core.getContactManager();
        if ((checkLogin && !isLoggedIn(core)) || contacts == nullptr) return notLoginError();
        tenvik::XQError error;
        Names names = read(*contacts, error);
        // The error is tested before the names are used; a list that came with a failure is
        // dropped.
        if (auto failure = errorFromCore(error)) return *failure;
        return QuaroChatStringUtil::stdToNSStrings(names);
      },
      shutDownError());
}

// The self capture is what keeps the bare this inside the blocking lambdas valid until they have
// run. It needs a manager owned by a shared_ptr, as shared_from_this fails without one.
template <typename R>
void QuaroChatContactManager::held(std::function<R()> blocking, std::function<void(R)> completion) {
  // The work keeps the manager until it has run.
  runInBackground<R>(
      weak_from_this(), [self = shared_from_this(), blocking = std::move(blocking)] { return blocking(); },
      std::move(completion), goneError(), mWorkQueue);
}

QuaroChatResult<Names> QuaroChatContactManager::getContactsFromServer() {
  return serverNames([](CoreContacts& c, tenvik::XQError& e) { return c.getContactsFromServer(e); }, true);
}

void QuaroChatContactManager::getContactsFromServer(NamesCompletion completion) {
  // Without a completion nobody would see the list: nothing is asked.
  if (!completion) return;
  // Does not reuse the blocking form, because that one checks the login first and this one does
  // not. Replacing the lambda with a call to getContactsFromServer would change the error that a
  // logged-out caller sees.
  held<QuaroChatResult<Names>>(
      [this] {
        return serverNames([](CoreContacts& c, tenvik::XQError& e) { return c.getContactsFromServer(e); }, false);
      },
      std::move(completion));
}

QuaroChatResult<Names> QuaroChatContactManager::getBlackListFromServer() {
  return serverNames([](CoreContacts& c, tenvik::XQError& e) { return c.getBlackListFromServer(e); }, true);
}

void QuaroChatContactManager::getBlackListFromServer(NamesCompletion completion) {
  if (!completion) return;
  // Skips the login check just as the contact list does, so the core decides what a logged-out
  // caller is told.
  held<QuaroChatResult<Names>>(
      [this] {
        return serverNames([](CoreContacts& c, tenvik::XQError& e) { return c.getBlackListFromServer(e); }, false);
      },
      std::move(completion));
}

// Neither form checks the login, so the completion form can simply call this one.
QuaroChatResult<Names> QuaroChatContactManager::getSelfIdsOnOtherPlatform() {
  return serverNames([](CoreContacts& c, tenvik::XQError& e) { return c.getSelfIdsOnOtherPlatform(e); }, false);
}

void QuaroChatContactManager::getSelfIdsOnOtherPlatform(NamesCompletion completion) {
  // Uses only a weak reference and not held: the queued work does not keep the manager alive, and
  // if the manager is gone by then the completion gets the gone error.
  runInBackground<QuaroChatResult<Names>>(
      weak_from_this(), [this] { return getSelfIdsOnOtherPlatform(); }, std::move(completion), goneError(),
      mWorkQueue);
}

void QuaroChatContactManager::getAllContactsFromServer(ContactsCompletion completion) {
  using R = QuaroChatResult<std::vector<QuaroChatContact>>;
  held<R>(
      [this] {
        return onCore<R>(
            [&](tenvik::XQChatClient& core) -> R {
              auto* contacts = core.getContactManager();
              // Runs on the work queue, so what counts is the login state at that moment and not
              // the one at the time of the call. A user who logs out in between gets the login
              // error.
              if (!isLoggedIn(core) || contacts == nullptr) return notLoginError();
              tenvik::XQError error;
              auto all = contacts->fetchAllContactsFromServer(error);
              if (auto failure = errorFromCore(error)) return *failure;
              return contactManagerConverted(all);
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatContactManager::getContactsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                                              ContactPageCompletion completion) {
  using R = QuaroChatResult<qc::QuaroChatCursorResult<QuaroChatContact>>;
  held<R>(
      [this, cursor, pageSize] {
        return onCore<R>(
            [&](tenvik::XQChatClient& core) -> R {
              auto* contacts = core.getContactManager();
              if (!isLoggedIn(core) || contacts == nullptr) return notLoginError();
              tenvik::XQError error;
              // The captured cursor is const inside the lambda, so the core gets a local copy that
              // it may change. Nothing reads that copy afterwards; the cursor for the next page is
              // taken from the page itself.
              std::string from = cursor;
              auto page = contacts->fetchAllContactsFromServerByPage(pageSize, from, error);
              if (auto failure = errorFromCore(error)) return *failure;
              return pageOf(page);
            },
            shutDownError());
      },
      std::move(completion));
}

// ---- friendships and the block list ----

std::optional<qc::QuaroChatError> QuaroChatContactManager::checkedNameOperation(const std::string& username,
                                                                            const NameRequest& request) {
  using R = std::optional<qc::QuaroChatError>;
  // Tests in a fixed order: login, then name, then the request. A logged-out caller with an empty
  // name therefore gets the login error. The request runs before this method returns, so the
  // callers' lambdas may capture by reference.
  return onCore<R>(
      [&](tenvik::XQChatClient& core) -> R {
        auto* contacts = core.getContactManager();
        if (!isLoggedIn(core) || contacts == nullptr) return notLoginError();
        const std::string user = QuaroChatStringUtil::trimWhiteSpace(username);
        // Tested after trimming, so a name made up of blanks alone is refused too and the core is
        // not asked.
        if (user.empty()) return qc::QuaroChatError(QuaroChatErrorCode::InvalidUserName, "User name is illegal.");
        tenvik::XQError error;
        request(*contacts, user, error);
        return errorFromCore(error);
      },
      shutDownError());
}

void QuaroChatContactManager::nameOperation(const std::string& username, NameRequest request,
                                            UsernameCompletion completion) {
  using R = QuaroChatResult<std::string>;
  // Unlike checkedNameOperation, this tests neither the login nor an empty name. An empty name
  // reaches the core, and the completion gets whatever error the core reports for it.
  held<R>(
      [this, username, request = std::move(request)] {
        return onCore<R>(
            [&](tenvik::XQChatClient& core) -> R {
              auto* contacts = core.getContactManager();
              if (contacts == nullptr) return notLoginError();
              tenvik::XQError error;
              request(*contacts, QuaroChatStringUtil::trimWhiteSpace(username), error);
              if (auto failure = errorFromCore(error)) return *failure;
              // Hands back the name as the caller wrote it, not the trimmed one. For " user1 " the
              // core works on "user1" while the completion gets " user1 ", so the caller can match
              // it with its own request.
              return username;
            },
            shutDownError());
      },
      std::move(completion));
}

std::optional<qc::QuaroChatError> QuaroChatContactManager::addContact(const std::string& username,
                                                                  const std::string& message) {
  return checkedNameOperation(username, [&](CoreContacts& c, const std::string& user, tenvik::XQError& e) {
    c.inviteContact(user, message, e);
  });
}

void QuaroChatContactManager::addContact(const std::string& username, const std::string& message,
                                         UsernameCompletion completion) {
  // The message is captured by value, since the request outlives this call; the blocking form
  // above can use a reference.
  nameOperation(
      username,
      [message](CoreContacts& c, const std::string& user, tenvik::XQError& e) { c.inviteContact(user, message, e); },
      std::move(completion));
}

std::optional<qc::QuaroChatError> QuaroChatContactManager::deleteContact(const std::string& username) {
  // Without a flag the conversation is deleted along with the contact.
  return deleteContact(username, true);
}

std::optional<qc::QuaroChatError> QuaroChatContactManager::deleteContact(const std::string& username,
                                                                     bool isDeleteConversation) {
  return checkedNameOperation(username, [&](CoreContacts& c, const std::string& user, tenvik::XQError& e) {
    // The flag is inverted because the core's last parameter means the opposite, to keep the
    // conversation. With isDeleteConversation true the core gets false and the conversation goes;
    // with false it gets true and the conversation stays.
    c.deleteContact(user, e, !isDeleteConversation);
  });
}

void QuaroChatContactManager::deleteContact(const std::string& username, UsernameCompletion completion) {
  // Uses the same default as the blocking form: the conversation goes too.
  deleteContact(username, true, std::move(completion));
}

void QuaroChatContactManager::deleteContact(const std::string& username, bool isDeleteConversation,
                                            UsernameCompletion completion) {
  nameOperation(
      username,
      [isDeleteConversation](CoreContacts& c, const std::string& user, tenvik::XQError& e) {
        // Inverted for the same reason as in the blocking form; the two have to stay in step.
        c.deleteContact(user, e, !isDeleteConversation);
      },
      std::move(completion));
}

void QuaroChatContactManager::setContactRemark(const std::string& userId, const std::string& remark,
                                               ContactCompletion completion) {
  using R = QuaroChatResult<QuaroChatContact>;
  held<R>(
      [this, userId, remark] {
        return onCore<R>(
            [&](tenvik::XQChatClient& core) -> R {
              auto* contacts = core.getContactManager();
              if (!isLoggedIn(core) || contacts == nullptr) return notLoginError();
              // Only a truly empty id is refused, after the login test. The id is not trimmed, so
              // one made of blanks goes on to the core.
              if (userId.empty()) return qc::QuaroChatError(QuaroChatErrorCode::InvalidParam, "empty params");
              tenvik::XQError error;
              // Captures are const in this lambda, so the core gets modifiable local copies of
              // both texts.
              std::string user = userId;
              std::string text = remark;
              contacts->setContactRemark(user, text, error);
              if (auto failure = errorFromCore(error)) return *failure;
              // Built from the values in the request and not read back from the core, so any
              // change the core made to its copies does not show in the result.
              return QuaroChatContact{userId, remark};
            },
            shutDownError());
      },
      std::move(completion));
}

// Makes the same core call as approveFriendRequestFromUser, but checks the login and the name
// first and reports straight to the caller.
std::optional<qc::QuaroChatError> QuaroChatContactManager::acceptInvitationForUsername(const std::string& username) {
  return checkedNameOperation(
      username, [](CoreContacts& c, const std::string& user, tenvik::XQError& e) { c.acceptInvitation(user, e); });
}

std::optional<qc::QuaroChatError> QuaroChatContactManager::declineInvitationForUsername(const std::string& username) {
  return checkedNameOperation(
      username, [](CoreContacts& c, const std::string& user, tenvik::XQError& e) { c.declineInvitation(user, e); });
}

void QuaroChatContactManager::approveFriendRequestFromUser(const std::string& username,
                                                           UsernameCompletion completion) {
  // Goes through nameOperation, so the answer is the user name on success, and a logged-out or
  // empty-name call is left for the core to judge.
  nameOperation(
      username, [](CoreContacts& c, const std::string& user, tenvik::XQError& e) { c.acceptInvitation(user, e); },
      std::move(completion));
}

void QuaroChatContactManager::declineFriendRequestFromUser(const std::string& username,
                                                           UsernameCompletion completion) {
  nameOperation(
      username, [](CoreContacts& c, const std::string& user, tenvik::XQError& e) { c.declineInvitation(user, e); },
      std::move(completion));
}

std::optional<qc::QuaroChatError> QuaroChatContactManager::addUserToBlackList(const std::string& username) {
  return checkedNameOperation(username, [](CoreContacts& c, const std::string& user, tenvik::XQError& e) {
    // The false asks for a one-way block; the completion form passes its relationshipBoth in the
    // same place.
    c.addToBlackList(user, false, e);
  });
}

std::optional<qc::QuaroChatError> QuaroChatContactManager::addUserToBlackList(const std::string& username,
                                                                         bool relationshipBoth) {
  // The blocking form blocks one way whatever |relationshipBoth| says.
  (void)relationshipBoth;
  return addUserToBlackList(username);
}

void QuaroChatContactManager::addUserToBlackList(const std::string& username, UsernameCompletion completion) {
  // Defaults to a one-way block, in line with the blocking form.
  addUserToBlackList(username, false, std::move(completion));
}

void QuaroChatContactManager::addUserToBlackList(const std::string& username, bool relationshipBoth,
                                                 UsernameCompletion completion) {
  nameOperation(
      username,
      [relationshipBoth](CoreContacts& c, const std::string& user, tenvik::XQError& e) {
        // Here the caller's choice does reach the core, so a block in both directions can only be
        // asked for through this form.
        c.addToBlackList(user, relationshipBoth, e);
      },
      std::move(completion));
}

std::optional<qc::QuaroChatError> QuaroChatContactManager::removeUserFromBlackList(const std::string& username) {
  // Takes no direction: the core is given just the trimmed name, however the block was made.
  return checkedNameOperation(
      username, [](CoreContacts& c, const std::string& user, tenvik::XQError& e) { c.removeFromBlackList(user, e); });
}

void QuaroChatContactManager::removeUserFromBlackList(const std::string& username, UsernameCompletion completion) {
  nameOperation(
      username, [](CoreContacts& c, const std::string& user, tenvik::XQError& e) { c.removeFromBlackList(user, e); },
      std::move(completion));
}

}  // namespace quaro
