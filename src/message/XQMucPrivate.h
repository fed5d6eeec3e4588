#pragma once
// Everything the core knows about one group or chat room: id, texts, settings, counts, the
// current user's role and flags, and the member, admin, online-admin, block, allow and mute
// collections and shared files. The groups and chat-rooms subsystems and the local store fill
// it (directly, holding mMutex, or through the updates below); XQMuc reads it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XQMap.h"
#include "foundation/XQSet.h"
#include "src/message/XQMucSetting.h"
#include "src/message/XQMucSharedFile.h"

namespace tenvik {

class XQMucPrivate {
 public:
  // The current user's role in mMemberType.
  enum MemberType : int32_t { ROLE_UNKNOWN = -1, ROLE_MEMBER = 0, ROLE_ADMIN = 1, ROLE_OWNER = 2 };

  // Makes the empty record of the group or, when |isChatroom|, chat room |mucId|.
  XQMucPrivate(const std::string& mucId, bool isChatroom);
  // Makes an independent copy of |other|, which shares only its settings and shared-file objects.
  XQMucPrivate(const XQMucPrivate& other);
  XQMucPrivate& operator=(const XQMucPrivate&) = delete;
  virtual ~XQMucPrivate() = default;

  // Replaces the owner with |owner|.
  void setOwner(const std::string& owner);
  // Shares the settings object |setting| from now on.
  void setSetting(std::shared_ptr<XQMucSetting> setting);

  // Replace a whole user set with |users| (duplicates collapse).
  void setMembers(std::vector<std::string>&& users) { replace(mMembers, users); }
  void setAdmins(std::vector<std::string>&& users) { replace(mAdmins, users); }
  void setBans(std::vector<std::string>&& users) { replace(mBans, users); }
  void setOnlineAdmins(std::vector<std::string>&& users) { replace(mOnlineAdmins, users); }
  // Insert |users| into a user set; the trailing flag changes nothing.
  void addMembers(const std::vector<std::string>& users, bool = false) { insert(mMembers, users); }
  void addBans(const std::vector<std::string>& users, bool = false) { insert(mBans, users); }
  void addWhitelistMembers(const std::vector<std::string>& users, bool = false) {
    insert(mWhiteList, users);
  }
  // Insert one |user| into a user set; the trailing flag changes nothing.
  void addMember(const std::string& user, bool = false) { insert(mMembers, {user}); }
  void addAdmin(const std::string& user, bool = false) { insert(mAdmins, {user}); }
  void addOnlineAdmin(const std::string& user, bool = false) { insert(mOnlineAdmins, {user}); }
  void addBan(const std::string& user) { insert(mBans, {user}); }
  void addWhiteListMember(const std::string& user) { insert(mWhiteList, {user}); }
  // Erase |user| from a user set when present.
  void removeMember(const std::string& user) { erase(mMembers, user); }
  void removeAdmin(const std::string& user) { erase(mAdmins, user); }
  void removeOnlineAdmin(const std::string& user) { erase(mOnlineAdmins, user); }
  void removeBan(const std::string& user) { erase(mBans, user); }
  void removeWhiteList(const std::string& user) { erase(mWhiteList, user); }

  // Replaces the mutes with |mutes| (user, end of mute in ms); of two pairs for one user the
  // first stays.
  void setMutes(std::vector<std::pair<std::string, int64_t>>&& mutes);
  // Sets each user's end of mute from |mutes|, replacing an earlier one.
  void addMutes(const std::vector<std::pair<std::string, int64_t>>& mutes, bool = false);
  // Mutes the user of |mute| until its end unless the user is muted already.
  void addMute(const std::pair<std::string, uint64_t>& mute);
  // Ends the mute of |user| when there is one.
  void removeMute(const std::string& user);

  // Replaces the shared files with |files|, by file id; of two files with one id the first stays.
  void setSharedFiles(std::vector<std::shared_ptr<XQMucSharedFile>>&& files);
  // Adds |files|, each unless a file with its id is there already.
  void addSharedFiles(const std::vector<std::shared_ptr<XQMucSharedFile>>& files);
  // Adds |file| unless a file with its id is there already.
  void addSharedFile(std::shared_ptr<XQMucSharedFile> file);
  // Removes the file |fileId| when present.
  void removeSharedFile(std::string fileId);

  // Whether |user| is in the admin set.
  bool isAdmin(const std::string& user) const;
  // Whether |user| is neither the owner nor an admin, once the current user's role is known.
  bool isNormalMember(const std::string& user) const;

  using UserSet = XQSet<std::string>;

  // The members as one unchanging shared list in ascending byte order: made on the first read
  // after a change, then handed out without a copy until the members change again.
  std::shared_ptr<const std::vector<std::string>> membersSnapshot() const;
  // The number of members held, without building the list.
  size_t membersSize() const;

  mutable std::recursive_mutex mMutex;
  bool mIsChatroom;
  bool mDisabled = false;
  std::string mMucId;
  std::string mMucSubject;
  std::string mMucDescription;
  std::string mMucOwner;
  std::string mMucAnnouncement;
  std::shared_ptr<XQMucSetting> mMucSetting;
  int32_t mMembersCount = 0;
  bool mPushEnabled = false;
  bool mMessageBlocked = false;
  bool mAllMembersMuted = false;
  int32_t mMemberType = ROLE_UNKNOWN;
  int64_t mCreateTime = 0;           // ms since 1970
  bool mIsInWhiteList = false;
  int64_t mMuteUntilTimestamp = -1;  // ms since 1970; -1: not set
  UserSet mMembers;
  UserSet mBans;
  XQMap<std::string, uint64_t> mMutes;  // user to end of mute, ms since 1970
  UserSet mWhiteList;
  XQMap<std::string, std::shared_ptr<XQMucSharedFile>> mSharedFiles;  // by file id
  UserSet mAdmins;
  UserSet mOnlineAdmins;

 private:
  // The cached list of membersSnapshot(); dropped by every change of mMembers. Guarded by mMutex.
  mutable std::shared_ptr<const std::vector<std::string>> mMembersSnapshot;

  void replace(UserSet& set, const std::vector<std::string>& users);
  void insert(UserSet& set, const std::vector<std::string>& users);
  void erase(UserSet& set, const std::string& user);
};

}  // namespace tenvik
