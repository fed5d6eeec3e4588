// Group changes the user made on another device: the joined group of this device is brought up to
// date (groups created or joined there are read from the server and cached) and the event goes
// on, as a multi-device event code, to the receiver the client installed.
#include <cstdint>
#include <limits>

#include "foundation/XQLog.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/group/XQGroupManager.h"

namespace tenvik {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using protocol::MUCBody;
using Code = XQMultiDevicesListener::MultiDevicesOperation;

// The mute expiry of a member muted on another device: the event carries none.
constexpr uint64_t kMultiDeviceMuteExpiry = std::numeric_limits<uint64_t>::max();

Code codeOf(int operation) {
  switch (operation) {
    case MUCBody::CREATE: return XQMultiDevicesListener::GROUP_CREATE;
    case MUCBody::DESTROY: return XQMultiDevicesListener::GROUP_DESTROY;
    case MUCBody::JOIN: return XQMultiDevicesListener::GROUP_JOIN;
    case MUCBody::LEAVE: return XQMultiDevicesListener::GROUP_LEAVE;
    case MUCBody::APPLY: return XQMultiDevicesListener::GROUP_APPLY;
    case MUCBody::APPLY_ACCEPT: return XQMultiDevicesListener::GROUP_APPLY_ACCEPT;
    case MUCBody::APPLY_DECLINE: return XQMultiDevicesListener::GROUP_APPLY_DECLINE;
    case MUCBody::INVITE: return XQMultiDevicesListener::GROUP_INVITE;
    case MUCBody::INVITE_ACCEPT: return XQMultiDevicesListener::GROUP_INVITE_ACCEPT;
    case MUCBody::INVITE_DECLINE: return XQMultiDevicesListener::GROUP_INVITE_DECLINE;
    case MUCBody::KICK: return XQMultiDevicesListener::GROUP_KICK;
    case MUCBody::BAN: return XQMultiDevicesListener::GROUP_BAN;
    case MUCBody::ALLOW: return XQMultiDevicesListener::GROUP_ALLOW;
    case MUCBody::BLOCK: return XQMultiDevicesListener::GROUP_BLOCK;
    case MUCBody::UNBLOCK: return XQMultiDevicesListener::GROUP_UNBLOCK;
    case MUCBody::ASSIGN_OWNER: return XQMultiDevicesListener::GROUP_ASSIGN_OWNER;
    case MUCBody::ADD_ADMIN: return XQMultiDevicesListener::GROUP_ADD_ADMIN;
    case MUCBody::REMOVE_ADMIN: return XQMultiDevicesListener::GROUP_REMOVE_ADMIN;
    case MUCBody::ADD_MUTE: return XQMultiDevicesListener::GROUP_ADD_MUTE;
    case MUCBody::REMOVE_MUTE: return XQMultiDevicesListener::GROUP_REMOVE_MUTE;
    case MUCBody::ADD_USER_WHITE_LIST: return XQMultiDevicesListener::GROUP_ADD_USER_WHITE_LIST;
    case MUCBody::REMOVE_USER_WHITE_LIST: return XQMultiDevicesListener::GROUP_REMOVE_USER_WHITE_LIST;
    case MUCBody::BAN_GROUP: return XQMultiDevicesListener::GROUP_ALL_BAN;
    case MUCBody::REMOVE_BAN_GROUP: return XQMultiDevicesListener::GROUP_REMOVE_ALL_BAN;
    case MUCBody::DISABLE_GROUP: return XQMultiDevicesListener::GROUP_DISABLE;
    case MUCBody::ABLE_GROUP: return XQMultiDevicesListener::GROUP_ABLE;
    case MUCBody::GROUP_MEMBER_METADATA_UPDATE: return XQMultiDevicesListener::GROUP_MEMBER_ATTRIBUTES_CHANGED;
    default: return XQMultiDevicesListener::UNKNOWN_OPERATION;
  }
}

}  // namespace

void XQGroupManager::setMultiDevicesCallback(XQMultiDevicesCallbackInterface* callback) {
  Lock lock(mCallbackMutex);
  mMultiDevicesCallback = callback;
}

