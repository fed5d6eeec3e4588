#pragma once
// The contact manager over loopback REST hosts (a main one and a backup) and a real store of the
// user "me", logged in and connected as far as the manager can tell, with a recorder of the
// conversations it asks messaging to remove.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/contact/XQContactManager.h"
#include "tests/core/support/RestHostsTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/core/store/FailingVfs.h"

namespace tenvik::test {

inline constexpr int64_t kContactNow = 1'700'000'000'000;

// Records every conversation removal and every withheld download the contact manager asks for.
class ConversationRemovals : public XQContactChatManagerInterface {
 public:
  bool removeStoredConversation(const std::string& id, bool removeMessages, bool isThread) override {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(id + (removeMessages ? " messages" : "") + (isThread ? " thread" : ""));
    return true;
  }
  void withholdRefusedUpdate(const std::string& what) override {
    std::lock_guard<std::mutex> guard(mutex);
    withheld.push_back(what);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  std::vector<std::string> withheldDownloads() {
    std::lock_guard<std::mutex> guard(mutex);
    return withheld;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> withheld;
};

class ContactManagerTest : public RestHostsTest {
 protected:
  void SetUp() override {
    makeManager(makeOptions());
    logInOnHosts("me", kContactNow);
    answerOnHosts();
    session = std::make_shared<XQSessionManager>(manager);
    XQSessionManagerPeer::setLoginState(*session, 2);
    XQSessionManagerPeer::setConnectState(*session, 2);
    database = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    database->setConfigManager(manager);
    ASSERT_TRUE(database->open("me", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    ASSERT_TRUE(database->saveToken("me", "T0", kContactNow));  // the user's profile row
    contacts = std::make_unique<XQContactManager>(session->chatClient(), manager, database, &removals, session);
    contacts->setRequestTimeout(5);
  }
  void TearDown() override {
    contacts.reset();
    XQSessionManagerPeer::setConnectState(*session, 0);
    XQSessionManagerPeer::setLoginState(*session, 0);
    database->setConfigManager(nullptr);
  }

  std::shared_ptr<XQSessionManager> session;
  std::shared_ptr<XQDatabase> database;
  ConversationRemovals removals;
  std::unique_ptr<XQContactManager> contacts;
  XQError error{-1};
};

// A disk that fills up when told: installed before the fixture below opens its store and
// removed once the store is gone.
struct FullDisk {
  FailingVfs disk;
};

// The contact manager with its store on that disk.
class ContactFullDiskTest : public FullDisk, public ContactManagerTest {};

}  // namespace tenvik::test
