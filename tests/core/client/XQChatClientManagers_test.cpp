// The messaging managers as the client makes and wires them, against the loopback chat and REST
// servers: every manager exists after start-up, a login and a one-to-one send through the
// client's chat manager reach the server, other devices' deletions reach the real chat manager,
// and logout and destruction end cleanly.
#include <gtest/gtest.h>

#include "src/chat/XQChatManager.h"
#include "src/chatroom/XQChatroomManager.h"
#include "src/contact/XQContactManager.h"
#include "src/group/XQGroupManager.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/presence/XQPresenceManager.h"
#include "src/store/XQConversationManager.h"
#include "src/thread/XQThreadManager.h"
#include "tests/core/client/ClientTestSupport.h"

namespace tenvik::test::clienttest {
namespace {

using namespace std::chrono_literals;

TEST_F(ClientTest, MakesEveryManagerAndSendsThroughTheChatManager) {
  startClient(clientOptions());
  ASSERT_NE(client->getChatManager(), nullptr);
  EXPECT_NE(client->getGroupManager(), nullptr);
  EXPECT_EQ(client->getChatManager()->groupManager(), client->getGroupManager());
  EXPECT_NE(client->getThreadManager(), nullptr);
  EXPECT_NE(client->getChatroomManager(), nullptr);
  EXPECT_NE(client->getContactManager(), nullptr);
  EXPECT_NE(client->getPresenceManager(), nullptr);

  const auto error = client->login("alice", "secret-a");
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;

  XQChatManager::Timings shortTimings;
  shortTimings.ackWait = 3000ms;
  shortTimings.connectWaitSeconds = 2;
  shortTimings.restTimeoutSeconds = 3;
  client->getChatManager()->setTimings(shortTimings);
  auto message = XQMessage::createSendMessage("alice", "bob", std::make_shared<XQTextMessageBody>("hello bob"),
                                              XQMessage::SINGLE);
  const std::string localId = message->msgId();
  client->getChatManager()->sendMessage(message);
  ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
  ASSERT_EQ(chat.uploads().size(), 1u);
  EXPECT_EQ(std::to_string(chat.uploads().front().id()), localId);
  EXPECT_EQ(chat.queuedCount("bob"), 1u);
  // The client's store holds it under the server's id.
  EXPECT_TRUE(eventually([&] { return client->getDatabase()->isMessageAlreadyExist(message->msgId(), false); }));

  // Another device's deletion of the message reaches the real chat manager and the store.
  const std::string serverId = message->msgId();
  XQChatClientImplPeer::impl(*client).handleMultiDevicesRoamingDeleteEvent(
      R"({"data":{"to":"bob","chatType":"chat","messageRoamingType":"deleteMsgId","resource":"other","msgIdList":[")" +
      serverId + R"("]}})");
  EXPECT_TRUE(eventually([&] { return !client->getDatabase()->isMessageAlreadyExist(serverId, false); }));

  client->logout();
  EXPECT_TRUE(client->isLogout());
  EXPECT_TRUE(chat.waitUntil([&] { return !chat.isOnline("alice"); }, 5s));
  // The chat manager dropped its cached conversations at logout.
  EXPECT_EQ(client->getChatManager()->conversationManager()->getExistConversation("bob", XQConversation::CHAT),
            nullptr);

  // A second session with the same client, then destruction while it is logged in.
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  client->removeConnectionListener(&recorder);
  client.reset();
  EXPECT_TRUE(chat.waitUntil([&] { return !chat.isOnline("alice"); }, 5s));
}

}  // namespace
}  // namespace tenvik::test::clienttest
