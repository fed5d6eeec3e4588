#pragma once
// The protocol side of one chat room as the chat-room manager uses it: the room object on the
// protocol client, and the blocking join and leave with their result codes. The manager reaches
// it for a room through a provider, so the groups subsystem's per-room helper can serve it.
#include <string>

#include "protocol/JID.h"

namespace tenvik {

namespace protocol {
class ChatClient;
}

class XQChatroomProtocolRoom {
 public:
  virtual ~XQChatroomProtocolRoom() = default;

  // Makes the protocol room object of |room| on |client| for |userName| in |chatDomain|, unless
  // one exists on that client already.
  virtual void createMUCRoomIfNecessary(protocol::ChatClient* client, const std::string& userName,
                                        const std::string& chatDomain, const protocol::JID& room) = 0;
  // Sends the join with |ext| and |leaveOtherRooms| and waits for the answer: 0 at once without a
  // room object, 302 while a join waits, 301 without an answer in time, else the answer's code.
  virtual int joinGroup(const std::string& userName, const std::string& ext, bool leaveOtherRooms) = 0;
  // As joinGroup for the leave; on 0 the room object is dropped.
  virtual int leaveGroup(const std::string& userName) = 0;
  // The room information of the last answered join; empty before one.
  virtual std::string getChatRoomInfoWhenJoin() const = 0;
};

}  // namespace tenvik
