// Room lists, creation, destruction, settings, details, members, roles, mutes, the allow
// and block lists and the announcement: each a blocking REST call through the manager's
// XQMucManager, behind the gate that finds the joined room or checks membership first.
#include <chrono>

#include "foundation/XQTimeUtil.h"
#include "src/chatroom/XQChatroomManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/session/XQSessionLoginStateInterface.h"

namespace tenvik {
namespace {

using Clock = std::chrono::steady_clock;

// Page size of the member read that fetchChatroomSpecification does on request. That read asks for
// one page, so in a room of 450 members it requests the first 200, and the others have to be read
// through fetchChatroomMembers with a cursor.
constexpr int kMembersPageSize = 200;

// Opens the report of an operation and closes it when asked, with the time since it opened.
class OperationReport {
 public:
  // The clock starts here, so an object made at the top of a method also counts the time spent in
  // the login or membership check, not just the REST call.
  explicit OperationReport(XQReportEvent::OperationType type)
      : mReport(std::make_shared<XQRequestReport>(type)), mStart(Clock::now()) {}
  // Shared, so the manager calls below can add to the same report that close() later finishes.
  std::shared_ptr<XQRequestReport> get() const { return mReport; }
  // Reads the error as it stands at the moment of the call, so it belongs after the last step that
  // can change the error. Destruction does not close the report, and a second call would report
  // the operation again.
  void close(const XQError& error) { mReport->reportOperationInfo(XQTimeUtil::millisecondsSince(mStart), error.mErrorCode, error.mDescription); }

