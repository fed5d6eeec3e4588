/*
 * Converts each core event to public values on the calling thread, then hands the multicast a
 * lambda that owns those values, so delivery never depends on the core's arguments. Contact,
 * group, thread and roam-delete events are dropped when a required id converts to an empty string;
 * undisturb and conversation events are delivered even with empty text. Registration changes go
 * through mLock, while the event callbacks do not take it.
 */
#include "api/client/QuaroChatMultiDevicesListener.h"

#include "api/utils/QuaroChatStringUtil.h"

namespace xqsdk {
namespace {

using quarochat::QuaroChatMultiDevicesEvent;
using quaro::QuaroChatStringUtil;

// The cast goes by number and is unchecked, so the core and public enums must keep the same
// values. Renumbering either one would still compile but give delegates the wrong event.
QuaroChatMultiDevicesEvent publicEvent(tenvik::XQMultiDevicesListener::MultiDevicesOperation operation) {
  return static_cast<QuaroChatMultiDevicesEvent>(static_cast<int32_t>(operation));
}

// A list of user names as delegates get it: none when empty.
std::optional<std::vector<std::string>> publicList(const std::vector<std::string>& list) {
  // Delegates cannot tell an empty core list from an absent one: both arrive as nullopt, while a
  // list of two names arrives as a list.
  if (list.empty()) return std::nullopt;
  return QuaroChatStringUtil::stdToNSStrings(list);
}

}  // namespace

void QuaroChatMultiDevicesListener::addDelegate(const std::shared_ptr<Delegate>& delegate,
                                                std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  if (!delegate) return;
  if (!queue) queue = quaro::QuaroChatDispatchQueue::mainQueue();
  // The lock orders registration changes among themselves only. Callbacks call invoke without it,
  // so it does not order a removal against an event being delivered.
  std::lock_guard<std::mutex> lock(mLock);
  mMulticastDelegate.addDelegate(delegate, std::move(queue));
}

void QuaroChatMultiDevicesListener::removeDelegate(const Delegate* delegate) {
  if (delegate == nullptr) return;
  std::lock_guard<std::mutex> lock(mLock);
  mMulticastDelegate.removeDelegate(delegate);
}

// Every text reaches delegates as API text (empty when it is not valid UTF-8); an id is looked at
// as delegates would get it, so an unreadable one is dropped like an empty one.

void QuaroChatMultiDevicesListener::onContactMultiDevicesEvent(MultiDevicesOperation operation,
                                                               const std::string& username, const std::string& ext) {
  std::string user = QuaroChatStringUtil::stdToNSString(username);
  if (user.empty()) return;
  const auto event = publicEvent(operation);
  // The captures are values because a delegate's queue may run the lambda after this callback has
  // returned, when references to username and ext could dangle.
  mMulticastDelegate.invoke([event, user = std::move(user), text = QuaroChatStringUtil::stdToNSString(ext)](
                                Delegate& d) { d.multiDevicesContactEventDidReceive(event, user, text); });
}

void QuaroChatMultiDevicesListener::onGroupMultiDevicesEvent(MultiDevicesOperation operation,
                                                             const std::string& groupId,
                                                             const std::vector<std::string>& ext) {
  std::string group = QuaroChatStringUtil::stdToNSString(groupId);
  if (group.empty()) return;
  const auto event = publicEvent(operation);
  // The list is converted once per event, when the lambda is built. An empty ext does not stop the
  // event; delegates get it with nullopt.
  mMulticastDelegate.invoke([event, group = std::move(group), list = publicList(ext)](Delegate& d) {
    d.multiDevicesGroupEventDidReceive(event, group, list);
  });
}

void QuaroChatMultiDevicesListener::onThreadMultiDevicesEvent(MultiDevicesOperation operation,
                                                              const std::string& threadId,
                                                              const std::vector<std::string>& ext) {
  std::string thread = QuaroChatStringUtil::stdToNSString(threadId);
  if (thread.empty()) return;
  const auto event = publicEvent(operation);
  mMulticastDelegate.invoke([event, thread = std::move(thread), list = publicList(ext)](Delegate& d) {
    d.multiDevicesChatThreadEventDidReceive(event, thread, list);
  });
}

void QuaroChatMultiDevicesListener::undisturbMultiDevicesEvent(const std::string& data) {
  // Without delegates the payload is not converted at all.
  if (mMulticastDelegate.count() == 0) return;
  mMulticastDelegate.invoke([text = QuaroChatStringUtil::stdToNSString(data)](Delegate& d) {
    d.multiDevicesUndisturbEventNotifyFormOtherDeviceData(text);
  });
}

void QuaroChatMultiDevicesListener::onRoamDeleteMultiDevicesEvent(const std::string& conversationId,
                                                                  const std::string& deviceId,
                                                                  const std::vector<std::string>&, int64_t) {
  std::string conversation = QuaroChatStringUtil::stdToNSString(conversationId);
  std::string device = QuaroChatStringUtil::stdToNSString(deviceId);
  // Both ids are required: conversation "c1" with an empty device id reports nothing. The message
  // ids and the time are ignored, so delegates cannot learn which messages were removed.
  if (conversation.empty() || device.empty()) return;
  mMulticastDelegate.invoke([conversation = std::move(conversation), device = std::move(device)](Delegate& d) {
    d.multiDevicesMessageBeRemoved(conversation, device);
  });
}

void QuaroChatMultiDevicesListener::onConversationMultiDevicesEvent(MultiDevicesOperation operation,
                                                                    const std::string& conversationId,
                                                                    tenvik::XQConversation::XQConversationType type) {
  const auto event = publicEvent(operation);
  // Another cast by number, so the two conversation type enums must also stay aligned.
  const auto kind = static_cast<quarochat::QuaroChatMultiDevicesConversationType>(static_cast<int32_t>(type));
  mMulticastDelegate.invoke([event, conversation = QuaroChatStringUtil::stdToNSString(conversationId), kind](
                                Delegate& d) { d.multiDevicesConversationEvent(event, conversation, kind); });
}

}  // namespace xqsdk
