/*
 * Changes and queries the record under its recursive mutex, which lets one update call another
 * while holding it. The user sets share three private helpers, which also drop the cached member
 * list when the set they change is mMembers. membersSnapshot rebuilds that list on the next read.
 * Mutes and shared files are maps, where the choice between insert and assignment decides whether
 * an old or a new entry wins.
 */
#include "src/message/XQMucPrivate.h"

namespace tenvik {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

XQMucPrivate::XQMucPrivate(const std::string& mucId, bool isChatroom)
    : mIsChatroom(isChatroom), mMucId(mucId) {}

// Fields are assigned in the body, not in an initializer list, so that every read of |other|
// happens under its lock. The cached member list is not taken over; the copy builds its own on
// first use.
XQMucPrivate::XQMucPrivate(const XQMucPrivate& other) {
  Lock lock(other.mMutex);
  mIsChatroom = other.mIsChatroom;
  mDisabled = other.mDisabled;
  mMucId = other.mMucId;
  mMucSubject = other.mMucSubject;
  mMucDescription = other.mMucDescription;
  mMucOwner = other.mMucOwner;
  mMucAnnouncement = other.mMucAnnouncement;
  // Locks the new record's own mutex while |other|'s is held; no other thread can know the new
  // record yet, so this cannot block.
  setSetting(other.mMucSetting);
  mMembersCount = other.mMembersCount;
  mPushEnabled = other.mPushEnabled;
  mMessageBlocked = other.mMessageBlocked;
  mAllMembersMuted = other.mAllMembersMuted;
  mMemberType = other.mMemberType;
  mCreateTime = other.mCreateTime;
  mIsInWhiteList = other.mIsInWhiteList;
  mMuteUntilTimestamp = other.mMuteUntilTimestamp;
  // Fresh containers with the same entries; the shared files are the same objects.
  mMembers = other.mMembers;
  mBans = other.mBans;
  mMutes = other.mMutes;
  mWhiteList = other.mWhiteList;
  mSharedFiles = other.mSharedFiles;
  mAdmins = other.mAdmins;
  mOnlineAdmins = other.mOnlineAdmins;
}

void XQMucPrivate::setOwner(const std::string& owner) {
  Lock lock(mMutex);
  mMucOwner = owner;
}

void XQMucPrivate::setSetting(std::shared_ptr<XQMucSetting> setting) {
  Lock lock(mMutex);
  mMucSetting = std::move(setting);
}

std::shared_ptr<const std::vector<std::string>> XQMucPrivate::membersSnapshot() const {
  Lock lock(mMutex);
  // A null pointer marks the cache as out of date. Lists handed out earlier stay alive and
  // unchanged through their own shared pointers.
  if (!mMembersSnapshot) {
    const auto users = mMembers.copy();
    mMembersSnapshot = std::make_shared<const std::vector<std::string>>(users.begin(), users.end());
  }
  return mMembersSnapshot;
}

size_t XQMucPrivate::membersSize() const {
  Lock lock(mMutex);
  return mMembers.size();
}

void XQMucPrivate::replace(UserSet& set, const std::vector<std::string>& users) {
  Lock lock(mMutex);
  // Compares addresses, since only mMembers has a cache. A member change has to come through
  // replace, insert or erase for the next snapshot to show it.
  if (&set == &mMembers) mMembersSnapshot.reset();
  set.runLocked([&] {
    set.clear();
    for (const std::string& user : users) set.insert(user);
  });
}

void XQMucPrivate::insert(UserSet& set, const std::vector<std::string>& users) {
  Lock lock(mMutex);
  if (&set == &mMembers) mMembersSnapshot.reset();
  set.runLocked([&] {
    for (const std::string& user : users) set.insert(user);
  });
}

void XQMucPrivate::erase(UserSet& set, const std::string& user) {
  Lock lock(mMutex);
  if (&set == &mMembers) mMembersSnapshot.reset();
  set.erase(user);
}

void XQMucPrivate::setMutes(std::vector<std::pair<std::string, int64_t>>&& mutes) {
  Lock lock(mMutex);
  mMutes.runLocked([&] {
    mMutes.clear();
    // Insert keeps an existing entry: for one user with ends 5 and then 9, 5 stays here, while the
    // assignment in addMutes would leave 9.
    for (const auto& [user, until] : mutes) mMutes.insert({user, static_cast<uint64_t>(until)});
  });
}

void XQMucPrivate::addMutes(const std::vector<std::pair<std::string, int64_t>>& mutes, bool) {
  Lock lock(mMutex);
  mMutes.runLocked([&] {
    for (const auto& [user, until] : mutes) mMutes[user] = static_cast<uint64_t>(until);
  });
}

void XQMucPrivate::addMute(const std::pair<std::string, uint64_t>& mute) {
  Lock lock(mMutex);
  mMutes.insert(mute);
}

void XQMucPrivate::removeMute(const std::string& user) {
  Lock lock(mMutex);
  mMutes.erase(user);
}

void XQMucPrivate::setSharedFiles(std::vector<std::shared_ptr<XQMucSharedFile>>&& files) {
  Lock lock(mMutex);
  mSharedFiles.runLocked([&] {
    mSharedFiles.clear();
    // Takes mMutex again, here and once more in addSharedFile for each file; with a non-recursive
    // mutex this would deadlock.
    addSharedFiles(files);
  });
}

void XQMucPrivate::addSharedFiles(const std::vector<std::shared_ptr<XQMucSharedFile>>& files) {
  Lock lock(mMutex);
  mSharedFiles.runLocked([&] {
    for (const auto& file : files) addSharedFile(file);
  });
}

void XQMucPrivate::addSharedFile(std::shared_ptr<XQMucSharedFile> file) {
  // The file's id is its key, so a null file has to be turned away before it is dereferenced.
  if (!file) {
    return;
  }
  Lock lock(mMutex);
  mSharedFiles.insert({file->mFileId, file});
}

// The id is taken by value, so a caller may pass the mFileId of the held file even if the erase
// destroys that file.
void XQMucPrivate::removeSharedFile(std::string fileId) {
  Lock lock(mMutex);
  mSharedFiles.erase(fileId);
}

bool XQMucPrivate::isAdmin(const std::string& user) const {
  Lock lock(mMutex);
  return mAdmins.count(user) != 0;
}

bool XQMucPrivate::isNormalMember(const std::string& user) const {
  Lock lock(mMutex);
  // mMemberType is the current user's role, not that of |user|; it only tells whether the role is
  // known. mMembers is not consulted, so a user outside it can also get true.
  return mMemberType != ROLE_UNKNOWN && user != mMucOwner && mAdmins.count(user) == 0;
}

}  // namespace tenvik
