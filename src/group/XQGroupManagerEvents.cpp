// The group manager's handling of group event bodies: the user's own membership results are
// applied on the receiving thread, every other event becomes a notification task; and the
// application of details change texts, field by field, gated by their change times.
#include <rapidjson/document.h>

#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/group/XQGroupManager.h"

namespace tenvik {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using protocol::MUCBody;

// The expiry handed on with every mute event: the server sends none.
constexpr long long kMuteExpiry = 4638873600000LL;

std::vector<std::string> targetNames(const MUCBody& body) {
  std::vector<std::string> names;
  for (const auto& to : body.tos()) names.push_back(to.userName());
  return names;
}

// The first target's name; empty without targets.
std::string firstTarget(const MUCBody& body) { return body.tos().empty() ? std::string() : body.tos().front().userName(); }

std::string eventText(const MUCBody& body) { return body.info() != nullptr ? body.info()->ext() : std::string(); }

}  // namespace

std::unordered_map<std::string, std::string> XQGroupManager::convertEventInfoExtToMap(const std::string& ext,
                                                                                     std::string& userId) {
  std::unordered_map<std::string, std::string> attributes;
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(ext, document)) return attributes;
  XQJsonReader::getString(document.root(), "username", userId);
  const rapidjson::Value* properties = XQJsonReader::member(document.root(), "properties");
  if (properties == nullptr || !properties->IsObject()) return attributes;
  for (const auto& member : properties->GetObject()) {
    if (!member.value.IsString()) continue;
    attributes.emplace(std::string(member.name.GetString(), member.name.GetStringLength()),
                       std::string(member.value.GetString(), member.value.GetStringLength()));
  }
  return attributes;
}

