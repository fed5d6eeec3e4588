#pragma once
// The per-group operations object over one protocol room: its lock, its chat-room flag and its
// id. The protocol side (the handler of the room's operation answers, the protocol room object)
// lives in the groups subsystem above this layer and is attached here as a ProtocolSide.
#include <memory>
#include <mutex>
#include <string>

namespace tenvik {

class XQGroupPrivate {
 public:
  // What the groups subsystem attaches to talk to the room over the chat protocol; it is
  // destroyed with the operations object, under the object's lock.
  class ProtocolSide {
   public:
    virtual ~ProtocolSide() = default;
  };

  // Makes the operations object of the group or, when |isChatroom|, chat room |mucId|, with no
  // protocol side yet.
  XQGroupPrivate(const std::string& mucId, bool isChatroom) : mIsChatroom(isChatroom), mMucId(mucId) {}
  virtual ~XQGroupPrivate();
  XQGroupPrivate(const XQGroupPrivate&) = delete;
  XQGroupPrivate& operator=(const XQGroupPrivate&) = delete;

  // Whether the object was made for a chat room (its errors then take chat-room codes).
  bool isChatroom() const { return mIsChatroom; }
  // The id of the group or chat room.
  const std::string& mucId() const { return mMucId; }
  // The attached protocol side, or null.
  ProtocolSide* protocolSide() const;
  // Attaches |side| in place of any earlier one.
  void setProtocolSide(std::unique_ptr<ProtocolSide> side);

 protected:
  mutable std::recursive_mutex mMutex;

 private:
  const bool mIsChatroom;
  const std::string mMucId;
  std::unique_ptr<ProtocolSide> mProtocolSide;
};

}  // namespace tenvik
