/*
 * Runs the operations of one group or chat room as blocking calls over a protocol that answers on
 * another thread. An operation hands blockingOperation a step that sends the request and, where
 * cached data changes, a step to run on success. blockingOperation registers a wait under a key of
 * room id and operation number, sends, and sleeps until the handler's callback wakes that key with
 * an error code. createMUCRoomIfNecessary has to attach a room object first. Dropping the room or
 * cancelling ends both the waits and the sends still pending, through mSemaphoreTracker and
 * mSendGate.
 */
#include "src/group/XQGroupPrivateProtocol.h"

#include <algorithm>
#include <utility>

#include "foundation/XQError.h"
#include "foundation/XQLog.h"

namespace tenvik {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using protocol::MUCBody;

// The status codes of a group event body and of a download, as the schema names them.
using MucStatus = pb::MUCBody_Status;
using SyncStatus = pb::Status;

std::vector<protocol::JID> jidsOf(const std::vector<std::string>& users) {
  // Order and duplicates are kept, and an empty list gives an empty vector.
  std::vector<protocol::JID> jids;
  jids.reserve(users.size());
  for (const auto& user : users) jids.emplace_back(user);
  return jids;
}

// Erases the first entry equal to |name| from |list|.
void eraseFirst(std::vector<std::string>& list, const std::string& name) {
  auto it = std::find(list.begin(), list.end(), name);
  // A name that is not in the list changes nothing; the test is needed because erasing end() is
  // undefined. When a name is listed twice, the later entry stays.
  if (it != list.end()) list.erase(it);
}

}  // namespace

// ---- The protocol side -----------------------------------------------------------------------------

XQGroupPrivateProtocol::XQGroupPrivateProtocol(XQGroupPrivate& owner, protocol::ChatClient* client,
                                               const protocol::JID& roomJid, const std::string& chatDomain)
    : mOwner(owner),
      mClient(client),
      mRoom(std::make_unique<protocol::MUC>(client, roomJid, protocol::JID("", "", chatDomain, ""), this)) {}

XQGroupPrivateProtocol::~XQGroupPrivateProtocol() {
  // Detaching comes before the deletion, so no new answer is handed to this object while its
  // members are going away.
  mRoom->removeOperationHandler();
  // Deleting the room object waits for an answer being handed to it on the receiving thread.
  mRoom.reset();
}

bool XQGroupPrivateProtocol::handleMUCOperationResult(protocol::MUC* muc, MUCBody::Operation operation, bool success,
                                                      const MUCBody& body) {
  // Events of another room object, or of an operation nobody waits for here, return false and so
  // are not consumed. The status is not even decoded for them.
  if (muc != mRoom.get() || !mOwner.isBusyForOperation(operation)) return false;
  const int code = success ? 0 : errorFromStatus(body.status(), mOwner.isChatroom());
  return mOwner.notifyOperation(operation, code);
}

void XQGroupPrivateProtocol::handleMUCOperationResult(protocol::MUC* muc, MUCBody::Operation operation, bool success,
                                                      const protocol::SyncDL& download) {
  if (muc != mRoom.get()) return;
  const int code = success ? 0 : errorFromStatus(download.status(), mOwner.isChatroom());
  // Stored before the waiter is woken, so that a joiner returning from joinGroup can already read
  // the text. It is stored whatever the success flag says, and also when no join is waiting any
  // more.
  if (operation == MUCBody::JOIN) setChatRoomInfoWhenJoin(download);
  mOwner.notifyOperation(operation, code);
}

int XQGroupPrivateProtocol::errorFromStatus(const MUCBody::Status* status, bool isChatroom) {
  if (status == nullptr) return XQError::EM_NO_ERROR;
  switch (status->statusCode()) {
    case MucStatus::OK:
      return XQError::EM_NO_ERROR;
    case MucStatus::PERMISSION_DENIED:
      return XQError::GROUP_PERMISSION_DENIED;
    case MucStatus::MUC_NOT_EXIST:
      // Only this case depends on the kind of room; the other codes are the same for groups and
      // chat rooms.
      return isChatroom ? XQError::CHATROOM_NOT_EXIST : XQError::GROUP_NOT_EXIST;
    case MucStatus::USER_NOT_EXIST:
      return XQError::USER_NOT_FOUND;
    default:
      return XQError::SERVER_UNKNOWN_ERROR;
  }
}

