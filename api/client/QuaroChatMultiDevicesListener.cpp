#include "api/client/QuaroChatMultiDevicesListener.h"

namespace xqsdk {
namespace {

using quarochat::QuaroChatMultiDevicesEvent;

QuaroChatMultiDevicesEvent publicEvent(tenvik::XQMultiDevicesListener::MultiDevicesOperation operation) {
  return static_cast<QuaroChatMultiDevicesEvent>(static_cast<int32_t>(operation));
}

// A list of user names as delegates get it: none when empty.
std::optional<std::vector<std::string>> publicList(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace

void QuaroChatMultiDevicesListener::addDelegate(const std::shared_ptr<Delegate>& delegate,
                                                std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  if (!delegate) return;
  if (!queue) queue = quaro::QuaroChatDispatchQueue::mainQueue();
  std::lock_guard<std::mutex> lock(mLock);
  mMulticastDelegate.addDelegate(delegate, std::move(queue));
}

void QuaroChatMultiDevicesListener::removeDelegate(const Delegate* delegate) {
  if (delegate == nullptr) return;
  std::lock_guard<std::mutex> lock(mLock);
  mMulticastDelegate.removeDelegate(delegate);
}

void QuaroChatMultiDevicesListener::onContactMultiDevicesEvent(MultiDevicesOperation operation,
                                                               const std::string& username, const std::string& ext) {
  if (username.empty()) return;
  const auto event = publicEvent(operation);
  mMulticastDelegate.invoke(
      [event, username, ext](Delegate& d) { d.multiDevicesContactEventDidReceive(event, username, ext); });
}

void QuaroChatMultiDevicesListener::onGroupMultiDevicesEvent(MultiDevicesOperation operation,
                                                             const std::string& groupId,
                                                             const std::vector<std::string>& ext) {
  if (groupId.empty()) return;
  const auto event = publicEvent(operation);
  mMulticastDelegate.invoke([event, groupId, list = publicList(ext)](Delegate& d) {
    d.multiDevicesGroupEventDidReceive(event, groupId, list);
  });
}

void QuaroChatMultiDevicesListener::onThreadMultiDevicesEvent(MultiDevicesOperation operation,
                                                              const std::string& threadId,
                                                              const std::vector<std::string>& ext) {
  if (threadId.empty()) return;
  const auto event = publicEvent(operation);
  mMulticastDelegate.invoke([event, threadId, list = publicList(ext)](Delegate& d) {
    d.multiDevicesChatThreadEventDidReceive(event, threadId, list);
  });
}

void QuaroChatMultiDevicesListener::undisturbMultiDevicesEvent(const std::string& data) {
  if (mMulticastDelegate.count() == 0) return;
  mMulticastDelegate.invoke([data](Delegate& d) { d.multiDevicesUndisturbEventNotifyFormOtherDeviceData(data); });
}

void QuaroChatMultiDevicesListener::onRoamDeleteMultiDevicesEvent(const std::string& conversationId,
                                                                  const std::string& deviceId,
                                                                  const std::vector<std::string>&, int64_t) {
  if (conversationId.empty() || deviceId.empty()) return;
  mMulticastDelegate.invoke(
      [conversationId, deviceId](Delegate& d) { d.multiDevicesMessageBeRemoved(conversationId, deviceId); });
}

void QuaroChatMultiDevicesListener::onConversationMultiDevicesEvent(MultiDevicesOperation operation,
                                                                    const std::string& conversationId,
                                                                    tenvik::XQConversation::XQConversationType type) {
  const auto event = publicEvent(operation);
  const auto kind = static_cast<quarochat::QuaroChatMultiDevicesConversationType>(static_cast<int32_t>(type));
  mMulticastDelegate.invoke(
      [event, conversationId, kind](Delegate& d) { d.multiDevicesConversationEvent(event, conversationId, kind); });
}

}  // namespace xqsdk
