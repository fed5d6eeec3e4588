// The group manager's operations on a joined group: attributes, member lists, roles, mutes, the
// allow list, message blocking, list reads, shared files and the announcement. Each runs the
// joined-group check first and makes its request only when the check passed.
#include <optional>

#include "src/group/XQGroupManager.h"

namespace tenvik {

namespace {

// Tested after the joined-group check and again after a request, because both report through the
// same error object rather than by a return value.
bool failed(const XQError& error) { return error.mErrorCode != XQError::EM_NO_ERROR; }

}  // namespace

// Shared frame for most of the operations below: opens an Operation, runs the check, runs the step
// at most once and closes with whatever error the check or the step left. The step runs before
// this returns, so callers may capture their locals and the error by reference. The returned group
// is what the check gave, so it can be non-null even when error is set; callers must read error to
// learn the outcome.
std::shared_ptr<XQGroup> XQGroupManager::joinedGroupOperation(const std::string& groupId,
                                                              XQReportEvent::OperationType type, XQError& error,
                                                              const std::function<void(const std::shared_ptr<XQGroup>&, Operation&)>& step) {
  Operation operation(type);
  std::shared_ptr<XQGroup> group = getValidJoinedGroupById(groupId, error, operation.report);
  // Both conditions are needed: a step dereferences group without testing it, and a group can come
  // back together with an error. A null group without an error skips the step quietly.
  if (!failed(error) && group) step(group, operation);
  // Reached after a failed check and after an early return inside the step as well, since such a
  // return leaves only the lambda.
  operation.close(error);
  return group;
}

// ---- Generic operations --------------------------------------------------------------------------------

std::shared_ptr<XQGroup> XQGroupManager::changeGroupAttribute(const std::string& groupId, int type,
                                                              const std::string& value, XQError& error) {
  // Compares the requested value with the one the local group object holds and makes the request
  // only if they differ. The attribute arrives as a plain int, so the switch also serves as its
  // validation.
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_CHANGE_GROUPATTRIBUTE, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                std::string current;
                                // Picks the local value that belongs to the attribute. A new
                                // attribute type needs a case here, or it ends in the default
                                // branch and is rejected before any request.
                                switch (type) {
                                  case XQMucManager::NAME:
                                    current = group->groupSubject();
                                    break;
                                  case XQMucManager::DESCRIPTION:
                                    current = group->groupDescription();
                                    break;
                                  case XQMucManager::EXTENSION:
                                    // Without a settings object current stays empty, so setting an
                                    // empty extension on such a group counts as no change and
                                    // sends nothing.
                                    if (auto setting = group->groupSetting()) current = setting->ext();
                                    break;
                                  default:
                                    // The error is set after the check passed, so the caller gets
                                    // the group back along with USER_ILLEGAL_ARGUMENT, and the
                                    // report is closed with that code.
                                    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT);
                                    return;
                                }
                                // With a subject of "Team" and a value of "Team" the step ends
                                // here: no request, no database write, and error still shows
                                // success. The comparison uses the local copy, not a fresh read.
                                if (current == value) return;
                                // The cast sees only NAME, DESCRIPTION or EXTENSION, because the
                                // default branch has already returned for other numbers.
                                mMucManager->changeMucAttribute(&group->mucPrivate(),
                                                                static_cast<XQMucManager::MucAttributeType>(type),
                                                                value, error, operation.report);
                                // Must follow the request: updateGroup is handed the group, not
                                // value, so it can store only what the group holds by then. The
                                // result of the write is not looked at, so a failed write leaves
                                // error as it was. The database pointer may be null, in which case
                                // nothing is stored.
                                if (!failed(error) && mDatabase) mDatabase->updateGroup(group);
                              });
}

