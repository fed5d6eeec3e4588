// The public group model: QuaroChatGroup and QuaroChatGroupSharedFile read the core records
// they wrap on every call; the list reads copy the names once, straight from the core's sets.
#include <algorithm>
#include <iterator>
#include <mutex>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/group/QuaroChatGroupCore.h"
#include "api/group/QuaroChatGroupManager.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatClient.h"
#include "src/message/XQMucPrivate.h"

namespace quaro {

// Gives the group a Core that shares ownership of the core record with whoever else holds it. A
// null record gives a null group, not an empty wrapper. Two calls with the same record make two
// distinct objects that read the same state.
std::shared_ptr<quarochat::QuaroChatGroup> groupWithCoreImpl(const std::shared_ptr<tenvik::XQGroup>& impl) {
  if (!impl) return nullptr;
  return std::make_shared<quarochat::QuaroChatGroup>(
      std::make_shared<quarochat::QuaroChatGroup::Core>(quarochat::QuaroChatGroup::Core{impl}));
}

// Works as groupWithCoreImpl does, for one shared file. The null result matters to
// sharedFileList(), which uses it to leave out empty entries.
std::shared_ptr<quarochat::QuaroChatGroupSharedFile> fileWithSharedFilePtr(
    const std::shared_ptr<tenvik::XQMucSharedFile>& ptr) {
  if (!ptr) return nullptr;
  return std::make_shared<quarochat::QuaroChatGroupSharedFile>(
      std::make_shared<quarochat::QuaroChatGroupSharedFile::Core>(quarochat::QuaroChatGroupSharedFile::Core{ptr}));
}

tenvik::XQMucSetting translateGroupSetting(const std::optional<quarochat::QuaroChatGroupOptions>& options) {
  // Without options the group gets style 0, a limit of 200 users and invitations that need
  // confirming.
  if (!options) return tenvik::XQMucSetting(0, 200, true, "");
  // The style crosses to the core as its plain number and groupOptionsOfSetting casts it back, so
  // the enum's values must stay equal to the core's numbers.
  return tenvik::XQMucSetting(static_cast<int32_t>(options->style()), static_cast<int32_t>(options->maxUsers()),
                              options->IsInviteNeedConfirm(), options->ext().value_or(std::string()));
}

quarochat::QuaroChatGroupOptions groupOptionsOfSetting(const tenvik::XQMucSetting& setting) {
  quarochat::QuaroChatGroupOptions options;
  options.setStyle(static_cast<quarochat::QuaroChatGroupStyle>(setting.mStyle));
  options.setMaxUsers(setting.mMaxUsers);
  // Unlike the single texts of a group, the ext is converted and not checked with
  // groupModelStrictText, so the options get a value even when the stored bytes are not valid
  // UTF-8.
  options.setExt(QuaroChatStringUtil::stdToNSString(setting.ext()));
  options.setIsInviteNeedConfirm(setting.mInviteNeedConfirm);
  return options;
}

}  // namespace quaro