int XQGroupPrivateProtocol::errorFromStatus(const protocol::Status* status, bool isChatroom) {
  // An answer without a status counts as no error, as in the overload above.
  if (status == nullptr || status->statusCode() == SyncStatus::OK) return XQError::EM_NO_ERROR;
  if (status->statusCode() == SyncStatus::PERMISSION_DENIED) return XQError::GROUP_PERMISSION_DENIED;
  // Only FAIL is refined by its reason text. Every other code not handled above ends here, before
  // the text is read.
  if (status->statusCode() != SyncStatus::FAIL) return XQError::SERVER_UNKNOWN_ERROR;
  const std::string reason = status->reason();
  XQLog::error() << "errorFromStatus: " << reason;
  // The matching is case-sensitive and looks for fragments anywhere in the text, so the server may
  // put names or ids around them.
  auto contains = [&reason](const char* text) { return reason.find(text) != std::string::npos; };
  // The two spellings separate a missing room from a missing user. A reason such as "user bob
  // doesn't exist" does not contain "does not exist!", so it passes this test and becomes
  // USER_NOT_FOUND below. Changing either literal would mix the two cases.
  if (reason == "muc_not_found" || contains("does not exist!")) {
    return isChatroom ? XQError::CHATROOM_NOT_EXIST : XQError::GROUP_NOT_EXIST;
  }
  if (contains("doesn't exist")) return XQError::USER_NOT_FOUND;
  if (contains("member list is full")) return isChatroom ? XQError::CHATROOM_MEMBERS_FULL : XQError::GROUP_MEMBERS_FULL;
  if (contains("is in the blacklist")) {
    return isChatroom ? XQError::CHATROOM_USER_IN_BLOCKLIST : XQError::GROUP_USER_IN_BLOCKLIST;
  }
  if (contains("group is disabled")) return XQError::GROUP_DISABLED;
  if (contains("auto create failed")) return XQError::SERVER_BUSY;
  if (contains("has create too many chatrooms") || contains("has joined too many chatrooms")) {
    return XQError::EXCEED_SERVICE_LIMIT;
  }
  if (contains("group ID illegal, please check it")) return XQError::INVALID_PARAM;
  return XQError::SERVER_UNKNOWN_ERROR;
}

void XQGroupPrivateProtocol::setChatRoomInfoWhenJoin(const protocol::SyncDL& download) {
  // The text travels in the payload of the first meta. An answer with no meta, no payload, an
  // unreadable body or no status leaves the text of an earlier join in place.
  if (download.metaSize() < 1 || !download.meta(0).has_payload()) return;
  MUCBody body;
  if (!body.parseFromString(download.meta(0).payload())) return;
  if (body.status() != nullptr) mOwner.setChatRoomInfoWhenJoin(body.status()->chatroom_info());
}

// ---- The operations object's protocol operations ------------------------------------------------------

void XQGroupPrivate::createMUCRoomIfNecessary(protocol::ChatClient* client, const std::string& userName,
                                              const std::string& chatDomain, const protocol::JID& roomJid) {
  Lock lock(mMutex);
  if (auto* side = dynamic_cast<XQGroupPrivateProtocol*>(mProtocolSide.get())) {
    // With the same client nothing is changed: the kept user name, the chat domain and the room
    // object stay as they are, even if the other arguments differ from the earlier call.
    if (side->client() == client) return;
  }
  // The old side is let go before the new one is built. An operation still running through it
  // holds its own share, so that room object lives until the operation returns.
  mProtocolSide.reset();
  mChatDomain = chatDomain;
  mUserName = userName;
  mProtocolSide = std::make_shared<XQGroupPrivateProtocol>(*this, client, roomJid, chatDomain);
}

