// The core client object's share of the events of the user's other devices: the fan-out of the
// managers' events to the multi-device listeners, and the notification-setting and
// roaming-delete events the client applies itself.
#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <utility>

#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "src/client/XQChatClientImpl.h"
#include "src/config/XQConfigManager.h"
#include "src/push/XQPushManager.h"

namespace tenvik {

// ---- Listener set ------------------------------------------------------------------------------------

void XQChatClientImpl::addMultiDevicesListener(XQMultiDevicesListener* listener) {
  // Null is ignored, so the rounds can call through the stored pointers without testing them.
  if (listener) mMultiDevicesListeners.insert(listener);
}

void XQChatClientImpl::removeMultiDevicesListener(XQMultiDevicesListener* listener) {
  if (listener) mMultiDevicesListeners.erase(listener);
}

void XQChatClientImpl::clearAllMultiDevicesListeners() { mMultiDevicesListeners.clear(); }

bool XQChatClientImpl::isMultiDevicesListener(XQMultiDevicesListener* listener) {
  return mMultiDevicesListeners.contains(listener);
}

// Calls the listeners one after another on the calling thread. The set serves as its own lock for
// the whole round, callbacks included, so a slow listener holds up whoever needs that lock.
void XQChatClientImpl::forEachMultiDevicesListener(const std::function<void(XQMultiDevicesListener*)>& call) {
  std::lock_guard<XQSet<XQMultiDevicesListener*>> guard(mMultiDevicesListeners);
  // A listener may add or remove listeners from its callback: the round walks a copy and skips
  // the ones removed meanwhile.
  const std::vector<XQMultiDevicesListener*> listeners(mMultiDevicesListeners.begin(), mMultiDevicesListeners.end());
  for (XQMultiDevicesListener* listener : listeners) {
    // With A and B in the copy, A's callback may remove B, and B is then skipped rather than
    // called through a pointer its owner may have freed. A listener C added by A is not in the
    // copy and hears the next event first.
    if (isMultiDevicesListener(listener)) call(listener);
  }
}

// Hands the round to the session's callback thread, so the manager that raised the event does not
// run host code on its own thread. Taking call by value lets it be moved into the task, which
// outlives this function.
void XQChatClientImpl::postToMultiDevicesListeners(std::function<void(XQMultiDevicesListener*)> call) {
  const std::shared_ptr<XQSessionManager> session = mSessionManager;
  const std::shared_ptr<XQTaskQueue::XQTaskQueueThread> callbackThread = session ? session->callbackThread() : nullptr;
  // Without a session or its callback thread there is nowhere to run the listeners, and the event
  // is dropped.
  if (!callbackThread) return;
  // Dropped when it runs after the login it came with: the listeners are the next user's.
  callbackThread->executeTask(session->forThisLogin(
      [this, call = std::move(call)] { forEachMultiDevicesListener(call); }, "event of another device"));
}

// ---- The managers' events ------------------------------------------------------------------------------

void XQChatClientImpl::onContactMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                                     const std::string& username, const std::string& ext) {
  // The arguments are captured by copy, because the caller's strings may be gone by the time the
  // callback thread runs this. The group, thread and conversation events below do the same.
  postToMultiDevicesListeners([operation, username, ext](XQMultiDevicesListener* listener) {
    listener->onContactMultiDevicesEvent(operation, username, ext);
  });
}

void XQChatClientImpl::onGroupMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                                   const std::string& groupId, const std::vector<std::string>& ext) {
  postToMultiDevicesListeners([operation, groupId, ext](XQMultiDevicesListener* listener) {
    listener->onGroupMultiDevicesEvent(operation, groupId, ext);
  });
}

void XQChatClientImpl::onThreadMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                                    const std::string& threadId,
                                                    const std::vector<std::string>& ext) {
  postToMultiDevicesListeners([operation, threadId, ext](XQMultiDevicesListener* listener) {
    listener->onThreadMultiDevicesEvent(operation, threadId, ext);
  });
}

