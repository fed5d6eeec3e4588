// The REST history query against loopback REST hosts (priority 1 and a backup of priority 2): the
// request it sends, the page and cursor it reads from the reply, what it stores, merges and
// downloads, and its answers to refusals, server errors, a renewed token and a silent host.
#include "src/chat/XQServerHistoryFetcher.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/XQEncryptUtils.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQTaskQueue.h"
#include "src/chat/XQHistoryChatManagerInterface.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"
#include "tests/core/chat/ConversionTestSupport.h"
#include "tests/core/store/FailingVfs.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// The path ends in a bare question mark, so a query value is appended as "&resource=..." right
// behind it. With an empty resource the request is expected to end exactly here.
constexpr char kPath[] = "/org/app/users/alice/messageroaming?";

// The state is a plain int without a lock, so a test sets it before it calls fetch.
class HistoryFakeSession : public XQSessionLoginStateInterface {
 public:
  int loginState() override { return state; }
  int state = LOGGED_IN;
};

// Merges are recorded on the thread that runs the fetch, downloads on the thumbnail queue's
// thread. One mutex guards both lists. A test reads merged once fetch has returned, and downloads
// through waitForDownloads or after drainThumbnails.
class FakeHistoryChatManager : public XQHistoryChatManagerInterface {
 public:
  bool handleRoamMessageAck(const std::shared_ptr<XQMessage>& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    merged.push_back(message->msgId());
    return true;
  }
  // The first body alone decides, so the message must have at least one. The items built by
  // encoded carry one content each.
  bool isAutoDownloadMessage(const std::shared_ptr<XQMessage>& message) override {
    return message->bodies().front()->type() == XQMessageBody::IMAGE;
  }
  bool isCommandMessage(const std::shared_ptr<XQMessage>& message) override {
    return message->bodies().front()->type() == XQMessageBody::COMMAND;
  }
  void downloadAttachments(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                           const std::shared_ptr<XQError>& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The flags become words behind the id: message 101 with thumbnail true, notify false and no
    // error is recorded as "101 thumbnail".
    downloads.push_back(message->msgId() + (thumbnail ? " thumbnail" : "") + (notify ? " notify" : "") +
                        (error ? " error" : ""));
    downloaded.notify_all();
  }
  // Returns a copy of the list as soon as it holds count entries, or after 10 s with whatever is
  // there. A missing download thus shows up as a failed comparison, not as a hanging test. An
  // unwanted download that comes later is not seen here; drainThumbnails serves for that.
  std::vector<std::string> waitForDownloads(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    downloaded.wait_for(lock, 10s, [&] { return downloads.size() >= count; });
    return downloads;
  }

  std::mutex mutex;
  std::condition_variable downloaded;
  std::vector<std::string> merged;
  std::vector<std::string> downloads;
};

// The Base64 text of the wire form of a message |id| from bob to alice with |content|.
std::string encoded(uint64_t id, std::unique_ptr<protocol::MessageBodyContent> content, uint64_t time,
                    int bodyType = 1) {
  // The body type is left at 1 except for one item of type 4, which the page test expects to be
  // missing from the result.
  const std::string bytes =
      receivedMessage(bodyType, "bob", "alice", oneContent(std::move(content)), id, time, "bob", "pc")
          ->serialize2String();
  // The length goes along with the pointer because the serialized bytes may contain zeros.
  return XQEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
}

// An image is the content type for which isAutoDownloadMessage answers true, so a new message with
// it leads to a thumbnail download.
std::unique_ptr<protocol::MessageBodyContent> imageContent() {
  auto content = std::make_unique<protocol::MessageBodyContent>(protocol::MessageBodyContent::IMAGE);
  content->setRemotePath("http://h/f/img");
  return content;
}

// isCommandMessage answers true for this content; a saved page returns such a message but leaves
// it out of the store.
std::unique_ptr<protocol::MessageBodyContent> commandContent() {
  auto content = std::make_unique<protocol::MessageBodyContent>(protocol::MessageBodyContent::COMMAND);
  content->setAction("sync");
  return content;
}

