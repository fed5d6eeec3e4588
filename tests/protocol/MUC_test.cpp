// The MUC operation sender against the loopback chat server: the bodies it sends and the
// tracked answers it hands to its operation handler.
#include "protocol/MUC.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "mucbody.pb.h"
#include "tests/protocol/ChatClientHarness.h"
#include "tests/protocol/GcmCryptoHandler.h"
#include "tests/support/ChatTestServer.h"

namespace tenvik::protocol::test {
namespace {

using tenvik::test::ChatTestServer;

// Collects the tracked answers to operations. The mutex and condition variable let the test wait
// for answers that are delivered on another thread.
class ResultRecorder : public MUCOperationHandler {
 public:
  // The MUC is kept as a plain pointer, used just to compare it with the object the test made.
  struct Result {
    MUC* muc;
    int op;
    bool success;
  };
  void handleMUCOperationResult(MUC* muc, MUCBody::Operation op, bool success,
                                const SyncDL&) override {
    std::lock_guard lock(mutex_);
    results.push_back({muc, op, success});
    // Comes after the push and under the lock, so a woken waiter finds the new entry counted.
    changed_.notify_all();
  }
  // Waits until count results have arrived in total, not count new ones, and returns false when
  // kEventTimeout runs out. The predicate is tested before sleeping, so results that came earlier
  // are not missed.
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventTimeout, [&] { return results.size() >= count; });
  }
  std::vector<Result> results;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class MUCTest : public testing::Test {
 protected:
  // Logs alice in over GCM. Handlers, password, address and server key are all set before the
  // runner starts, and the wait for a first pong means that a test begins on a connection that
  // already answers.
  void SetUp() override {
    server_.addUser("alice", "secret-a");
    ASSERT_TRUE(server_.start());
    client_.registerConnectionListener(&events_);
    client_.setCryptoHandler(&crypto_);
    client_.setPassword(JID("alice"), "secret-a");
    client_.setServer("127.0.0.1", server_.port(), false);
    client_.setEncryptType(ENCRYPT_AES_GCM);
    client_.setEncryptPublicKey(server_.keys().publicKeyPem);
    runner_.start();
    ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.pongs >= 1; }));
  }
  // Stops the runner while the client and the handlers it calls still exist.
  void TearDown() override { runner_.stop(); }

  // Decodes the payload of the latest upload, or returns an empty body when nothing was uploaded.
  pb::MUCBody lastUploadedBody() {
    pb::MUCBody body;
    const auto uploads = server_.uploads();
    if (!uploads.empty()) body.ParseFromString(uploads.back().payload());
    return body;
  }

  // Members are destroyed in reverse order, so the runner goes before the client, and the client
  // before the recorder and crypto handler it was given pointers to.
  ChatTestServer server_;
  GcmCryptoHandler crypto_;
  EventRecorder events_;
  ChatClient client_;
  ClientRunner runner_{client_};
  ResultRecorder results_;
};

TEST_F(MUCTest, JoinSendsOnlyTheRoomTheOperationTheSenderAndTheChatRoomFlag) {
  MUC room(&client_, JID("room1"), JID("", "", "conference.example", ""), &results_);
  const uint64_t id = room.join(JID("alice"), "", false);
  ASSERT_TRUE(results_.waitFor(1));
  EXPECT_EQ(results_.results[0].muc, &room);
  EXPECT_EQ(results_.results[0].op, MUCBody::JOIN);
  EXPECT_TRUE(results_.results[0].success);

  const auto uploads = server_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // join() returns the id its upload carries, so a caller can match the two.
  EXPECT_EQ(uploads[0].id(), id);
  EXPECT_EQ(uploads[0].to().domain(), "conference.example");
  pb::MUCBody expected;
  expected.mutable_muc_id()->set_name("room1");
  expected.set_operation(pb::MUCBody::JOIN);
  expected.mutable_from()->set_name("alice");
  expected.set_is_chatroom(true);
  // Comparing the serialized bytes also catches an additional field, which checks on single fields
  // would miss.
  EXPECT_EQ(lastUploadedBody().SerializeAsString(), expected.SerializeAsString());
}

