// The readers of the JSON objects that describe one group or chat room in the REST replies.
#include "src/group/XQMucManager.h"
#include "src/group/XQMucManagerInternal.h"

namespace tenvik {

using mucrest::getBool;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The current user's role named by "permission": any text but the three words is -1.
int32_t memberTypeOf(const std::string& permission) {
  // The comparison is exact and case-sensitive, so "Owner" also ends up as ROLE_UNKNOWN.
  if (permission == "owner") return XQMucPrivate::ROLE_OWNER;
  if (permission == "admin") return XQMucPrivate::ROLE_ADMIN;
  if (permission == "member") return XQMucPrivate::ROLE_MEMBER;
  return XQMucPrivate::ROLE_UNKNOWN;
}

// The admins of a "roles" array: elements that are objects holding "admin" as a string.
std::vector<std::string> adminsOf(const rapidjson::Value& roles) {
  std::vector<std::string> admins;
  // The caller must pass an array, which groupFromJsonObject ensures through arrayMember. Other
  // elements are skipped: one with only "member" followed by one with "admin" set to ann yields
  // just ann.
  for (const auto& element : roles.GetArray()) {
    std::string admin;
    if (XQJsonReader::getString(element, "admin", admin)) admins.push_back(std::move(admin));
  }
  return admins;
}

// The non-empty string "id" of |object|, or empty.
std::string idOf(const rapidjson::Value& object) {
  std::string id;
  XQJsonReader::getString(object, "id", id);
  return id;
}

}  // namespace

// Derives the join style from three flags and reads the remaining settings beside it. Without
// existing settings it builds new ones, in which missing values are 0, false or empty; with
// existing ones it returns a changed copy that keeps the values the object does not mention.
std::shared_ptr<XQMucSetting> XQMucManager::mucSettingFromJsonObject(const rapidjson::Value& object,
                                                                     std::shared_ptr<XQMucSetting> existing) {
  bool isPublic = false;
  bool membersOnly = false;
  bool allowInvites = false;
  getBool(object, "public", isPublic);
  getBool(object, "membersonly", membersOnly);
  getBool(object, "allowinvites", allowInvites);
  int32_t style;
  // Each side looks at one further flag: membersonly matters only for public groups, allowinvites
  // only for private ones. Public with membersonly gives PUBLIC_JOIN_NEED_APPROVAL, and an object
  // with none of the flags gives PRIVATE_OWNER_INVITE.
  if (isPublic) {
    style = membersOnly ? XQMucSetting::PUBLIC_JOIN_NEED_APPROVAL : XQMucSetting::PUBLIC_OPEN_JOIN;
  } else {
    style = allowInvites ? XQMucSetting::PRIVATE_MEMBER_CAN_INVITE : XQMucSetting::PRIVATE_OWNER_INVITE;
  }
  int32_t maxUsers = 0;
  bool inviteNeedConfirm = false;
  std::string ext;
  // These results tell a missing value from a real 0, false or empty text, which the defaults
  // alone could not.
  const bool hasMaxUsers = XQJsonReader::getInt(object, "maxusers", maxUsers);
  const bool hasConfirm = getBool(object, "invite_need_confirm", inviteNeedConfirm);
  const bool hasExt = XQJsonReader::getString(object, "custom", ext);
  if (!existing) return std::make_shared<XQMucSetting>(style, maxUsers, inviteNeedConfirm, std::move(ext));
  // Other threads may be reading |existing|: the update is made on a copy, which the caller installs.
  std::shared_ptr<XQMucSetting> updated = existing->copy();
  // Unlike the three values below, the style is replaced every time, because missing flags are
  // read as false.
  updated->mStyle = style;
  if (hasMaxUsers) updated->mMaxUsers = maxUsers;
  if (hasConfirm) updated->mInviteNeedConfirm = inviteNeedConfirm;
  if (hasExt) updated->setExt(std::move(ext));
  return updated;
}