class HistoryFetchTest : public ConfigTest {
 protected:
  // The order matters: the configuration and login values come first, then the opened store, then
  // the objects built over it, and the fetcher last because it takes all of them.
  void SetUp() override {
    makeManager(makeOptions());
    // The ports are known only once the two servers run, so the host list is put together here.
    // The primary has priority 1 and is asked before the backup.
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [
        {"ip": "127.0.0.1", "port": ")" + std::to_string(primary.port()) + R"(", "protocol": "http", "priority": "1"},
        {"ip": "127.0.0.1", "port": ")" + std::to_string(backup.port()) + R"(", "protocol": "http", "priority": "2"}]}})");
    manager->loginInfo().loginUser() = "alice";
    manager->loginInfo().loginPassword() = "pw";
    // A token is already in place with the current time, so the first history request is expected
    // to carry "Bearer tok".
    XQConfigManagerPeer::setToken(*manager, "tok", XQTimeUtil::intTimestamp());
    database = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    database->setConfigManager(manager);
    // A failure ends SetUp here with the later members still null. TearDown still runs then, and
    // it needs only the thumbnail queue and the database object, which exist by now.
    ASSERT_TRUE(database->open("alice", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    conversations = std::make_shared<XQConversationManager>(nullptr, database);
    translator = std::make_shared<XQReceivedMessageTranslator>(manager, database, nullptr);
    // The session and the chat manager are handed over as plain pointers. Both are fixture members
    // declared ahead of the fetcher, so they outlive it.
    fetcher = std::make_unique<XQServerHistoryFetcher>(XQServerHistoryFetcher::Services{
        manager, database, conversations, translator,
        [this](std::shared_ptr<XQMessage> message) {
          // As the chat manager's queues do: a background download without progress.
          return thumbnails->addTask([this, message] { chatManager.downloadAttachments(message, true, false, nullptr); });
        },
        &session, &chatManager});
    fetcher->setRequestTimeout(5s);
    // Both hosts refuse by default, so a test that scripts no reply gets a server error and cannot
    // pass on an accidental success.
    primary.setReply(reply(500, "{}"));
    backup.setReply(reply(500, "{}"));
  }
  // The queue is drained first because its tasks reach the chat manager through the captured
  // fixture. The fetcher goes before the conversations it uses, and the database lets go of the
  // configuration manager last.
  void TearDown() override {
    drainThumbnails();
    fetcher.reset();
    conversations.reset();
    database->setConfigManager(nullptr);
  }

  // The conversation "bob", page size 20 and cursor "c1" are fixed here and turn up again in the
  // expected request body. The outcome lands in the shared error member, which a later successful
  // call must bring back to 0.
  XQServerHistoryFetcher::Page fetch(const std::shared_ptr<XQFetchMessageOption>& option = nullptr,
                                     XQConversation::XQConversationType type = XQConversation::CHAT) {
    return fetcher->fetchHistoryMessages("bob", type, error, 20, "c1", option);
  }
  // Returns once every thumbnail download queued before the call has run.
  void drainThumbnails() {
    // The marker task goes in behind the earlier ones and fulfils the promise when its turn comes,
    // so this relies on the queue running tasks in the order they were added.
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    // If the queue refuses the task, the assertion returns before the wait, which would otherwise
    // never end.
    ASSERT_TRUE(thumbnails->addTask([&done] { done.set_value(); }));
    ran.wait();
  }
  // The requests of |server| other than token requests.
  static std::vector<TestHttpRequest> historyRequests(const TestHttpServer& server) {
    std::vector<TestHttpRequest> found;
    for (const auto& request : server.requests()) {
      // Token requests are left out so that the expected counts cover history queries alone: a 401
      // followed by a renewed token counts as two requests, although a token request went out
      // between them.
      if (request.uri != "/org/app/token") found.push_back(request);
    }
    return found;
  }

  TestHttpServer primary;
  TestHttpServer backup;
  HistoryFakeSession session;
  FakeHistoryChatManager chatManager;
  std::shared_ptr<XQTaskQueue> thumbnails = XQTaskQueue::create(1, "DownloadThumbnailAttachmentsQueue");
  std::shared_ptr<XQDatabase> database;
  std::shared_ptr<XQConversationManager> conversations;
  std::shared_ptr<XQReceivedMessageTranslator> translator;
  // Members are destroyed in reverse order of declaration, so the fetcher is gone before the
  // session and chat manager it points to.
  std::unique_ptr<XQServerHistoryFetcher> fetcher;
  XQError error;
};