namespace quarochat {

namespace {

using GroupRecordLock = std::lock_guard<std::recursive_mutex>;

// |text| when it is valid UTF-8, else none (a single text is never shown broken nor as "").
std::optional<std::string> groupModelStrictText(const std::string& text) {
  // One bad byte drops the whole text. The getters built on this also answer none when the record
  // is missing, so a caller cannot tell the two cases apart.
  if (!quaro::QuaroChatStringUtil::isValidUtf8(text)) return std::nullopt;
  return text;
}

// The shared client's group manager while it is built and the client initialised.
std::shared_ptr<quaro::QuaroChatGroupManager> groupModelSharedManager() {
  auto manager = QuaroChatClient::sharedClient().groupManager();
  if (!manager) return nullptr;
  // The cast goes to the library's own manager class, whose lookups the callers here need. An
  // object of another type also gives null, so one null check covers every failure.
  return std::dynamic_pointer_cast<quaro::QuaroChatGroupManager>(manager.value());
}

// The names of |set| of |record| in set order, each made valid text, copied once.
std::vector<std::string> groupModelNames(const tenvik::XQMucPrivate& record, const tenvik::XQMucPrivate::UserSet& set) {
  std::vector<std::string> names;
  // users() already holds this mutex when it calls here, so the second lock on the same thread
  // works only because the mutex is recursive.
  GroupRecordLock lock(record.mMutex);
  // The size and the names are read inside one runLocked call, with the record's lock taken first.
  // memberList(offset, limit) takes the two in the same order; keep it so in new code.
  set.runLocked([&] {
    names.reserve(set.size());
    for (const std::string& name : set) names.push_back(quaro::QuaroChatStringUtil::stdToNSString(name));
  });
  return names;
}

// The core record of |core|, or null for a group without one.
const tenvik::XQMucPrivate* groupModelRecord(const std::shared_ptr<QuaroChatGroup::Core>& core) {
  // The pointer owns nothing. Callers use it only within one call, while their mCore still holds
  // the group.
  return core && core->impl ? &core->impl->mucPrivate() : nullptr;
}

// Counts under the record's lock without copying any name. The lock is released on return, so the
// number describes that moment only.
size_t groupModelCount(const tenvik::XQMucPrivate& record, const tenvik::XQMucPrivate::UserSet& set) {
  GroupRecordLock lock(record.mMutex);
  return set.size();
}

}  // namespace

// ---- QuaroChatGroupSharedFile ----

QuaroChatGroupSharedFile::QuaroChatGroupSharedFile(std::shared_ptr<Core> core) : mCore(std::move(core)) {}
QuaroChatGroupSharedFile::~QuaroChatGroupSharedFile() = default;

// Null is also the answer while the client has no group manager, so it does not prove that the
// file is unknown.
std::shared_ptr<QuaroChatGroupSharedFile> QuaroChatGroupSharedFile::sharedFileWithId(const std::string& fileId) {
  auto manager = groupModelSharedManager();
  return manager ? manager->getSharedFileWithId(fileId) : nullptr;
}

std::optional<std::string> QuaroChatGroupSharedFile::fileId() const {
  return mCore && mCore->ptr ? groupModelStrictText(mCore->ptr->mFileId) : std::nullopt;
}

std::optional<std::string> QuaroChatGroupSharedFile::fileName() const {
  return mCore && mCore->ptr ? groupModelStrictText(mCore->ptr->mFileName) : std::nullopt;
}

std::optional<std::string> QuaroChatGroupSharedFile::fileOwner() const {
  return mCore && mCore->ptr ? groupModelStrictText(mCore->ptr->mFileOwner) : std::nullopt;
}

// Gives 0 when there is no record, which looks the same as a stored time of 0.
int64_t QuaroChatGroupSharedFile::createdAt() const {
  return mCore && mCore->ptr ? static_cast<int64_t>(mCore->ptr->mCreateTime) : 0;
}

int64_t QuaroChatGroupSharedFile::fileSize() const {
  return mCore && mCore->ptr ? static_cast<int64_t>(mCore->ptr->mFileSize) : 0;
}

// ---- QuaroChatGroup ----

QuaroChatGroup::QuaroChatGroup(std::shared_ptr<Core> core) : mCore(std::move(core)) {}
QuaroChatGroup::~QuaroChatGroup() = default;

std::shared_ptr<QuaroChatGroup> QuaroChatGroup::groupWithId(const std::string& groupId) {
  auto manager = groupModelSharedManager();
  return manager ? manager->getGroupWithId(groupId) : nullptr;
}

std::optional<std::string> QuaroChatGroup::groupId() const {
  return mCore && mCore->impl ? groupModelStrictText(mCore->impl->groupId()) : std::nullopt;
}

std::optional<std::string> QuaroChatGroup::groupName() const {
  return mCore && mCore->impl ? groupModelStrictText(mCore->impl->groupSubject()) : std::nullopt;
}

std::optional<std::string> QuaroChatGroup::description() const {
  return mCore && mCore->impl ? groupModelStrictText(mCore->impl->groupDescription()) : std::nullopt;
}

std::optional<std::string> QuaroChatGroup::announcement() const {
  return mCore && mCore->impl ? groupModelStrictText(mCore->impl->groupAnnouncement()) : std::nullopt;
}

std::optional<std::string> QuaroChatGroup::owner() const {
  return mCore && mCore->impl ? groupModelStrictText(mCore->impl->groupOwner()) : std::nullopt;
}

std::optional<QuaroChatGroupOptions> QuaroChatGroup::settings() const {
  if (!mCore || !mCore->impl) return std::nullopt;
  // The local shared pointer keeps this setting alive during the conversion, even if the core
  // swaps in another one meanwhile.
  const std::shared_ptr<tenvik::XQMucSetting> setting = mCore->impl->groupSetting();
  if (!setting) return std::nullopt;
  return quaro::groupOptionsOfSetting(*setting);
}

// This is the core's own figure. memberCount() instead counts the entries of the member set, so
// the two need not agree.
int64_t QuaroChatGroup::occupantsCount() const { return mCore && mCore->impl ? mCore->impl->groupMembersCount() : 0; }

bool QuaroChatGroup::isMuteAllMembers() const { return mCore && mCore->impl && mCore->impl->isMucAllMembersMuted(); }

bool QuaroChatGroup::isDisabled() const { return mCore && mCore->impl && mCore->impl->isDisabled(); }

bool QuaroChatGroup::isBlocked() const { return mCore && mCore->impl && mCore->impl->isMessageBlocked(); }

// Only styles 2 and 3 count as public. Any other style, a missing setting or a missing record
// gives false.
bool QuaroChatGroup::isPublic() const {
  if (!mCore || !mCore->impl) return false;
  const std::shared_ptr<tenvik::XQMucSetting> setting = mCore->impl->groupSetting();
  return setting && (setting->mStyle == 2 || setting->mStyle == 3);
}

QuaroChatPermissionType QuaroChatGroup::permissionType() const {
  if (!mCore || !mCore->impl) return QuaroChatPermissionType::None;
  // Negative and unknown roles alike read as no role.
  const auto role = static_cast<uint32_t>(mCore->impl->groupMemberType());
  // A role of -1 turns into 4294967295 in the unsigned cast and fails this test just as 3 does, so
  // only 0, 1 and 2 reach the enum.
  return role < 3 ? static_cast<QuaroChatPermissionType>(role) : QuaroChatPermissionType::None;
}

// Looks the group up in the manager's list of groups with push turned off. Whatever is missing on
// the way, be it the id, the manager or the list, counts as enabled.
bool QuaroChatGroup::isPushNotificationEnabled() const {
  const std::string id = groupId().value_or("");
  if (id.empty()) return true;
  auto manager = groupModelSharedManager();
  if (!manager) return true;
  auto ignored = manager->getGroupsWithoutPushNotification();
  if (!ignored || !ignored->has_value()) return true;
  // This refers into the value held by ignored, so that variable must outlive the search.
  const std::vector<std::string>& ids = **ignored;
  return std::find(ids.begin(), ids.end(), id) == ids.end();
}

std::vector<std::string> QuaroChatGroup::users() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return {};
  const tenvik::XQMucPrivate& record = *found;
  std::vector<std::string> result;
  // Held until the return so that the owner, admins and members come from one state of the record.
  // Without it, a user promoted between the two copies could show up twice or not at all.
  GroupRecordLock lock(record.mMutex);
  const std::string ownerName = quaro::QuaroChatStringUtil::stdToNSString(record.mMucOwner);
  std::vector<std::string> admins = groupModelNames(record, record.mAdmins);
  std::vector<std::string> members = groupModelNames(record, record.mMembers);
  // The extra place is for the owner: 2 admins and 5 members reserve 8. An empty owner name is
  // skipped and leaves 7 entries.
  result.reserve(admins.size() + members.size() + 1);
  if (!ownerName.empty()) result.push_back(ownerName);
  std::move(admins.begin(), admins.end(), std::back_inserter(result));
  std::move(members.begin(), members.end(), std::back_inserter(result));
  return result;
}