// Common path for the member-list changes that differ only in the operation code. The welcome text
// is passed along for whichever operation is asked; of the callers here, addGroupMembers supplies
// one and the others give an empty string.
std::shared_ptr<XQGroup> XQGroupManager::groupListOperation(const std::string& groupId,
                                                            XQMucManager::MucListOperationType listOperation,
                                                            const std::vector<std::string>& members, XQError& error,
                                                            const std::string& welcome) {
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_GROUPLIST_OPERATION, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                // Nothing to change, so no request and no error. As this test sits
                                // inside the step, an empty list for a group that fails the check
                                // still reports the check's error.
                                if (members.empty()) return;
                                mMucManager->mucProcessOccupants(&group->mucPrivate(), members, listOperation, error,
                                                                 operation.report, welcome);
                                if (!failed(error) && mDatabase) mDatabase->updateGroup(group);
                              });
}

// Common path for ownership and admin changes, which act on one user at a time.
std::shared_ptr<XQGroup> XQGroupManager::groupRoleOperation(const std::string& groupId,
                                                            XQMucManager::MucRoleOperationType roleOperation,
                                                            const std::string& user, XQError& error) {
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_GROUPROLE_OPERATION, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                // Naming the logged-in user is a quiet no-op: no request, no
                                // database write, and error stays clear. A caller cannot tell this
                                // from a completed change by looking at error alone.
                                if (user == loginUser()) return;
                                mMucManager->mucRoleOperation(&group->mucPrivate(), roleOperation, user, error,
                                                              operation.report);
                                if (!failed(error) && mDatabase) mDatabase->updateGroup(group);
                              });
}

// ---- Attributes, member lists and roles -------------------------------------------------------------------

std::shared_ptr<XQGroup> XQGroupManager::changeGroupSubject(const std::string& groupId, const std::string& subject,
                                                            XQError& error) {
  // NAME is the attribute that changeGroupAttribute compares with groupSubject().
  return changeGroupAttribute(groupId, XQMucManager::NAME, subject, error);
}

std::shared_ptr<XQGroup> XQGroupManager::changeGroupDescription(const std::string& groupId,
                                                                const std::string& description, XQError& error) {
  return changeGroupAttribute(groupId, XQMucManager::DESCRIPTION, description, error);
}

std::shared_ptr<XQGroup> XQGroupManager::changeGroupExtension(const std::string& groupId,
                                                              const std::string& extension, XQError& error) {
  return changeGroupAttribute(groupId, XQMucManager::EXTENSION, extension, error);
}

std::shared_ptr<XQGroup> XQGroupManager::addGroupMembers(const std::string& groupId,
                                                         const std::vector<std::string>& members,
                                                         const std::string& welcome, XQError& error) {
  // The list goes through removeLoginUserAndDuplicate before the joined-group check. If nothing is
  // left after it, groupListOperation returns without a request.
  return groupListOperation(groupId, XQMucManager::ADD_MEMBERS, removeLoginUserAndDuplicate(members), error, welcome);
}

std::shared_ptr<XQGroup> XQGroupManager::removeGroupMembers(const std::string& groupId,
                                                            const std::vector<std::string>& members, XQError& error) {
  return groupListOperation(groupId, XQMucManager::REMOVE_MEMBERS, removeLoginUserAndDuplicate(members), error, "");
}

std::shared_ptr<XQGroup> XQGroupManager::blockGroupMembers(const std::string& groupId,
                                                           const std::vector<std::string>& members, XQError& error,
                                                           const std::string& reason) {
  (void)reason;
  return groupListOperation(groupId, XQMucManager::BLOCK_MEMBERS, removeLoginUserAndDuplicate(members), error, "");
}

std::shared_ptr<XQGroup> XQGroupManager::unblockGroupMembers(const std::string& groupId,
                                                             const std::vector<std::string>& members, XQError& error) {
  return groupListOperation(groupId, XQMucManager::UNBLOCK_MEMBERS, removeLoginUserAndDuplicate(members), error, "");
}