// Two fetches are compared: one for a group with every filter of this test set, and a plain
// one-to-one fetch without an option.
TEST_F(HistoryFetchTest, RequestNamesQueueCursorPageSizeAndFilters) {
  primary.setReply(reply(200, R"({"data":{"msgs":[]}})"));
  // The upper-case letter is deliberate: the request is expected to carry the resource in lower
  // case, as "res1".
  manager->setDeviceResource("Res1");
  auto option = std::make_shared<XQFetchMessageOption>();
  // Direction 1 must come out as is_positive true in the body.
  option->direction = 1;
  option->from = "carol";
  // Zero is a real start time here and must be sent as 0, not dropped as if unset.
  option->startTime = 0;
  option->endTime = 1'700'000'000'000;
  // The types become a comma-separated list in the order given. COMBINE is sent as "txt" and VOICE
  // as "audio", so the names on the wire do not simply follow the enum.
  option->msgTypes = {XQMessageBody::IMAGE, XQMessageBody::COMBINE, XQMessageBody::CUSTOM, XQMessageBody::VOICE};
  fetch(option, XQConversation::GROUPCHAT);
  fetch();

  const auto requests = historyRequests(primary);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].uri, std::string(kPath) + "&resource=res1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  rapidjson::Document body;
  body.Parse(requests[0].body.c_str());
  // Indexing a RapidJSON value that is not an object trips an assertion inside the library, so a
  // malformed body has to stop the test here.
  ASSERT_TRUE(body.IsObject()) << requests[0].body;
  EXPECT_STREQ(body["queue"].GetString(), "bob@conference.tenvik.chat");
  EXPECT_STREQ(body["start"].GetString(), "c1");
  EXPECT_EQ(body["pull_number"].GetInt(), 20);
  EXPECT_TRUE(body["is_positive"].GetBool());
  EXPECT_EQ(body["startTime"].GetInt64(), 0);
  EXPECT_EQ(body["endTime"].GetInt64(), 1'700'000'000'000);
  EXPECT_STREQ(body["userId"].GetString(), "carol");
  EXPECT_STREQ(body["msgType"].GetString(), "img,txt,custom,audio");

  body.Parse(requests[1].body.c_str());
  ASSERT_TRUE(body.IsObject());
  // Without an option only queue, start and pull_number are sent. A direction, time range, sender
  // or type filter sent with a default value would raise the count above 3.
  EXPECT_EQ(body.MemberCount(), 3u) << requests[1].body;
  EXPECT_STREQ(body["queue"].GetString(), "bob@tenvik.chat");
}

// The device resource comes from the server's provision answer and the user from the login: each
// stays one value of the request's path and query, whatever characters it holds.
TEST_F(HistoryFetchTest, ResourceAndUserAreEscapedInTheRequest) {
  primary.setReply(reply(200, R"({"data":{"msgs":[]}})"));
  // In the first case the ampersand, equals sign and hash become %26, %3D and %23, and "userId" is
  // lowered to "userid", so no second query value arises. In the second the slash in the user
  // stays inside one path segment as %2F. The last case has no resource, and the parameter is left
  // out entirely.
  const struct {
    const char* user;
    const char* resource;
    const char* uri;
  } cases[] = {
      {"alice", "r&userId=mallory#frag", "/org/app/users/alice/messageroaming?&resource=r%26userid%3Dmallory%23frag"},
      {"al/ice?x", "pc 1", "/org/app/users/al%2Fice%3Fx/messageroaming?&resource=pc%201"},
      {"alice", "", kPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    manager->loginInfo().loginUser() = c.user;
    manager->setDeviceResource(c.resource);
    // The server keeps the requests of earlier rounds, so each round checks for exactly one more
    // than before.
    const size_t before = historyRequests(primary).size();
    fetch();
    const auto requests = historyRequests(primary);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().uri, c.uri);
  }
}