void XQGroupManager::handleMultiDevicesGroupEvent(MUCBody::Operation operation, const std::string& groupId,
                                                  const std::vector<protocol::JID*>& tos) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  std::vector<std::string> members;
  for (const protocol::JID* to : tos) {
    if (to != nullptr) members.push_back(to->userName());
  }
  int op = operation;
  const std::string user = loginUser();
  if (op == MUCBody::APPLY_ACCEPT && !members.empty() && members.front() == user) op = MUCBody::JOIN;
  XQLog::info() << "handleMultiDevicesGroupEvent: " << op << "  groupId:" << groupId;
  const Code code = codeOf(op);

  if (op == MUCBody::CREATE || op == MUCBody::JOIN || op == MUCBody::INVITE_ACCEPT) {
    // An event without a group id names no group to read or file.
    std::shared_ptr<XQGroup> group = groupId.empty() ? nullptr : groupWithId(groupId);
    const XQLoginUserCheck login(mConfigManager);
    Lock lock(mCallbackMutex);
    postTask([this, group, code, groupId, members, login] {
      XQError read;
      if (group) mMucManager->fetchMucSpecification(&group->mucPrivate(), read, nullptr);
      // Only a group the server has just shown is filed as joined: a read that failed (the group
      // gone, the user not in it, no answer) files nothing; the list read brings it when it is
      // joined.
      const bool file = group && read.mErrorCode == XQError::EM_NO_ERROR;
      if (group && !file) {
        XQLog::error() << "handleMultiDevicesGroupEvent: group " << groupId << " not filed, details read failed: "
                       << read.mErrorCode;
      }
      // The read blocks: a user who logged out meanwhile has handed the cache and store on.
      XQError ended;
      if (!login.writeIfCurrent(mLoginEndMutex, ended, "handleMultiDevicesGroupEvent", [&] {
            if (!file) return;
            mJoinedGroups.runLocked([&] { mJoinedGroups.insert({groupId, group}); });
            if (mDatabase) mDatabase->insertGroup(group);
          })) {
        return;
      }
      forwardMultiDevicesEvent(code, groupId, members);
    });
    return;
  }

  if (op == MUCBody::DESTROY || op == MUCBody::LEAVE) {
    removeMyGroup(groupId);
  } else if (std::shared_ptr<XQGroup> group = joinedGroupById(groupId)) {
    applyOtherDeviceChange(op, group, members, user);
  }
  Lock lock(mCallbackMutex);
  if (mMultiDevicesCallback == nullptr) return;
  postTask([this, code, groupId, members] { forwardMultiDevicesEvent(code, groupId, members); });
}

void XQGroupManager::forwardMultiDevicesEvent(XQMultiDevicesListener::MultiDevicesOperation code,
                                              const std::string& groupId, const std::vector<std::string>& members) {
  // The receiver is read under the mutex and called without it, so that it may itself replace the
  // receiver or wait for a thread that does.
  XQMultiDevicesCallbackInterface* callback = nullptr;
  {
    Lock lock(mCallbackMutex);
    callback = mMultiDevicesCallback;
  }
  if (callback != nullptr) callback->onGroupMultiDevicesCallback(code, groupId, members);
}

void XQGroupManager::applyOtherDeviceChange(int operation, const std::shared_ptr<XQGroup>& group,
                                            const std::vector<std::string>& members, const std::string& user) {
  XQMucPrivate& record = group->mucPrivate();
  bool store = true;
  {
    Lock lock(record.mMutex);
    switch (operation) {
      case MUCBody::APPLY_ACCEPT:
        for (const auto& name : members) record.addMember(name);
        break;
      case MUCBody::KICK:
        for (const auto& name : members) {
          record.removeAdmin(name);
          record.removeMember(name);
          record.removeMute(name);
          record.removeBan(name);
        }
        break;
      case MUCBody::BAN:
        record.addBans(members);
        for (const auto& name : members) {
          record.removeMember(name);
          record.removeAdmin(name);
        }
        break;
      case MUCBody::ALLOW:
        for (const auto& name : members) record.removeBan(name);
        break;
      case MUCBody::BLOCK:
      case MUCBody::UNBLOCK:
        record.mMessageBlocked = operation == MUCBody::BLOCK;
        store = false;
        break;
      case MUCBody::ASSIGN_OWNER:
        if (members.size() == 1) {
          record.setOwner(members.front());
          record.removeMember(members.front());
          record.removeAdmin(members.front());
          record.addMember(user);
        }
        break;
      case MUCBody::ADD_ADMIN:
        for (const auto& name : members) {
          record.removeMember(name);
          record.addAdmin(name);
        }
        break;
      case MUCBody::REMOVE_ADMIN:
        for (const auto& name : members) record.addMember(name);
        for (const auto& name : members) record.removeAdmin(name);
        break;
      case MUCBody::ADD_MUTE:
        for (const auto& name : members) record.addMute({name, kMultiDeviceMuteExpiry});
        break;
      case MUCBody::REMOVE_MUTE:
        for (const auto& name : members) record.removeMute(name);
        break;
      case MUCBody::ADD_USER_WHITE_LIST:
        for (const auto& name : members) record.addWhiteListMember(name);
        break;
      case MUCBody::REMOVE_USER_WHITE_LIST:
        for (const auto& name : members) record.removeWhiteList(name);
        break;
      case MUCBody::BAN_GROUP:
      case MUCBody::REMOVE_BAN_GROUP:
        record.mAllMembersMuted = operation == MUCBody::BAN_GROUP;
        break;
      case MUCBody::DISABLE_GROUP:
      case MUCBody::ABLE_GROUP:
        record.mDisabled = operation == MUCBody::DISABLE_GROUP;
        store = false;
        break;
      default:
        store = false;
        break;
    }
  }
  if (store && mDatabase) mDatabase->updateGroup(group);
}

}  // namespace tenvik