 private:
  std::shared_ptr<XQRequestReport> mReport;
  // A steady clock keeps the measured time right when the system time is changed during a request.
  Clock::time_point mStart;
};

// Narrows the manager's general objects to chatrooms by a runtime cast. A null pointer or an
// object of another type fails the cast and is left out, so the result can be shorter than the
// input; the order is kept.
std::vector<std::shared_ptr<XQChatroom>> roomsOf(const std::vector<std::shared_ptr<XQBaseObject>>& objects) {
  std::vector<std::shared_ptr<XQChatroom>> rooms;
  for (const auto& object : objects) {
    if (auto room = std::dynamic_pointer_cast<XQChatroom>(object)) rooms.push_back(room);
  }
  return rooms;
}

}  // namespace

// ---- Lists -------------------------------------------------------------------------------------

std::vector<std::shared_ptr<XQChatroom>> XQChatroomManager::fetchAllChatrooms(XQError& error) {
  OperationReport report(XQReportEvent::CHATROOM_FETCH_ALLCHATROOMS);
  std::vector<std::shared_ptr<XQChatroom>> result;
  // Without a login no request goes out: the caller gets an empty list and USER_NOT_LOGIN, and the
  // refused attempt is still reported. The two paged reads below begin with the same check.
  if (mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    report.close(error);
    return result;
  }
  std::vector<std::shared_ptr<XQBaseObject>> list;
  // Needed as an output argument of the page call; this method does not hand it on.
  int count = 0;
  mMucManager->fetchMucsByPage(0, 0, true, list, count, error, report.get());
  result = roomsOf(list);
  // Runs after a successful read, while the list still holds shared pointers to the rooms that
  // were just read. A failed read says nothing about which rooms exist, so it skips this step.
  if (error.mErrorCode == XQError::EM_NO_ERROR) clearReleasedChatrooms();
  report.close(error);
  return result;
}

// Reads one page of rooms and returns it with the cursor the manager wrote for it. Unlike
// fetchAllChatrooms, the objects stay typed as XQBaseObject, so a caller who needs XQChatroom has
// to cast them.
XQCursorResultRaw<std::shared_ptr<XQBaseObject>> XQChatroomManager::fetchChatroomsWithCursor(const std::string& cursor,
                                                                                             int pageSize,
                                                                                             XQError& error) {
  OperationReport report(XQReportEvent::CHATROOM_FETCH_CHATROOMSWITHCURSOR);
  XQCursorResultRaw<std::shared_ptr<XQBaseObject>> result;
  if (mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    report.close(error);
    return result;
  }
  // The page and its cursor are written straight into the result, while the caller's own cursor is
  // const and stays as it was.
  mMucManager->fetchMucsByCursor(cursor, pageSize, true, result.result, result.cursor, error, report.get());
  if (error.mErrorCode == XQError::EM_NO_ERROR) clearReleasedChatrooms();
  report.close(error);
  return result;
}

// Reads rooms by page number instead of cursor. The entries are XQBaseObject pointers here too,
// and the count comes from the manager, not from the size of the returned page.
XQPageResultRaw<std::shared_ptr<XQBaseObject>> XQChatroomManager::fetchChatroomsWithPage(int pageNumber, int pageSize,
                                                                                         XQError& error) {
  OperationReport report(XQReportEvent::CHATROOM_FETCH_CHATROOMSWITHPAGE);
  XQPageResultRaw<std::shared_ptr<XQBaseObject>> result;
  if (mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    report.close(error);
    return result;
  }
  int count = 0;
  mMucManager->fetchMucsByPage(pageNumber, pageSize, true, result.result, count, error, report.get());
  // Copied even when the request failed, in which case it is 0 unless the manager wrote something
  // else.
  result.count = count;
  if (error.mErrorCode == XQError::EM_NO_ERROR) clearReleasedChatrooms();
  report.close(error);
  return result;
}

// ---- Creation, destruction, settings -----------------------------------------------------------

std::shared_ptr<XQChatroom> XQChatroomManager::createChatroom(const std::string& subject,
                                                              const std::string& description,
                                                              const std::string& message, const XQMucSetting& setting,
                                                              const std::vector<std::string>& members,
                                                              XQError& error) {
  OperationReport report(XQReportEvent::CHATROOM_CREATECHATROOM);
  std::shared_ptr<XQChatroom> room;
  // An invalid session leaves the room null, and the error set by the check goes into the report
  // below.
  if (mSessionManager->checkSessionStatusValid(error, report.get())) {
    std::string roomId;
    // The login user and repeated names are taken out of the member list before it is sent. The
    // call fills roomId, which the details read below needs.
    mMucManager->mucCreate(subject, description, setting, removeLoginUserAndDuplicate(members), message, roomId,
                           error, report.get());
    // The room exists on the server once it is created: a failed details read still hands it out.
    if (error.mErrorCode == XQError::EM_NO_ERROR) room = fetchChatroomSpecification(roomId, error, false, report.get());
  }
  report.close(error);
  return room;
}

// Shared frame of most operations on a joined room: open a report, look the room up, run the call
// if the lookup passed, close the report with whatever error is left. The call runs before this
// method returns, which is why the lambdas below may capture their locals by reference. The room
// is returned even if the call failed, and also if the lookup set an error but still found a room,
// so callers must look at the error rather than at the pointer.
std::shared_ptr<XQChatroom> XQChatroomManager::gated(
    const std::string& roomId, XQReportEvent::OperationType type, XQError& error,
    const std::function<void(std::shared_ptr<XQChatroom> room, std::shared_ptr<XQRequestReport> report)>& call) {
  OperationReport report(type);
  auto room = getValidJoinedChatroomById(roomId, error, report.get());
  if (error.mErrorCode == XQError::EM_NO_ERROR && room) call(room, report.get());
  report.close(error);
  return room;
}

void XQChatroomManager::destroyChatroom(const std::string& roomId, XQError& error) {
  gated(roomId, XQReportEvent::CHATROOM_DESTORYCHATROOM, error, [&](auto room, auto report) {
    mMucManager->mucDestroy(&room->mucPrivate(), error, report);
    // The local entry goes after the server has confirmed. If the request fails, the room stays in
    // the local list and the call can be repeated.
    if (error.mErrorCode == XQError::EM_NO_ERROR) removeMyChatroom(roomId, true);
  });
}

// Changes one attribute, but first compares the wanted value with the one held locally. Setting
// the subject "Lobby" on a room whose local subject is already "Lobby" sends nothing and finishes
// without an error. The comparison knows just the local copy, so a change made elsewhere that has
// not arrived yet is not noticed here.
std::shared_ptr<XQChatroom> XQChatroomManager::changeChatroomAttribute(const std::string& roomId,
                                                                       XQMucManager::MucAttributeType type,
                                                                       const std::string& value, XQError& error) {
  OperationReport report(XQReportEvent::CHATROOM_CHANGE_ATTRIBUTE);
  auto room = getValidJoinedChatroomById(roomId, error, report.get());
  if (error.mErrorCode != XQError::EM_NO_ERROR || !room) {
    report.close(error);
    return room;
  }
  std::string current;
  switch (type) {
    case XQMucManager::EXTENSION: {
      auto setting = room->chatroomSetting();
      // The extension is part of the room's settings, which may be absent. The current value then
      // stays empty, so asking for an empty extension sends no request while any other text does.
      if (setting) current = setting->ext();
      break;
    }
    case XQMucManager::DESCRIPTION:
      current = room->chatroomDescription();
      break;
    case XQMucManager::NAME:
      current = room->chatroomSubject();
      break;
    default:
      error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT);
      return room;
  }
  // On failure the error goes to the caller through the same argument, and the room is still
  // returned.
  if (current != value) mMucManager->changeMucAttribute(&room->mucPrivate(), type, value, error, report.get());
  report.close(error);
  return room;
}

