#include "src/message/XQChatroom.h"

namespace tenvik {

XQChatroom::XQChatroom(const std::string& chatroomId)
    : XQMuc(chatroomId, true), mChatroomPrivate(std::make_unique<XQChatroomPrivate>(chatroomId)) {}

// The operations object (a member) goes before the record (owned by the base).
XQChatroom::~XQChatroom() = default;

}  // namespace tenvik