std::shared_ptr<XQGroup> XQGroupManager::unmuteGroupMembers(const std::string& groupId,
                                                            const std::vector<std::string>& members, XQError& error) {
  // The list is handed on as given, unlike in the add, remove, block and unblock calls, so the
  // logged-in user and repeated names stay in it.
  return groupListOperation(groupId, XQMucManager::UNMUTE_MEMBERS, members, error, "");
}

std::shared_ptr<XQGroup> XQGroupManager::removeWhiteListMembers(const std::string& groupId,
                                                                const std::vector<std::string>& members,
                                                                XQError& error) {
  // Also passes the list unfiltered, so the logged-in user can be named here.
  return groupListOperation(groupId, XQMucManager::REMOVE_WHITELIST, members, error, "");
}

std::shared_ptr<XQGroup> XQGroupManager::transferGroupOwner(const std::string& groupId, const std::string& newOwner,
                                                            XQError& error) {
  // Goes through the own-user test in groupRoleOperation, so naming the logged-in user as the new
  // owner sends nothing and reports no error.
  return groupRoleOperation(groupId, XQMucManager::ASSIGN_OWNER, newOwner, error);
}

std::shared_ptr<XQGroup> XQGroupManager::addGroupAdmin(const std::string& groupId, const std::string& user,
                                                       XQError& error) {
  return groupRoleOperation(groupId, XQMucManager::ADD_ADMIN, user, error);
}

std::shared_ptr<XQGroup> XQGroupManager::removeGroupAdmin(const std::string& groupId, const std::string& user,
                                                          XQError& error) {
  return groupRoleOperation(groupId, XQMucManager::REMOVE_ADMIN, user, error);
}

// ---- Mutes, allow list, message blocking ------------------------------------------------------------------

std::shared_ptr<XQGroup> XQGroupManager::muteGroupMembers(const std::string& groupId,
                                                          const std::vector<std::string>& members,
                                                          int64_t muteDuration, XQError& error) {
  // Does not go through groupListOperation, because the request carries a duration that the shared
  // path has no parameter for. The list and the duration are forwarded unchecked, and an empty
  // list is not stopped here as it is there.
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_MUTE_MEMBERS, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                mMucManager->muteOccupants(&group->mucPrivate(), members, muteDuration, error,
                                                           operation.report);
                                if (!failed(error) && mDatabase) mDatabase->updateGroup(group);
                              });
}

std::shared_ptr<XQGroup> XQGroupManager::addWhiteListMembers(const std::string& groupId,
                                                             const std::vector<std::string>& members,
                                                             XQError& error) {
  // Makes its own request instead of using groupListOperation. No database write follows, whereas
  // removeWhiteListMembers stores the group through the shared path.
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_ADD_WHITELIST, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                mMucManager->addWhiteList(&group->mucPrivate(), members, error, operation.report);
                              });
}

std::shared_ptr<XQGroup> XQGroupManager::muteAllGroupMembers(const std::string& groupId, XQError& error) {
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_MUTE_ALLMEMBERS, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                mMucManager->muteAllMembers(&group->mucPrivate(), error, operation.report);
                                if (!failed(error) && mDatabase) {
                                  // Writes just the all-muted flag instead of the whole group. The
                                  // flag is read back from the group after the request rather than
                                  // assumed to be true, so the stored value matches the object in
                                  // memory.
                                  mDatabase->updateGroupAllMuted(groupId, group->groupAllMembersMuted());
                                }
                              });
}

std::shared_ptr<XQGroup> XQGroupManager::unmuteAllGroupMembers(const std::string& groupId, XQError& error) {
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_UNMUTE_ALLMEMBERS, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                mMucManager->unmuteAllMembers(&group->mucPrivate(), error, operation.report);
                                if (!failed(error) && mDatabase) {
                                  // Same read-back as in muteAllGroupMembers: the stored flag is
                                  // what the group holds after the request, not a fixed false.
                                  mDatabase->updateGroupAllMuted(groupId, group->groupAllMembersMuted());
                                }
                              });
}

