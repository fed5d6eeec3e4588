#pragma once
// The library's side of a public room: the core room record it wraps, and how the room manager
// and its bridge make public rooms over core rooms.
#include <memory>
#include <utility>

#include "api/client/QuaroChatCoreAccess.h"
#include "quarochat/QuaroChatroom.h"
#include "src/message/XQChatroom.h"

namespace quarochat {

class QuaroChatroom::Core {
 public:
  explicit Core(std::shared_ptr<tenvik::XQChatroom> room) : mRoom(std::move(room)) {}
  // The core room; may be null.
  const std::shared_ptr<tenvik::XQChatroom>& room() const { return mRoom; }

 private:
  const std::shared_ptr<tenvik::XQChatroom> mRoom;
};

}  // namespace quarochat

namespace quaro {

// A new public room over |room|, also when it is null (every property then reads empty).
inline std::shared_ptr<quarochat::QuaroChatroom> chatroomWithCoreImpl(std::shared_ptr<tenvik::XQChatroom> room) {
  return std::make_shared<quarochat::QuaroChatroom>(
      std::make_unique<quarochat::QuaroChatroom::Core>(std::move(room)));
}

// The core room behind |room|; null for a room over nothing.
inline std::shared_ptr<tenvik::XQChatroom> coreRoomOf(const quarochat::QuaroChatroom& room) {
  const auto* core = quarochat::QuaroChatCoreAccess::roomCore(room);
  return core ? core->room() : nullptr;
}

}  // namespace quaro
