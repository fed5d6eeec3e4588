/*
 * Answers each reading by taking the record's mutex and copying the value out, so no result refers
 * into a collection another thread may be changing. Plain fields go through one macro, user sets
 * through one helper, and the computed readings have bodies of their own. Each call locks
 * separately, so two readings in a row may reflect different states of the record. Settings and
 * shared files come back as shared pointers: the pointer is copied, the object is not.
 */
#include "src/message/XQMuc.h"

#include <algorithm>

namespace tenvik {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// |set| has to belong to |record|, because the mutex taken here guards only that record's
// collections.
std::vector<std::string> usersOf(const XQMucPrivate& record, const XQMucPrivate::UserSet& set) {
  Lock lock(record.mMutex);
  const auto users = set.copy();
  return {users.begin(), users.end()};
}

}  // namespace

XQMuc::XQMuc(const std::string& mucId, bool isChatroom)
    : mPrivate(std::make_unique<XQMucPrivate>(mucId, isChatroom)) {}

// The record's copy constructor takes |other|'s lock itself, so none is taken here.
XQMuc::XQMuc(const XQMuc& other)
    : XQBaseObject(other), mPrivate(std::make_unique<XQMucPrivate>(*other.mPrivate)) {}

XQMuc::~XQMuc() = default;

// The returned copy is made before the local lock is released, so even a string is copied whole
// under the mutex.
#define XQ_MUC_READING(Type, name, field) \
  Type XQMuc::name() const {              \
    Lock lock(mPrivate->mMutex);          \
    return mPrivate->field;               \
  }
XQ_MUC_READING(std::string, mucId, mMucId)
XQ_MUC_READING(std::string, mucSubject, mMucSubject)
XQ_MUC_READING(std::string, mucDescription, mMucDescription)
XQ_MUC_READING(std::string, mucOwner, mMucOwner)
XQ_MUC_READING(std::string, mucAnnouncement, mMucAnnouncement)
XQ_MUC_READING(std::shared_ptr<XQMucSetting>, mucSetting, mMucSetting)
XQ_MUC_READING(int, mucMemberType, mMemberType)
XQ_MUC_READING(bool, isMucPushEnabled, mPushEnabled)
XQ_MUC_READING(bool, isMucMessageBlocked, mMessageBlocked)
XQ_MUC_READING(bool, isMucAllMembersMuted, mAllMembersMuted)
XQ_MUC_READING(bool, isMucDisabled, mDisabled)
XQ_MUC_READING(int64_t, mucCreateTime, mCreateTime)
XQ_MUC_READING(bool, mucIsInWhiteList, mIsInWhiteList)
XQ_MUC_READING(int64_t, mucMuteUntilTimestamp, mMuteUntilTimestamp)
#undef XQ_MUC_READING

int XQMuc::mucMembersCount() const {
  Lock lock(mPrivate->mMutex);
  return std::max(mPrivate->mMembersCount, 0);
}

int XQMuc::mucMemberMaxCount() const {
  Lock lock(mPrivate->mMutex);
  // The null test and the read stay under one lock, so setSetting cannot swap the object between
  // them.
  return mPrivate->mMucSetting ? mPrivate->mMucSetting->mMaxUsers : 0;
}

std::vector<std::string> XQMuc::mucMembers() const { return usersOf(*mPrivate, mPrivate->mMembers); }
std::vector<std::string> XQMuc::mucBans() const { return usersOf(*mPrivate, mPrivate->mBans); }
std::vector<std::string> XQMuc::mucAdmins() const { return usersOf(*mPrivate, mPrivate->mAdmins); }
std::vector<std::string> XQMuc::mucOnlineAdmins() const {
  return usersOf(*mPrivate, mPrivate->mOnlineAdmins);
}
std::vector<std::string> XQMuc::mucWhiteList() const {
  return usersOf(*mPrivate, mPrivate->mWhiteList);
}

std::vector<std::pair<std::string, int64_t>> XQMuc::mucMutes() const {
  Lock lock(mPrivate->mMutex);
  std::vector<std::pair<std::string, int64_t>> mutes;
  for (const auto& [user, until] : mPrivate->mMutes.copy()) {
    // Undoes the unsigned cast of setMutes and addMutes: an end of -1 is stored as the largest
    // uint64_t and reads as -1 again.
    mutes.emplace_back(user, static_cast<int64_t>(until));
  }
  return mutes;
}

std::vector<std::shared_ptr<XQMucSharedFile>> XQMuc::mucSharedFiles() const {
  std::vector<std::shared_ptr<XQMucSharedFile>> files;
  {
    Lock lock(mPrivate->mMutex);
    for (const auto& entry : mPrivate->mSharedFiles.copy()) files.push_back(entry.second);
  }
  // Sorts the local list after the lock is released. The comparison dereferences its entries and
  // so needs them non-null, which addSharedFile ensures by dropping null files; files with equal
  // times come in no fixed order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a->mCreateTime > b->mCreateTime;
  });
  return files;
}

}  // namespace tenvik
