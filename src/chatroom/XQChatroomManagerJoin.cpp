// Joining and leaving chat rooms over the chat protocol: the join with its room information, the
// leave with its owed-leave record, the owed leaves sent again on each connect, and the leave of
// every stored room over REST.
#include <chrono>

#include "foundation/XQLog.h"
#include "foundation/XQTimeUtil.h"
#include "src/chatroom/XQChatroomJsonReader.h"
#include "src/chatroom/XQChatroomManager.h"
#include "src/session/XQSessionLoginStateInterface.h"

namespace tenvik {
namespace {

using Clock = std::chrono::steady_clock;

// Counts every try, not just the repeats: the loops run attempt 1 and attempt 2, so a failed
// request goes out again once.
constexpr int kAttempts = 2;

}  // namespace

// Returns the room only when the join ends with code 0; every other exit returns null with the
// reason in error. A failed check breaks out at once, and only a non-zero join code leads to the
// second attempt, which repeats all the checks.
std::shared_ptr<XQChatroom> XQChatroomManager::joinChatroom(const std::string& roomId, XQError& error,
                                                            const std::string& ext, bool leaveOtherRooms) {
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::CHATROOM_JOINCAHTROOM);
  const auto start = Clock::now();
  // Taken before anything blocks. The login state alone would not show a logout followed by a new
  // login, as it reads LOGGED_IN again.
  const uint64_t login = mSessionManager->loginGeneration();
  std::shared_ptr<XQChatroom> result;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) {
      error.setErrorCode(XQError::USER_NOT_LOGIN);
      break;
    }
    if (loginEnded(login, error, "joinChatroom")) break;
    if (roomId.empty()) {
      error.setErrorCode(XQError::CHATROOM_INVALID_ID);
      break;
    }
    if (!mSessionManager->checkConnect(error, nullptr)) {
      error.setErrorCode(XQError::NETWORK_ERROR);
      break;
    }
    std::shared_ptr<XQChatroom> room = joinedChatroomById(roomId);
    if (!room) room = chatroomWithId(roomId);
    int code;
    {
      // Held across the blocking join, so the leaves queued on the task thread, which take the
      // same mutex, cannot run between listing the room and settling its outcome.
      std::lock_guard<std::recursive_mutex> lock(mJoinLeaveMutex);
      // Another join may have held the lock across a logout.
      if (loginEnded(login, error, "joinChatroom")) break;
      // An earlier leave still owed for this room would otherwise be sent on a later connect and
      // take the user out again.
      mPendingLeaveChatrooms.erase(roomId);
      initChatroom(room);
      insertMyChatroom(room);
      XQChatroomPrivate* side = protocolRoom(*room);
      // A room without a protocol side counts as joined, with no information to apply.
      code = side ? side->joinGroup(currentUser(), ext, leaveOtherRooms) : XQError::EM_NO_ERROR;
      // The cache, the store and the list are the next user's by now: the join's outcome is
      // neither applied nor undone there.
      if (loginEnded(login, error, "joinChatroom")) break;
      if (code == XQError::EM_NO_ERROR) updateChatroomWithInfoWhenJoin(room);
      error.setErrorCode(code);
      if (code == XQError::EM_NO_ERROR) {
        result = room;
      } else {
        XQLog::error() << "joinChatroom failed, code: " << code << " description: " << error.mDescription
                       << " attempt: " << attempt;
        // The room was listed before the answer came, so a failure takes it out again. The false
        // stands where leaveChatroom passes shouldDeleteConversation().
        removeMyChatroom(roomId, false);
        result.reset();
      }
    }
    if (code == XQError::EM_NO_ERROR) break;
  }
  // Checks leave the loop with break rather than return so that every outcome reaches this report.
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  return result;
}

// Compares generations: if 7 was read at the start and 8 now, it returns true and replaces
// whatever error held. While they match, error stays untouched.
bool XQChatroomManager::loginEnded(uint64_t login, XQError& error, const char* what) const {
  if (mSessionManager->loginGeneration() == login) return false;
  XQLog::error() << what << ": the login it started under has ended";
  error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
  return true;
}

// Must follow a join on the same side, which keeps the information text of its last answered join.
void XQChatroomManager::updateChatroomWithInfoWhenJoin(std::shared_ptr<XQChatroom> room) {
  if (!room) return;
  XQChatroomPrivate* side = protocolRoom(*room);
  if (!side) return;
  const std::string info = side->getChatRoomInfoWhenJoin();
  XQLog::info() << "updateChatroomWithInfoWhenJoin: " << info;
  XQChatroomJsonReader::applyJoinInfo(info, room->mucPrivate());
}