void XQGroupPrivate::destroyMUCRoomIfNecessary() {
  Lock lock(mMutex);
  if (!mProtocolSide) return;
  // The handler is removed here and not left to the destructor, because a running operation may
  // hold a share of the side and so put off its destruction.
  if (auto* side = dynamic_cast<XQGroupPrivateProtocol*>(mProtocolSide.get())) side->room().removeOperationHandler();
  // The room is gone before the waits end: an operation that looks for it from now on finds none,
  // and one that found it but has not gone out yet never goes out. Operations waiting for their
  // answers end with 0; one that never went out was not done, and is told so as an operation of
  // a room the user is no longer in.
  std::shared_ptr<ProtocolSide> dropped = std::move(mProtocolSide);
  // The gate is ended before the waits are removed. An operation stopped at the gate reports the
  // gate's code even if removeAll wakes it with EM_NO_ERROR, since blockingOperation prefers the
  // gate's code for anything that was not sent.
  mSendGate.end(mIsChatroom ? XQError::CHATROOM_NOT_JOINED : XQError::GROUP_NOT_JOINED);
  mSemaphoreTracker->removeAll(XQError::EM_NO_ERROR);
  dropped.reset();
}

// Ends pending operations with the given code but keeps the room object, so later operations can
// still be sent. Ending the gate as well catches an operation that has taken its mark but not yet
// registered its wait, which removeAll alone would miss.
void XQGroupPrivate::cancelBlockingOperation(int code) {
  mSendGate.end(code);
  mSemaphoreTracker->removeAll(code);
}

bool XQGroupPrivate::isBusyForOperation(int operation) {
  return mSemaphoreTracker->isWaiting(identifierForOperation(operation, 0));
}

// Builds the key that ties an answer to its waiter. With room id "123" and operation 5 the key is
// "muc_123_5"; with meta id 77 it is "muc_77_5". Two calls of the same operation on one room share
// a key, so only one of them can be under way at a time.
std::string XQGroupPrivate::identifierForOperation(int operation, uint64_t metaId) const {
  return "muc_" + (metaId != 0 ? std::to_string(metaId) : mMucId) + "_" + std::to_string(operation);
}

std::string XQGroupPrivate::getChatRoomInfoWhenJoin() const {
  std::lock_guard<std::mutex> lock(mJoinInfoMutex);
  return mChatRoomJoinInfo;
}

void XQGroupPrivate::setChatRoomInfoWhenJoin(const std::string& info) {
  // This text has a mutex of its own because the receiving thread stores it.
  // destroyMUCRoomIfNecessary can hold mMutex while the deletion of the room object waits for that
  // same thread; taking mMutex here could then block both for good.
  std::lock_guard<std::mutex> lock(mJoinInfoMutex);
  mChatRoomJoinInfo = info;
}

bool XQGroupPrivate::notifyOperation(int operation, int code) {
  return mSemaphoreTracker->notify(identifierForOperation(operation, 0), code);
}

// Returns a copy taken under the lock, since createMUCRoomIfNecessary may replace the name while
// an operation is being prepared.
std::string XQGroupPrivate::keptUserName() const {
  Lock lock(mMutex);
  return mUserName;
}