void XQChatClientImpl::onConversationMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                                          const std::string& conversationId,
                                                          XQConversation::XQConversationType conversationType) {
  postToMultiDevicesListeners([operation, conversationId, conversationType](XQMultiDevicesListener* listener) {
    listener->onConversationMultiDevicesEvent(operation, conversationId, conversationType);
  });
}

// ---- Notification settings changed elsewhere -----------------------------------------------------------

unsigned XQChatClientImpl::mirrorTypeValueToRemindType(const std::string& type) {
  return XQPushManager::mirrorTypeValueToRemindType(type);
}

// Applies the settings in the array to the stored conversations and returns whether at least one
// was made on another device. The map receives the conversations the array names, including those
// changed on this device; data that is not a JSON array gives false and leaves the map alone.
bool XQChatClientImpl::parserOtherDevicesConversationSilentMode(
    const std::string& data, std::map<std::string, XQConversation::XQConversationType>& conversations) {
  rapidjson::Document document;
  if (!XQJsonReader::parse(data, document) || !document.IsArray()) return false;
  const std::string ownResource = mConfigManager ? mConfigManager->deviceResource() : std::string();
  bool notify = false;
  for (const rapidjson::Value& element : document.GetArray()) {
    std::string conversationId;
    if (auto group = XQJsonReader::stringMember(element, "group")) {
      conversationId = *group;
      // emplace keeps the first entry for an id, so an id already in the map keeps its type. If an
      // element names both a group and a user, both enter the map, but the user's id is the one
      // updated below.
      conversations.emplace(conversationId, XQConversation::GROUPCHAT);
    }
    if (auto user = XQJsonReader::stringMember(element, "user")) {
      conversationId = *user;
      conversations.emplace(conversationId, XQConversation::CHAT);
    }
    const std::optional<std::string> operatorResource = XQJsonReader::stringMember(element, "operator_resource");
    // An element that does not say which device made the change counts as made elsewhere, so that
    // a change is not missed.
    const bool madeElsewhere = !operatorResource || *operatorResource != ownResource;
    // Changes made here are skipped until one from elsewhere turns up; from then on the rest are
    // applied as well. For the order own, other, own, the first is skipped and the second and
    // third are applied.
    if (!madeElsewhere && !notify) continue;
    // A missing type is looked up as an empty string rather than ending the loop.
    const unsigned remindType =
        mirrorTypeValueToRemindType(XQJsonReader::stringMember(element, "type").value_or(std::string()));
    if (mMultiDevicesChatManager) mMultiDevicesChatManager->updateConversationRemindType(conversationId, remindType);
    notify = true;
  }
  return notify;
}

// Updates the stored settings and the push manager on the calling thread, then queues one task for
// the listeners, so they are told after the local state has been dealt with.
void XQChatClientImpl::handleMultiDevicesUndisturbEvent(const std::string& data) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  std::map<std::string, XQConversation::XQConversationType> conversations;
  const bool notify = parserOtherDevicesConversationSilentMode(data, conversations);
  if (notify && mPushManager) {
    XQError error(XQError::EM_NO_ERROR, "");
    // The settings are asked for before the listeners are told. The return value is not used here,
    // and a failure is just logged: the listeners still get the event.
    mPushManager->getSilentModeForAllConversations(error);
    if (error.mErrorCode != XQError::EM_NO_ERROR) {
      XQLog::error() << "handleMultiDevicesUndisturbEvent getSilentModeForAllConversations error, code: "
                     << error.mErrorCode << " desc: " << error.mDescription;
    }
  }
  const std::shared_ptr<XQSessionManager> session = mSessionManager;
  const std::shared_ptr<XQTaskQueue::XQTaskQueueThread> callbackThread = session ? session->callbackThread() : nullptr;
  if (!callbackThread) return;
  callbackThread->executeTask(session->forThisLogin(
      [this, data, conversations = std::move(conversations), notify] {
        // A single task makes both kinds of call, so a listener gets the raw event first and its
        // conversations after that. The raw data is passed on even if it could not be parsed or
        // the changes were all made on this device.
        forEachMultiDevicesListener([&](XQMultiDevicesListener* listener) {
          listener->undisturbMultiDevicesEvent(data);
          // Leaves the lambda for this listener; the round goes on with the next one.
          if (!notify) return;
          for (const auto& [conversationId, type] : conversations) {
            // A listener may remove itself while it handles one of the conversations. Testing
            // again before the next call keeps the loop from calling a listener that has gone.
            if (!isMultiDevicesListener(listener)) return;
            listener->onConversationMultiDevicesEvent(XQMultiDevicesListener::CONVERSATION_MUTE_INFO_CHANGED,
                                                      conversationId, type);
          }
        });
      },
      "silent-mode event of another device"));
}

