#pragma once
// What the host application hears of the user's other devices: contacts removed, groups left,
// chat threads joined, conversations pinned, notifications silenced, history deleted. Listeners
// are registered with the client by plain pointer and never owned; every call comes on the
// session's callback thread.
#include <cstdint>
#include <string>
#include <vector>

#include "src/store/XQConversation.h"

namespace tenvik {

class XQMultiDevicesListener {
 public:
  // The numbers are part of the public interface and never change. Contact and group values follow
  // the roster and group wire operations; -1 stands for every operation without a value of its own.
  enum MultiDevicesOperation : int {
    UNKNOWN_OPERATION = -1,

    CONTACT_REMOVE = 2,
    CONTACT_ACCEPT = 3,
    CONTACT_DECLINE = 4,
    CONTACT_BAN = 5,
    CONTACT_ALLOW = 6,

    GROUP_CREATE = 10,
    GROUP_DESTROY = 11,
    GROUP_JOIN = 12,
    GROUP_LEAVE = 13,
    GROUP_APPLY = 14,
    GROUP_APPLY_ACCEPT = 15,
    GROUP_APPLY_DECLINE = 16,
    GROUP_INVITE = 17,
    GROUP_INVITE_ACCEPT = 18,
    GROUP_INVITE_DECLINE = 19,
    GROUP_KICK = 20,
    GROUP_BAN = 21,
    GROUP_ALLOW = 22,
    GROUP_BLOCK = 23,
    GROUP_UNBLOCK = 24,
    GROUP_ASSIGN_OWNER = 25,
    GROUP_ADD_ADMIN = 26,
    GROUP_REMOVE_ADMIN = 27,
    GROUP_ADD_MUTE = 28,
    GROUP_REMOVE_MUTE = 29,
    GROUP_ADD_USER_WHITE_LIST = 30,
    GROUP_REMOVE_USER_WHITE_LIST = 31,
    GROUP_ALL_BAN = 32,
    GROUP_REMOVE_ALL_BAN = 33,
    GROUP_DISABLE = 34,
    GROUP_ABLE = 35,

    THREAD_CREATE = 40,
    THREAD_DESTROY = 41,
    THREAD_JOIN = 42,
    THREAD_LEAVE = 43,
    THREAD_UPDATE = 44,
    THREAD_KICK = 45,

    GROUP_MEMBER_ATTRIBUTES_CHANGED = 52,

    CONVERSATION_PINNED = 60,
    CONVERSATION_UNPINNED = 61,
    CONVERSATION_DELETED = 62,
    CONVERSATION_MARK_UPDATE = 63,
    CONVERSATION_MUTE_INFO_CHANGED = 64,
  };

  virtual ~XQMultiDevicesListener() = default;

  virtual void onContactMultiDevicesEvent(MultiDevicesOperation operation, const std::string& username,
                                          const std::string& ext) = 0;
  virtual void onGroupMultiDevicesEvent(MultiDevicesOperation operation, const std::string& groupId,
                                        const std::vector<std::string>& ext) = 0;
  virtual void onThreadMultiDevicesEvent(MultiDevicesOperation operation, const std::string& threadId,
                                         const std::vector<std::string>& ext) = 0;
  // |data|: the notification-silence change list as the service sent it.
  virtual void undisturbMultiDevicesEvent(const std::string& data) = 0;
  // |time|: the deletion time as sent, or -1 when messages were deleted by id.
  virtual void onRoamDeleteMultiDevicesEvent(const std::string& conversationId, const std::string& deviceId,
                                             const std::vector<std::string>& messageIds, int64_t time) = 0;
  virtual void onConversationMultiDevicesEvent(MultiDevicesOperation operation, const std::string& conversationId,
                                               XQConversation::XQConversationType conversationType) = 0;
};

}  // namespace tenvik