// Sends one operation and waits for its answer on the calling thread. It takes mMutex only for the
// success step and not for the wait, so other threads can use or drop the room meanwhile. The
// result is the answer's code, SERVER_BUSY, SERVER_TIMEOUT, or the gate's code for an operation
// that never went out.
int XQGroupPrivate::blockingOperation(int operation, const std::function<void(protocol::MUC&)>& send,
                                      const std::function<void()>& onSuccess) {
  // Marked before the room object is looked at: a drop from here on ends this operation too.
  const uint64_t mark = mSendGate.mark();
  // The shared side keeps the room object alive while this thread sends through it.
  std::shared_ptr<ProtocolSide> shared = sharedProtocolSide();
  auto* side = dynamic_cast<XQGroupPrivateProtocol*>(shared.get());
  if (side == nullptr) {
    // Without a room nothing is sent; one dropped since the mark ended this operation as well.
    int endCode = XQError::EM_NO_ERROR;
    mSendGate.endedSince(mark, endCode);
    return endCode;
  }
  const std::string key = identifierForOperation(operation, 0);
  // Leaving and destroying both end the user's stay in the room, so the gate is told to hold later
  // operations back until the outcome is known.
  const bool leaves = operation == MUCBody::LEAVE || operation == MUCBody::DESTROY;
  bool leaveOut = false;
  bool sent = false;
  int endCode = XQError::EM_NO_ERROR;
  int code = 0;
  // The key is registered before the operation goes out, so an answer that comes at once counts;
  // when a wait is registered under it already, the operation is busy and nothing goes out.
  const int status = mSemaphoreTracker->waitAlone(key, code, std::chrono::milliseconds(mOperationTimeoutMs.load()), [&] {
    if (mSendGate.send(mark, leaves, [&] { send(side->room()); }, endCode)) {
      sent = true;
      // Set only when the leave really went out, so that leaveEnded below is called just for a
      // leave the gate let through.
      leaveOut = leaves;
    } else {
      // Its wait was ended before it went out (the room dropped, the waits cancelled): the
      // server never hears it.
      mSemaphoreTracker->cancel(key, endCode);
    }
  });
  // Has to return before the check of sent below: nothing was sent, endCode is still EM_NO_ERROR,
  // and the busy code would be replaced by it.
  if (status == XQSemaphoreTracker::kBusy) return XQError::SERVER_BUSY;
  int result = status == XQSemaphoreTracker::kTimedOut ? XQError::SERVER_TIMEOUT : code;
  // One that never went out ends with the gate's code (the cancel code, or that of a room left),
  // whatever its wait was woken with meanwhile.
  if (!sent) result = endCode;
  // A leave that failed or timed out keeps the room object, and the operations held behind it may
  // then be sent.
  if (leaves && result == XQError::EM_NO_ERROR) destroyMUCRoomIfNecessary();
  // Operations held behind this leave go on only now: after the drop they never go out.
  if (leaveOut) mSendGate.leaveEnded();
  // Operations with no cached data to change pass an empty function, which is skipped here. The
  // others change their fields on the calling thread, under the lock.
  if (result == XQError::EM_NO_ERROR && onSuccess) {
    Lock lock(mMutex);
    onSuccess();
  }
  return result;
}

void XQGroupPrivate::dropMembersCount(size_t removed) {
  // Lowers the count only while at least one member remains: 5 less 2 gives 3, but with a count of
  // 2 and 2 removed the test 2 < 2 fails and the count stays 2. std::max keeps a negative count
  // from turning into a huge unsigned number. Called from success steps, so mMutex is held.
  if (removed < static_cast<size_t>(std::max(mMembersCount, 0))) mMembersCount -= static_cast<int32_t>(removed);
}

int XQGroupPrivate::create(const std::string& name, const std::string& description, const XQGroupSetting& setting) {
  const std::string owner = keptUserName();
  return blockingOperation(
      MUCBody::CREATE,
      [&](protocol::MUC& room) {
        MUCBody::Setting roomSetting;
        roomSetting.setName(name);
        roomSetting.setDesc(description);
        roomSetting.setOwner(owner);
        roomSetting.setMaxUsers(setting.mMaxUsers);
        roomSetting.setType(static_cast<MUCBody::Setting::Type>(setting.mStyle));
        room.create(protocol::JID(owner), roomSetting, {}, "");
      },
      [&] {
        // The cached fields are filled from the arguments of the call; the answer adds nothing but
        // its code.
        mSubject = name;
        mDescription = description;
        mMembersCount = 1;
        mMessageBlocked = false;
        mSetting = std::make_unique<XQGroupSetting>(setting);
        mBans = std::make_unique<std::vector<std::string>>();
        // A new group holds its owner alone: the creator.
        mMembers = std::make_unique<std::vector<std::string>>(1, mUserName);
      });
}

