// The join and leave of one chat room over the chat protocol, and the mapping of the server's
// answers to error codes.
#include "src/chatroom/XQChatroomProtocolSide.h"

#include "foundation/XQError.h"
#include "protocol/MUCBody.h"
#include "protocol/SyncDL.h"
#include "src/group/XQGroupPrivateProtocol.h"

namespace tenvik {
namespace {

// Attaching a side to a room is a find-or-make across two calls of the operations object.
std::mutex gAttachMutex;

}  // namespace

XQChatroomProtocolSide::XQChatroomProtocolSide(const std::string& roomId, std::chrono::milliseconds answerWait)
    : mRoomId(roomId), mAnswerWait(answerWait) {}

XQChatroomProtocolSide::~XQChatroomProtocolSide() {
  mTracker->removeAll();
  std::shared_ptr<protocol::MUC> muc;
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
  std::shared_ptr<protocol::MUC> old;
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
  auto muc = std::make_shared<protocol::MUC>(client, room, protocol::JID("", "", chatDomain, ""), this);
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mMuc = std::move(muc);
  mClient = client;
}

void XQChatroomProtocolSide::destroyMUCRoomIfNecessary() {
  std::shared_ptr<protocol::MUC> muc;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    muc = std::move(mMuc);
    mClient = nullptr;
  }
  if (!muc) return;
  // The room is gone before the waits end: a join that found it but has not gone out yet never
  // goes out.
  mSendGate.end(XQError::EM_NO_ERROR);
  mTracker->removeAll(XQError::EM_NO_ERROR);
}

std::string XQChatroomProtocolSide::identifierForOperation(protocol::MUCBody::Operation operation) const {
  return "muc_" + mRoomId + "_" + std::to_string(static_cast<int>(operation));
}

int XQChatroomProtocolSide::blockingOperation(
    protocol::MUCBody::Operation operation,
    const std::function<void(protocol::MUC& muc, const std::string& userName)>& send) {
  // Marked before the room object is looked at: a drop from here on ends this operation too.
  const uint64_t mark = mSendGate.mark();
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mMuc) return XQError::EM_NO_ERROR;
  }
  const std::string key = identifierForOperation(operation);
  if (mTracker->isWaiting(key)) return XQError::SERVER_BUSY;
  const bool leaves = operation == protocol::MUCBody::LEAVE;
  bool leaveOut = false;
  int code = XQError::EM_NO_ERROR;
  const int status = mTracker->wait(key, code, mAnswerWait, [&] {
    int endCode = XQError::EM_NO_ERROR;
    const bool sent = mSendGate.send(
        mark, leaves,
        [&] {
          std::shared_ptr<protocol::MUC> muc;
          std::string userName;
          {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            muc = mMuc;
            userName = mUserName;
          }
          if (muc) send(*muc, userName);
        },
        endCode);
    if (sent) {
      leaveOut = leaves;
    } else {
      // Its wait was ended before it went out (the room dropped): it ends as the others did, and
      // the server never hears it.
      mTracker->cancel(key, endCode);
    }
  });
  const int result = status == XQSemaphoreTracker::kTimedOut ? XQError::SERVER_TIMEOUT : code;
  if (leaves && result == XQError::EM_NO_ERROR) destroyMUCRoomIfNecessary();
  // A join held behind this leave goes on only now: after the drop it never goes out.
  if (leaveOut) mSendGate.leaveEnded();
  return result;
}

int XQChatroomProtocolSide::joinGroup(const std::string& userName, const std::string& ext, bool leaveOtherRooms) {
  (void)userName;
  return blockingOperation(protocol::MUCBody::JOIN, [&](protocol::MUC& muc, const std::string& user) {
    muc.join(protocol::JID(user), ext, leaveOtherRooms);
  });
}

int XQChatroomProtocolSide::leaveGroup(const std::string& userName) {
  (void)userName;
  // On success the room object is dropped.
  return blockingOperation(protocol::MUCBody::LEAVE,
                           [&](protocol::MUC& muc, const std::string& user) { muc.leave(protocol::JID(user)); });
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
  return XQGroupPrivateProtocol::errorFromStatus(status, true);
}

int XQChatroomProtocolSide::errorFromStatus(const protocol::Status* status) {
  return XQGroupPrivateProtocol::errorFromStatus(status, true);
}

}  // namespace tenvik
