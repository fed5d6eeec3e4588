/*
 * Gives read-only access to a core room record: each property looks the record up through
 * roomRecordOf and falls back to none, an empty list, zero or another neutral value when there is
 * no record. Single texts that are not valid UTF-8 read as none, while names in lists go through
 * the string helpers. Nothing is cached here, so a property asked twice can give two answers when
 * the core record changes in between. QuaroChatCoreAccess reaches the record itself and can
 * replace it.
 */
#include "quarochat/QuaroChatroom.h"

#include "api/chatroom/QuaroChatroomCore.h"
#include "api/chatroom/QuaroChatroomManager.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatClient.h"

namespace quarochat {

using quaro::QuaroChatStringUtil;

QuaroChatroom::QuaroChatroom(std::unique_ptr<Core> core) : mCore(std::move(core)) {}

QuaroChatroom::~QuaroChatroom() = default;

std::shared_ptr<QuaroChatroom> QuaroChatroom::chatroomWithId(const std::string& chatroomId) {
  auto manager = QuaroChatClient::sharedClient().roomManager();
  // A client without a room manager gives null, as does a manager that is not the library's own
  // class, on which getChatRoomWithId is called.
  if (!manager.hasValue()) return nullptr;
  auto* rooms = dynamic_cast<quaro::QuaroChatroomManager*>(manager.value().get());
  return rooms ? rooms->getChatRoomWithId(chatroomId) : nullptr;
}

namespace {

// The core room of |core|, or null.
const tenvik::XQChatroom* roomRecordOf(const std::unique_ptr<QuaroChatroom::Core>& core) {
  // The raw pointer borrows from |core| and must not be kept past the call that asked for it.
  return core ? core->room().get() : nullptr;
}

// |text| when it is valid UTF-8, else none (a single text is never shown broken nor as "").
std::optional<std::string> roomStrictText(const std::string& text) {
  if (!QuaroChatStringUtil::isValidUtf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> QuaroChatroom::chatroomId() const {
  const auto* room = roomRecordOf(mCore);
  return room ? roomStrictText(room->chatroomId()) : std::nullopt;
}

std::optional<std::string> QuaroChatroom::subject() const {
  const auto* room = roomRecordOf(mCore);
  return room ? roomStrictText(room->chatroomSubject()) : std::nullopt;
}

std::optional<std::string> QuaroChatroom::description() const {
  const auto* room = roomRecordOf(mCore);
  return room ? roomStrictText(room->chatroomDescription()) : std::nullopt;
}

std::optional<std::string> QuaroChatroom::owner() const {
  const auto* room = roomRecordOf(mCore);
  if (!room) return std::nullopt;
  std::string owner = room->owner();
  // An empty owner means none, unlike the other texts, where an empty one is returned as "".
  return owner.empty() ? std::nullopt : roomStrictText(owner);
}

std::optional<std::string> QuaroChatroom::announcement() const {
  const auto* room = roomRecordOf(mCore);
  return room ? roomStrictText(room->chatroomAnnouncement()) : std::nullopt;
}

std::optional<std::vector<std::string>> QuaroChatroom::memberList() const {
  const auto* room = roomRecordOf(mCore);
  if (!room) return std::nullopt;
  // Holding the shared pointer keeps the snapshot alive while it is copied.
  const std::shared_ptr<const std::vector<std::string>> members = room->chatroomMembersSnapshot();
  // No members reads as none, where the admin and ban lists give an empty list.
  if (!members || members->empty()) return std::nullopt;
  return QuaroChatStringUtil::stdToNSStrings(*members);
}

size_t QuaroChatroom::memberCount() const {
  const auto* room = roomRecordOf(mCore);
  return room ? room->chatroomMembersSize() : 0;
}

std::vector<std::string> QuaroChatroom::adminList() const {
  const auto* room = roomRecordOf(mCore);
  return room ? QuaroChatStringUtil::stdToNSStrings(room->chatroomAdmins()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatroom::blacklist() const {
  const auto* room = roomRecordOf(mCore);
  return room ? QuaroChatStringUtil::stdToNSStrings(room->chatroomBans()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatroom::whitelist() const {
  const auto* room = roomRecordOf(mCore);
  return room ? QuaroChatStringUtil::stdToNSStrings(room->chatroomWhiteList()) : std::vector<std::string>();
}

std::vector<std::string> QuaroChatroom::muteList() const {
  std::vector<std::string> result;
  const auto* room = roomRecordOf(mCore);
  if (!room) return result;
  for (const auto& [user, until] : room->chatroomMutes()) result.push_back(QuaroChatStringUtil::stdToNSString(user));
  return result;
}

std::map<std::string, int64_t> QuaroChatroom::muteMembers() const {
  std::map<std::string, int64_t> result;
  const auto* room = roomRecordOf(mCore);
  if (!room) return result;
  for (const auto& [user, until] : room->chatroomMutes()) {
    std::string name = QuaroChatStringUtil::stdToNSString(user);
    // Names that come out empty are left out, as they would all share the key ""; muteList keeps
    // its entries.
    if (!name.empty()) result.insert_or_assign(std::move(name), until);
  }
  return result;
}

QuaroChatPermissionType QuaroChatroom::permissionType() const {
  const auto* room = roomRecordOf(mCore);
  if (!room) return QuaroChatPermissionType::None;
  // Only the three known roles pass; every other value (negative ones too) is no role.
  const auto role = static_cast<unsigned int>(room->chatroomMemberType());
  // A role of -1 becomes a huge unsigned number and fails the test, as 3 does; 0, 1 and 2 pass and
  // are cast by number, so both enums must agree on them.
  return role < 3 ? static_cast<QuaroChatPermissionType>(role) : QuaroChatPermissionType::None;
}

int64_t QuaroChatroom::maxOccupantsCount() const {
  const auto* room = roomRecordOf(mCore);
  return room ? room->chatroomMemberMaxCount() : 0;
}

int64_t QuaroChatroom::occupantsCount() const {
  const auto* room = roomRecordOf(mCore);
  return room ? room->chatroomMemberCount() : 0;
}

bool QuaroChatroom::isMuteAllMembers() const {
  const auto* room = roomRecordOf(mCore);
  return room && room->isMucAllMembersMuted();
}

int64_t QuaroChatroom::createTimestamp() const {
  const auto* room = roomRecordOf(mCore);
  return room ? room->chatroomCreateTime() : 0;
}

bool QuaroChatroom::isInWhitelist() const {
  const auto* room = roomRecordOf(mCore);
  return room && room->isInWhiteList();
}

int64_t QuaroChatroom::muteExpireTimestamp() const {
  const auto* room = roomRecordOf(mCore);
  // Without a record the answer is -1, not the 0 used by the other numbers.
  return room ? room->muteUntilTimestamp() : -1;
}

std::shared_ptr<tenvik::XQChatroom> QuaroChatCoreAccess::impl(const QuaroChatroom& room) {
  return room.mCore ? room.mCore->room() : nullptr;
}

void QuaroChatCoreAccess::setImpl(QuaroChatroom& room, const std::shared_ptr<tenvik::XQChatroom>& impl) {
  // A new Core is made because the room pointer inside one is const.
  room.mCore = std::make_unique<QuaroChatroom::Core>(impl);
}

}  // namespace quarochat
