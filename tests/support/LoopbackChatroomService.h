#pragma once
// The chat-room side of the loopback chat service: the REST endpoints of rooms (creation, details,
// roles, members, mutes, admins, ownership, announcement, destruction) and of room attributes,
// and the joins and leaves that clients send over the chat protocol. Like the real service it
// tells a room's members about each change with a room event the chat server delivers: joins and
// leaves, mutes, admin and owner changes, the announcement, attributes set and removed, the
// room's end. State lives in memory; there is no persistence.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mucbody.pb.h"
#include "plexo.pb.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

class LoopbackChatroomService {
 public:
  // Names the user a REST request comes from (by its token); "" when unknown.
  using Requester = std::function<std::string(const TestHttpRequest&)>;

  LoopbackChatroomService(ChatTestServer& chat, Requester requester);
  LoopbackChatroomService(const LoopbackChatroomService&) = delete;
  LoopbackChatroomService& operator=(const LoopbackChatroomService&) = delete;

  // The answer to |request| when it is one of the room endpoints; none otherwise.
  std::optional<TestHttpReply> answer(const TestHttpRequest& request);
  // Takes a room meta |user| uploaded (a join or leave); the status the server answers with, or
  // none for metas that are not about a room.
  std::optional<pb::Status> mucUpload(const std::string& user, const pb::Meta& meta);

  // The refusal of a message |user| sends to room |roomId|: not a member, muted, or the room
  // muted for everyone but its owner, admins and allowed members; none to let it through, or
  // for an unknown room.
  std::optional<pb::Status> messageCheck(const std::string& user, const std::string& roomId) const;

  // One room as the service holds it.
  struct Room {
    std::string id;
    std::string name;
    std::string description;
    std::string owner;
    std::string announcement;
    int maxUsers = 200;
    int64_t created = 0;
    std::set<std::string> admins;
    std::set<std::string> members;  // everyone in the room, owner and admins included
    std::set<std::string> blocked;
    std::set<std::string> allowed;
    std::map<std::string, int64_t> mutes;
    bool allMuted = false;  // every member but the owner and admins is muted
    std::map<std::string, std::pair<std::string, std::string>> attributes;  // key -> (value, setter)
    std::set<std::string> autoDeleted;                                        // keys to drop when their setter leaves
  };

  // ---- What the service holds ----
  // A copy of room |roomId|; none for an unknown room.
  std::optional<Room> room(const std::string& roomId) const;
  // The members of |roomId| (owner and admins included); empty for an unknown room.
  std::set<std::string> members(const std::string& roomId) const;
  // The attributes of |roomId|: key to (value, the user who set it).
  std::map<std::string, std::pair<std::string, std::string>> attributes(const std::string& roomId) const;
  // The users muted in |roomId| with the end of their mute (ms since 1970).
  std::map<std::string, int64_t> mutes(const std::string& roomId) const;
  // Fixes the service's clock (ms since 1970) that mute ends and creation times count from; the
  // system clock until then.
  void setClock(int64_t nowMs);

 private:

  // A room event of |operation| from |from| about |room|, as the chat server delivers it to
  // every member but those in |skip|; |edit| fills the event's own fields.
  void tell(const Room& room, pb::MUCBody::Operation operation, const std::string& from,
            const std::set<std::string>& skip, const std::function<void(pb::MUCBody&)>& edit = nullptr);
  std::string roleOf(const Room& room, const std::string& user) const;
  std::string details(const Room& room, const std::string& user) const;
  // Takes |users| out of |room| on the word of |by|: each is told it was removed, the others
  // that each left.
  void removeFromRoom(Room& room, const std::vector<std::string>& users, const std::string& by);
  // Removes the attributes of |user| that were set to go when the user leaves.
  void dropAutoDeleted(Room& room, const std::string& user);
  TestHttpReply attributesAnswer(const TestHttpRequest& request, const std::string& roomId, const std::string& rest,
                                 const std::string& user);

  ChatTestServer& mChat;
  Requester mRequester;
  mutable std::mutex mMutex;
  std::map<std::string, Room> mRooms;
  int mNextRoom = 1;
  // The service's time in ms since 1970.
  int64_t now() const;

  std::optional<int64_t> mNow;
};

}  // namespace tenvik::test