int XQGroupPrivate::create(const std::string& name, const std::string& description, const XQGroupSetting& setting,
                           const std::vector<std::string>& members, const std::string& reason) {
  // The member limit counts the owner too; a negative limit reads as a very large one.
  if (static_cast<uint64_t>(static_cast<int64_t>(setting.mMaxUsers)) < static_cast<uint64_t>(members.size()) + 1) {
    return XQError::GROUP_MEMBERS_FULL;
  }
  const std::string owner = keptUserName();
  return blockingOperation(
      MUCBody::CREATE,
      [&](protocol::MUC& room) {
        MUCBody::Setting roomSetting;
        roomSetting.setName(name);
        roomSetting.setDesc(description);
        roomSetting.setOwner(owner);
        roomSetting.setMaxUsers(setting.mMaxUsers);
        roomSetting.setType(static_cast<MUCBody::Setting::Type>(setting.mStyle));
        room.create(protocol::JID(owner), roomSetting, jidsOf(members), reason);
      },
      [&] {
        mSubject = name;
        mDescription = description;
        mMembersCount = 1;
        mMessageBlocked = false;
        mSetting = std::make_unique<XQGroupSetting>(setting);
        mBans = std::make_unique<std::vector<std::string>>();
        mMembers = std::make_unique<std::vector<std::string>>(members);
      });
}

namespace {

// The sender of every operation: the kept user name alone.
protocol::JID senderOf(const std::string& userName) { return protocol::JID(userName); }

}  // namespace

// DESTROY is treated as a leave by blockingOperation: other operations are held until its answer
// is in, and a failure leaves the room object attached.
int XQGroupPrivate::destroyGroup() {
  const std::string user = keptUserName();
  // On success the room object is dropped.
  return blockingOperation(MUCBody::DESTROY, [&](protocol::MUC& room) { room.destroy(senderOf(user)); }, {});
}

// The join is always sent for the kept user name, not for the argument. The room's status text, if
// the answer carries one, is read afterwards with getChatRoomInfoWhenJoin.
int XQGroupPrivate::joinGroup(const std::string& userName, const std::string& ext, bool leaveOtherRooms) {
  (void)userName;
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::JOIN, [&](protocol::MUC& room) { room.join(senderOf(user), ext, leaveOtherRooms); }, {});
}

int XQGroupPrivate::leaveGroup(const std::string& text) {
  (void)text;
  const std::string user = keptUserName();
  // On success the room object is dropped.
  return blockingOperation(MUCBody::LEAVE, [&](protocol::MUC& room) { room.leave(senderOf(user)); }, {});
}

int XQGroupPrivate::quiteGroup(const std::string& text) { return leaveGroup(text); }

int XQGroupPrivate::applyJoinGroup(const std::string& text1, const std::string& text2, const std::string& reason) {
  (void)text1;
  (void)text2;
  std::string user;
  std::string owner;
  {
    // Both names are copied under one lock, so they belong to the same moment; the application is
    // addressed to the group's owner.
    Lock lock(mMutex);
    user = mUserName;
    owner = mOwner;
  }
  return blockingOperation(
      MUCBody::APPLY,
      [&](protocol::MUC& room) { room.apply(senderOf(user), protocol::JID(owner), reason); }, {});
}

int XQGroupPrivate::acceptJoinApplication(const std::string& applicant) {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::APPLY_ACCEPT,
      [&](protocol::MUC& room) { room.acceptApply(senderOf(user), protocol::JID(applicant)); },
      [&] {
        // A null list means no member list is held, and it stays null; the count goes up either
        // way.
        if (mMembers) mMembers->push_back(applicant);
        ++mMembersCount;
      });
}

int XQGroupPrivate::declineJoinApplication(const std::string& applicant, const std::string& reason) {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::APPLY_DECLINE,
      [&](protocol::MUC& room) { room.declineApply(senderOf(user), protocol::JID(applicant), reason); },
      {});
}

