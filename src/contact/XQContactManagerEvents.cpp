// Roster events of the chat protocol, told to the contact listeners on the callback thread, and
// the contact and block-list changes that the user made on other devices.
#include <algorithm>

#include "foundation/XQLog.h"
#include "src/contact/XQContactManager.h"

namespace tenvik {
namespace {

// The multi-device operation passed on for the roster operation |op|.
XQMultiDevicesListener::MultiDevicesOperation multiDevicesOperation(protocol::RosterOperation op) {
  switch (op) {
    case protocol::RosterBody::REMOVE:
      return XQMultiDevicesListener::CONTACT_REMOVE;
    case protocol::RosterBody::ACCEPT:
      return XQMultiDevicesListener::CONTACT_ACCEPT;
    case protocol::RosterBody::DECLINE:
      return XQMultiDevicesListener::CONTACT_DECLINE;
    case protocol::RosterBody::BAN:
      return XQMultiDevicesListener::CONTACT_BAN;
    case protocol::RosterBody::ALLOW:
      return XQMultiDevicesListener::CONTACT_ALLOW;
    default:
      return XQMultiDevicesListener::UNKNOWN_OPERATION;
  }
}

void eraseAll(XQUniqueVector<std::string>& list, const std::string& value) {
  list.runLocked([&] { list.erase(std::remove(list.begin(), list.end(), value), list.end()); });
}

}  // namespace

void XQContactManager::setMultiDevicesCallback(XQMultiDevicesCallbackInterface* callback) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mMultiDevicesCallback = callback;
}

void XQContactManager::handleRosterEvent(protocol::RosterOperation op, const protocol::JID& from, std::string reason,
                                         std::string version) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  const std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread =
      mSessionManager ? mSessionManager->callbackThread() : nullptr;
  if (!thread) return;
  // Dropped when it runs after the login it came with: the store, the contact cache and the
  // listeners are the next user's by then.
  thread->executeTask(mSessionManager->forThisLogin(
      [this, op, from, reason = std::move(reason), version = std::move(version)] {
        doHandleRosterEvent(op, from, reason, version);
      },
      "contact event"));
}

void XQContactManager::autoAcceptInvitation(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (mStopping) return;
  if (!mAutoAcceptThread) {
    mAutoAcceptThread = std::make_unique<XQTaskQueue::XQTaskQueueThread>("ContactAcceptTaskQueue");
  }
  // The acceptance makes sure of the connection first (it reconnects when the connection is down
  // and waits for the outcome), which the callback thread must never wait for. One still queued
  // when its login ends is dropped: it would accept as the next user.
  std::function<void()> task = [this, user] {
    if (mStopping) return;
    XQError error;
    acceptInvitation(user, error);
    XQLog::info() << "automatic acceptance of " << user << ": " << error.mErrorCode;
  };
  if (mSessionManager) task = mSessionManager->forThisLogin(std::move(task), "automatic acceptance of " + user);
  mAutoAcceptThread->executeTask(std::move(task));
}

void XQContactManager::doHandleRosterEvent(protocol::RosterOperation op, const protocol::JID& from,
                                           std::string reason, std::string version) {
  const std::string& user = from.userName();
  XQLog::info() << "doHandleRosterEvent: " << static_cast<int>(op) << " from user: " << user << " ver: " << version;
  switch (op) {
    case protocol::RosterBody::ADD: {
      const std::shared_ptr<XQChatConfigs> options = mConfigManager->getChatConfigs();
      if (options && options->autoAcceptFriendInvitation) {
        autoAcceptInvitation(user);
      } else {
        mListenerHandler->onContactInvited(user, reason);
      }
      break;
    }
    case protocol::RosterBody::REMOVE:
      mDatabase->deleteContact(user);
      eraseAll(mContactList, user);
      mListenerHandler->onContactDeleted(user);
      break;
    case protocol::RosterBody::ACCEPT:
    case protocol::RosterBody::REMOTE_ACCEPT: {
      bool cached = false;
      mContactList.runLocked(
          [&] { cached = std::find(mContactList.begin(), mContactList.end(), user) != mContactList.end(); });
      if (cached) {
        XQLog::info() << user << " has been added";
        break;
      }
      // The version moves on only with the row: a refused row comes with the next download.
      const bool stored = mDatabase->saveContact(user);
      mContactList.push_back(user);
      if (stored) saveRosterVersion(version, true);
      if (op == protocol::RosterBody::REMOTE_ACCEPT) mListenerHandler->onContactAgreed(user);
      mListenerHandler->onContactAdded(user);
      break;
    }
    case protocol::RosterBody::REMOTE_DECLINE:
      mListenerHandler->onContactRefused(user);
      break;
    default:
      break;
  }
}

void XQContactManager::handleMultiDevicesContactEvent(protocol::RosterOperation op, const std::string& user,
                                                      const std::string& version) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  XQLog::info() << "handleMultiDevicesContactEvent: " << static_cast<int>(op) << "  username:" << user
                << "  ver:" << version;
  bool stored = true;
  switch (op) {
    case protocol::RosterBody::REMOVE:
      stored = mDatabase->deleteContact(user);
      eraseAll(mContactList, user);
      break;
    case protocol::RosterBody::ACCEPT:
      stored = mDatabase->saveContact(user);
      mContactList.push_back(user);
      break;
    case protocol::RosterBody::BAN:
      stored = mDatabase->addToBlackList(user);
      if (stored) mBlackList.push_back(user);
      break;
    case protocol::RosterBody::ALLOW:
      stored = mDatabase->removeFromBlackList(user);
      if (stored) eraseAll(mBlackList, user);
      break;
    default:
      break;
  }
  if (!stored && (op == protocol::RosterBody::BAN || op == protocol::RosterBody::ALLOW)) {
    // A block or unblock the store refused is not taken (the next login would read the old list).
    // Refused for want of space, the download that brought it is not confirmed, and it applies
    // when it comes again with room; a store that refuses it for any other cause would refuse it
    // every time, so it is only logged.
    if (!XQDatabase::lastRefusalLackedSpace()) {
      XQLog::error() << "block list event of " << user << " refused by the store (not for want of space): not taken";
    } else if (mChatManager) {
      mChatManager->withholdRefusedUpdate("block list event of " + user);
    }
    return;
  }
  // A contact change the store refused keeps the old version, so the next download repairs it.
  if (!version.empty() && stored) saveRosterVersion(version, true);

  const XQMultiDevicesListener::MultiDevicesOperation operation = multiDevicesOperation(op);
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread =
      mSessionManager ? mSessionManager->callbackThread() : nullptr;
  if (!mMultiDevicesCallback || !thread) return;
  thread->executeTask(mSessionManager->forThisLogin(
      [this, operation, user, version] {
        XQMultiDevicesCallbackInterface* callback = nullptr;
        {
          std::lock_guard<std::recursive_mutex> hold(mMutex);
          callback = mMultiDevicesCallback;
        }
        if (callback) callback->onContactMultiDevicesCallback(operation, user, version);
      },
      "contact event of another device"));
}

}  // namespace tenvik
