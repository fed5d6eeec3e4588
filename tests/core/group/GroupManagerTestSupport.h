#pragma once
// The fixture of the group manager tests: the REST fixture's loopback hosts answer the group
// paths from a table of routes ("METHOD /path" without the query, to a reply; anything else 404
// with "group not found"), a session marked logged in as "alice", her opened store, a recorder
// of the conversation calls the manager makes of messaging and one of the list notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "src/group/XQGroupManager.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQDatabase.h"
#include "tests/core/group/MucRestTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"

namespace tenvik::test {

class XQGroupManagerPeer {
 public:
  static bool loaded(XQGroupManager& manager) { return manager.mJoinedGroupsLoaded; }
  static bool isInvalid(XQGroupManager& manager, const std::string& id) {
    return manager.mInvalidGroups.find(id) != manager.mInvalidGroups.end();
  }
  static size_t objectCount(XQGroupManager& manager) { return manager.mGroupObjects.size(); }
};

// The conversation calls of the group manager, in order: "remove id messages" or "remind id type".
class GroupChatRecorder : public XQGroupChatManagerInterface {
 public:
  void removeConversation(const std::string& id, bool removeMessages, bool isThread) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("remove " + id + (removeMessages ? " messages" : "") + (isThread ? " thread" : ""));
  }
  bool updateConversationRemindType(const std::string& id, unsigned remindType) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("remind " + id + " " + std::to_string(remindType));
    return true;
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }

  std::mutex mutex;
  std::vector<std::string> calls;
};

// Every joined-group list the listeners were told, as the ids of its groups.
class GroupListRecorder : public XQGroupManagerListener {
 public:
  void onUpdateMyGroupList(const std::vector<std::shared_ptr<XQGroup>>& groups) override {
    std::vector<std::string> ids;
    for (const auto& group : groups) ids.push_back(group->groupId());
    std::lock_guard<std::mutex> lock(mutex);
    lists.push_back(ids);
    changed.notify_all();
  }
  // Waits for the |count|-th list; the lists so far.
  std::vector<std::vector<std::string>> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return lists.size() >= count; });
    return lists;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> lists;
};

class GroupManagerTest : public MucRestTest {
 protected:
  void SetUp() override {
    MucRestTest::SetUp();
    primary.setResponder([this](const TestHttpRequest& request) { return route(request); });
    session = std::make_shared<XQSessionManager>(manager);
    XQSessionManagerPeer::setLoginState(*session, 2);
    database = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    database->setConfigManager(manager);
    ASSERT_TRUE(database->open("alice", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    groupManager = std::make_unique<XQGroupManager>(manager, session, database, &chats);
    XQMucManager::Timeouts limits;
    limits.shortRequest = limits.longRequest = limits.transfer = 5;
    groupManager->mucManager().setTimeouts(limits);
    groupManager->addListener(&lists);
  }
  void TearDown() override {
    if (groupManager) groupManager->removeListener(&lists);
    groupManager.reset();
    database->setConfigManager(nullptr);
  }

  // Answers "METHOD /path" (or "METHOD /path?query" exactly) with |reply| from now on.
  void on(const std::string& methodAndPath, const TestHttpReply& reply) {
    std::lock_guard<std::mutex> lock(routesMutex);
    routes[methodAndPath] = reply;
  }
  // The details reply of group |id| with the user's |permission| ("" for none), |style|,
  // |maxUsers| and |count| members.
  static TestHttpReply spec(const std::string& id, const std::string& permission, int style = 3, int maxUsers = 200,
                            int count = 1) {
    const bool isPublic = style >= 2;
    const bool membersOnly = style == 2;
    const bool allowInvites = style == 1;
    std::string body = R"({"data": [{"id": ")" + id + R"(", "name": "name of )" + id + R"(", "owner": "bob",)";
    body += R"( "public": )" + std::string(isPublic ? "true" : "false") + R"(, "membersonly": )" +
            (membersOnly ? "true" : "false") + R"(, "allowinvites": )" + (allowInvites ? "true" : "false") +
            R"(, "maxusers": )" + std::to_string(maxUsers) + R"(, "affiliations_count": )" + std::to_string(count);
    if (!permission.empty()) body += R"(, "permission": ")" + permission + R"(")";
    body += R"(, "roles": []}]})";
    return httpReply(200, body);
  }
  // A list reply of the joined groups |ids| (the user a member of each).
  static TestHttpReply groupList(const std::vector<std::string>& ids) {
    std::string items;
    for (const auto& id : ids) {
      if (!items.empty()) items += ", ";
      items += R"({"id": ")" + id + R"(", "name": "n", "permission": "member"})";
    }
    return httpReply(200, R"({"data": [)" + items + R"(], "entities": [)" + items + "]}");
  }
  // The ids "<prefix>000".."<prefix>NNN" of |count| groups.
  static std::vector<std::string> manyIds(const std::string& prefix, int from, int count) {
    std::vector<std::string> ids;
    for (int i = from; i < from + count; ++i) {
      std::string number = std::to_string(i);
      ids.push_back(prefix + std::string(4 - number.size(), '0') + number);
    }
    return ids;
  }
  // "METHOD /path" of every group request the primary host received, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    const auto all = calls(primary);
    for (size_t i = seen; i < all.size(); ++i) out.push_back(all[i].method + " " + pathOf(all[i].uri));
    return out;
  }
  static std::string pathOf(const std::string& uri) { return uri.substr(0, uri.find('?')); }
  // Clears the requests recorded so far.
  void forgetRequests() { seen = calls(primary).size(); }

  TestHttpReply route(const TestHttpRequest& request) {
    if (request.uri == "/org/app/token") return httpReply(200, R"({"access_token": "tok2"})");
    std::lock_guard<std::mutex> lock(routesMutex);
    auto it = routes.find(request.method + " " + request.uri);
    if (it == routes.end()) it = routes.find(request.method + " " + pathOf(request.uri));
    if (it != routes.end()) return it->second;
    return httpReply(404, R"({"error": "resource_not_found", "error_description": "group not found"})");
  }

  static std::vector<std::string> idsOf(const std::vector<std::shared_ptr<XQGroup>>& groups) {
    std::vector<std::string> ids;
    for (const auto& group : groups) ids.push_back(group ? group->groupId() : "<null>");
    return ids;
  }

  // The host's logout of the present user and the login of |user|, with a store of the user's own.
  void loginNext(const std::string& user) {
    groupManager->onDestroy();
    database->close();
    XQSessionManagerPeer::nextLogin(*session);
    manager->loginInfo().loginUser() = user;
    ASSERT_TRUE(database->open(user, "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    groupManager->onInit();
  }

  // The lists told so far, once every notification posted before this call has run.
  std::vector<std::vector<std::string>> settledLists() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    session->callbackThread()->executeTask([done] { done->set_value(); });
    ran.wait_for(std::chrono::seconds(10));
    std::lock_guard<std::mutex> lock(lists.mutex);
    return lists.lists;
  }

  std::shared_ptr<XQSessionManager> session;
  std::shared_ptr<XQDatabase> database;
  GroupChatRecorder chats;
  GroupListRecorder lists;
  std::unique_ptr<XQGroupManager> groupManager;
  std::mutex routesMutex;
  std::map<std::string, TestHttpReply> routes;
  XQError error;
  size_t seen = 0;
};

}  // namespace tenvik::test