void XQChatroomManager::leaveChatroom(const std::string& roomId, XQError& error) {
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::CHATROOM_LEAVECAHTROOM);
  const auto start = Clock::now();
  const uint64_t login = mSessionManager->loginGeneration();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) {
      error.setErrorCode(XQError::USER_NOT_LOGIN);
      break;
    }
    if (loginEnded(login, error, "leaveChatroom")) break;
    if (roomId.empty()) {
      error.setErrorCode(XQError::CHATROOM_INVALID_ID);
      break;
    }
    std::shared_ptr<XQChatroom> room = joinedChatroomById(roomId);
    if (!room) {
      error.setErrorCode(XQError::CHATROOM_NOT_JOINED);
      break;
    }
    auto options = mConfigManager->getChatConfigs();
    if (options && ownerMayNotLeave(options->canChatroomOwnerLeave, *room)) {
      error.setErrorCode(XQError::CHATROOM_OWNER_NOT_ALLOW_LEAVE);
      break;
    }
    // Recorded before the connection check, so a leave that finds no network or gets no answer
    // stays owed and leavePendingChatrooms can send it again.
    mPendingLeaveChatrooms.insert_or_assign(roomId, room);
    if (!mSessionManager->checkConnect(error, nullptr)) {
      error.setErrorCode(XQError::NETWORK_ERROR);
      break;
    }
    initChatroom(room);
    XQChatroomPrivate* side = protocolRoom(*room);
    const int code = side ? side->leaveGroup(currentUser()) : XQError::EM_NO_ERROR;
    if (loginEnded(login, error, "leaveChatroom")) break;
    error.setErrorCode(code);
    // A room the server no longer knows is finished locally like a successful leave, though error
    // still carries that code. With any other code the record stays, even after the last attempt.
    if (code == XQError::EM_NO_ERROR || code == XQError::CHATROOM_NOT_EXIST) {
      removeMyChatroom(roomId, shouldDeleteConversation());
      mPendingLeaveChatrooms.erase(roomId);
      break;
    }
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

void XQChatroomManager::leavePendingChatrooms() {
  // The task walks a copy because the loop erases records and leaveChatroom may put them back; a
  // leave that fails again waits for the next call.
  auto pending = std::make_shared<std::map<std::string, std::shared_ptr<XQChatroom>>>(mPendingLeaveChatrooms.copy());
  if (pending->empty()) return;
  mChatroomTaskThread->executeTask([this, pending] {
    auto options = mConfigManager->getChatConfigs();
    const bool canOwnerLeave = !options || options->canChatroomOwnerLeave;
    for (const auto& [roomId, room] : *pending) {
      std::lock_guard<std::recursive_mutex> lock(mJoinLeaveMutex);
      // A join made since the copy was taken has erased the record, and that room must be kept.
      if (!mPendingLeaveChatrooms.contains(roomId)) continue;
      // leaveChatroom records the leave anew once its own checks pass, so only a leave refused by
      // them, or by the owner rule here, is dropped for good.
      mPendingLeaveChatrooms.erase(roomId);
      if (room && ownerMayNotLeave(canOwnerLeave, *room)) continue;
      XQError error;
      leaveChatroom(roomId, error);
    }
  });
}

void XQChatroomManager::leaveAllJoinedChatrooms() {
  if (mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) return;
  mPendingLeaveChatrooms.clear();
  mAllChatrooms.clear();
  mMyChatrooms.clear();
  std::vector<std::shared_ptr<XQChatroom>> loaded;
  if (mDatabase) loaded = mDatabase->loadAllChatroomsFromDB(mAllChatrooms);
  for (const auto& room : loaded) {
    if (room) mMyChatrooms.insert_or_assign(room->chatroomId(), room);
  }
  // Marks every loaded room as owed before the task is queued, so a join that comes first can
  // withdraw its room by erasing the record.
  mPendingLeaveChatrooms = mMyChatrooms;
  auto rooms = std::make_shared<std::vector<std::shared_ptr<XQChatroom>>>(std::move(loaded));
  mChatroomTaskThread->executeTask([this, rooms] {
    auto options = mConfigManager->getChatConfigs();
    const bool canOwnerLeave = !options || options->canChatroomOwnerLeave;
    const bool deleteMessages = !options || options->deleteMessagesOnLeaveChatroom;
    auto report = std::make_shared<XQRequestReport>(XQReportEvent::CHATROOM_LEAVECAHTROOM);
    const auto start = Clock::now();
    for (const auto& room : *rooms) {
      // Checked for each room, since the login can end while earlier rooms are being left.
      if (!room || mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) continue;
      std::lock_guard<std::recursive_mutex> lock(mJoinLeaveMutex);
      const std::string roomId = room->chatroomId();
      if (!mPendingLeaveChatrooms.contains(roomId)) continue;
      mPendingLeaveChatrooms.erase(roomId);
      if (ownerMayNotLeave(canOwnerLeave, *room)) continue;
      XQError error;
      mMucManager->mucQuit(&room->mucPrivate(), error, report);
      if (mDatabase) mDatabase->removeChatroom(roomId);
      if (deleteMessages && mChatManager) mChatManager->removeConversation(roomId, true, false);
      mMyChatrooms.erase(roomId);
    }
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), XQError::EM_NO_ERROR, "");
    // Called once after the whole pass, not for each room.
    callbackMyChatroomListUpdate();
  });
}

}  // namespace tenvik