void XQGroupManager::handleMUCOperation(const MUCBody& body) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  if (body.isChatroom() || body.isThread()) return;
  const std::string groupId = body.mucJid().userName();
  const std::string sender = body.from().userName();
  const std::string user = loginUser();
  const int operation = body.operation();

  if (sender == user) {
    if (body.status() != nullptr && body.status()->statusCode() != 0) return;
    switch (operation) {
      case MUCBody::CREATE:
      case MUCBody::JOIN:
      case MUCBody::INVITE_ACCEPT: {
        // An event without a group id names no group to file.
        if (groupId.empty() || joinedGroupById(groupId)) return;
        std::shared_ptr<XQGroup> group = groupWithId(groupId);
        if (!group) return;
        // Only a group the user made is hers; one she joined keeps the owner its details give.
        if (operation == MUCBody::CREATE) group->mucPrivate().setOwner(user);
        insertMyGroup(group);
        return;
      }
      case MUCBody::DESTROY:
      case MUCBody::LEAVE:
        removeMyGroup(groupId);
        return;
      case MUCBody::DIRECT_JOINED:
        if (!groupId.empty()) callbackDirectJoinedGroup(groupId, sender, body.reason());
        return;
      case MUCBody::ASSIGN_OWNER:
        if (!body.tos().empty()) callbackAssignOwner(groupId, firstTarget(body), sender);
        return;
      default:
        return;
    }
  }

  auto isJoined = [this, &groupId] { return mJoinedGroups.find(groupId) != mJoinedGroups.end(); };
  switch (operation) {
    case MUCBody::DESTROY:
      callbackLeaveGroup(groupId, XQMuc::DESTROYED);
      break;
    case MUCBody::APPLY:
      if (!groupId.empty()) callbackApplyToJoinGroup(groupId, sender, body.reason());
      break;
    case MUCBody::APPLY_ACCEPT:
      if (!groupId.empty() && isJoined()) {
        XQLog::info() << "group already in mMyGroup: " << "  groupId:" << groupId;
      } else {
        callbackAcceptionFromGroup(groupId);
      }
      break;
    case MUCBody::APPLY_DECLINE:
      callbackRejectionFromGroup(groupId, body.reason(), sender, firstTarget(body));
      break;
    case MUCBody::INVITE: {
      if (groupId.empty()) break;
      std::shared_ptr<XQChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
      if (!options || options->autoAcceptGroupInvitation) {
        callbackAutoAcceptInvite(groupId, sender, body.reason());
      } else {
        callbackInviteToJoinGroup(groupId, body.mucName(), sender, body.reason());
      }
      break;
    }
    case MUCBody::INVITE_ACCEPT:
      if (!groupId.empty()) callbackInviteAcception(groupId, sender);
      break;
    case MUCBody::INVITE_DECLINE:
      if (!groupId.empty()) callbackInviteDecline(groupId, sender, body.reason());
      break;
    case MUCBody::KICK:
      for (const auto& target : body.tos()) {
        if (target.userName() == user) {
          callbackLeaveGroup(groupId, XQMuc::BE_KICKED);
          break;
        }
      }
      break;
    case MUCBody::UPDATE:
      callbackGroupSpecificationChanged(groupId, eventText(body));
      break;
    case MUCBody::PRESENCE:
      callbackMemberJoin(groupId, sender, body.mucMemberCount());
      break;
    case MUCBody::ABSENCE:
      callbackMemberLeave(groupId, sender, body.mucMemberCount());
      break;
    case MUCBody::DIRECT_JOINED:
      if (groupId.empty()) break;
      if (isJoined()) {
        XQLog::info() << "group already in mMyGroup: " << "  groupId:" << groupId;
      } else {
        callbackDirectJoinedGroup(groupId, sender, body.reason());
      }
      break;
    case MUCBody::ASSIGN_OWNER:
      // An ownership change that names no new owner tells nothing.
      if (!body.tos().empty()) callbackAssignOwner(groupId, firstTarget(body), sender);
      break;
    case MUCBody::ADD_ADMIN:
      if (!body.tos().empty()) callbackAddAdmin(groupId, firstTarget(body));
      break;
    case MUCBody::REMOVE_ADMIN:
      if (!body.tos().empty()) callbackRemoveAdmin(groupId, firstTarget(body));
      break;
    case MUCBody::ADD_MUTE:
      callbackAddMutes(groupId, targetNames(body), kMuteExpiry);
      break;
    case MUCBody::REMOVE_MUTE:
      callbackRemoveMutes(groupId, targetNames(body));
      break;
    case MUCBody::UPDATE_ANNOUNCEMENT:
      callbackUpdateAnnouncement(groupId, body.reason());
      break;
    case MUCBody::DELETE_ANNOUNCEMENT:
      callbackUpdateAnnouncement(groupId, "");
      break;
    case MUCBody::UPLOAD_FILE:
      callbackAddShareFile(groupId, body.reason());
      break;
    case MUCBody::DELETE_FILE:
      callbackDeleteShareFile(groupId, body.reason());
      break;
    case MUCBody::ADD_USER_WHITE_LIST:
      callbackAddWhiteList(groupId, targetNames(body));
      break;
    case MUCBody::REMOVE_USER_WHITE_LIST:
      callbackRemoveWhiteList(groupId, targetNames(body));
      break;
    case MUCBody::BAN_GROUP:
      callbackAllMembersMuted(groupId);
      break;
    case MUCBody::REMOVE_BAN_GROUP:
      callbackAllMembersUnmuted(groupId);
      break;
    case MUCBody::DISABLE_GROUP:
      callbackGroupDisable(groupId);
      break;
    case MUCBody::ABLE_GROUP:
      callbackGroupEnable(groupId);
      break;
    case MUCBody::GROUP_MEMBER_METADATA_UPDATE: {
      std::string member;
      std::unordered_map<std::string, std::string> attributes = convertEventInfoExtToMap(eventText(body), member);
      callbackGroupMemberMetaChanged(groupId, attributes, member, sender);
      break;
    }
    default:
      break;
  }
}

void XQGroupManager::callbackGroupSpecificationChanged(const std::string& groupId, const std::string& changeText) {
  postTask([this, groupId, changeText] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    if (applySpecificationChange(group, changeText) && mDatabase) mDatabase->updateGroup(group);
    notifyListeners([&](XQGroupManagerListener* l) { l->onUpdateSpecificationFromGroup(group); });
  });
}