std::shared_ptr<XQChatroom> XQChatroomManager::changeChatroomSubject(const std::string& roomId,
                                                                     const std::string& subject, XQError& error) {
  return changeChatroomAttribute(roomId, XQMucManager::NAME, subject, error);
}

std::shared_ptr<XQChatroom> XQChatroomManager::changeChatroomDescription(const std::string& roomId,
                                                                         const std::string& description,
                                                                         XQError& error) {
  return changeChatroomAttribute(roomId, XQMucManager::DESCRIPTION, description, error);
}

std::shared_ptr<XQChatroom> XQChatroomManager::changeChatroomExtension(const std::string& roomId,
                                                                       const std::string& extension, XQError& error) {
  return changeChatroomAttribute(roomId, XQMucManager::EXTENSION, extension, error);
}

std::shared_ptr<XQChatroom> XQChatroomManager::updateChatroomAnnouncement(const std::string& roomId,
                                                                          const std::string& announcement,
                                                                          XQError& error) {
  return gated(roomId, XQReportEvent::CHATROOM_UPDATE_ANNOUNCEMENT, error, [&](auto room, auto report) {
    mMucManager->updateMucAnnouncement(&room->mucPrivate(), announcement, error, report);
  });
}

// The text comes back through a local that the lambda fills. An empty result can mean an empty
// announcement or a failure; the error tells them apart.
std::string XQChatroomManager::fetchChatroomAnnouncement(const std::string& roomId, XQError& error) {
  std::string announcement;
  gated(roomId, XQReportEvent::CHATROOM_FETCH_ANNOUNCEMENT, error, [&](auto room, auto report) {
    mMucManager->fetchMucAnnouncement(&room->mucPrivate(), announcement, error, report);
  });
  // Drops whatever the manager may have written before it failed, so a failed read never returns
  // partial text.
  if (error.mErrorCode != XQError::EM_NO_ERROR) announcement.clear();
  return announcement;
}

// ---- Details and members -----------------------------------------------------------------

std::shared_ptr<XQChatroom> XQChatroomManager::fetchChatroomSpecification(const std::string& roomId, XQError& error,
                                                                          bool fetchMembers,
                                                                          std::shared_ptr<XQRequestReport> report) {
  // Rejected before a report is opened, so an empty id produces none here.
  if (roomId.empty()) {
    error.setErrorCode(XQError::CHATROOM_INVALID_ID);
    return nullptr;
  }
  // Works on the object that chatroomWithId gives for the id rather than going through the
  // joined-room lookup, so details can also be read for a room the user has not joined.
  auto room = chatroomWithId(roomId);
  // Stays null when the caller supplied a report; the test at the end uses this to decide who
  // closes it.
  std::unique_ptr<OperationReport> own;
  if (!report) {
    own = std::make_unique<OperationReport>(XQReportEvent::CHATROOM_FETCH_SPECIFICATION);
    report = own->get();
  }
  // Must be made before the request is sent: it stands for the login that asked, and the write
  // further down is checked against it. Made after the answer, it would match whichever login is
  // current by then.
  const XQLoginUserCheck login(mConfigManager);
  // The steps sit in a lambda called on the spot, so each early return inside it still reaches the
  // closing of the report below.
  [&] {
    if (!mSessionManager->checkSessionStatusValid(error, report)) return;
    mMucManager->fetchMucSpecification(&room->mucPrivate(), error, report);
    if (error.mErrorCode != XQError::EM_NO_ERROR) return;
    // A member type of zero or above is taken as belonging to the room, which then goes into the
    // joined list. For a negative type the list is left alone and the role status is still read.
    if (room->chatroomMemberType() >= 0) {
      // The answer is read after the request's own login check: a logout meanwhile leaves the
      // next login's joined rooms and store alone.
      bool added = false;
      // If the login has changed the write is refused, and the remaining requests are skipped as
      // well.
      if (!login.writeIfCurrent(mLoginEndMutex, error, "fetchChatroomSpecification",
                                [&] { added = addMyChatroom(room); })) {
        return;
      }
      // Sent after the guarded write has returned, and just when addMyChatroom reported an
      // addition, so refreshing the details of a room already in the list does not notify
      // listeners again.
      if (added) callbackMyChatroomListUpdate();
    }
    mMucManager->mucFetchRoleStatus(&room->mucPrivate(), error, report);
    if (error.mErrorCode != XQError::EM_NO_ERROR) return;
    // The returned page is discarded; a caller who wants the names from the result should call
    // fetchChatroomMembers directly. A failure here stays in the error although the details were
    // read, and the room is returned all the same.
    if (fetchMembers) fetchChatroomMembers(roomId, "", kMembersPageSize, error, report);
  }();
  // With a passed-in report nothing is closed here, otherwise the caller's operation would be
  // reported before it had finished.
  if (own) own->close(error);
  return room;
}

