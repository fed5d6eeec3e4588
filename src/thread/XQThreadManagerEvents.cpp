// The chat-thread manager's protocol events: the removal of the current user from a thread (MUC
// events), thread notifications (stored parent messages, the stored last message, the user's own
// threads, the listeners), and thread events of the user's other devices (the user's own threads
// and the client's multi-device fan-out).
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/message/XQMessageEncoder.h"
#include "src/thread/XQThreadManager.h"

namespace tenvik {
namespace {

constexpr char kCreate[] = "create";
constexpr char kDelete[] = "delete";
constexpr char kUpdateMessage[] = "update_msg";

// The conversation kind of a message of chat type |chatType|.
XQConversation::XQConversationType conversationTypeOf(XQMessage::XQChatType chatType) {
  if (chatType == XQMessage::GROUP) return XQConversation::GROUPCHAT;
  if (chatType == XQMessage::CHATROOM) return XQConversation::CHATROOM;
  return XQConversation::CHAT;
}

// A new record holding every field of |from|.
std::shared_ptr<XQThreadEvent> copyOf(const XQThreadEvent& from) {
  auto copy = std::make_shared<XQThreadEvent>();
  copy->setThreadId(from.threadId());
  copy->setThreadMessageId(from.threadMessageId());
  copy->setParentId(from.parentId());
  copy->setOwner(from.owner());
  copy->setThreadName(from.threadName());
  copy->setThreadFrom(from.fromId());
  copy->setThreadTo(from.toId());
  copy->setThreadOperation(from.threadOperation());
  copy->setMessageCount(from.messageCount());
  copy->setMembersCount(from.membersCount());
  copy->setCreateTimestamp(from.createTimestamp());
  copy->setUpdateTimestamp(from.updateTimestamp());
  copy->setTimestamp(from.timestamp());
  copy->setLastMessage(from.lastMessage());
  return copy;
}

XQMultiDevicesListener::MultiDevicesOperation multiDevicesOperationOf(int op) {
  switch (op) {
    case protocol::MUCBody::THREAD_CREATE:
      return XQMultiDevicesListener::THREAD_CREATE;
    case protocol::MUCBody::THREAD_DESTROY:
      return XQMultiDevicesListener::THREAD_DESTROY;
    case protocol::MUCBody::THREAD_JOIN:
      return XQMultiDevicesListener::THREAD_JOIN;
    case protocol::MUCBody::THREAD_LEAVE:
      return XQMultiDevicesListener::THREAD_LEAVE;
    case protocol::MUCBody::THREAD_KICK:
      return XQMultiDevicesListener::THREAD_KICK;
    case protocol::MUCBody::THREAD_UPDATE:
      return XQMultiDevicesListener::THREAD_UPDATE;
    default:
      return XQMultiDevicesListener::UNKNOWN_OPERATION;
  }
}

}  // namespace

// ---- Listener tasks ------------------------------------------------------------------------------------

void XQThreadManager::forEachListener(const std::function<void(XQThreadManagerListener*)>& call) {
  mListeners.runLocked([&] {
    // The walk goes over a copy, so a listener that adds or removes listeners from inside its
    // call does not upset it; one removed meanwhile is passed over.
    for (XQThreadManagerListener* listener : mListeners.copy()) {
      if (mListeners.contains(listener)) call(listener);
    }
  });
}

void XQThreadManager::callbackLeaveThread(std::shared_ptr<XQThreadEvent> event, XQThreadLeaveReason reason) {
  if (!mCallbackThread) return;
  std::function<void()> task = [this, event, reason] {
    if (!event) return;
    removeMyThread(event->threadId());
    forEachListener([&](XQThreadManagerListener* listener) { listener->onLeaveThread(event, reason); });
  };
  // Dropped when it runs after the login it came with: the conversations are the next user's.
  if (mSessionManager) task = mSessionManager->forThisLogin(std::move(task), "thread removal");
  mCallbackThread->executeTask(std::move(task));
}

void XQThreadManager::callbackThreadNotify(std::shared_ptr<XQThreadEvent> event) {
  if (!mCallbackThread) return;
  std::function<void()> task = [this, event] {
    forEachListener([&](XQThreadManagerListener* listener) { listener->onThreadNotifyChange(event); });
  };
  if (mSessionManager) task = mSessionManager->forThisLogin(std::move(task), "thread notice");
  mCallbackThread->executeTask(std::move(task));
}

// ---- MUC events ------------------------------------------------------------------------------------------

void XQThreadManager::handleMUCOperation(const protocol::MUCBody& body) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  if (!body.isThread()) return;
  if (body.operation() != protocol::MUCBody::THREAD_KICK) {
    XQLog::debug() << "XQThreadManager::handleMUCOperation ignores operation " << body.operation();
    return;
  }
  auto event = std::make_shared<XQThreadEvent>();
  event->setThreadId(body.mucJid().userName());
  event->setThreadFrom(body.from().userName());
  event->setThreadName(body.mucName());
  event->setParentId(body.mucParentId().userName());
  XQError unused;
  if (std::shared_ptr<XQThreadEvent> known = getThreadWithThreadId(event->threadId(), unused)) {
    if (!known->threadMessageId().empty()) event->setThreadMessageId(known->threadMessageId());
  }
  const std::string me = mConfigManager ? mConfigManager->userName() : std::string();
  for (const protocol::JID& to : body.tos()) {
    if (to.userName() == me) {
      // Named twice or not, the user leaves once.
      callbackLeaveThread(event, THREAD_LEAVE_REASON_BE_KICKED);
      return;
    }
  }
}