std::shared_ptr<XQGroup> XQGroupManager::blockGroupMessage(const std::string& groupId, XQError& error) {
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_BLOCK_MESSAGE, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                // The flag selects the direction: true blocks messages here, and
                                // unblockGroupMessage calls the same function with false.
                                mMucManager->mucBlockMessageOperation(&group->mucPrivate(), true, error,
                                                                      operation.report);
                                if (!failed(error) && mDatabase) mDatabase->updateGroup(group);
                              });
}

std::shared_ptr<XQGroup> XQGroupManager::unblockGroupMessage(const std::string& groupId, XQError& error) {
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_UNBLOCK_MESSAGE, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                mMucManager->mucBlockMessageOperation(&group->mucPrivate(), false, error,
                                                                      operation.report);
                                if (!failed(error) && mDatabase) mDatabase->updateGroup(group);
                              });
}

// ---- List reads -------------------------------------------------------------------------------------------

XQCursorResultRaw<std::string> XQGroupManager::fetchGroupMembers(const std::string& groupId, const std::string& cursor,
                                                                int pageSize, XQError& error,
                                                                std::shared_ptr<XQRequestReport> report) {
  // Passes no refused pointer, so a database write that fails after a good fetch goes unnoticed by
  // this method's callers.
  return readMembersPage(groupId, cursor, pageSize, error, report, nullptr);
}

// Reads one page of members and works with either a caller's report or one of its own. A report
// passed in is left open, since closing it is then up to the caller. When refused is given, it
// tells whether an open database turned down the write; it is only ever set to true, so the caller
// must start it at false.
XQCursorResultRaw<std::string> XQGroupManager::readMembersPage(const std::string& groupId, const std::string& cursor,
                                                               int pageSize, XQError& error,
                                                               std::shared_ptr<XQRequestReport> report,
                                                               bool* refused) {
  // Taken before report is replaced below; afterwards report is non-null in both cases and could
  // no longer tell who owns it. From then on, whether owned holds a value carries that answer.
  const bool ownsReport = !report;
  std::optional<Operation> owned;
  if (ownsReport) {
    owned.emplace(XQReportEvent::GROUP_FETCH_MEMEBERS);
    report = owned->report;
  }
  std::shared_ptr<XQGroup> group = getValidJoinedGroupById(groupId, error, report);
  if (failed(error)) {
    // This method does not use joinedGroupOperation, so it must close its own report on both
    // exits.
    if (owned) owned->close(error);
    if (!group) return {};
    // With a failed check but a known group, the caller gets the members held locally and an empty
    // cursor. Error remains set, which is how to tell this list from a fetched page.
    return XQCursorResultRaw<std::string>(group->groupMembers(), "");
  }
  std::vector<std::string> names;
  // The cursor works in both directions: the request gets it as the starting point and may move it
  // on, and the result carries it back. A copy is needed because the parameter is const. If there
  // is no group and no error, it returns unchanged with an empty page.
  std::string next = cursor;
  if (group) {
    mMucManager->fetchMucMembersWithCursor(&group->mucPrivate(), next, pageSize, names, error, report);
    // The order of the terms matters. updateGroup runs inside the condition and must come before
    // the test of refused; the other way round, a call without that pointer would skip the write
    // altogether. isOpen is asked only after a failed write, so a failure on a closed database is
    // not flagged as refused.
    if (!failed(error) && mDatabase && !mDatabase->updateGroup(group) && refused && mDatabase->isOpen()) {
      *refused = true;
    }
  }
  if (owned) owned->close(error);
  return XQCursorResultRaw<std::string>(names, next);
}

