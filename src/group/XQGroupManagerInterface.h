#pragma once
// The core group manager as the groups API sees it: the listeners, the joined-group list and the
// public lists, membership, administration and content operations. Every operation blocks the
// calling thread for its server requests and reports its outcome in the XQError it is given; a
// group returned together with an error is the caller's to look at after the error.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/XQBaseObject.h"
#include "foundation/XQError.h"
#include "src/group/XQGroupManagerListener.h"
#include "src/message/XQCallback.h"
#include "src/message/XQCursorResultRaw.h"
#include "src/message/XQGroup.h"
#include "src/message/XQMucSetting.h"
#include "src/message/XQMucSharedFile.h"
#include "src/message/XQPageResultRaw.h"

namespace tenvik {

class XQRequestReport;

class XQGroupManagerInterface {
 public:
  virtual ~XQGroupManagerInterface() = default;

  // ---- Listeners and the group objects ---------------------------------------------------------

  // Registers |listener| (not owned; a second add keeps one entry).
  virtual void addListener(XQGroupManagerListener* listener) = 0;
  virtual void removeListener(XQGroupManagerListener* listener) = 0;
  virtual void clearListeners() = 0;
  // Empties the joined-group list in memory and deletes every stored group; whether the store did.
  virtual bool cleanAllGroupsFromDB() = 0;
  // The one live group object of |groupId|, made empty when none lives.
  virtual std::shared_ptr<XQGroup> groupWithId(const std::string& groupId) = 0;

  // ---- Joined-group list and public lists ------------------------------------------------------

  // The joined groups, ordered by group id (loaded from the store the first time).
  virtual std::vector<std::shared_ptr<XQGroup>> allMyGroups(XQError& error) = 0;
  // Refills the joined-group list from the store and returns the stored groups in row order.
  virtual std::vector<std::shared_ptr<XQGroup>> loadAllMyGroupsFromDB() = 0;
  // Fetches every joined group from the server and replaces the joined-group list with them.
  virtual std::vector<std::shared_ptr<XQGroup>> fetchAllMyGroups(XQError& error) = 0;
  // Fetches page |pageNum| of |pageSize| joined groups and adds them to the joined-group list.
  virtual std::vector<std::shared_ptr<XQGroup>> fetchAllMyGroupsWithPage(int pageNum, int pageSize,
                                                                         XQError& error) = 0;
  // As above, asking for the member counts (|needAffiliations|) and the user's role (|needRole|).
  virtual std::vector<std::shared_ptr<XQGroup>> fetchAllMyGroupsWithPage(int pageNum, int pageSize,
                                                                         bool needAffiliations, bool needRole,
                                                                         XQError& error) = 0;
  // The number of joined groups on the server; -1 when it was not read.
  virtual int fetchMyGroupsCount(XQError& error) = 0;
  // |pageSize| public groups after |cursor|, with the cursor of the next page.
  virtual XQCursorResultRaw<std::shared_ptr<XQBaseObject>> fetchPublicGroupsWithCursor(const std::string& cursor,
                                                                                       int pageSize,
                                                                                       XQError& error) = 0;
  // Page |pageNum| of |pageSize| public groups with the server's count.
  virtual XQPageResultRaw<std::shared_ptr<XQBaseObject>> fetchPublicGroupsWithPage(int pageNum, int pageSize,
                                                                                   XQError& error) = 0;

  // ---- Membership --------------------------------------------------------------------------------

  // Creates a group named |subject| with |description|, |setting| and |members| (invited with
  // |welcome|), owned by the logged-in user.
  virtual std::shared_ptr<XQGroup> createGroup(const std::string& subject, const std::string& description,
                                               const std::string& welcome, const XQMucSetting& setting,
                                               const std::vector<std::string>& members, XQError& error) = 0;
  // Joins the open public group |groupId|.
  virtual std::shared_ptr<XQGroup> joinPublicGroup(const std::string& groupId, XQError& error) = 0;
  // Applies to the public group |groupId| as |nickname| with |message|.
  virtual std::shared_ptr<XQGroup> applyJoinPublicGroup(const std::string& groupId, const std::string& nickname,
                                                        const std::string& message, XQError& error) = 0;
  virtual void leaveGroup(const std::string& groupId, XQError& error) = 0;
  virtual void destroyGroup(const std::string& groupId, XQError& error) = 0;

  // ---- Administration --------------------------------------------------------------------------

