/*
 * Keeps one group's details and its attached protocol side behind a single recursive mutex. A JSON
 * answer passes through updateFromJsonObject, which checks the id, turns the flags into a style
 * and updates the kept fields. The readers of those details return copies taken under the same
 * lock, so a caller gets no reference into guarded state.
 */
#include "src/message/XQGroupPrivate.h"

#include <utility>

#include "foundation/XQJsonReader.h"

namespace tenvik {

XQGroupPrivate::~XQGroupPrivate() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mProtocolSide.reset();
  // Waits still registered end now rather than at their time-out.
  mSemaphoreTracker->removeAll();
  mSemaphoreTracker.reset();
}

// Gives a bare pointer that keeps nothing alive: it is good only while the side stays attached or
// someone shares it. Use sharedProtocolSide() where another thread may replace the side meanwhile.
XQGroupPrivate::ProtocolSide* XQGroupPrivate::protocolSide() const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  return mProtocolSide.get();
}

std::shared_ptr<XQGroupPrivate::ProtocolSide> XQGroupPrivate::sharedProtocolSide() const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  return mProtocolSide;
}

void XQGroupPrivate::setProtocolSide(std::unique_ptr<ProtocolSide> side) {
  // Declared outside the locked block, so the replaced side, if this was its last reference, is
  // destroyed after the mutex is released.
  std::shared_ptr<ProtocolSide> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    old = std::exchange(mProtocolSide, std::move(side));
  }
}

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Leaves |out| untouched when the member is missing or not a boolean, so the caller's earlier
// value stands.
bool readBool(const rapidjson::Value& object, const char* key, bool& out) {
  const rapidjson::Value* member = XQJsonReader::member(object, key);
  if (member == nullptr || !member->IsBool()) return false;
  out = member->GetBool();
  return true;
}

}  // namespace

std::unique_ptr<XQGroupSetting> XQGroupPrivate::groupSettingFromJsonObject(const rapidjson::Value& object) {
  bool isPublic = false;
  bool membersOnly = false;
  bool allowInvites = false;
  readBool(object, "public", isPublic);
  readBool(object, "membersonly", membersOnly);
  readBool(object, "allowinvites", allowInvites);
  int32_t maxUsers = 0;
  XQJsonReader::getInt(object, "maxusers", maxUsers);
  // "membersonly" counts only for public groups and "allowinvites" only for the others: public
  // with membersonly gives 2, public without it 3, allowinvites without public 1, no flag at all
  // 0.
  const int32_t style = isPublic ? (membersOnly ? 2 : 3) : (allowInvites ? 1 : 0);
  return std::make_unique<XQGroupSetting>(style, maxUsers);
}

bool XQGroupPrivate::updateFromJsonObject(const rapidjson::Value& object) {
  std::string id;
  if (!XQJsonReader::getString(object, "groupId", id) || id != mMucId) return false;
  setSetting(groupSettingFromJsonObject(object));
  Lock lock(mMutex);
  XQJsonReader::getString(object, "owner", mOwner);
  XQJsonReader::getString(object, "groupname", mSubject);
  XQJsonReader::getString(object, "description", mDescription);
  // Without a boolean "shieldgroup" the earlier block state stays, whereas the style above is
  // worked out afresh from false defaults.
  readBool(object, "shieldgroup", mMessageBlocked);
  XQJsonReader::getInt(object, "affiliations_count", mMembersCount);
  return true;
}

void XQGroupPrivate::setSetting(std::unique_ptr<XQGroupSetting> setting) {
  Lock lock(mMutex);
  if (mSetting && setting) {
    mSetting->mStyle = setting->mStyle;
    mSetting->mMaxUsers = setting->mMaxUsers;
  } else {
    mSetting = std::move(setting);
  }
}

void XQGroupPrivate::setMembers(std::unique_ptr<std::vector<std::string>> users) {
  Lock lock(mMutex);
  if (mMembers && users) {
    *mMembers = std::move(*users);
  } else {
    mMembers = std::move(users);
  }
}

void XQGroupPrivate::setBans(std::unique_ptr<std::vector<std::string>> users) {
  Lock lock(mMutex);
  if (mBans && users) {
    *mBans = std::move(*users);
  } else {
    mBans = std::move(users);
  }
}

std::string XQGroupPrivate::subject() const {
  Lock lock(mMutex);
  return mSubject;
}

std::string XQGroupPrivate::description() const {
  Lock lock(mMutex);
  return mDescription;
}

std::string XQGroupPrivate::owner() const {
  Lock lock(mMutex);
  return mOwner;
}

std::optional<XQGroupSetting> XQGroupPrivate::setting() const {
  Lock lock(mMutex);
  if (!mSetting) return std::nullopt;
  return *mSetting;
}

int XQGroupPrivate::membersCount() const {
  Lock lock(mMutex);
  return mMembersCount;
}

bool XQGroupPrivate::isMessageBlocked() const {
  Lock lock(mMutex);
  return mMessageBlocked;
}

// nullopt means that no list is kept; a kept list without entries comes back as an empty vector.
std::optional<std::vector<std::string>> XQGroupPrivate::members() const {
  Lock lock(mMutex);
  if (!mMembers) return std::nullopt;
  return *mMembers;
}

std::optional<std::vector<std::string>> XQGroupPrivate::bans() const {
  Lock lock(mMutex);
  if (!mBans) return std::nullopt;
  return *mBans;
}

}  // namespace tenvik