// Returns the fetched page when the request ran, and the locally held bans when the check stopped
// it but still gave a group.
std::vector<std::string> XQGroupManager::fetchGroupBans(const std::string& groupId, int pageNum, int pageSize,
                                                        XQError& error) {
  std::vector<std::string> bans;
  bool checked = false;
  std::shared_ptr<XQGroup> group = joinedGroupOperation(
      groupId, XQReportEvent::GROUP_FETCH_BANS, error, [&](const std::shared_ptr<XQGroup>& joined, Operation& operation) {
        // Marks that the step ran. Error alone could not show this, because it is set both by a
        // failed check and by a failed request.
        checked = true;
        mMucManager->fetchMucBans(&joined->mucPrivate(), pageNum, pageSize, bans, error, operation.report);
        if (!failed(error) && mDatabase) mDatabase->updateGroup(joined);
      });
  // If the check fails for a group holding three bans, those three are returned with error set. If
  // the check passes and the request fails, the result is whatever the request left in bans, not
  // the local list.
  if (!checked && group) return group->groupBans();
  return bans;
}

// Follows the same pattern as fetchGroupBans, with a number paired to each name.
std::vector<std::pair<std::string, int64_t>> XQGroupManager::fetchGroupMutes(const std::string& groupId, int pageNum,
                                                                             int pageSize, XQError& error) {
  std::vector<std::pair<std::string, int64_t>> mutes;
  bool checked = false;
  std::shared_ptr<XQGroup> group = joinedGroupOperation(
      groupId, XQReportEvent::GROUP_FETCH_MUTES, error, [&](const std::shared_ptr<XQGroup>& joined, Operation& operation) {
        checked = true;
        mMucManager->fetchMucMutes(&joined->mucPrivate(), pageNum, pageSize, mutes, error, operation.report);
        if (!failed(error) && mDatabase) mDatabase->updateGroup(joined);
      });
  // The local mutes stand in only when the step never ran; a failed request does not fall back to
  // them.
  if (!checked && group) return group->groupMutes();
  return mutes;
}

// Takes no page arguments and, unlike the ban and mute reads, does not write the group to the
// database after a good fetch.
std::vector<std::string> XQGroupManager::fetchGroupWhiteList(const std::string& groupId, XQError& error) {
  std::vector<std::string> list;
  bool checked = false;
  std::shared_ptr<XQGroup> group = joinedGroupOperation(
      groupId, XQReportEvent::GROUP_FETCH_WHITELIST, error, [&](const std::shared_ptr<XQGroup>& joined, Operation& operation) {
        checked = true;
        mMucManager->fetchMucWhiteList(&joined->mucPrivate(), list, error, operation.report);
      });
  // Local entries are returned only if the check stopped the request, and error is set in that
  // case.
  if (!checked && group) return group->groupWhiteList();
  return list;
}

// Starts from false, so false can mean "not in the list" or "could not ask"; callers must read
// error before relying on it. It is reported under the same type as fetchGroupWhiteList, so the
// two cannot be told apart by that type.
bool XQGroupManager::fetchIsMemberInWhiteList(const std::string& groupId, XQError& error) {
  bool answer = false;
  joinedGroupOperation(groupId, XQReportEvent::GROUP_FETCH_WHITELIST, error,
                       [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                         mMucManager->fetchMucIsMemberInWhiteList(&group->mucPrivate(), answer, error,
                                                                  operation.report);
                       });
  return answer;
}

// As with the allow-list question, a false answer counts only when error is clear. The report type
// is shared with fetchGroupMutes.
bool XQGroupManager::fetchIsMemberInMuteList(const std::string& groupId, XQError& error) {
  bool answer = false;
  joinedGroupOperation(groupId, XQReportEvent::GROUP_FETCH_MUTES, error, [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
    mMucManager->fetchMucIsMemberInMuteList(&group->mucPrivate(), answer, error, operation.report);
  });
  return answer;
}

// ---- Shared files and announcement ------------------------------------------------------------------------