  // Adds |members| to |groupId| with the invitation text |welcome|.
  virtual std::shared_ptr<XQGroup> addGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                                   const std::string& welcome, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> removeGroupMembers(const std::string& groupId,
                                                      const std::vector<std::string>& members, XQError& error) = 0;
  // Blocks |members|; |reason| is not sent.
  virtual std::shared_ptr<XQGroup> blockGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                                     XQError& error, const std::string& reason) = 0;
  virtual std::shared_ptr<XQGroup> unblockGroupMembers(const std::string& groupId,
                                                       const std::vector<std::string>& members, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> changeGroupSubject(const std::string& groupId, const std::string& subject,
                                                      XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> changeGroupDescription(const std::string& groupId, const std::string& description,
                                                          XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> changeGroupExtension(const std::string& groupId, const std::string& extension,
                                                        XQError& error) = 0;
  // Reads the details of |groupId| (and the first 200 members when |fetchMembers|) and
  // files the group in the caches; |report| is the caller's when given. Null only for an empty id.
  virtual std::shared_ptr<XQGroup> fetchGroupSpecification(const std::string& groupId, XQError& error,
                                                           bool fetchMembers,
                                                           std::shared_ptr<XQRequestReport> report) = 0;
  // |pageSize| member names after |cursor|, with the next page's cursor.
  virtual XQCursorResultRaw<std::string> fetchGroupMembers(const std::string& groupId, const std::string& cursor,
                                                          int pageSize, XQError& error,
                                                          std::shared_ptr<XQRequestReport> report) = 0;
  virtual std::vector<std::string> fetchGroupBans(const std::string& groupId, int pageNum, int pageSize,
                                                  XQError& error) = 0;
  // Finds the public group |groupId|.
  virtual std::shared_ptr<XQGroup> searchPublicGroup(const std::string& groupId, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> blockGroupMessage(const std::string& groupId, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> unblockGroupMessage(const std::string& groupId, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> acceptJoinGroupApplication(const std::string& groupId,
                                                              const std::string& applicant, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> declineJoinGroupApplication(const std::string& groupId,
                                                               const std::string& applicant,
                                                               const std::string& reason, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> acceptInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                                             XQError& error) = 0;
  virtual void declineInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                          const std::string& reason, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> transferGroupOwner(const std::string& groupId, const std::string& newOwner,
                                                      XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> addGroupAdmin(const std::string& groupId, const std::string& user,
                                                 XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> removeGroupAdmin(const std::string& groupId, const std::string& user,
                                                    XQError& error) = 0;
  // Mutes |members| for |muteDuration| ms.
  virtual std::shared_ptr<XQGroup> muteGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                                    int64_t muteDuration, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> unmuteGroupMembers(const std::string& groupId,
                                                      const std::vector<std::string>& members, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> addWhiteListMembers(const std::string& groupId,
                                                       const std::vector<std::string>& members, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> removeWhiteListMembers(const std::string& groupId,
                                                          const std::vector<std::string>& members,
                                                          XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> muteAllGroupMembers(const std::string& groupId, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> unmuteAllGroupMembers(const std::string& groupId, XQError& error) = 0;
  // (user, mute expiry in ms) of page |pageNum| of |pageSize|.
  virtual std::vector<std::pair<std::string, int64_t>> fetchGroupMutes(const std::string& groupId, int pageNum,
                                                                       int pageSize, XQError& error) = 0;
  virtual std::vector<std::string> fetchGroupWhiteList(const std::string& groupId, XQError& error) = 0;
  // Whether the logged-in user is on the allow list / the mute list of |groupId|.
  virtual bool fetchIsMemberInWhiteList(const std::string& groupId, XQError& error) = 0;
  virtual bool fetchIsMemberInMuteList(const std::string& groupId, XQError& error) = 0;

  // ---- Shared files and announcement -----------------------------------------------------------

  // Uploads the file at |filePath|; |callback| hears of progress and the outcome on the callback
  // thread. Null on failure.
  virtual std::shared_ptr<XQMucSharedFile> uploadGroupSharedFile(const std::string& groupId,
                                                                 const std::string& filePath,
                                                                 std::shared_ptr<XQCallback> callback,
                                                                 XQError& error) = 0;
  virtual std::vector<std::shared_ptr<XQMucSharedFile>> fetchGroupSharedFiles(const std::string& groupId, int pageNum,
                                                                              int pageSize, XQError& error) = 0;
  // Downloads the shared file |sharedFileId| to |filePath|.
  virtual std::shared_ptr<XQGroup> downloadGroupSharedFile(const std::string& groupId, const std::string& filePath,
                                                           const std::string& sharedFileId,
                                                           std::shared_ptr<XQCallback> callback, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> deleteGroupSharedFile(const std::string& groupId, const std::string& sharedFileId,
                                                         XQError& error) = 0;
  virtual std::string fetchGroupAnnouncement(const std::string& groupId, XQError& error) = 0;
  virtual std::shared_ptr<XQGroup> updateGroupAnnouncement(const std::string& groupId,
                                                           const std::string& announcement, XQError& error) = 0;

  // ---- Member attributes -------------------------------------------------------------------------

  // The attributes (of |keys|, all when empty) of the members |userIds| of |groupId|, by member.
  virtual std::unordered_map<std::string, std::unordered_map<std::string, std::string>> fetchMemberAttributes(
      const std::string& groupId, const std::vector<std::string>& userIds, const std::vector<std::string>& keys,
      XQError& error) = 0;
  // Sets |attributes| of the member |userId| of |groupId|.
  virtual void setMemberAttributes(const std::string& groupId, const std::string& userId,
                                   const std::unordered_map<std::string, std::string>& attributes,
                                   XQError& error) = 0;
};

}  // namespace tenvik