// ---- History deleted elsewhere ---------------------------------------------------------------------------

void XQChatClientImpl::handleMultiDevicesRoamingDeleteEvent(const std::string& payload) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  rapidjson::Document document;
  // Nothing is removed and no listener is told when the payload is not a JSON object.
  if (!XQJsonReader::parse(payload, document) || !document.IsObject()) {
    XQLog::error() << "handleMultiDevicesRoamingDeleteEvent parse error";
    return;
  }
  std::string conversationId;
  std::string deviceId;
  std::vector<std::string> messageIds;
  // Stays -1 when the event carries no usable time. Listeners can tell the two kinds apart by
  // this: a removal by id brings ids and -1, a removal by time brings an empty list and the time.
  int64_t time = -1;
  // The store had no room for the removal: the notice comes again, and is told then.
  bool withheld = false;
  const auto data = document.FindMember("data");
  // An event without data still reaches the listeners, with empty strings and -1, while data that
  // is not an object ends the handling without a call.
  if (data != document.MemberEnd()) {
    if (!data->value.IsObject()) return;
    const rapidjson::Value& body = data->value;
    conversationId = XQJsonReader::stringMember(body, "to").value_or(std::string());
    deviceId = XQJsonReader::stringMember(body, "resource").value_or(std::string());
    const std::string chatType = XQJsonReader::stringMember(body, "chatType").value_or(std::string());
    const std::string roamingType = XQJsonReader::stringMember(body, "messageRoamingType").value_or(std::string());
    const bool single = chatType == "chat";
    const bool group = chatType == "groupchat";
    // CHAT is also what an unknown chat type falls back to, but the removals below ask for single
    // or group first, so nothing is removed under that fallback. The listeners are still told of
    // such an event.
    const XQConversation::XQConversationType type = group ? XQConversation::GROUPCHAT : XQConversation::CHAT;
    if (roamingType == "deleteMsgId") {
      const auto list = body.FindMember("msgIdList");
      if (list != body.MemberEnd() && list->value.IsArray()) {
        for (const rapidjson::Value& id : list->value.GetArray()) {
          // Entries that are not strings are passed over: from ["a", 7, "b"] the ids "a" and "b"
          // remain.
          if (id.IsString()) messageIds.push_back(XQJsonReader::text(id));
        }
      }
      // The removal happens here, before the listeners are queued, so a listener that looks at the
      // store is called after it was attempted. withheld is set through the last argument.
      if (!messageIds.empty() && (single || group) && mMultiDevicesChatManager) {
        mMultiDevicesChatManager->removeMessages(conversationId, messageIds, type, withheld);
      }
    } else if (roamingType == "deleteTime") {
      const auto deleteTime = body.FindMember("deleteTime");
      // The time has to be a JSON integer that fits 64 bits. Given as a string or with a fraction,
      // it is ignored, time stays -1 and nothing is removed.
      if (deleteTime != body.MemberEnd() && deleteTime->value.IsInt64() && !chatType.empty()) {
        // Set for any chat type that is not empty, so the listeners get the time even when the
        // type is neither "chat" nor "groupchat" and the removal below is passed over.
        time = deleteTime->value.GetInt64();
        if ((single || group) && mMultiDevicesChatManager) {
          mMultiDevicesChatManager->removeMessages(conversationId, time, type, withheld);
        }
      }
    }
  }
  if (withheld) return;
  postToMultiDevicesListeners([conversationId, deviceId, messageIds, time](XQMultiDevicesListener* listener) {
    listener->onRoamDeleteMultiDevicesEvent(conversationId, deviceId, messageIds, time);
  });
}

}  // namespace tenvik
