/*
 * Presents a core group as a public object. Apart from the two converters at the top, each method
 * reads the held tenvik::XQGroup at the moment of the call and stores nothing, so a later change
 * in the core shows in the next read. Without a core group, text and lists come back empty, the
 * count is 0, flags are false and the settings are null. Strings pass through QuaroChatStringUtil
 * on the way in and out.
 */
#include "api/QuaroChatGroup.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQGroup.h"
#include "src/message/XQMucSetting.h"

namespace quaro {

std::shared_ptr<QuaroChatGroup> QuaroChatGroup::groupWithCoreImpl(const std::shared_ptr<tenvik::XQGroup>& impl) {
  return impl ? std::make_shared<QuaroChatGroup>(impl) : nullptr;
}

// Null options give the same values as a default-constructed QuaroChatGroupOptions: style 0, 200
// members, confirmation on, empty text. The two sets of defaults must be changed together. Style
// and limit are cast to 32 bits without a range check.
tenvik::XQMucSetting QuaroChatGroup::translateGroupSetting(const QuaroChatGroupOptions* options) {
  if (options == nullptr) return tenvik::XQMucSetting(0, 200, true, "");
  return tenvik::XQMucSetting(static_cast<int32_t>(options->style()), static_cast<int32_t>(options->maxUsers()),
                              options->IsInviteNeedConfirm(), QuaroChatStringUtil::toStdString(options->ext()));
}

std::string QuaroChatGroup::groupId() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->groupId()) : std::string();
}

std::string QuaroChatGroup::groupName() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->groupSubject()) : std::string();
}

std::string QuaroChatGroup::description() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->groupDescription()) : std::string();
}

std::string QuaroChatGroup::announcement() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->groupAnnouncement()) : std::string();
}

std::string QuaroChatGroup::owner() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->groupOwner()) : std::string();
}

std::shared_ptr<QuaroChatGroupOptions> QuaroChatGroup::settings() const {
  if (!mImpl) return nullptr;
  // Holding the shared pointer keeps the setting alive and makes all four reads below come from
  // one object. The options handed back are a copy, so changing them leaves the group as it was.
  const std::shared_ptr<tenvik::XQMucSetting> setting = mImpl->groupSetting();
  if (!setting) return nullptr;
  auto options = std::make_shared<QuaroChatGroupOptions>();
  options->setStyle(setting->mStyle);
  // The setter raises small limits: a core limit of 2 is reported as 3, while 200 passes
  // unchanged.
  options->setMaxUsers(setting->mMaxUsers);
  options->setExt(QuaroChatStringUtil::stdToNSString(setting->mExt));
  options->setIsInviteNeedConfirm(setting->mInviteNeedConfirm);
  return options;
}

int64_t QuaroChatGroup::occupantsCount() const { return mImpl ? mImpl->groupMembersCount() : 0; }

bool QuaroChatGroup::isMuteAllMembers() const { return mImpl && mImpl->isMucAllMembersMuted(); }

bool QuaroChatGroup::isDisabled() const { return mImpl && mImpl->isDisabled(); }

bool QuaroChatGroup::isBlocked() const { return mImpl && mImpl->isMessageBlocked(); }

bool QuaroChatGroup::isPublic() const {
  if (!mImpl) return false;
  const std::shared_ptr<tenvik::XQMucSetting> setting = mImpl->groupSetting();
  // Styles 2 and 3 are the two public ones; 0, 1 and a missing setting count as not public.
  return setting && (setting->mStyle == 2 || setting->mStyle == 3);
}

QuaroChatPermissionType QuaroChatGroup::permissionType() const {
  if (!mImpl) return QuaroChatPermissionTypeNone;
  // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and 3 stays 3,
  // so both give None, while 0, 1 and 2 become the member, admin and owner values of the same
  // number.
  const unsigned int role = static_cast<unsigned int>(mImpl->groupMemberType());
  return role < 3 ? static_cast<QuaroChatPermissionType>(role) : QuaroChatPermissionTypeNone;
}

std::vector<std::string> QuaroChatGroup::users() const {
  std::vector<std::string> result;
  if (!mImpl) return result;
  // The order is owner, admins, members: owner a, admins b and c and member d give a, b, c, d. An
  // empty owner adds no entry, and names found in two lists are not merged.
  const std::string owner = QuaroChatStringUtil::stdToNSString(mImpl->groupOwner());
  if (!owner.empty()) result.push_back(owner);
  for (const std::string& admin : mImpl->groupAdmins()) result.push_back(QuaroChatStringUtil::stdToNSString(admin));
  for (const std::string& member : mImpl->groupMembers()) result.push_back(QuaroChatStringUtil::stdToNSString(member));
  return result;
}

std::vector<std::string> QuaroChatGroup::adminList() const {
  return mImpl ? QuaroChatStringUtil::stdToNSStrings(mImpl->groupAdmins()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatGroup::memberList() const {
  return mImpl ? QuaroChatStringUtil::stdToNSStrings(mImpl->groupMembers()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatGroup::blacklist() const {
  return mImpl ? QuaroChatStringUtil::stdToNSStrings(mImpl->groupBans()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatGroup::muteList() const {
  std::vector<std::string> result;
  if (!mImpl) return result;
  // Only the names are kept; the value stored with each one is dropped.
  for (const auto& [user, until] : mImpl->groupMutes()) result.push_back(QuaroChatStringUtil::stdToNSString(user));
  return result;
}

std::vector<std::string> QuaroChatGroup::whiteList() const {
  return mImpl ? QuaroChatStringUtil::stdToNSStrings(mImpl->groupWhiteList()) : std::vector<std::string>();
}

std::vector<std::shared_ptr<QuaroChatGroupSharedFile>> QuaroChatGroup::sharedFileList() const {
  std::vector<std::shared_ptr<QuaroChatGroupSharedFile>> result;
  if (!mImpl) return result;
  for (const auto& file : mImpl->groupSharedFiles()) {
    // Null entries are skipped, so positions can differ from the core list.
    if (file) result.push_back(std::make_shared<QuaroChatGroupSharedFile>(file));
  }
  return result;
}

}  // namespace quaro