bool XQGroupManager::applySpecificationChange(const std::shared_ptr<XQGroup>& group, const std::string& changeText) {
  rapidjson::Document document;
  int parseError = 0;
  if (!XQJsonReader::parse(changeText, document, parseError)) {
    XQLog::info() << "callbackGroupSpecificationChanged error: " << parseError;
    return false;
  }
  if (!document.IsObject()) {
    XQLog::info() << "callbackGroupSpecificationChanged error: data is not object";
    return false;
  }
  const std::string groupId = group->groupId();
  uint64_t time = 0;
  std::string timeText;
  if (XQJsonReader::getString(document, "last_modified", timeText)) {
    time = XQStringUtil::convertFromString<uint64_t>(timeText);
  }
  // A key counts as fresh when it is present and not older than a change of it already applied.
  auto fresh = [&](const char* key) -> const rapidjson::Value* {
    const rapidjson::Value* value = XQJsonReader::member(document, key);
    if (value == nullptr || !checkAndSaveSpecificationChangedTimestamp(groupId, key, time)) return nullptr;
    return value;
  };

  XQMucPrivate& record = group->mucPrivate();
  Lock lock(record.mMutex);
  bool applied = false;
  // A fresh "name" decides the subject even when it is no text; "title" stands in only without one.
  if (const rapidjson::Value* name = fresh("name")) {
    if (name->IsString()) {
      record.mMucSubject = XQJsonReader::text(*name);
      applied = true;
    }
  } else if (const rapidjson::Value* title = fresh("title"); title != nullptr && title->IsString()) {
    record.mMucSubject = XQJsonReader::text(*title);
    applied = true;
  }
  if (const rapidjson::Value* description = fresh("description"); description != nullptr && description->IsString()) {
    record.mMucDescription = XQJsonReader::text(*description);
    applied = true;
  }
  if (!record.mMucSetting) return applied;
  // Readers hold the installed settings without the record's lock: the change is made on a copy
  // and installed whole.
  std::shared_ptr<XQMucSetting> setting = record.mMucSetting->copy();
  if (const rapidjson::Value* custom = fresh("custom"); custom != nullptr && custom->IsString()) {
    setting->setExt(XQJsonReader::text(*custom));
  }
  if (const rapidjson::Value* maxUsers = fresh("max_users"); maxUsers != nullptr && maxUsers->IsInt()) {
    setting->mMaxUsers = maxUsers->GetInt();
  }
  if (const rapidjson::Value* confirm = fresh("invite_need_confirm"); confirm != nullptr && confirm->IsBool()) {
    setting->mInviteNeedConfirm = confirm->GetBool();
  }
  // A change carries only the fields that changed: without a fresh "public" the present style is
  // kept but for what a fresh "members_only" (public group) or "allow_user_invites" (private group)
  // says, so a rename leaves a public group public. A fresh "public" decides the style whole:
  // public needs approval by a fresh "members_only" of true (else open), private lets members
  // invite by a fresh "allow_user_invites" of true (else only the owner invites).
  const bool wasPublic = setting->mStyle == XQMucSetting::PUBLIC_JOIN_NEED_APPROVAL ||
                         setting->mStyle == XQMucSetting::PUBLIC_OPEN_JOIN;
  const rapidjson::Value* isPublic = fresh("public");
  if (isPublic != nullptr ? isPublic->IsTrue() : wasPublic) {
    const rapidjson::Value* membersOnly = fresh("members_only");
    if (membersOnly != nullptr && membersOnly->IsBool()) {
      setting->mStyle =
          membersOnly->GetBool() ? XQMucSetting::PUBLIC_JOIN_NEED_APPROVAL : XQMucSetting::PUBLIC_OPEN_JOIN;
    } else if (isPublic != nullptr) {
      setting->mStyle = XQMucSetting::PUBLIC_OPEN_JOIN;
    }
  } else {
    const rapidjson::Value* allowInvites = fresh("allow_user_invites");
    if (allowInvites != nullptr) {
      setting->mStyle =
          allowInvites->IsTrue() ? XQMucSetting::PRIVATE_MEMBER_CAN_INVITE : XQMucSetting::PRIVATE_OWNER_INVITE;
    } else if (isPublic != nullptr) {
      setting->mStyle = XQMucSetting::PRIVATE_OWNER_INVITE;
    }
  }
  record.setSetting(std::move(setting));
  return true;
}

}  // namespace tenvik