// Reads one page of members. To walk through a room, start with an empty cursor and pass the
// returned one to the next call. The report argument follows the same rule as in
// fetchChatroomSpecification: whoever opened it closes it.
XQCursorResultRaw<std::string> XQChatroomManager::fetchChatroomMembers(const std::string& roomId,
                                                                       const std::string& cursor, int pageSize,
                                                                       XQError& error,
                                                                       std::shared_ptr<XQRequestReport> report) {
  std::unique_ptr<OperationReport> own;
  if (!report) {
    own = std::make_unique<OperationReport>(XQReportEvent::CHATROOM_FETCH_MEMBERS);
    report = own->get();
  }
  XQCursorResultRaw<std::string> result;
  auto room = getValidJoinedChatroomById(roomId, error, report);
  if (error.mErrorCode != XQError::EM_NO_ERROR) {
    // Without a room the report stays open: nothing was asked of the server about a room.
    if (!room) return result;
    // The lookup refused but the room is known, so the members held locally are returned along
    // with the error. They are not a page of the server's list, and no cursor is set for them.
    result.result = room->chatroomMembers();
    if (own) own->close(error);
    return result;
  }
  // A copy, because the manager takes the cursor in and writes the next one back through the same
  // argument, while the caller's is const.
  std::string next = cursor;
  mMucManager->fetchMucMembersWithCursor(&room->mucPrivate(), next, pageSize, result.result, error, report);
  result.cursor = next;
  if (own) own->close(error);
  return result;
}

// ---- Roles -------------------------------------------------------------------------------------

std::shared_ptr<XQChatroom> XQChatroomManager::chatroomRoleOperation(const std::string& roomId,
                                                                     XQMucManager::MucRoleOperationType type,
                                                                     const std::string& user, XQError& error) {
  return gated(roomId, XQReportEvent::CHATROOM_CHATROOMROLE_OPERATION, error, [&](auto room, auto report) {
    // A role change aimed at the login user is skipped without an error: no request is sent and
    // the report closes as it would after a success. A caller cannot tell this from a change that
    // was carried out.
    if (user == currentUser()) return;
    mMucManager->mucRoleOperation(&room->mucPrivate(), type, user, error, report);
  });
}

std::shared_ptr<XQChatroom> XQChatroomManager::transferChatroomOwner(const std::string& roomId,
                                                                     const std::string& newOwner, XQError& error) {
  return chatroomRoleOperation(roomId, XQMucManager::ASSIGN_OWNER, newOwner, error);
}

std::shared_ptr<XQChatroom> XQChatroomManager::addChatroomAdmin(const std::string& roomId, const std::string& member,
                                                                XQError& error) {
  return chatroomRoleOperation(roomId, XQMucManager::ADD_ADMIN, member, error);
}

std::shared_ptr<XQChatroom> XQChatroomManager::removeChatroomAdmin(const std::string& roomId,
                                                                   const std::string& member, XQError& error) {
  return chatroomRoleOperation(roomId, XQMucManager::REMOVE_ADMIN, member, error);
}

// ---- Members, mutes, allow list, block list ------------------------------------------------------