std::shared_ptr<XQMucSharedFile> XQGroupManager::uploadGroupSharedFile(const std::string& groupId,
                                                                       const std::string& filePath,
                                                                       std::shared_ptr<XQCallback> callback,
                                                                       XQError& error) {
  // Filled in through the reference captured by the step, so it stays null if the check fails.
  std::shared_ptr<XQMucSharedFile> file;
  joinedGroupOperation(groupId, XQReportEvent::GROUP_UPLOAD_SHAREDFILE, error,
                       [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                         // The callback is handed over only here. When the check fails it never
                         // reaches the request, so the caller must learn of that failure from
                         // error.
                         mMucManager->mucUploadSharedFile(&group->mucPrivate(), filePath, callback, mCallbackThread,
                                                          file, error, operation.report);
                       });
  // Drops any file object the request may have filled in before it failed, so a caller gets a file
  // only together with a clear error.
  if (failed(error)) return nullptr;
  return file;
}

std::vector<std::shared_ptr<XQMucSharedFile>> XQGroupManager::fetchGroupSharedFiles(const std::string& groupId,
                                                                                    int pageNum, int pageSize,
                                                                                    XQError& error) {
  // A failed check leaves this report open.
  Operation operation(XQReportEvent::GROUP_FETCH_SHAREDFILE);
  std::shared_ptr<XQGroup> group = getValidJoinedGroupById(groupId, error, operation.report);
  // A failed check returns the files the group already holds, or an empty list if no group came
  // back. Error stays set in both cases.
  if (failed(error)) return group ? group->groupSharedFiles() : std::vector<std::shared_ptr<XQMucSharedFile>>();
  std::vector<std::shared_ptr<XQMucSharedFile>> files;
  // A null group without an error skips the request, and the result is then an empty list.
  if (group) mMucManager->fetchMucSharedFiles(&group->mucPrivate(), pageNum, pageSize, files, error, operation.report);
  operation.close(error);
  return files;
}

std::shared_ptr<XQGroup> XQGroupManager::downloadGroupSharedFile(const std::string& groupId,
                                                                 const std::string& filePath,
                                                                 const std::string& sharedFileId,
                                                                 std::shared_ptr<XQCallback> callback,
                                                                 XQError& error) {
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_DOWNLOAD_SHAREDFILE, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                // The id goes before the path here, the reverse of this method's
                                // own parameters. Both are strings, so swapping them would still
                                // compile.
                                mMucManager->mucDownloadSharedFiles(&group->mucPrivate(), sharedFileId, filePath,
                                                                    callback, mCallbackThread, error,
                                                                    operation.report);
                              });
}

std::shared_ptr<XQGroup> XQGroupManager::deleteGroupSharedFile(const std::string& groupId,
                                                               const std::string& sharedFileId, XQError& error) {
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_DELETE_SHAREDFILE, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                // No database write follows the deletion; the returned group holds
                                // whatever the request left in it.
                                mMucManager->mucDeleteSharedFile(&group->mucPrivate(), sharedFileId, error,
                                                                 operation.report);
                              });
}

// An empty result can mean an empty announcement or a check or request that failed, so error has
// to be read with it. There is no fallback to a locally held text as in the list reads.
std::string XQGroupManager::fetchGroupAnnouncement(const std::string& groupId, XQError& error) {
  std::string announcement;
  joinedGroupOperation(groupId, XQReportEvent::GROUP_FETCH_ANNOUNCEMENT, error,
                       [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                         mMucManager->fetchMucAnnouncement(&group->mucPrivate(), announcement, error, operation.report);
                       });
  return announcement;
}

std::shared_ptr<XQGroup> XQGroupManager::updateGroupAnnouncement(const std::string& groupId,
                                                                 const std::string& announcement, XQError& error) {
  return joinedGroupOperation(groupId, XQReportEvent::GROUP_UPDATE_ANNOUNCEMENT, error,
                              [&](const std::shared_ptr<XQGroup>& group, Operation& operation) {
                                // Sends the text without comparing it with the current one, unlike
                                // changeGroupAttribute, so repeating the same announcement makes a
                                // new request. The database is not written here.
                                mMucManager->updateMucAnnouncement(&group->mucPrivate(), announcement, error,
                                                                   operation.report);
                              });
}

}  // namespace tenvik
