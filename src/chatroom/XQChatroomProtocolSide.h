#pragma once
// The chat-room manager's own protocol side of one room: attached to the room's operations
// object, it owns the protocol room object, sends the join and leave over the chat protocol and
// turns each into a blocking call that waits for the server's answer under the key
// "muc_<room id>_<operation>". Answers arrive on the protocol client's receiving thread.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/XQSemaphoreTracker.h"
#include "protocol/MUC.h"
#include "protocol/MUCOperationHandler.h"
#include "protocol/Status.h"
#include "src/chatroom/XQChatroomProtocolRoom.h"
#include "src/message/XQChatroom.h"
#include "src/message/XQGroupPrivate.h"
#include "src/message/XQMucSendGate.h"

namespace tenvik {
namespace test {
class XQChatroomProtocolSidePeer;
}

class XQChatroomProtocolSide : public XQGroupPrivate::ProtocolSide,
                               public XQChatroomProtocolRoom,
                               public protocol::MUCOperationHandler {
 public:
  // How long a join or leave waits for its answer.
  static constexpr std::chrono::milliseconds kDefaultAnswerWait{10000};

  // The side of room |roomId|, waiting |answerWait| for each answer.
  explicit XQChatroomProtocolSide(const std::string& roomId, std::chrono::milliseconds answerWait = kDefaultAnswerWait);
  ~XQChatroomProtocolSide() override;

  // The side attached to |room|'s operations object, attached first when there is none; null for
  // a room without an operations object. Each new side waits |answerWait|.
  static XQChatroomProtocolSide* of(XQChatroom& room, std::chrono::milliseconds answerWait = kDefaultAnswerWait);

  void createMUCRoomIfNecessary(protocol::ChatClient* client, const std::string& userName,
                                const std::string& chatDomain, const protocol::JID& room) override;
  int joinGroup(const std::string& userName, const std::string& ext, bool leaveOtherRooms) override;
  int leaveGroup(const std::string& userName) override;
  std::string getChatRoomInfoWhenJoin() const override;

  // Drops the protocol room object; an operation still waiting returns 0.
  void destroyMUCRoomIfNecessary();
  // The wait key of |operation|.
  std::string identifierForOperation(protocol::MUCBody::Operation operation) const;

  // True when the echo |body| ended a wait for its operation (the event is then consumed).
  bool handleMUCOperationResult(protocol::MUC* muc, protocol::MUCBody::Operation op, bool success,
                                const protocol::MUCBody& body) override;
  void handleMUCOperationResult(protocol::MUC* muc, protocol::MUCBody::Operation op, bool success,
                                const protocol::SyncDL& download) override;

  // The code of a MUC event status (null: none).
  static int errorFromStatus(const protocol::MUCBody::Status* status);
  // The code of the status of the server's answer to a tracked send (null: none).
  static int errorFromStatus(const protocol::Status* status);

 private:
  friend class test::XQChatroomProtocolSidePeer;

  // Sends |operation| with |send| (given the room object and the user name) and waits for its
  // answer; a successful leave drops the room object. The send runs without mMutex: the client
  // takes its own locks on the way out, and its receiving thread holds them while it asks this
  // side whether a room object is current. It goes through mSendGate: a join is held while a
  // leave is out and never goes out once its wait was ended.
  int blockingOperation(protocol::MUCBody::Operation operation,
                        const std::function<void(protocol::MUC& muc, const std::string& userName)>& send);
  // Whether |muc| is the current room object.
  bool isCurrent(const protocol::MUC* muc) const;

  const std::string mRoomId;
  const std::chrono::milliseconds mAnswerWait;
  mutable std::recursive_mutex mMutex;
  // Shared with a send in progress, which may outlive its replacement.
  std::shared_ptr<protocol::MUC> mMuc;
  protocol::ChatClient* mClient = nullptr;
  std::string mChatDomain;
  std::string mUserName;
  std::string mJoinInfo;
  std::shared_ptr<XQSemaphoreTracker> mTracker = std::make_shared<XQSemaphoreTracker>();
  XQMucSendGate mSendGate;
};

}  // namespace tenvik