std::shared_ptr<XQChatroom> XQChatroomManager::chatroomListOperation(const std::string& roomId,
                                                                     XQMucManager::MucListOperationType type,
                                                                     const std::vector<std::string>& members,
                                                                     XQError& error,
                                                                     XQReportEvent::OperationType reportType) {
  return gated(roomId, reportType, error, [&](auto room, auto report) {
    mMucManager->mucProcessOccupants(&room->mucPrivate(), members, type, error, report, "");
  });
}

// Has its own manager call because a mute carries a duration, which is handed on unchanged;
// unmuting needs none and takes the common list path.
std::shared_ptr<XQChatroom> XQChatroomManager::muteChatroomMembers(const std::string& roomId,
                                                                   const std::vector<std::string>& members,
                                                                   long long muteDuration, XQError& error) {
  return gated(roomId, XQReportEvent::CHATROOM_MUTE_MEMEBERS, error, [&](auto room, auto report) {
    mMucManager->muteOccupants(&room->mucPrivate(), members, muteDuration, error, report);
  });
}

std::shared_ptr<XQChatroom> XQChatroomManager::unmuteChatroomMembers(const std::string& roomId,
                                                                     const std::vector<std::string>& members,
                                                                     XQError& error) {
  return chatroomListOperation(roomId, XQMucManager::UNMUTE_MEMBERS, members, error,
                               XQReportEvent::CHATROOM_CHATROOMLIST_OPERATION);
}

std::shared_ptr<XQChatroom> XQChatroomManager::addWhiteListMembers(const std::string& roomId,
                                                                   const std::vector<std::string>& members,
                                                                   XQError& error) {
  return gated(roomId, XQReportEvent::CHATROOM_ADD_WHITELIST, error, [&](auto room, auto report) {
    mMucManager->addWhiteList(&room->mucPrivate(), members, error, report);
  });
}

std::shared_ptr<XQChatroom> XQChatroomManager::removeWhiteListMembers(const std::string& roomId,
                                                                      const std::vector<std::string>& members,
                                                                      XQError& error) {
  return chatroomListOperation(roomId, XQMucManager::REMOVE_WHITELIST, members, error,
                               XQReportEvent::CHATROOM_CHATROOMLIST_OPERATION);
}

// Takes no member list: the mute is set for the room as a whole, and unmuteAllChatroomMembers is
// its counterpart.
std::shared_ptr<XQChatroom> XQChatroomManager::muteAllChatroomMembers(const std::string& roomId, XQError& error) {
  return gated(roomId, XQReportEvent::CHATROOM_MUTE_ALLMEMEBERS, error, [&](auto room, auto report) {
    mMucManager->muteAllMembers(&room->mucPrivate(), error, report);
  });
}

std::shared_ptr<XQChatroom> XQChatroomManager::unmuteAllChatroomMembers(const std::string& roomId, XQError& error) {
  return gated(roomId, XQReportEvent::CHATROOM_UNMUTE_ALLMEMEBERS, error, [&](auto room, auto report) {
    mMucManager->unmuteAllMembers(&room->mucPrivate(), error, report);
  });
}

std::shared_ptr<XQChatroom> XQChatroomManager::removeChatroomMembers(const std::string& roomId,
                                                                     const std::vector<std::string>& members,
                                                                     XQError& error) {
  return chatroomListOperation(roomId, XQMucManager::REMOVE_MEMBERS, members, error,
                               XQReportEvent::CHATROOM_CHATROOMLIST_OPERATION);
}

std::shared_ptr<XQChatroom> XQChatroomManager::blockChatroomMembers(const std::string& roomId,
                                                                    const std::vector<std::string>& members,
                                                                    XQError& error) {
  return chatroomListOperation(roomId, XQMucManager::BLOCK_MEMBERS, members, error,
                               XQReportEvent::CHATROOM_CHATROOMLIST_OPERATION);
}

std::shared_ptr<XQChatroom> XQChatroomManager::unblockChatroomMembers(const std::string& roomId,
                                                                      const std::vector<std::string>& members,
                                                                      XQError& error) {
  return chatroomListOperation(roomId, XQMucManager::UNBLOCK_MEMBERS, members, error,
                               XQReportEvent::CHATROOM_CHATROOMLIST_OPERATION);
}

