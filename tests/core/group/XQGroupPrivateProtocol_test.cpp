// The blocking protocol operations of a group's or chat room's operations object against the
// loopback chat server: what they send, how the answers' statuses map to error codes, what a
// success changes, and the busy, time-out and cancel paths; and the order of a join and a leave
// of one room, for the operations object and the chat-room manager's own side of a room.
#include "src/group/XQGroupPrivateProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "foundation/XQError.h"
#include "mucbody.pb.h"
#include "src/message/XQChatroomPrivate.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/protocol/ChatClientHarness.h"
#include "tests/protocol/GcmCryptoHandler.h"
#include "tests/support/ChatTestServer.h"

namespace tenvik::test {
namespace {

using protocol::MUCBody;
using protocol::test::ClientRunner;
using protocol::test::EventRecorder;
using protocol::test::GcmCryptoHandler;

constexpr char kDomain[] = "conference.example";

pb::MUCBody bodyOf(const pb::Meta& meta) {
  pb::MUCBody body;
  body.ParseFromString(meta.payload());
  return body;
}

class GroupPrivateProtocolTest : public testing::Test {
 protected:
  void SetUp() override {
    server.addUser("alice", "secret-a");
    ASSERT_TRUE(server.start());
    client.registerConnectionListener(&events);
    client.setCryptoHandler(&crypto);
    client.setPassword(protocol::JID("alice"), "secret-a");
    client.setServer("127.0.0.1", server.port(), false);
    client.setEncryptType(protocol::ENCRYPT_AES_GCM);
    client.setEncryptPublicKey(server.keys().publicKeyPem);
    runner.start();
    ASSERT_TRUE(events.waitFor([](const auto& s) { return s.pongs >= 1; }));
  }
  void TearDown() override { runner.stop(); }

  // Makes the room object of |helper| on the test client, sending as alice.
  void attach(XQGroupPrivate& helper) {
    helper.createMUCRoomIfNecessary(&client, "alice", kDomain,
                                    protocol::JID(helper.mucId(), "org#app", "group.example", ""));
  }
  // Refuses every operation |operation| with |status|, accepts the rest.
  void refuse(int operation, pb::Status status) {
    server.setUploadScript([operation, status](const std::string&, const pb::Meta& meta) -> std::optional<pb::Status> {
      if (bodyOf(meta).operation() != operation) return std::nullopt;
      return status;
    });
  }
  // Sends no answer to the operation |operation|.
  void silence(int operation) {
    server.setAnswerScript(
        [operation](const std::string&, const pb::Meta& meta, pb::CommSyncDL&) { return bodyOf(meta).operation() != operation; });
  }
  std::vector<pb::MUCBody> sentBodies() {
    std::vector<pb::MUCBody> bodies;
    for (const auto& meta : server.uploads()) bodies.push_back(bodyOf(meta));
    return bodies;
  }
  // The operations of room |roomId| the server has read, in order.
  std::vector<int> operationsOf(const std::string& roomId) {
    std::vector<int> operations;
    for (const auto& body : sentBodies()) {
      if (body.muc_id().name() == roomId) operations.push_back(body.operation());
    }
    return operations;
  }
  // Waits until the server has read |count| operations of room |roomId|.
  bool serverReads(const std::string& roomId, size_t count) {
    return server.waitUntil([&] { return operationsOf(roomId).size() >= count; }, std::chrono::seconds(30));
  }