// ---- Thread notifications ----------------------------------------------------------------------------------

std::shared_ptr<XQThreadEvent> XQThreadManager::threadEventFromJson(const std::string& payload) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(payload, document) || !document.root().IsObject()) {
    XQLog::error() << "XQThreadManager::threadEventFromJson not a JSON object";
    XQLog::debug() << "XQThreadManager::threadEventFromJson payload: " << payload;
    return nullptr;
  }
  std::shared_ptr<XQThreadEvent> event =
      XQMessageEncoder::decodeThreadNotify(XQJsonReader::write(document.root()), mConfigManager);
  if (!event) return nullptr;
  std::shared_ptr<XQMessage> last = event->lastMessage();
  if (last && !last->msgId().empty() && mChatManager) {
    // The last message's route and flags are written by its sender: it is stored only as what it
    // can be, a message of the notified thread of the notified group; any other is not stored.
    const std::string threadId = XQStringUtil::lowercaseString(event->threadId());
    const std::string groupId = XQStringUtil::lowercaseString(event->parentId());
    const bool ofThisThread = last->isThread() && !threadId.empty() && !groupId.empty() &&
                              XQStringUtil::lowercaseString(last->conversationId()) == threadId &&
                              XQStringUtil::lowercaseString(last->mucParentId()) == groupId;
    if (!ofThisThread) {
      XQLog::error() << "XQThreadManager::threadEventFromJson: last message " << last->msgId()
                     << " is no message of thread " << event->threadId() << ", not stored";
    } else if (std::shared_ptr<XQConversation> conversation = mChatManager->conversationWithType(
                   last->conversationId(), conversationTypeOf(last->chatType()), true, true)) {
      if (!conversation->insertMessage(last)) {
        // Told as it came, but not confirmed as stored: the store does not hold it.
        mChatManager->withholdRefusedUpdate("last message " + last->msgId() + " of thread " + event->threadId());
      }
    }
  }
  return event;
}

void XQThreadManager::updateParentMessage(const std::shared_ptr<XQThreadEvent>& event) {
  const std::string& messageId = event->threadMessageId();
  if (messageId.empty()) {
    XQLog::error() << "XQThreadManager::handleThreadEvent: the notification names no parent message";
    return;
  }
  std::shared_ptr<XQMessage> message = mChatManager ? mChatManager->getMessage(messageId) : nullptr;
  if (!message) {
    XQLog::error() << "XQThreadManager::handleThreadEvent: parent message not stored: " << messageId;
    return;
  }
  std::shared_ptr<XQThreadEvent> old = message->threadOverview();
  // A message without an overview stands as one of time 0, so an event without a time is stale too.
  const int64_t overviewTime = old ? old->updateTimestamp() : 0;
  if (overviewTime >= event->timestamp()) return;  // as new as the event or newer
  // A new record rather than a change of the old one: the old one may be read elsewhere meanwhile.
  std::shared_ptr<XQThreadEvent> overview = old ? copyOf(*old) : std::make_shared<XQThreadEvent>();
  if (!event->threadId().empty()) overview->setThreadId(event->threadId());
  overview->setParentId(event->parentId());
  overview->setThreadName(event->threadName());
  if (event->createTimestamp() != 0) overview->setCreateTimestamp(event->createTimestamp());
  overview->setUpdateTimestamp(event->timestamp());
  overview->setMessageCount(event->messageCount());
  if (std::shared_ptr<XQMessage> last = event->lastMessage()) {
    if (event->threadOperation() == kUpdateMessage && last->msgId().empty()) {
      // The thread's last message was removed.
      overview->setLastMessage(nullptr);
      event->setLastMessage(nullptr);
    } else {
      overview->setLastMessage(last);
    }
  }
  message->setThreadOverview(overview);
  std::shared_ptr<XQConversation> conversation =
      mChatManager->conversationWithType(message->conversationId(), conversationTypeOf(message->chatType()), true, false);
  if (conversation) conversation->updateMessage(message);
}