TEST_F(HistoryFetchTest, PageKeepsTheServersOrderSkipsWhatDoesNotConvertAndAppliesNewMessages) {
  // Seven items: three usable ones whose times 3000, 1000 and 2000 differ from their listed order,
  // plus text that is not Base64, an object without "msg", a bare string, and message 104 of body
  // type 4. Each unusable item must be skipped without failing the page.
  const std::string msgs = std::string("[") + R"({"msg":")" + encoded(103, textContent("third"), 3000) + R"("},)" +
                           R"({"msg":")" + encoded(101, imageContent(), 1000) + R"("},)" +
                           R"({"msg":"!!not base64"},{"other":1},"str",)" + R"({"msg":")" +
                           encoded(104, textContent("ack"), 4000, 4) + R"("},)" + R"({"msg":")" +
                           encoded(102, commandContent(), 2000) + R"("}])";
  primary.setReply(reply(200, R"({"data":{"msgs":)" + msgs + R"(,"next_key":"k2"}})"));

  const auto page = fetch();
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(page.cursor, "k2");
  std::vector<std::string> ids;
  for (const auto& message : page.result) ids.push_back(message->msgId());
  // The result follows the server's list, not the times: sorted by time it would read 101, 102,
  // 103.
  EXPECT_EQ(ids, (std::vector<std::string>{"103", "101", "102"}));
  // Message 101 is the only image, so it is the only download. The list is filled on the queue's
  // thread, hence the wait.
  EXPECT_EQ(chatManager.waitForDownloads(1), std::vector<std::string>{"101 thumbnail"});

  EXPECT_FALSE(database->isMessageAlreadyExist("103", false)) << "nothing is stored without an option";
  const auto conversation = conversations->getExistConversation("bob", XQConversation::CHAT);
  ASSERT_NE(conversation, nullptr);
  ASSERT_NE(conversation->latestMessage(), nullptr);
  // Message 103 is listed first but has the highest time, so the check tells time order from list
  // order: applied as listed, 102 would have come last.
  EXPECT_EQ(conversation->latestMessage()->msgId(), "103") << "applied in time order: the newest is the latest";
}

TEST_F(HistoryFetchTest, SavedPageStoresAllButCommandsAndStoredMessagesAreOnlyMerged) {
  // These replies have no next_key. The fetcher then reports the text "undefined" as the cursor,
  // also when the list is empty, and this still counts as success.
  const auto listed = [](const std::string& items) { return R"({"data":{"msgs":[)" + items + "]}}"; };
  primary.setReply(reply(200, listed(R"({"msg":")" + encoded(201, textContent("a"), 1000) + R"("},{"msg":")" +
                                     encoded(202, commandContent(), 2000) + R"("})")));
  auto option = std::make_shared<XQFetchMessageOption>();
  option->isSave = true;
  auto page = fetch(option);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(page.cursor, "undefined");
  EXPECT_TRUE(database->isMessageAlreadyExist("201", false));
  EXPECT_FALSE(database->isMessageAlreadyExist("202", false));
  // A message new to the store is not passed to handleRoamMessageAck; that path is for ids the
  // store already has.
  EXPECT_TRUE(chatManager.merged.empty());

  // The same id 201 comes back, now as an image. As a new message it would be downloaded, so the
  // missing download shows that the stored id decided.
  primary.setReply(reply(200, listed(R"({"msg":")" + encoded(201, imageContent(), 1000) + R"("})")));
  page = fetch(option);
  ASSERT_EQ(page.result.size(), 1u);
  EXPECT_EQ(chatManager.merged, std::vector<std::string>{"201"});
  // An absent download proves something only after the queue has run; without this step the list
  // could be empty merely because a task was still waiting.
  drainThumbnails();
  EXPECT_TRUE(chatManager.downloads.empty()) << "a stored message is not downloaded again";

  primary.setReply(reply(200, listed("")));
  page = fetch(option);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(page.result.empty());
  EXPECT_EQ(page.cursor, "undefined");
}

