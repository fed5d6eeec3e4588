// The chat-room events of the protocol client: the current user's own joins, leaves and
// removals change the joined rooms at once; every other user's event becomes one callback.
#include "src/chatroom/XQChatroomJsonReader.h"
#include "src/chatroom/XQChatroomManager.h"
#include "src/config/XQLoginUserCheck.h"

namespace tenvik {

namespace {

std::vector<std::string> userNames(const std::vector<protocol::JID>& jids) {
  std::vector<std::string> names;
  names.reserve(jids.size());
  for (const auto& jid : jids) names.push_back(jid.userName());
  return names;
}

}  // namespace

void XQChatroomManager::handleMUCOperation(const protocol::MUCBody& body) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  if (!body.isChatroom()) return;
  const std::string roomId = body.mucJid().userName();
  const int operation = body.operation();
  if (operation == protocol::MUCBody::KICK) {
    const auto reason =
        body.reason() == kKickOfflineReason ? XQMuc::BE_KICKED_FOR_OFFLINE : XQMuc::BE_KICKED;
    mPendingLeaveChatrooms.erase(roomId);
    callbackLeaveChatroom(roomId, reason);
    return;
  }
  // The login the sender is compared with: the room is added only while it is still in place.
  const XQLoginUserCheck login(mConfigManager);
  const std::string sender = body.from().userName();
  if (sender == currentUser()) {
    switch (operation) {
      case protocol::MUCBody::JOIN:
      case protocol::MUCBody::DIRECT_JOINED:
      {
        if (joinedChatroomById(roomId)) return;
        // A logout while this event is handled empties the joined rooms and closes the store: the
        // room is added wholly before that clean-up or not at all, never to the next login's.
        std::shared_ptr<XQChatroom> room = chatroomWithId(roomId);
        bool added = false;
        XQError ended;
        if (!login.writeIfCurrent(mLoginEndMutex, ended, "handleMUCOperation", [&] {
              mPendingLeaveChatrooms.erase(roomId);
              added = addMyChatroom(room);
            })) {
          return;
        }
        if (added) callbackMyChatroomListUpdate();
        return;
      }
      case protocol::MUCBody::LEAVE:
        mPendingLeaveChatrooms.erase(roomId);
        removeMyChatroom(roomId, shouldDeleteConversation());
        return;
      default:
        return;
    }
  }
  const auto infoExt = [&] { return body.info() ? body.info()->ext() : std::string(); };
  const std::vector<std::string> receivers = userNames(body.tos());
  switch (operation) {
    case protocol::MUCBody::UPDATE:
      callbackChatroomSpecificationChanged(roomId, infoExt());
      break;
    case protocol::MUCBody::PRESENCE:
      callbackMemberJoin(roomId, sender, body.mucMemberCount(), body.ext());
      break;
    case protocol::MUCBody::ABSENCE:
      callbackMemberLeave(roomId, sender, body.mucMemberCount());
      break;
    case protocol::MUCBody::ASSIGN_OWNER:
      // An ownership or admin event that names nobody is dropped.
      if (!receivers.empty()) callbackAssignOwner(roomId, receivers.front(), sender);
      break;
    case protocol::MUCBody::ADD_ADMIN:
      if (!receivers.empty()) callbackAddAdmin(roomId, receivers.front());
      break;
    case protocol::MUCBody::REMOVE_ADMIN:
      if (!receivers.empty()) callbackRemoveAdmin(roomId, receivers.front());
      break;
    case protocol::MUCBody::ADD_MUTE: {
      const auto mutes = XQChatroomJsonReader::muteDetails(body.ext());
      if (mutes.empty()) {
        callbackAddMutes(roomId, receivers, kPermanentMuteExpiry);
      } else {
        callbackAddMutes(roomId, mutes);
      }
      break;
    }
    case protocol::MUCBody::REMOVE_MUTE:
      callbackRemoveMutes(roomId, receivers);
      break;
    case protocol::MUCBody::UPDATE_ANNOUNCEMENT:
      callbackUpdateAnnouncement(roomId, body.reason());
      break;
    case protocol::MUCBody::DELETE_ANNOUNCEMENT:
      callbackUpdateAnnouncement(roomId, "");
      break;
    case protocol::MUCBody::ADD_USER_WHITE_LIST:
      callbackAddWhiteList(roomId, receivers);
      break;
    case protocol::MUCBody::REMOVE_USER_WHITE_LIST:
      callbackRemoveWhiteList(roomId, receivers);
      break;
    case protocol::MUCBody::BAN_GROUP:
      callbackAllMembersMuted(roomId);
      break;
    case protocol::MUCBody::REMOVE_BAN_GROUP:
      callbackAllMembersUnmuted(roomId);
      break;
    case protocol::MUCBody::SET_METADATA:
      callbackChatRoomMetaChanged(roomId, infoExt(), sender);
      break;
    case protocol::MUCBody::DELETE_METADATA:
      callbackChatRoomMetaRemoved(roomId, infoExt(), sender);
      break;
    case protocol::MUCBody::DESTROY:
      mPendingLeaveChatrooms.erase(roomId);
      callbackLeaveChatroom(roomId, XQMuc::DESTROYED);
      break;
    default:
      break;
  }
}

}  // namespace tenvik