// An empty list means either no admins or no core record; the other set lists behave alike.
std::vector<std::string> QuaroChatGroup::adminList() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return {};
  const tenvik::XQMucPrivate& record = *found;
  return groupModelNames(record, record.mAdmins);
}

std::vector<std::string> QuaroChatGroup::memberList() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return {};
  const tenvik::XQMucPrivate& record = *found;
  return groupModelNames(record, record.mMembers);
}

std::vector<std::string> QuaroChatGroup::blacklist() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return {};
  const tenvik::XQMucPrivate& record = *found;
  return groupModelNames(record, record.mBans);
}

std::vector<std::string> QuaroChatGroup::whiteList() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return {};
  const tenvik::XQMucPrivate& record = *found;
  return groupModelNames(record, record.mWhiteList);
}

// Reads through the core's groupMutes(), whose entries pair a user with a second value. Only the
// user is kept, and no entry is filtered here.
std::vector<std::string> QuaroChatGroup::muteList() const {
  std::vector<std::string> result;
  if (!mCore || !mCore->impl) return result;
  for (const auto& [user, until] : mCore->impl->groupMutes()) {
    result.push_back(quaro::QuaroChatStringUtil::stdToNSString(user));
  }
  return result;
}

std::vector<std::shared_ptr<QuaroChatGroupSharedFile>> QuaroChatGroup::sharedFileList() const {
  std::vector<std::shared_ptr<QuaroChatGroupSharedFile>> result;
  if (!mCore || !mCore->impl) return result;
  for (const auto& file : mCore->impl->groupSharedFiles()) {
    // Null entries are skipped, so this list can be shorter than sharedFileCount(), which counts
    // the stored entries as they are.
    if (auto wrapped = quaro::fileWithSharedFilePtr(file)) result.push_back(std::move(wrapped));
  }
  return result;
}