// A peer writes the body of his items himself: one from bob whose body names carol is no message
// of the conversation with carol, nor of the one with bob. The user's own item, sent from another
// device, is his wherever it goes.
TEST_F(HistoryFetchTest, APeersItemNamingAnotherConversationIsNeitherReturnedStoredNorApplied) {
  // The two addresses are kept apart: to is the recipient on the outer message, while bodyTo is
  // what the sender wrote into the body.
  const auto item = [](uint64_t id, const char* from, const char* resource, const char* to, const char* bodyTo,
                       uint64_t time) {
    auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID(from),
                                                        protocol::JID(bodyTo), nullptr);
    body->addContent(textContent("text"));
    protocol::Message message(protocol::JID(to, "org#app", "tenvik.chat", ""), std::move(body), id);
    message.setFrom(protocol::JID(from, "org#app", "tenvik.chat", resource));
    message.setTimestamp(time);
    const std::string bytes = message.serialize2String();
    return R"({"msg":")" +
           XQEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0) + R"("})";
  };
  // Item 912 is addressed to alice outside but names carol inside, and has the newest time, 3000.
  // If it were applied to bob's conversation it would replace 913 as the latest message, which the
  // last check would notice. Item 913 is alice's own, sent from her tablet.
  primary.setReply(reply(200, R"({"data":{"msgs":[)" + item(911, "bob", "pc", "alice", "alice", 1000) + "," +
                                  item(912, "bob", "pc", "alice", "carol", 3000) + "," +
                                  item(913, "alice", "tablet", "bob", "bob", 2000) + "]}}"));
  auto option = std::make_shared<XQFetchMessageOption>();
  option->isSave = true;
  const auto page = fetch(option);
  EXPECT_EQ(error.mErrorCode, 0);
  std::vector<std::string> ids;
  for (const auto& message : page.result) ids.push_back(message->msgId());
  EXPECT_EQ(ids, (std::vector<std::string>{"911", "913"}));
  EXPECT_TRUE(database->isMessageAlreadyExist("911", false));
  EXPECT_TRUE(database->isMessageAlreadyExist("913", false));
  EXPECT_FALSE(database->isMessageAlreadyExist("912", false));
  // Not even an empty conversation with carol may have been created.
  EXPECT_EQ(conversations->getExistConversation("carol", XQConversation::CHAT), nullptr);
  const auto bob = conversations->getExistConversation("bob", XQConversation::CHAT);
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(bob->latestMessage(), nullptr);
  EXPECT_EQ(bob->latestMessage()->msgId(), "913");
}

// A thread overview is written by its sender: bob's one-to-one item whose body claims group g1 is
// dropped with its overview's last message; his item through g1 stores the last message of a
// thread of g1.
TEST_F(HistoryFetchTest, ThreadOverviewOfADroppedItemStoresNothing) {
  // Both items have the same body, a group message to g1. They differ in the outer recipient and
  // in the id of the thread's last message, so the recipient alone decides which overview counts.
  const auto item = [](uint64_t id, const protocol::JID& to, uint64_t lastId) {
    auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::GROUPCHAT, protocol::JID("bob"),
                                                        protocol::JID("g1"), nullptr);
    body->addContent(textContent("hello"));
    body->setMeta(R"({"thread_overview":{"id":"t1","last_message":{"id":")" + std::to_string(lastId) +
                  R"(","to":"x","timestamp":1700000000000,"payload":{"from":"carol","to":"t1","type":"groupchat",)"
                  R"("meta":{"thread":{"muc_parent_id":"g1","msg_parent_id":"7000"}},)"
                  R"("bodies":[{"type":"txt","msg":"planted"}]}}}})");
    protocol::Message message(to, std::move(body), id);
    message.setFrom(protocol::JID("bob", "org#app", "tenvik.chat", "pc"));
    message.setTimestamp(1'700'000'000'000 + id);
    const std::string bytes = message.serialize2String();
    return R"({"msg":")" +
           XQEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0) + R"("})";
  };
  primary.setReply(reply(200, R"({"data":{"msgs":[)" +
                                  item(6601, protocol::JID("alice", "org#app", "tenvik.chat", ""), 9902) + "," +
                                  item(6602, protocol::JID("g1", "org#app", manager->groupDomain(), ""), 9903) +
                                  "]}}"));
  // Called directly because the fetch helper is tied to the conversation "bob". No option is
  // given, so the page is not saved, yet the accepted item's last message 9903 must still reach
  // the store.
  const auto page = fetcher->fetchHistoryMessages("g1", XQConversation::GROUPCHAT, error, 20, "c1", nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  std::vector<std::string> ids;
  for (const auto& message : page.result) ids.push_back(message->msgId());
  EXPECT_EQ(ids, (std::vector<std::string>{"6602"}));
  // Message 9902 is looked up with both values of the flag, so it cannot have been stored under
  // the other one unnoticed.
  EXPECT_FALSE(database->isMessageAlreadyExist("9902", true));
  EXPECT_FALSE(database->isMessageAlreadyExist("9902", false));
  EXPECT_TRUE(database->isMessageAlreadyExist("9903", true));
}