// Success leaves the cached member list and count alone, unlike acceptJoinApplication, which adds
// the applicant.
int XQGroupPrivate::inviteOccupants(const std::vector<std::string>& users, const std::string& reason) {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::INVITE, [&](protocol::MUC& room) { room.invite(senderOf(user), jidsOf(users), reason); },
      {});
}

int XQGroupPrivate::acceptInvitation(const std::string& inviter) {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::INVITE_ACCEPT,
      [&](protocol::MUC& room) { room.acceptInvite(senderOf(user), protocol::JID(inviter)); }, {});
}

int XQGroupPrivate::declineInvitation(const std::string& inviter, const std::string& reason) {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::INVITE_DECLINE,
      [&](protocol::MUC& room) { room.declineInvite(senderOf(user), protocol::JID(inviter), reason); },
      {});
}

int XQGroupPrivate::removeOccupants(const std::vector<std::string>& users) {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::KICK, [&](protocol::MUC& room) { room.kick(senderOf(user), jidsOf(users)); },
      [&] {
        if (mMembers) {
          for (const auto& name : users) eraseFirst(*mMembers, name);
        }
        // The count falls by the number of names asked for, not by the number found in the cached
        // list, which may be null.
        dropMembersCount(users.size());
      });
}

// The caller gets a result code only; mBans is filled by the overload that takes a configuration
// manager.
int XQGroupPrivate::fetchGroupBans() {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::GET_BLACKLIST, [&](protocol::MUC& room) { room.getBlackList(senderOf(user)); }, {});
}

int XQGroupPrivate::blockOccupants(const std::vector<std::string>& users, const std::string& text) {
  (void)text;
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::BAN, [&](protocol::MUC& room) { room.ban(senderOf(user), jidsOf(users)); },
      [&] {
        if (!mBans) mBans = std::make_unique<std::vector<std::string>>();
        // New names go to the front in the order given: blocking a and b with c already listed
        // gives a, b, c. Names already present are not looked for, so a name can be listed twice.
        mBans->insert(mBans->begin(), users.begin(), users.end());
        dropMembersCount(users.size());
      });
}

int XQGroupPrivate::unblockOccupants(const std::vector<std::string>& users) {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::ALLOW, [&](protocol::MUC& room) { room.allow(senderOf(user), jidsOf(users)); },
      [&] {
        // Without a cached list there is nothing to correct, and none is created.
        if (!mBans) return;
        for (const auto& name : users) eraseFirst(*mBans, name);
      });
}

// Only the name is set in the request. The call shares the UPDATE key with changeDescription, so
// while one of them waits for its answer the other returns SERVER_BUSY.
int XQGroupPrivate::changeSubject(const std::string& subject) {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::UPDATE,
      [&](protocol::MUC& room) {
        MUCBody::Setting setting;
        setting.setName(subject);
        room.update(senderOf(user), setting);
      },
      [&] { mSubject = subject; });
}

int XQGroupPrivate::changeDescription(const std::string& description) {
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::UPDATE,
      [&](protocol::MUC& room) {
        MUCBody::Setting setting;
        setting.setDesc(description);
        room.update(senderOf(user), setting);
      },
      [&] { mDescription = description; });
}

// The flag changes only after the server has agreed. BLOCK and UNBLOCK have different keys, so
// both may be under way at once, and the success step that runs last decides the flag.
int XQGroupPrivate::blockMessage(const std::string& text) {
  (void)text;
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::BLOCK, [&](protocol::MUC& room) { room.block(senderOf(user)); },
      [&] { mMessageBlocked = true; });
}

int XQGroupPrivate::unblockMessage(const std::string& text) {
  (void)text;
  const std::string user = keptUserName();
  return blockingOperation(
      MUCBody::UNBLOCK, [&](protocol::MUC& room) { room.unblock(senderOf(user)); },
      [&] { mMessageBlocked = false; });
}

}  // namespace tenvik
