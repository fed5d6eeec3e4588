// The join and leave of one chat room over the chat protocol, and the mapping of the server's
// answers to error codes.
#include "src/chatroom/XQChatroomProtocolSide.h"

#include "foundation/XQError.h"
#include "foundation/XQLog.h"
#include "protocol/MUCBody.h"
#include "protocol/SyncDL.h"

namespace tenvik {
namespace {

// Attaching a side to a room is a find-or-make across two calls of the operations object.
std::mutex gAttachMutex;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

XQChatroomProtocolSide::XQChatroomProtocolSide(const std::string& roomId, std::chrono::milliseconds answerWait)
    : mRoomId(roomId), mAnswerWait(answerWait) {}

XQChatroomProtocolSide::~XQChatroomProtocolSide() {
  mTracker->removeAll();
  std::unique_ptr<protocol::MUC> muc;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    muc = std::move(mMuc);
  }
}

XQChatroomProtocolSide* XQChatroomProtocolSide::of(XQChatroom& room, std::chrono::milliseconds answerWait) {
  XQChatroomPrivate* operations = room.chatroomPrivate();
  if (!operations) return nullptr;
  std::lock_guard<std::mutex> lock(gAttachMutex);
  if (auto* side = dynamic_cast<XQChatroomProtocolSide*>(operations->protocolSide())) return side;
  auto side = std::make_unique<XQChatroomProtocolSide>(room.chatroomId(), answerWait);
  XQChatroomProtocolSide* result = side.get();
  operations->setProtocolSide(std::move(side));
  return result;
}

void XQChatroomProtocolSide::createMUCRoomIfNecessary(protocol::ChatClient* client, const std::string& userName,
                                                      const std::string& chatDomain, const protocol::JID& room) {
  std::unique_ptr<protocol::MUC> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mMuc && mClient == client) return;
    old = std::move(mMuc);
    mChatDomain = chatDomain;
    mUserName = userName;
  }
  // The old object unregisters from its client outside the lock: the client calls into this
  // side while it holds its own registry lock.
  old.reset();
  auto muc = std::make_unique<protocol::MUC>(client, room, protocol::JID("", "", chatDomain, ""), this);
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mMuc = std::move(muc);
  mClient = client;
}

void XQChatroomProtocolSide::destroyMUCRoomIfNecessary() {
  std::unique_ptr<protocol::MUC> muc;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    muc = std::move(mMuc);
    mClient = nullptr;
  }
  if (!muc) return;
  mTracker->removeAll(XQError::EM_NO_ERROR);
}

std::string XQChatroomProtocolSide::identifierForOperation(protocol::MUCBody::Operation operation) const {
  return "muc_" + mRoomId + "_" + std::to_string(static_cast<int>(operation));
}

int XQChatroomProtocolSide::blockingOperation(protocol::MUCBody::Operation operation,
                                              const std::function<void(protocol::MUC& muc)>& send) {
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mMuc) return XQError::EM_NO_ERROR;
  }
  const std::string key = identifierForOperation(operation);
  if (mTracker->isWaiting(key)) return XQError::SERVER_BUSY;
  int code = XQError::EM_NO_ERROR;
  const int status = mTracker->wait(key, code, mAnswerWait, [&] {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mMuc) send(*mMuc);
  });
  if (status == XQSemaphoreTracker::kTimedOut) return XQError::SERVER_TIMEOUT;
  return code;
}

int XQChatroomProtocolSide::joinGroup(const std::string& userName, const std::string& ext, bool leaveOtherRooms) {
  (void)userName;
  return blockingOperation(protocol::MUCBody::JOIN, [&](protocol::MUC& muc) {
    muc.join(protocol::JID(mUserName), ext, leaveOtherRooms);
  });
}

int XQChatroomProtocolSide::leaveGroup(const std::string& userName) {
  (void)userName;
  const int code =
      blockingOperation(protocol::MUCBody::LEAVE, [&](protocol::MUC& muc) { muc.leave(protocol::JID(mUserName)); });
  if (code == XQError::EM_NO_ERROR) destroyMUCRoomIfNecessary();
  return code;
}

std::string XQChatroomProtocolSide::getChatRoomInfoWhenJoin() const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  return mJoinInfo;
}

bool XQChatroomProtocolSide::isCurrent(const protocol::MUC* muc) const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  return muc && muc == mMuc.get();
}

bool XQChatroomProtocolSide::handleMUCOperationResult(protocol::MUC* muc, protocol::MUCBody::Operation op,
                                                      bool success, const protocol::MUCBody& body) {
  if (!isCurrent(muc)) return false;
  const std::string key = identifierForOperation(op);
  if (!mTracker->isWaiting(key)) return false;
  mTracker->notify(key, success ? XQError::EM_NO_ERROR : errorFromStatus(body.status()));
  return true;
}

void XQChatroomProtocolSide::handleMUCOperationResult(protocol::MUC* muc, protocol::MUCBody::Operation op,
                                                      bool success, const protocol::SyncDL& download) {
  if (!isCurrent(muc)) return;
  const int code = success ? XQError::EM_NO_ERROR : errorFromStatus(download.status());
  if (op == protocol::MUCBody::JOIN && download.metaSize() > 0 && !download.meta(0).payload().empty()) {
    protocol::MUCBody answer;
    if (answer.parseFromString(download.meta(0).payload()) && answer.status()) {
      std::lock_guard<std::recursive_mutex> lock(mMutex);
      mJoinInfo = answer.status()->chatroom_info();
    }
  }
  mTracker->notify(identifierForOperation(op), code);
}

int XQChatroomProtocolSide::errorFromStatus(const protocol::MUCBody::Status* status) {
  if (!status) return XQError::EM_NO_ERROR;
  switch (status->statusCode()) {
    case 0:
      return XQError::EM_NO_ERROR;
    case 1:
      return XQError::GROUP_PERMISSION_DENIED;
    case 3:
      return XQError::CHATROOM_NOT_EXIST;
    case 4:
      return XQError::USER_NOT_FOUND;
    default:
      return XQError::SERVER_UNKNOWN_ERROR;
  }
}

int XQChatroomProtocolSide::errorFromStatus(const protocol::Status* status) {
  if (!status || status->statusCode() == 0) return XQError::EM_NO_ERROR;
  constexpr int kPermissionDenied = 7;
  constexpr int kFail = 1;
  if (status->statusCode() == kPermissionDenied) return XQError::GROUP_PERMISSION_DENIED;
  if (status->statusCode() != kFail) return XQError::SERVER_UNKNOWN_ERROR;
  const std::string reason = status->reason();
  XQLog::error() << "errorFromStatus: " << reason;
  if (reason == "muc_not_found" || contains(reason, "does not exist!")) return XQError::CHATROOM_NOT_EXIST;
  if (contains(reason, "doesn't exist")) return XQError::USER_NOT_FOUND;
  if (contains(reason, "member list is full")) return XQError::CHATROOM_MEMBERS_FULL;
  if (contains(reason, "is in the blacklist")) return XQError::CHATROOM_USER_IN_BLOCKLIST;
  if (contains(reason, "group is disabled")) return XQError::GROUP_DISABLED;
  if (contains(reason, "auto create failed")) return XQError::SERVER_BUSY;
  if (contains(reason, "has create too many chatrooms") || contains(reason, "has joined too many chatrooms")) {
    return XQError::EXCEED_SERVICE_LIMIT;
  }
  if (contains(reason, "group ID illegal, please check it")) return XQError::INVALID_PARAM;
  return XQError::SERVER_UNKNOWN_ERROR;
}

}  // namespace tenvik