TEST_F(HistoryFetchTest, APageAnsweredAfterTheLoginEndedIsNeitherStoredNorApplied) {
  TestHttpReply held = reply(200, R"({"data":{"msgs":[{"msg":")" + encoded(301, imageContent(), 3000) +
                                      R"("}],"next_key":"k2"}})");
  // The server keeps the reply back until the test releases "page", which leaves time to change
  // the login while the request is under way.
  held.holdUntil = "page";
  primary.setReply(held);
  auto option = std::make_shared<XQFetchMessageOption>();
  option->isSave = true;
  XQServerHistoryFetcher::Page page({}, "");
  // The fetch blocks until its reply comes, so it needs a thread of its own while this one
  // switches the user.
  std::thread caller([&] { page = fetch(option); });
  // Once the reply is held, the request has certainly gone out under alice's login.
  ASSERT_TRUE(primary.waitForHeld("page", 1, 10s));
  // The host's logout and carol's login with her own store.
  conversations->clearCachedConversations();
  database->close();
  // The user changes while no store is open, so alice's store is never open under carol's name.
  manager->loginInfo().loginUser() = "carol";
  ASSERT_TRUE(database->open("carol", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  primary.release("page");
  // The caller's thread writes page and error, so both may be read only after the join.
  caller.join();
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_TRUE(page.result.empty());
  // The open store is carol's by now: alice's late page must leave no trace in it.
  EXPECT_FALSE(database->isMessageAlreadyExist("301", false));
  EXPECT_EQ(conversations->getExistConversation("bob", XQConversation::CHAT), nullptr);
  drainThumbnails();
  EXPECT_TRUE(chatManager.downloads.empty());
}

// The fixture with its store on a disk that fills up when told (installed before the store opens).
struct HistoryDisk {
  FailingVfs disk;
};
// Base classes are constructed in the order listed and destroyed in reverse. The disk has to come
// first so that it exists before SetUp opens the store and outlives the database.
class HistoryFetchFullDiskTest : public HistoryDisk, public HistoryFetchTest {};

TEST_F(HistoryFetchFullDiskTest, ASavedPageTheStoreRefusesIsAFailureAndNothingOfItIsApplied) {
  primary.setReply(reply(200, R"({"data":{"msgs":[{"msg":")" + encoded(4242, textContent("hello"), 2000) +
                                  R"("},{"msg":")" + encoded(4243, imageContent(), 1000) + R"("}],"next_key":"k"}})"));
  auto option = std::make_shared<XQFetchMessageOption>();
  option->isSave = true;
  // Armed only after SetUp has opened the store, so it is the writes of the page that fail, from
  // the very first one.
  disk.failAfter(0);
  auto page = fetch(option);
  // Healed before the checks, so the lookups below and the second fetch work on a normal disk.
  disk.heal();
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_NE(error.mDescription.find("history page: the local store refused the write"), std::string::npos)
      << error.mDescription;
  EXPECT_TRUE(page.result.empty());
  // The server's next_key "k" is withheld. A caller who took it would move past a page that was
  // not stored; with an empty cursor he asks again from the old one.
  EXPECT_EQ(page.cursor, "");
  EXPECT_FALSE(database->isMessageAlreadyExist("4242", false));
  const auto before = conversations->getExistConversation("bob", XQConversation::CHAT);
  // A conversation object may exist after the failure, as long as no message of the page became
  // its latest.
  EXPECT_TRUE(before == nullptr || before->latestMessage() == nullptr);
  drainThumbnails();
  EXPECT_TRUE(chatManager.downloads.empty());

  // With room on the disk the same page is stored, returned and applied.
  page = fetch(option);
  EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(page.result.size(), 2u);
  EXPECT_TRUE(database->isMessageAlreadyExist("4242", false));
  const auto bob = conversations->getExistConversation("bob", XQConversation::CHAT);
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(bob->latestMessage(), nullptr);
  // Message 4242 has time 2000 against 1000 for 4243, so it is the latest although it is listed
  // first.
  EXPECT_EQ(bob->latestMessage()->msgId(), "4242");
  EXPECT_EQ(chatManager.waitForDownloads(1), std::vector<std::string>{"4243 thumbnail"});
}

TEST_F(HistoryFetchTest, NoLoginSendsNothing) {
  session.state = XQSessionLoginStateInterface::LOGGING_IN;
  const auto page = fetch();
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_TRUE(page.result.empty());
  EXPECT_EQ(page.cursor, "");
  // The unfiltered list is checked, so a token request would fail the test as well.
  EXPECT_TRUE(primary.requests().empty());
}