// Refreshes a record the caller already has. The object must carry the same id as the record;
// otherwise false is returned and nothing is changed.
bool XQMucManager::updateFromJsonObject(XQMucPrivate* muc, const rapidjson::Value& object) {
  if (muc == nullptr) return false;
  std::string id;
  if (!XQJsonReader::getString(object, "id", id)) return false;
  {
    Lock lock(muc->mMutex);
    if (id != muc->mMucId) return false;
  }
  // Passing null builds the settings from this object alone, so a value it lacks falls back to its
  // default instead of keeping the old one, as groupFromJsonObject would.
  muc->setSetting(mucSettingFromJsonObject(object, nullptr));
  Lock lock(muc->mMutex);
  XQJsonReader::getString(object, "owner", muc->mMucOwner);
  XQJsonReader::getString(object, "name", muc->mMucSubject);
  XQJsonReader::getString(object, "description", muc->mMucDescription);
  getBool(object, "shieldgroup", muc->mMessageBlocked);
  XQJsonReader::getInt(object, "affiliations_count", muc->mMembersCount);
  getBool(object, "mute", muc->mAllMembersMuted);
  std::string permission;
  // Goes through a local because the word has to be mapped to a role; without a permission the
  // previous role stays.
  if (XQJsonReader::getString(object, "permission", permission)) muc->mMemberType = memberTypeOf(permission);
  getBool(object, "disabled", muc->mDisabled);
  return true;
}

// Gets the group for the object's id from mCreator and fills in what the object holds. It returns
// null when the id is missing, there is no creator, or the creator gives no group.
std::shared_ptr<XQGroup> XQMucManager::groupFromJsonObject(const rapidjson::Value& object) {
  const std::string id = idOf(object);
  if (id.empty() || mCreator == nullptr) return nullptr;
  std::shared_ptr<XQGroup> group = mCreator->createGroupWithId(id);
  if (!group) return nullptr;
  XQMucPrivate& muc = group->mucPrivate();
  // The object may be the live one other threads read: fill it under its lock in one go.
  Lock lock(muc.mMutex);
  // The current settings are passed in so that values missing from the object survive. The lock
  // already held keeps them from being replaced between reading and installing by code that takes
  // the same mutex.
  muc.setSetting(mucSettingFromJsonObject(object, muc.mMucSetting));
  std::string text;
  if (XQJsonReader::getString(object, "owner", text)) muc.setOwner(text);
  XQJsonReader::getString(object, "name", muc.mMucSubject);
  // An empty roles array clears the admins, while a missing one leaves them as they are.
  if (const rapidjson::Value* roles = XQJsonReader::arrayMember(object, "roles")) muc.setAdmins(adminsOf(*roles));
  // text was used for the owner before; it is mapped only when this read succeeds, so an owner's
  // name is not mistaken for a permission.
  if (XQJsonReader::getString(object, "permission", text)) muc.mMemberType = memberTypeOf(text);
  XQJsonReader::getString(object, "description", muc.mMucDescription);
  getBool(object, "disabled", muc.mDisabled);
  XQJsonReader::getInt(object, "affiliations_count", muc.mMembersCount);
  return group;
}

// Takes over just the name and the disabled flag. Settings, owner, admins and role are not
// touched, so a group already known in more detail keeps them.
std::shared_ptr<XQGroup> XQMucManager::publicGroupFromJsonObject(const rapidjson::Value& object) {
  const std::string id = idOf(object);
  if (id.empty() || mCreator == nullptr) return nullptr;
  std::shared_ptr<XQGroup> group = mCreator->createGroupWithId(id);
  if (!group) return nullptr;
  XQMucPrivate& muc = group->mucPrivate();
  Lock lock(muc.mMutex);
  XQJsonReader::getString(object, "name", muc.mMucSubject);
  getBool(object, "disabled", muc.mDisabled);
  return group;
}

// The chat room counterpart, which fills in name and owner only. The setter is called just when an
// owner was read, so an object without one does not clear the stored owner.
std::shared_ptr<XQChatroom> XQMucManager::chatroomFromJsonObject(const rapidjson::Value& object) {
  const std::string id = idOf(object);
  if (id.empty() || mCreator == nullptr) return nullptr;
  std::shared_ptr<XQChatroom> room = mCreator->createChatroomWithId(id);
  if (!room) return nullptr;
  XQMucPrivate& muc = room->mucPrivate();
  Lock lock(muc.mMutex);
  XQJsonReader::getString(object, "name", muc.mMucSubject);
  std::string owner;
  if (XQJsonReader::getString(object, "owner", owner)) muc.setOwner(owner);
  return room;
}

}  // namespace tenvik
