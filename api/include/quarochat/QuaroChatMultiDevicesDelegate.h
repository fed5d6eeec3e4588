#pragma once
// What the library tells the host about the user's other devices: contact, group, thread and
// conversation changes made there, silenced conversations and roamed message deletions. The host
// derives from QuaroChatMultiDevicesDelegate, overrides what it wants (every event does nothing by
// default) and registers it with QuaroChatClient::addMultiDevicesDelegate; held weakly.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarochat {

// What was done on the other device.
enum class QuaroChatMultiDevicesEvent : int32_t {
  UnknownOperation = -1,

  ContactRemove = 2,
  ContactAccept = 3,
  ContactDecline = 4,
  ContactBan = 5,
  ContactAllow = 6,

  GroupCreate = 10,
  GroupDestroy = 11,
  GroupJoin = 12,
  GroupLeave = 13,
  GroupApply = 14,
  GroupApplyAccept = 15,
  GroupApplyDecline = 16,
  GroupInvite = 17,
  GroupInviteAccept = 18,
  GroupInviteDecline = 19,
  GroupKick = 20,
  GroupBan = 21,
  GroupAllow = 22,
  GroupBlock = 23,
  GroupUnblock = 24,
  GroupAssignOwner = 25,
  GroupAddAdmin = 26,
  GroupRemoveAdmin = 27,
  GroupAddMute = 28,
  GroupRemoveMute = 29,
  GroupAddUserWhiteList = 30,
  GroupRemoveUserWhiteList = 31,
  GroupAllBan = 32,
  GroupRemoveAllBan = 33,
  GroupDisable = 34,
  GroupAble = 35,

  ThreadCreate = 40,
  ThreadDestroy = 41,
  ThreadJoin = 42,
  ThreadLeave = 43,
  ThreadUpdate = 44,
  ThreadKick = 45,

  GroupMemberAttributesChanged = 52,

  ConversationPinned = 60,
  ConversationUnpinned = 61,
  ConversationDeleted = 62,
  ConversationMarkUpdate = 63,
  ConversationMuteInfoChanged = 64,
};

// The kind of a conversation.
enum class QuaroChatMultiDevicesConversationType : int32_t {
  Chat = 0,
  GroupChat = 1,
  ChatRoom = 2,
};

class QuaroChatMultiDevicesDelegate {
 public:
  virtual ~QuaroChatMultiDevicesDelegate() = default;

  // |event| on the contact |username|, with the extension text |ext| ("" for none).
  virtual void multiDevicesContactEventDidReceive(QuaroChatMultiDevicesEvent event, const std::string& username,
                                                  const std::string& ext) {
    (void)event, (void)username, (void)ext;
  }
  // |event| on the group |groupId|; |ext| lists the users concerned (none when empty).
  virtual void multiDevicesGroupEventDidReceive(QuaroChatMultiDevicesEvent event, const std::string& groupId,
                                                const std::optional<std::vector<std::string>>& ext) {
    (void)event, (void)groupId, (void)ext;
  }
  // |event| on the chat thread |threadId|; |ext| as for groups.
  virtual void multiDevicesChatThreadEventDidReceive(QuaroChatMultiDevicesEvent event, const std::string& threadId,
                                                     const std::optional<std::vector<std::string>>& ext) {
    (void)event, (void)threadId, (void)ext;
  }
  // The silence settings changed on another device; |data| is the change list as the server sent it.
  virtual void multiDevicesUndisturbEventNotifyFormOtherDeviceData(const std::string& data) { (void)data; }
  // Messages of |conversationId| were deleted from the server by the device |deviceId|.
  virtual void multiDevicesMessageBeRemoved(const std::string& conversationId, const std::string& deviceId) {
    (void)conversationId, (void)deviceId;
  }
  // |event| on the conversation |conversationId| of kind |type|.
  virtual void multiDevicesConversationEvent(QuaroChatMultiDevicesEvent event, const std::string& conversationId,
                                             QuaroChatMultiDevicesConversationType type) {
    (void)event, (void)conversationId, (void)type;
  }
};

}  // namespace quarochat