// Counts the member set alone: for an owner, 2 admins and 5 members in separate sets this gives 5,
// while users() lists 8.
size_t QuaroChatGroup::memberCount() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return 0;
  const tenvik::XQMucPrivate& record = *found;
  return groupModelCount(record, record.mMembers);
}

size_t QuaroChatGroup::adminCount() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return 0;
  const tenvik::XQMucPrivate& record = *found;
  return groupModelCount(record, record.mAdmins);
}

size_t QuaroChatGroup::blacklistCount() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return 0;
  const tenvik::XQMucPrivate& record = *found;
  return groupModelCount(record, record.mBans);
}

size_t QuaroChatGroup::whiteListCount() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return 0;
  const tenvik::XQMucPrivate& record = *found;
  return groupModelCount(record, record.mWhiteList);
}

size_t QuaroChatGroup::muteCount() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return 0;
  const tenvik::XQMucPrivate& record = *found;
  GroupRecordLock lock(record.mMutex);
  return record.mMutes.size();
}

size_t QuaroChatGroup::sharedFileCount() const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return 0;
  const tenvik::XQMucPrivate& record = *found;
  GroupRecordLock lock(record.mMutex);
  return record.mSharedFiles.size();
}

// Searches the member set only, so an owner or admin absent from that set gives false. The name is
// compared as passed, while the lists return converted names.
bool QuaroChatGroup::containsMember(const std::string& user) const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return false;
  const tenvik::XQMucPrivate& record = *found;
  GroupRecordLock lock(record.mMutex);
  return record.mMembers.contains(user);
}

// Returns one page in set order. Each call locks anew, so a member who joins or leaves between two
// calls can shift the pages and make a name repeat or go missing.
std::vector<std::string> QuaroChatGroup::memberList(size_t offset, size_t limit) const {
  const tenvik::XQMucPrivate* found = groupModelRecord(mCore);
  if (found == nullptr) return {};
  const tenvik::XQMucPrivate& record = *found;
  std::vector<std::string> page;
  GroupRecordLock lock(record.mMutex);
  record.mMembers.runLocked([&] {
    const size_t size = record.mMembers.size();
    // Must come before the advance and the subtraction below: an offset past the end would move
    // the iterator out of range and make size - offset wrap around.
    if (offset >= size || limit == 0) return;
    auto it = record.mMembers.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(offset));
    // Caps the reservation at what is left, so a huge limit allocates little. With 5 members,
    // offset 3 and limit 10 it reserves 2 and the page holds the last two names.
    page.reserve(std::min(limit, size - offset));
    for (; it != record.mMembers.end() && page.size() < limit; ++it) {
      page.push_back(quaro::QuaroChatStringUtil::stdToNSString(*it));
    }
  });
  return page;
}

std::shared_ptr<tenvik::XQGroup> QuaroChatCoreAccess::impl(const QuaroChatGroup& group) {
  return group.mCore ? group.mCore->impl : nullptr;
}

// A null impl still creates a Core, but an empty one, which the getters treat like a missing core.
void QuaroChatCoreAccess::setImpl(QuaroChatGroup& group, const std::shared_ptr<tenvik::XQGroup>& impl) {
  // A record of its own: another object made over the same record keeps its core.
  group.mCore = std::make_shared<QuaroChatGroup::Core>(QuaroChatGroup::Core{impl});
}

}  // namespace quarochat
