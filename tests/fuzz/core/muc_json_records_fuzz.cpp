// Group and chat-room REST replies: arbitrary bytes as the reply of every reader and reply
// handler of the REST client, and every element of the reply's lists as a group or chat-room
// object. Nothing may crash, and the records they fill must stay readable.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "src/group/XQMucCreator.h"
#include "src/group/XQMucManager.h"

namespace tenvik::test {

// Hands one reply text to the response handlers of the REST client in turn, all against the same
// manager and muc, so a later handler runs on whatever state the earlier ones left.
class XQMucManagerPeer {
 public:
  // The text, count and list are shared by the calls and not reset between them, so the handlers
  // also meet output arguments that already hold values.
  static void handleAll(XQMucManager& manager, XQMucPrivate* muc, const std::string& reply) {
    std::string text;
    int count = 0;
    std::vector<std::shared_ptr<XQBaseObject>> list;
    for (const bool isPublic : {false, true}) {
      manager.processFetchMucsResponse(reply, list, XQMucManager::FETCH_BY_CURSOR, isPublic, text, count, false);
      manager.processFetchMucsResponse(reply, list, XQMucManager::FETCH_BY_PAGE, isPublic, text, count, true);
    }
    for (const auto type : {XQMucManager::NAME, XQMucManager::DESCRIPTION, XQMucManager::EXTENSION}) {
      manager.processChangeAttributeResponse(muc, reply, type, "v");
    }
    // The bound is a literal: an operation numbered 8 or higher would not be run until it is
    // raised.
    for (int operation = 0; operation <= 7; ++operation) {
      manager.processMucOccupantsResponse(muc, reply, static_cast<XQMucManager::MucListOperationType>(operation));
    }
    manager.processMuteAllMembersResponse(muc, reply);
    for (const auto type : {XQMucManager::ASSIGN_OWNER, XQMucManager::ADD_ADMIN, XQMucManager::REMOVE_ADMIN}) {
      manager.processRoleOperationResponse(muc, reply, type, "g1");
    }
    manager.processMucCreateOrDestroyResponse(reply, text);
    manager.processFetchRolesStatusResponse(muc, reply);
    manager.processMucBlockMessageResponse(muc, reply, true);
    manager.processMucResultResponse(reply);
  }
};

}  // namespace tenvik::test

namespace {

// Builds a new object on each call, so an id that occurs twice in a reply gives two separate
// objects.
class Creator : public tenvik::XQMucCreator {
 public:
  std::shared_ptr<tenvik::XQGroup> createGroupWithId(const std::string& id) override {
    return std::make_shared<tenvik::XQGroup>(id);
  }
  std::shared_ptr<tenvik::XQChatroom> createChatroomWithId(const std::string& id) override {
    return std::make_shared<tenvik::XQChatroom>(id);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The log lines of refused replies go to a folder of the run's own, removed at exit.
  static const bool logged = [] {
    // A writable array, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/xq_muc_json_fuzz_XXXXXX";
    // Static because the exit handler, which captures nothing, still needs the name after this
    // initializer has returned.
    static std::string made = mkdtemp(folder) ? folder : "";
    if (made.empty()) return false;
    // Registered once the string is constructed, so at exit it runs before that string is
    // destroyed.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    tenvik::XQLog::getInstance(tenvik::XQLog::kSdkLog)->setLogPath(made);
    return true;
  }();
  (void)logged;
  static Creator creator;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  // Manager and group are rebuilt for each flag, so the chat-room pass does not start from what
  // the group pass changed.
  for (const bool chatroom : {false, true}) {
    tenvik::XQMucManager manager(nullptr, chatroom, &creator);
    tenvik::XQGroup group("g1");
    tenvik::XQMucPrivate* muc = &group.mucPrivate();
    muc->setSetting(std::make_shared<tenvik::XQMucSetting>(0, 10, chatroom, ""));
    tenvik::test::XQMucManagerPeer::handleAll(manager, muc, reply);

    tenvik::XQJsonReader::Document document;
    // Comes after the handlers, so they get malformed text too; a failed parse skips only the
    // direct object readers below.
    if (!tenvik::XQJsonReader::parse(reply, document)) continue;
    const rapidjson::Value& root = document.root();
    manager.mucSettingFromJsonObject(root, nullptr);
    manager.mucSettingFromJsonObject(root, muc->mMucSetting);
    manager.updateFromJsonObject(muc, root);
    if (const rapidjson::Value* items = tenvik::XQJsonReader::arrayMember(root, "data")) {
      // Elements are passed on whatever their type: {"data":[1,{}]} gives first the number 1, then
      // an empty object, to all four readers.
      for (const auto& element : items->GetArray()) {
        manager.updateFromJsonObject(muc, element);
        manager.groupFromJsonObject(element);
        manager.publicGroupFromJsonObject(element);
        manager.chatroomFromJsonObject(element);
      }
    }
    (void)group.groupMembers();
    (void)group.groupMutes();
    (void)group.groupMembersCount();
  }
  return 0;
}