struct ErrorCase {
  const char* name;
  std::vector<TestHttpReply> primary;  // answers in turn; the last repeats
  TestHttpReply backup;
  // The expected error code. With 0 the page must also carry the cursor "n" of kGoodPage, with
  // other codes an empty one.
  int code;
  size_t primaryRequests;
  size_t backupRequests;
};

// Defined ahead of the table, which copies it during static initialization; within one source file
// that runs in order of definition.
const std::string kGoodPage = R"({"data":{"msgs":[],"next_key":"n"}})";

// 401 and 403 are tried once more on the same host, so a lone reply, which repeats, gives two
// requests. The backup is asked only after a server error with a JSON body: 502 with "{}" moves
// on, while 500 with "oops" ends at 303. The silent host answers after 3000 ms, beyond the 1 s
// limit set in the test, and is not followed by the backup either.
const ErrorCase kErrorCases[] = {
    {"SuccessReplyThatIsNotAnObject", {reply(200, "[]")}, reply(500, "{}"), 303, 1, 0},
    {"SuccessReplyWithoutMessages", {reply(200, R"({"data":{"msgs":{}}})")}, reply(500, "{}"), 303, 1, 0},
    {"BadRequest", {reply(400, R"({"error_description":"bad"})")}, reply(500, "{}"), 303, 1, 0},
    {"PageTooLarge", {reply(400, R"({"error_description":"pull number cannot be greater than 50"})")},
     reply(500, "{}"), 4, 1, 0},
    {"LimitTooLarge", {reply(400, R"({"error_description":"limit is to large"})")}, reply(500, "{}"), 4, 1, 0},
    {"RenewedTokenServes", {reply(401, "{}"), reply(200, kGoodPage)}, reply(500, "{}"), 0, 2, 0},
    {"RefusedTwice", {reply(401, "{}")}, reply(500, "{}"), 202, 2, 0},
    {"NotOpen", {reply(403, R"({"error_description":"roaming is not open"})")}, reply(500, "{}"), 505, 2, 0},
    {"ForbiddenOnceThenServed", {reply(403, "{}"), reply(200, kGoodPage)}, reply(500, "{}"), 0, 2, 0},
    {"NotFound", {reply(404, "{}")}, reply(500, "{}"), 204, 1, 0},
    {"ServerErrorThenBackupServes", {reply(502, "{}")}, reply(200, kGoodPage), 0, 1, 1},
    {"ServerErrorOnBoth", {reply(500, "{}")}, reply(503, "{}"), 300, 1, 1},
    {"ServerErrorWithoutJson", {reply(500, "oops")}, reply(200, kGoodPage), 303, 1, 0},
    {"SilentHost", {TestHttpReply{200, kGoodPage, {}, 3000ms, false}}, reply(200, kGoodPage), 303, 1, 0},
};

class HistoryErrorTest : public HistoryFetchTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(HistoryErrorTest, AnswersMapToCodesWithAtMostTwoRequests) {
  const ErrorCase& c = GetParam();
  // The responder lives in the server, a fixture member that outlasts the test body, so the
  // counter is shared rather than a captured local, and atomic for calls from server threads.
  auto answered = std::make_shared<std::atomic<size_t>>(0);
  primary.setResponder([answers = c.primary, answered](const TestHttpRequest& request) {
    // Token requests are answered apart from the script, so that they do not use up one of its
    // answers.
    if (request.uri == "/org/app/token") return reply(200, R"({"access_token":"fresh"})");
    // The index stops at the last answer: with two answers, requests one to four get indexes 0, 1,
    // 1, 1. The script must hold at least one answer, or the subtraction would wrap around.
    const size_t index = std::min(answered->fetch_add(1), answers.size() - 1);
    return answers[index];
  });
  backup.setReply(c.backup);
  fetcher->setRequestTimeout(1s);

  const auto page = fetch();
  EXPECT_EQ(error.mErrorCode, c.code) << error.mDescription;
  EXPECT_EQ(historyRequests(primary).size(), c.primaryRequests);
  EXPECT_EQ(historyRequests(backup).size(), c.backupRequests);
  EXPECT_EQ(page.cursor, c.code == 0 ? "n" : "");
  if (std::string(c.name) == "RenewedTokenServes") {
    EXPECT_EQ(historyRequests(primary)[1].header("Authorization"), "Bearer fresh");
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which is a condition for the name of any case added to the table.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tenvik::test