// Reads one page of mutes from the server, or falls back to the mutes held locally when the lookup
// refuses but still yields a room. In that fallback the page number and size are ignored and the
// error remains set, so the result may be longer than the page asked for.
std::vector<std::pair<std::string, long long>> XQChatroomManager::fetchChatroomMutes(const std::string& roomId,
                                                                                     int pageNumber, int pageSize,
                                                                                     XQError& error) {
  std::vector<std::pair<std::string, int64_t>> mutes;
  // Records whether the server was asked. An empty list alone would not show it: a room without
  // mutes also gives an empty list, and that answer must not be replaced by older local data.
  bool gatePassed = false;
  auto room = gated(roomId, XQReportEvent::CHATROOM_FETCH_MUTES, error, [&](auto room, auto report) {
    gatePassed = true;
    mMucManager->fetchMucMutes(&room->mucPrivate(), pageNumber, pageSize, mutes, error, report);
  });
  // Not used when the request itself failed: then the result is what the manager left in the list,
  // together with the error.
  if (!gatePassed) mutes = room ? room->chatroomMutes() : std::vector<std::pair<std::string, int64_t>>{};
  // Built from a range because int64_t is not long long on every platform. The two vectors are
  // then different types, and each pair is converted one by one.
  return {mutes.begin(), mutes.end()};
}

// Follows the same fallback as fetchChatroomMutes: the local allow list when the lookup refuses a
// known room, an empty list when there is no room, the server's answer otherwise.
std::vector<std::string> XQChatroomManager::fetchChatroomWhiteList(const std::string& roomId, XQError& error) {
  std::vector<std::string> list;
  bool gatePassed = false;
  auto room = gated(roomId, XQReportEvent::CHATROOM_FETCH_WHITELIST, error, [&](auto room, auto report) {
    gatePassed = true;
    mMucManager->fetchMucWhiteList(&room->mucPrivate(), list, error, report);
  });
  if (!gatePassed) return room ? room->chatroomWhiteList() : std::vector<std::string>{};
  return list;
}

std::vector<std::string> XQChatroomManager::fetchChatroomBans(const std::string& roomId, int pageNumber,
                                                              int pageSize, XQError& error) {
  std::vector<std::string> list;
  bool gatePassed = false;
  auto room = gated(roomId, XQReportEvent::CHATROOM_FETCH_BANS, error, [&](auto room, auto report) {
    gatePassed = true;
    mMucManager->fetchMucBans(&room->mucPrivate(), pageNumber, pageSize, list, error, report);
  });
  // The local list is returned whole, whatever page was asked for; without a room the result is
  // empty.
  if (!gatePassed) return room ? room->chatroomBans() : std::vector<std::string>{};
  return list;
}

// Asks the server whether the login user is on the allow list and keeps the answer in the room. If
// the lookup refuses, the result is false and the stored flag is not touched. False can thus mean
// "not listed" or "not known", and the error decides which.
bool XQChatroomManager::fetchIsMemberInWhiteList(const std::string& roomId, XQError& error) {
  bool inList = false;
  gated(roomId, XQReportEvent::CHATROOM_FETCH_MEMBERIN_WHITELIST, error, [&](auto room, auto report) {
    mMucManager->fetchMucIsMemberInWhiteList(&room->mucPrivate(), inList, error, report);
    // A failed request counts as not listed, and this false is what gets stored and returned.
    if (error.mErrorCode != XQError::EM_NO_ERROR) inList = false;
    XQMucPrivate& data = room->mucPrivate();
    // Taken after the request has returned, so this lock is not held during the network call and
    // other users of the room's data do not wait for it here.
    std::lock_guard<std::recursive_mutex> lock(data.mMutex);
    data.mIsInWhiteList = inList;
  });
  return inList;
}

// The mute counterpart of fetchIsMemberInWhiteList, with the same reading of false. The answer
// goes to the caller, and this method itself writes nothing into the room.
bool XQChatroomManager::fetchIsMemberInMuteList(const std::string& roomId, XQError& error) {
  bool inList = false;
  gated(roomId, XQReportEvent::CHATROOM_FETCH_MEMBERIN_MUTELIST, error, [&](auto room, auto report) {
    mMucManager->fetchMucIsMemberInMuteList(&room->mucPrivate(), inList, error, report);
    if (error.mErrorCode != XQError::EM_NO_ERROR) inList = false;
  });
  return inList;
}

}  // namespace tenvik
