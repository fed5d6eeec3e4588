#pragma once
// The account side of the loopback chat service: the REST endpoints of friendships (requests,
// answers, removal, the contact list with remarks) and of the block list, with the roster events
// the chat server delivers to both users of a friendship as it changes. State lives in memory,
// one record per user name; there is no persistence. Push settings (the user's push
// configuration, silent modes, language and template) are kept as the JSON members the client
// sent and answered back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChatTestServer.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

class LoopbackAccountService {
 public:
  explicit LoopbackAccountService(ChatTestServer& chat) : mChat(chat) {}
  LoopbackAccountService(const LoopbackAccountService&) = delete;
  LoopbackAccountService& operator=(const LoopbackAccountService&) = delete;

  // The answer to |request| when it is one of the account endpoints; none otherwise.
  std::optional<TestHttpReply> answer(const TestHttpRequest& request);

  // The answer to the device list of |user|: its logged-in connections.
  TestHttpReply devicesAnswer(const std::string& user);
  // Whether |a| and |b| are friends on the server.
  bool areFriends(const std::string& a, const std::string& b) const;
  // The users |user| blocked.
  std::set<std::string> blocked(const std::string& user) const;
  // The next |count| updates of a push configuration fail with status 500, after |after| more
  // succeed.
  void failPushConfigUpdates(int count, int after = 0);
  // The successful updates of |user|'s push configuration so far.
  int pushConfigUpdates(const std::string& user) const;
  // Waits until the member |key| of |user|'s push configuration is the raw JSON |value|.
  bool waitForPushConfig(const std::string& user, const std::string& key, const std::string& value,
                         std::chrono::milliseconds timeout);
  // The raw JSON value of the member |key| of |user|'s push configuration (of |resource|, e.g.
  // "notification/user/bob" for a conversation's silent mode); empty when unset.
  std::string pushConfig(const std::string& user, const std::string& key, const std::string& resource = {}) const;
  // Sets the member |key| of |user|'s push configuration (of |resource|) to the raw JSON |value|,
  // as the service's console would.
  void setPushConfig(const std::string& user, const std::string& key, const std::string& value,
                     const std::string& resource = {});
  // Sets the attribute |key| of |user| to |value|, as that user's own update would.
  void setUserAttribute(const std::string& user, const std::string& key, const std::string& value);
  // The attributes of |user| the service holds.
  std::map<std::string, std::string> userAttributes(const std::string& user) const;
  // Waits until |count| notification reports arrived; the bodies of all so far, in order.
  std::vector<std::string> waitForPushReports(size_t count, std::chrono::milliseconds timeout);

 private:
  struct Account {
    std::map<std::string, std::string> contacts;  // friend -> remark
    std::set<std::string> blocked;
    std::set<std::string> invitedBy;  // open requests to this user
    // By resource ("" the user's configuration, "notification/user/bob", ...): member -> raw JSON.
    std::map<std::string, std::map<std::string, std::string>> push;
    // Presence: status by device, the description, the last time, and the users subscribed to
    // with the subscription's end.
    std::map<std::string, int> presenceStatus;
    std::string presenceDescription;
    int64_t presenceTime = 0;
    std::map<std::string, int64_t> subscriptions;
    int pushConfigUpdates = 0;
    std::map<std::string, std::string> attributes;  // user attributes: key -> text
  };

  // |resource| names the device that sent the request ("" when it did not say).
  std::optional<TestHttpReply> answerContacts(const std::string& method, const std::string& user,
                                              const std::string& rest, const std::string& body,
                                              const std::string& resource);
  std::optional<TestHttpReply> answerBlocks(const std::string& method, const std::string& user,
                                            const std::string& rest, const std::string& body,
                                            const std::string& resource);
  std::optional<TestHttpReply> answerPush(const std::string& method, const std::string& user, const std::string& rest,
                                         const std::string& body, const std::string& resource);
  // Tells |user|'s devices but the one of |resource| (nothing when it is "") that the user made
  // the contact change |operation| about |contact| there; the caller holds mMutex.
  void otherDevices(const std::string& user, const std::string& resource, int operation, const std::string& contact);
  // Tells |user|'s devices but the one of |resource| of the silent mode now set at |path|
  // ("notification/user/<id>" or "notification/chatgroup/<id>"); the caller holds mMutex.
  void silentModeChanged(const std::string& user, const std::string& resource, const std::string& path,
                         const std::map<std::string, std::string>& members);
  // The silent modes of the one-to-one conversations |users| and groups |groups| (comma-separated).
  TestHttpReply silentModesAnswer(const std::string& user, const std::string& users, const std::string& groups);
  // The user-attribute endpoints: the form-encoded update of one's own, the fetch of anyone's.
  std::optional<TestHttpReply> answerAttributes(const std::string& method, const std::string& path,
                                               const std::string& body);
  std::optional<TestHttpReply> answerPresence(const std::string& method, const std::string& user,
                                             const std::string& rest, const std::string& body);
  // The JSON record of |user|'s presence as |viewer| sees it.
  std::string presenceRecord(const std::string& user, const std::string& viewer);
  // Sends |to| a roster event |operation| from |from|.
  void roster(const std::string& to, int operation, const std::string& from, const std::string& reason = {});
  std::string contactEntities(const Account& account) const;
  // The page of conversation remind types of |user| ("notification/mute/type" and its changes
  // since a time): every conversation whose silent mode holds a remind type, in one page.
  std::string remindTypesPage(const std::string& user);

  ChatTestServer& mChat;
  mutable std::mutex mMutex;
  std::map<std::string, Account> mAccounts;
  int mVersion = 0;
  int mFailingConfigUpdates = 0;
  int mUpdatesBeforeFailing = 0;
  std::condition_variable mChanged;
  std::vector<std::string> mPushReports;
};

}  // namespace tenvik::test
