/*
 * Answers every property by asking the wrapped core room during the call; nothing is cached, so
 * two calls in a row may differ. Each getter tests the core pointer first and falls back to an
 * empty, zero or false value, or to None for the role and -1 for the mute expiry. Texts and lists
 * go through QuaroChatStringUtil on the way out.
 */
#include "api/QuaroChatroom.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQChatroom.h"

namespace quaro {

std::string QuaroChatroom::chatroomId() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->chatroomId()) : std::string();
}

std::string QuaroChatroom::subject() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->chatroomSubject()) : std::string();
}

std::string QuaroChatroom::description() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->chatroomDescription()) : std::string();
}

std::string QuaroChatroom::owner() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->owner()) : std::string();
}

std::string QuaroChatroom::announcement() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->chatroomAnnouncement()) : std::string();
}

std::vector<std::string> QuaroChatroom::memberList() const {
  return mImpl ? QuaroChatStringUtil::stdToNSStrings(mImpl->chatroomMembers()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatroom::adminList() const {
  return mImpl ? QuaroChatStringUtil::stdToNSStrings(mImpl->chatroomAdmins()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatroom::blacklist() const {
  return mImpl ? QuaroChatStringUtil::stdToNSStrings(mImpl->chatroomBans()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatroom::whitelist() const {
  return mImpl ? QuaroChatStringUtil::stdToNSStrings(mImpl->chatroomWhiteList()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatroom::muteList() const {
  std::vector<std::string> result;
  if (!mImpl) return result;
  // Only the user of each mute entry is used. Nothing is filtered or merged, so this list can be
  // longer than the map from muteMembers.
  for (const auto& [user, until] : mImpl->chatroomMutes()) result.push_back(QuaroChatStringUtil::stdToNSString(user));
  return result;
}

std::map<std::string, int64_t> QuaroChatroom::muteMembers() const {
  std::map<std::string, int64_t> result;
  if (!mImpl) return result;
  for (const auto& [user, until] : mImpl->chatroomMutes()) {
    std::string name = QuaroChatStringUtil::stdToNSString(user);
    // The test is made on the converted name, so names that convert to nothing do not end up
    // sharing one empty key. For the entries (a, 10) and (a, 20) the map holds a with 20.
    if (!name.empty()) result.insert_or_assign(std::move(name), until);
  }
  return result;
}

QuaroChatPermissionType QuaroChatroom::permissionType() const {
  if (!mImpl) return QuaroChatPermissionTypeNone;
  // The unsigned cast lets one comparison reject both ends: -1 turns into a huge number and fails
  // the test below, as 3 does. The values 0, 1 and 2 pass unchanged, so the public and core enums
  // must keep the same numbers for them.
  const unsigned int role = static_cast<unsigned int>(mImpl->chatroomMemberType());
  return role < 3 ? static_cast<QuaroChatPermissionType>(role) : QuaroChatPermissionTypeNone;
}

int64_t QuaroChatroom::maxOccupantsCount() const { return mImpl ? mImpl->chatroomMemberMaxCount() : 0; }

int64_t QuaroChatroom::occupantsCount() const { return mImpl ? mImpl->chatroomMemberCount() : 0; }

bool QuaroChatroom::isMuteAllMembers() const { return mImpl && mImpl->isMucAllMembersMuted(); }

int64_t QuaroChatroom::createTimestamp() const { return mImpl ? mImpl->chatroomCreateTime() : 0; }

bool QuaroChatroom::isInWhitelist() const { return mImpl && mImpl->isInWhiteList(); }

int64_t QuaroChatroom::muteExpireTimestamp() const { return mImpl ? mImpl->muteUntilTimestamp() : -1; }

}  // namespace quaro