  ChatTestServer server;
  GcmCryptoHandler crypto;
  EventRecorder events;
  protocol::ChatClient client;
  ClientRunner runner{client};
};

TEST(GroupPrivateWithoutRoomTest, EveryOperationSucceedsWithoutSending) {
  XQGroupPrivate helper("g1", false);
  const std::vector<std::function<int()>> operations = {
      [&] { return helper.create("n", "d", XQGroupSetting(0, 10)); },
      [&] { return helper.create("n", "d", XQGroupSetting(0, 10), {"bob"}, "r"); },
      [&] { return helper.destroyGroup(); },
      [&] { return helper.joinGroup("alice", "", false); },
      [&] { return helper.leaveGroup(""); },
      [&] { return helper.applyJoinGroup("", "", "r"); },
      [&] { return helper.acceptJoinApplication("bob"); },
      [&] { return helper.removeOccupants({"bob"}); },
      [&] { return helper.blockOccupants({"bob"}, ""); },
      [&] { return helper.changeSubject("s"); },
      [&] { return helper.blockMessage(""); },
  };
  for (size_t i = 0; i < operations.size(); ++i) EXPECT_EQ(operations[i](), 0) << i;
  EXPECT_EQ(helper.subject(), "");
  EXPECT_EQ(helper.membersCount(), 0);
  EXPECT_FALSE(helper.isMessageBlocked());
  // The member limit counts the owner: three members do not fit in three places.
  EXPECT_EQ(helper.create("n", "d", XQGroupSetting(0, 3), {"a", "b", "c"}, ""), XQError::GROUP_MEMBERS_FULL);
  EXPECT_EQ(helper.create("n", "d", XQGroupSetting(0, -1), {"a", "b", "c"}, ""), 0);
}

TEST(GroupPrivateWaitKeyTest, NamesTheGroupOrTheMetaAndTheOperation) {
  XQGroupPrivate helper("1234", true);
  EXPECT_EQ(helper.identifierForOperation(MUCBody::JOIN, 0), "muc_1234_2");
  EXPECT_EQ(helper.identifierForOperation(MUCBody::UNBLOCK, 77), "muc_77_16");
}

TEST(GroupPrivateStatusTest, DownloadStatusesMapToGroupOrChatRoomCodes) {
  struct Case {
    int code;
    const char* reason;
    int group;
    int chatroom;
  };
  const Case cases[] = {
      {pb::Status::OK, "", 0, 0},
      {pb::Status::PERMISSION_DENIED, "", 603, 603},
      {pb::Status::FAIL, "muc_not_found", 606, 705},
      {pb::Status::FAIL, "room x does not exist!", 606, 705},
      {pb::Status::FAIL, "user doesn't exist, member list is full", 204, 204},
      {pb::Status::FAIL, "the member list is full", 604, 704},
      {pb::Status::FAIL, "bob is in the blacklist", 613, 707},
      {pb::Status::FAIL, "group is disabled", 607, 607},
      {pb::Status::FAIL, "auto create failed", 302, 302},
      {pb::Status::FAIL, "sorry, alice has joined too many chatrooms", 4, 4},
      {pb::Status::FAIL, "alice has create too many chatrooms", 4, 4},
      {pb::Status::FAIL, "group ID illegal, please check it", 110, 110},
      {pb::Status::FAIL, "Muc_not_found", 303, 303},
      {pb::Status::UNKNOWN_COMMAND, "", 303, 303},
  };
  for (const auto& c : cases) {
    pb::Status pbStatus;
    pbStatus.set_error_code(static_cast<pb::Status::ErrorCode>(c.code));
    pbStatus.set_reason(c.reason);
    protocol::Status status(pbStatus);
    EXPECT_EQ(XQGroupPrivateProtocol::errorFromStatus(&status, false), c.group) << c.reason;
    EXPECT_EQ(XQGroupPrivateProtocol::errorFromStatus(&status, true), c.chatroom) << c.reason;
  }
  EXPECT_EQ(XQGroupPrivateProtocol::errorFromStatus(static_cast<const protocol::Status*>(nullptr), true), 0);
}

TEST(GroupPrivateStatusTest, EventStatusesMapToGroupOrChatRoomCodes) {
  struct Case {
    int code;
    int group;
    int chatroom;
  };
  const Case cases[] = {{0, 0, 0}, {1, 603, 603}, {2, 303, 303}, {3, 606, 705}, {4, 204, 204}, {5, 303, 303}};
  for (const auto& c : cases) {
    pb::MUCBody pbBody;
    pbBody.mutable_status()->set_error_code(static_cast<pb::MUCBody_Status_ErrorCode>(c.code));
    MUCBody body;
    ASSERT_TRUE(body.parseFromString(pbBody.SerializeAsString()));
    EXPECT_EQ(XQGroupPrivateProtocol::errorFromStatus(body.status(), false), c.group) << c.code;
    EXPECT_EQ(XQGroupPrivateProtocol::errorFromStatus(body.status(), true), c.chatroom) << c.code;
  }
  EXPECT_EQ(XQGroupPrivateProtocol::errorFromStatus(static_cast<const MUCBody::Status*>(nullptr), false), 0);
}

TEST_F(GroupPrivateProtocolTest, SuccessfulOperationsSendTheirBodiesAndUpdateTheKeptGroup) {
  XQGroupPrivate helper("g1", false);
  attach(helper);
  ASSERT_EQ(helper.create("name", "desc", XQGroupSetting(2, 50), {"bob", "carol"}, "hi"), 0);
  EXPECT_EQ(helper.subject(), "name");
  EXPECT_EQ(helper.description(), "desc");
  EXPECT_EQ(helper.membersCount(), 1);
  EXPECT_EQ(helper.members(), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(helper.bans(), std::vector<std::string>{});
  ASSERT_TRUE(helper.setting());
  EXPECT_EQ(helper.setting()->mStyle, 2);

  ASSERT_EQ(helper.acceptJoinApplication("dave"), 0);
  EXPECT_EQ(helper.membersCount(), 2);
  // Removing more users than the count says leaves the count alone.
  ASSERT_EQ(helper.removeOccupants({"bob", "x1", "x2", "x3", "x4"}), 0);
  EXPECT_EQ(helper.membersCount(), 2);
  EXPECT_EQ(helper.members(), (std::vector<std::string>{"carol", "dave"}));
  ASSERT_EQ(helper.blockOccupants({"eve", "frank"}, ""), 0);
  ASSERT_EQ(helper.unblockOccupants({"frank", "nobody"}), 0);
  EXPECT_EQ(helper.bans(), std::vector<std::string>{"eve"});
  ASSERT_EQ(helper.changeSubject("renamed"), 0);
  ASSERT_EQ(helper.blockMessage(""), 0);
  EXPECT_EQ(helper.subject(), "renamed");
  EXPECT_TRUE(helper.isMessageBlocked());

  const auto bodies = sentBodies();
  ASSERT_EQ(bodies.size(), 7u);
  const pb::MUCBody& create = bodies[0];
  EXPECT_EQ(create.operation(), pb::MUCBody::CREATE);
  EXPECT_EQ(create.muc_id().name(), "g1");
  EXPECT_EQ(create.from().name(), "alice");
  EXPECT_FALSE(create.from().has_domain());
  EXPECT_EQ(create.setting().owner(), "alice");
  EXPECT_EQ(create.setting().max_users(), 50);
  EXPECT_EQ(create.setting().type(), pb::MUCBody_Setting::PUBLIC_JOIN_APPROVAL);
  ASSERT_EQ(create.to_size(), 2);
  EXPECT_EQ(create.to(1).name(), "carol");
  EXPECT_EQ(create.reason(), "hi");
  EXPECT_EQ(server.uploads()[0].to().domain(), kDomain);
  EXPECT_EQ(bodies[6].operation(), pb::MUCBody::BLOCK);
  EXPECT_EQ(bodies[5].setting().name(), "renamed");
  EXPECT_FALSE(bodies[5].setting().has_desc());
}

TEST_F(GroupPrivateProtocolTest, RefusedOperationReturnsTheMappedCodeAndChangesNothing) {
  XQGroupPrivate helper("g1", false);
  attach(helper);
  pb::Status denied;
  denied.set_error_code(pb::Status::PERMISSION_DENIED);
  refuse(pb::MUCBody::APPLY_ACCEPT, denied);
  EXPECT_EQ(helper.acceptJoinApplication("dave"), XQError::GROUP_PERMISSION_DENIED);
  EXPECT_EQ(helper.membersCount(), 0);
  EXPECT_FALSE(helper.members());

  pb::Status missing;
  missing.set_error_code(pb::Status::FAIL);
  missing.set_reason("muc_not_found");
  refuse(pb::MUCBody::JOIN, missing);
  XQChatroomPrivate room("r1");
  attach(room);
  EXPECT_EQ(room.joinGroup("alice", "", false), XQError::CHATROOM_NOT_EXIST);
}

TEST_F(GroupPrivateProtocolTest, JoinKeepsTheRoomInfoOfTheAnswer) {
  server.setAnswerScript([](const std::string&, const pb::Meta& meta, pb::CommSyncDL& answer) {
    if (bodyOf(meta).operation() == pb::MUCBody::JOIN) {
      pb::MUCBody info;
      info.mutable_status()->set_error_code(pb::MUCBody_Status::OK);
      info.mutable_status()->set_chatroom_info(R"({"member_count": 7})");
      answer.add_metas()->set_payload(info.SerializeAsString());
    }
    return true;
  });
  XQChatroomPrivate room("r1");
  attach(room);
  ASSERT_EQ(room.joinGroup("alice", "ext", true), 0);
  EXPECT_EQ(room.getChatRoomInfoWhenJoin(), R"({"member_count": 7})");
  const pb::MUCBody join = sentBodies().back();
  EXPECT_TRUE(join.is_chatroom());
  EXPECT_EQ(join.ext(), "ext");
}

TEST_F(GroupPrivateProtocolTest, UnansweredOperationTimesOutAndFreesItsKey) {
  silence(pb::MUCBody::UPDATE);
  XQGroupPrivate helper("g1", false);
  attach(helper);
  helper.setOperationTimeout(std::chrono::milliseconds(200));
  EXPECT_EQ(helper.changeSubject("s"), XQError::SERVER_TIMEOUT);
  EXPECT_EQ(helper.subject(), "");
  EXPECT_FALSE(helper.isBusyForOperation(MUCBody::UPDATE));
  EXPECT_EQ(helper.changeDescription("d"), XQError::SERVER_TIMEOUT);
}

TEST_F(GroupPrivateProtocolTest, SecondWaitOfOneOperationIsBusyAndALeaveEndsTheWaitWithSuccess) {
  silence(pb::MUCBody::JOIN);
  XQChatroomPrivate room("r1");
  attach(room);
  room.setOperationTimeout(std::chrono::seconds(30));
  auto firstJoin = std::async(std::launch::async, [&] { return room.joinGroup("alice", "", false); });
  // The join's key is registered before its frame goes out: wait until the server has the JOIN.
  ASSERT_TRUE(serverReads("r1", 1));
  EXPECT_TRUE(room.isBusyForOperation(MUCBody::JOIN));
  EXPECT_EQ(room.joinGroup("alice", "", false), XQError::SERVER_BUSY);
  // Another operation is not refused; its success drops the room object and ends the join's wait.
  EXPECT_EQ(room.leaveGroup(""), 0);
  EXPECT_EQ(firstJoin.get(), 0);
  EXPECT_FALSE(room.protocolSide());
  EXPECT_EQ(room.joinGroup("alice", "", false), 0);  // no room object: nothing is sent
  size_t joins = 0;
  for (const auto& body : sentBodies()) joins += body.operation() == pb::MUCBody::JOIN ? 1 : 0;
  EXPECT_EQ(joins, 1u);
}

TEST_F(GroupPrivateProtocolTest, SameOperationBegunOnManyThreadsAtOnceGoesOutOnce) {
  silence(pb::MUCBody::JOIN);
  constexpr int kThreads = 8;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "r" + std::to_string(round);
    XQChatroomPrivate room(id);
    attach(room);
    room.setOperationTimeout(std::chrono::seconds(30));
    std::atomic<bool> go{false};
    std::vector<std::future<int>> joins;
    for (int i = 0; i < kThreads; ++i) {
      joins.push_back(std::async(std::launch::async, [&] {
        while (!go) std::this_thread::yield();
        return room.joinGroup("alice", "", false);
      }));
    }
    go = true;
    // One join waits for the answer that never comes; every other one is refused at once.
    const auto finished = [&] {
      int ready = 0;
      for (auto& join : joins) ready += join.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
      return ready;
    };
    const bool othersRefused = eventually([&] { return finished() == kThreads - 1; });
    room.cancelBlockingOperation(XQError::USER_NOT_LOGIN);
    int busy = 0;
    for (auto& join : joins) busy += join.get() == XQError::SERVER_BUSY ? 1 : 0;
    ASSERT_TRUE(othersRefused);
    ASSERT_EQ(busy, kThreads - 1);
    ASSERT_TRUE(serverReads(id, 1));
    // The server answers a join of another room after it has read every frame sent before it.
    XQChatroomPrivate other("x" + std::to_string(round));
    attach(other);
    silence(-1);
    ASSERT_EQ(other.joinGroup("alice", "", false), 0);
    silence(pb::MUCBody::JOIN);
    ASSERT_EQ(operationsOf(id).size(), 1u);
  }
}


// A join begun while a leave of the room is out unanswered: the server's last word on the room
// must be the one the client keeps. A leave that succeeds ends the join, which never goes out and
// is not told done; a leave that fails lets it go out after it.
struct JoinBehindLeaveCase {
  const char* name;
  int leaveStatus;    // the status of the server's word on the leave (0: done)
  int leaveResult;
  int joinResult;
  std::vector<int> serverReads;  // the room's operations the server reads, in order
};

void PrintTo(const JoinBehindLeaveCase& c, std::ostream* os) { *os << c.name; }

class JoinBehindLeaveTest : public GroupPrivateProtocolTest,
                            public testing::WithParamInterface<JoinBehindLeaveCase> {};

TEST_P(JoinBehindLeaveTest, AJoinBegunWhileALeaveIsOutGoesOutOnlyWhenTheLeaveFails) {
  const JoinBehindLeaveCase& c = GetParam();
  silence(pb::MUCBody::LEAVE);
  XQChatroomPrivate helper("r1");
  attach(helper);
  helper.setOperationTimeout(std::chrono::seconds(30));
  auto join = [&] { return helper.joinGroup("alice", "", false); };
  auto leave = [&] { return helper.leaveGroup(""); };
  auto joinWaits = [&] { return helper.isBusyForOperation(MUCBody::JOIN); };
  auto leaving = std::async(std::launch::async, leave);
  ASSERT_TRUE(serverReads("r1", 1));
  auto joining = std::async(std::launch::async, join);
  // The join waits for its answer (or, sent at once and answered, is already done).
  ASSERT_TRUE(eventually([&] {
    return joinWaits() || joining.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  // The server's own word on the leave ends it.
  pb::MUCBody word;
  word.set_operation(pb::MUCBody::LEAVE);
  word.mutable_from()->set_name("alice");
  word.mutable_muc_id()->set_name("r1");
  if (c.leaveStatus != 0) word.mutable_status()->set_error_code(static_cast<pb::MUCBody_Status_ErrorCode>(c.leaveStatus));
  server.deliverMucEvent("alice", "alice", word);
  EXPECT_EQ(leaving.get(), c.leaveResult);
  EXPECT_EQ(joining.get(), c.joinResult);
  // The server answers a join of another room after it has read every frame sent before it.
  XQChatroomPrivate other("r2");
  attach(other);
  ASSERT_EQ(other.joinGroup("alice", "", false), 0);
  EXPECT_EQ(operationsOf("r1"), c.serverReads);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, JoinBehindLeaveTest,
    testing::Values(
        JoinBehindLeaveCase{"LeaveDone", 0, 0, XQError::CHATROOM_NOT_JOINED, {pb::MUCBody::LEAVE}},
        JoinBehindLeaveCase{"LeaveRefused", pb::MUCBody_Status::PERMISSION_DENIED, XQError::GROUP_PERMISSION_DENIED,
                            0, {pb::MUCBody::LEAVE, pb::MUCBody::JOIN}}),
    [](const testing::TestParamInfo<JoinBehindLeaveCase>& info) { return std::string(info.param.name); });

// A change begun while a leave of the group is out, held until the leave succeeds, never goes out:
// it is told the user is not in the group, and the helper keeps what it held.
TEST_F(GroupPrivateProtocolTest, AChangeHeldBehindALeaveThatSucceedsIsNeitherToldDoneNorApplied) {
  silence(pb::MUCBody::LEAVE);
  XQGroupPrivate helper("g1", false);
  attach(helper);
  helper.setOperationTimeout(std::chrono::seconds(30));
  auto leaving = std::async(std::launch::async, [&] { return helper.leaveGroup(""); });
  ASSERT_TRUE(serverReads("g1", 1));
  auto renaming = std::async(std::launch::async, [&] { return helper.changeSubject("renamed"); });
  ASSERT_TRUE(eventually([&] { return helper.isBusyForOperation(MUCBody::UPDATE); }));
  pb::MUCBody word;
  word.set_operation(pb::MUCBody::LEAVE);
  word.mutable_from()->set_name("alice");
  word.mutable_muc_id()->set_name("g1");
  server.deliverMucEvent("alice", "alice", word);
  EXPECT_EQ(leaving.get(), 0);
  EXPECT_EQ(renaming.get(), XQError::GROUP_NOT_JOINED);
  EXPECT_EQ(helper.subject(), "");
  XQGroupPrivate other("g2", false);
  attach(other);
  silence(-1);
  ASSERT_EQ(other.joinGroup("alice", "", false), 0);
  EXPECT_EQ(operationsOf("g1"), std::vector<int>{pb::MUCBody::LEAVE});
}

TEST_F(GroupPrivateProtocolTest, CancelEndsEveryWaitWithTheGivenCode) {
  silence(pb::MUCBody::INVITE);
  XQGroupPrivate helper("g1", false);
  attach(helper);
  helper.setOperationTimeout(std::chrono::seconds(30));
  auto invite = std::async(std::launch::async, [&] { return helper.inviteOccupants({"bob"}, ""); });
  ASSERT_TRUE(eventually([&] { return helper.isBusyForOperation(MUCBody::INVITE); }));
  helper.cancelBlockingOperation(XQError::USER_NOT_LOGIN);
  EXPECT_EQ(invite.get(), XQError::USER_NOT_LOGIN);
}

}  // namespace
}  // namespace tenvik::test