void XQThreadManager::handleThreadEvent(std::string payload) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  std::shared_ptr<XQThreadEvent> event = threadEventFromJson(payload);
  if (!event) return;
  const std::string& operation = event->threadOperation();
  if (operation == kDelete) {
    if (!event->threadId().empty() && mChatManager) {
      if (auto conversation =
              mChatManager->conversationWithType(event->threadId(), XQConversation::GROUPCHAT, false, true)) {
        conversation->clearAllMessages();
      }
    }
    std::shared_ptr<XQMessage> message;
    if (!event->threadMessageId().empty() && mChatManager) message = mChatManager->getMessage(event->threadMessageId());
    std::shared_ptr<XQThreadEvent> overview = message ? message->threadOverview() : nullptr;
    if (overview && overview->updateTimestamp() < event->timestamp()) {
      message->setThreadOverview(nullptr);
      if (auto conversation = mChatManager->conversationWithType(message->conversationId(),
                                                                 XQConversation::GROUPCHAT, true, false)) {
        conversation->updateMessage(message);
      }
    }
  } else {
    updateParentMessage(event);
  }

  if (operation == kCreate) {
    // The creator is the one member of a thread just made, as for a thread created here.
    insertMyThread(threadWithId(event->threadId(), event->threadName(), event->fromId(), event->threadMessageId(),
                                event->parentId(), event->timestamp(), 1));
  } else if (operation == kDelete) {
    removeMyThread(event->threadId());
  }
  callbackThreadNotify(event);
}

// ---- Events of the user's other devices -----------------------------------------------------------------------

void XQThreadManager::handleMultiDevicesThreadEvent(protocol::MUCBody::Operation op, const protocol::MUCBody* body) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  if (!body) return;
  std::vector<std::string> users;
  for (const protocol::JID& to : body->tos()) users.push_back(to.userName());
  const std::string threadId = body->mucJid().userName();
  if (threadId.empty()) {
    XQLog::error() << "XQThreadManager::handleMultiDevicesThreadEvent: event without a thread id";
    return;
  }
  std::shared_ptr<XQThreadEvent> thread = threadWithId(threadId, body->mucName(), body->from().userName(), "",
                                                       body->mucParentId().userName(), 0, 0);
  switch (op) {
    case protocol::MUCBody::THREAD_CREATE:
    case protocol::MUCBody::THREAD_JOIN:
      insertMyThread(thread);
      break;
    case protocol::MUCBody::THREAD_DESTROY:
    case protocol::MUCBody::THREAD_LEAVE:
      removeMyThread(threadId);
      break;
    case protocol::MUCBody::THREAD_KICK:
      if (joinedThreadById(threadId)) {
        const std::string me = loginUser();
        for (const std::string& user : users) {
          if (user == me) {
            removeMyThread(threadId);
            break;
          }
        }
      }
      break;
    default:
      break;
  }
  const XQMultiDevicesListener::MultiDevicesOperation operation = multiDevicesOperationOf(op);
  std::lock_guard<std::recursive_mutex> guard(mMultiDevicesMutex);
  if (!mCallbackThread || !mMultiDevicesCallback) return;
  std::function<void()> task = [this, operation, threadId, users] {
    // The receiver is read under the mutex and called without it, so that it may itself replace
    // the receiver or wait for a thread that does.
    XQMultiDevicesCallbackInterface* callback = nullptr;
    {
      std::lock_guard<std::recursive_mutex> taskGuard(mMultiDevicesMutex);
      callback = mMultiDevicesCallback;
    }
    if (callback) callback->onThreadMultiDevicesCallback(operation, threadId, users);
  };
  if (mSessionManager) task = mSessionManager->forThisLogin(std::move(task), "thread event of another device");
  mCallbackThread->executeTask(std::move(task));
}

}  // namespace tenvik