TEST_F(MUCTest, ReportsTheServersVerdictOnAnOperation) {
  // Returning nullopt leaves the server to its usual answer, which the kick gets; the status
  // returned for a ban takes the place of that answer.
  server_.setUploadScript([](const std::string&, const pb::Meta& meta) -> std::optional<pb::Status> {
    pb::MUCBody body;
    body.ParseFromString(meta.payload());
    if (body.operation() != pb::MUCBody::BAN) return std::nullopt;
    pb::Status refused;
    refused.set_error_code(pb::Status::PERMISSION_DENIED);
    return refused;
  });
  MUC room(&client_, JID("room1"), JID("", "", "conference.example", ""), &results_);
  room.kick(JID("alice"), {JID("bob")});
  // Waiting here before sending the ban fixes the order of the results, which are read by index
  // below.
  ASSERT_TRUE(results_.waitFor(1));
  room.ban(JID("alice"), {JID("bob")});
  ASSERT_TRUE(results_.waitFor(2));
  EXPECT_EQ(results_.results[0].op, MUCBody::KICK);
  EXPECT_TRUE(results_.results[0].success);
  EXPECT_EQ(results_.results[1].op, MUCBody::BAN);
  EXPECT_FALSE(results_.results[1].success);
  const pb::MUCBody ban = lastUploadedBody();
  ASSERT_EQ(ban.to_size(), 1);
  EXPECT_EQ(ban.to(0).name(), "bob");
  // A ban leaves the chat-room flag absent, unlike a join, which sets it.
  EXPECT_FALSE(ban.has_is_chatroom());
}

// The echo of the user's own operation reaches the MUC registered for its room, also after an
// older MUC of that room went away.
TEST_F(MUCTest, AnOlderMUCOfTheRoomGoingAwayLeavesTheNewerOneRegistered) {
  class EchoRecorder : public MUCOperationHandler {
   public:
    bool handleMUCOperationResult(MUC* muc, MUCBody::Operation op, bool, const MUCBody&) override {
      // A promise can be set once and throws on a second set_value, so this recorder suits a test
      // with a single echo.
      echoes.set_value({muc, op});
      return true;
    }
    std::promise<std::pair<MUC*, int>> echoes;
  };
  EchoRecorder older;
  EchoRecorder newer;
  auto first = std::make_unique<MUC>(&client_, JID("room1"), JID("", "", "conference.example", ""), &older);
  MUC second(&client_, JID("room1"), JID("", "", "conference.example", ""), &newer);
  // Both objects use the same room name. Destroying the older one must not drop the entry that now
  // belongs to second.
  first.reset();

  pb::MUCBody echo;
  echo.mutable_muc_id()->set_name("room1");
  echo.set_operation(pb::MUCBody::JOIN);
  echo.mutable_from()->set_name("alice");
  server_.deliverMucEvent("alice", "alice", echo);
  // The echo may already have arrived; the promise keeps its value, so taking the future late
  // loses nothing.
  auto heard = newer.echoes.get_future();
  ASSERT_EQ(heard.wait_for(kEventTimeout), std::future_status::ready);
  const auto [muc, op] = heard.get();
  EXPECT_EQ(muc, &second);
  EXPECT_EQ(op, MUCBody::JOIN);
}

// With a null client, join and leave return 0 in place of an id, and the handler hears nothing.
TEST(MUCWithoutClientTest, SendsNothing) {
  ResultRecorder results;
  MUC room(nullptr, JID("room1"), JID("x"), &results);
  EXPECT_EQ(room.join(JID("alice"), "ext", true), 0u);
  EXPECT_EQ(room.leave(JID("alice")), 0u);
  room.destroy(JID("alice"));
  EXPECT_TRUE(results.results.empty());
}

}  // namespace
}  // namespace tenvik::protocol::test
