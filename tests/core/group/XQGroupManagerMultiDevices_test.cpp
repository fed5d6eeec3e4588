// Group changes made on the user's other devices: the joined group brought up to date, groups
// created or joined there read and cached, and the event codes handed to the receiver in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "protocol/JID.h"
#include "protocol/MUCBody.h"
#include "src/group/XQGroupManager.h"
#include "tests/core/group/GroupManagerTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

using protocol::MUCBody;
using namespace std::chrono_literals;

class MultiDeviceRecorder : public XQMultiDevicesCallbackInterface {
 public:
  void onContactMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                     const std::string&) override {}
  void onGroupMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation, const std::string& groupId,
                                   const std::vector<std::string>& members) override {
    std::string line = std::to_string(operation) + " " + groupId;
    for (const auto& member : members) line += " " + member;
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  void onThreadMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                    const std::vector<std::string>&) override {}
  void onConversationMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                          XQConversation::XQConversationType) override {}
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class GroupMultiDevicesTest : public GroupManagerTest {
 protected:
  void SetUp() override {
    GroupManagerTest::SetUp();
    groupManager->setMultiDevicesCallback(&receiver);
    group = groupManager->groupWithId("g1");
    group->mucPrivate().setMembers({"alice", "bob", "carol"});
    group->mucPrivate().setOwner("alice");
    groupManager->insertMyGroup(group);
  }
  void event(int operation, const std::string& groupId, const std::vector<std::string>& names = {}) {
    std::vector<protocol::JID> jids;
    for (const auto& name : names) jids.emplace_back(name);
    std::vector<protocol::JID*> tos;
    for (auto& jid : jids) tos.push_back(&jid);
    groupManager->handleMultiDevicesGroupEvent(static_cast<MUCBody::Operation>(operation), groupId, tos);
  }
  std::vector<std::string> forwarded() {
    settledLists();
    return receiver.taken();
  }
  std::shared_ptr<XQGroup> storedRow(const std::string& id) {
    bool loaded = false;
    XQDatabase::GroupMap fresh;
    for (const auto& row : database->loadAllGroupsFromDB(fresh, loaded)) {
      if (row->groupId() == id) return row;
    }
    return nullptr;
  }

  MultiDeviceRecorder receiver;
  std::shared_ptr<XQGroup> group;
};

TEST_F(GroupMultiDevicesTest, ChangesReachTheJoinedGroupAndTheReceiverWithTheirCodes) {
  event(MUCBody::ADD_ADMIN, "g1", {"bob"});
  event(MUCBody::BAN, "g1", {"carol", "carol"});
  event(MUCBody::ADD_MUTE, "g1", {"bob"});
  event(MUCBody::BLOCK, "g1");
  event(MUCBody::UPDATE, "g1");
  event(46, "g1");
  event(MUCBody::KICK, "unknown", {"bob"});
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"26 g1 bob", "21 g1 carol carol", "28 g1 bob", "23 g1", "-1 g1",
                                                   "-1 g1", "20 unknown bob"}));
  EXPECT_EQ(group->groupAdmins(), std::vector<std::string>{"bob"});
  EXPECT_EQ(group->groupMembers(), std::vector<std::string>{"alice"});
  EXPECT_EQ(group->groupBans(), std::vector<std::string>{"carol"});
  ASSERT_EQ(group->groupMutes().size(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(group->groupMutes()[0].second), UINT64_MAX);
  EXPECT_TRUE(group->isMessageBlocked());
  EXPECT_FALSE(storedRow("g1")->isMessageBlocked());  // the block flag is not stored
  EXPECT_EQ(storedRow("g1")->groupBans(), std::vector<std::string>{"carol"});
}

TEST_F(GroupMultiDevicesTest, MuteFromAnotherDeviceKeepsAnEndOfMuteAlreadyKnown) {
  group->mucPrivate().setMutes({{"bob", 1700000000000}});
  event(MUCBody::ADD_MUTE, "g1", {"bob", "carol"});
  auto mutes = group->groupMutes();
  std::sort(mutes.begin(), mutes.end());
  ASSERT_EQ(mutes.size(), 2u);
  EXPECT_EQ(mutes[0].first, "bob");
  EXPECT_EQ(static_cast<uint64_t>(mutes[0].second), 1700000000000u);
  EXPECT_EQ(mutes[1].first, "carol");
  EXPECT_EQ(static_cast<uint64_t>(mutes[1].second), UINT64_MAX);
}

TEST_F(GroupMultiDevicesTest, OwnerTransferNeedsExactlyOneName) {
  event(MUCBody::ASSIGN_OWNER, "g1", {"bob", "carol"});
  EXPECT_EQ(group->groupOwner(), "alice");
  event(MUCBody::ASSIGN_OWNER, "g1", {"bob"});
  EXPECT_EQ(group->groupOwner(), "bob");
  const auto members = group->groupMembers();
  EXPECT_EQ(std::count(members.begin(), members.end(), "bob"), 0);
  EXPECT_EQ(std::count(members.begin(), members.end(), "alice"), 1);
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"25 g1 bob carol", "25 g1 bob"}));
}

TEST_F(GroupMultiDevicesTest, AcceptedApplicationOfTheUserReadsAndCachesTheGroupAsAJoin) {
  on("GET /org/app/chatgroups/g2", spec("g2", "member"));
  event(MUCBody::APPLY_ACCEPT, "g2", {"alice"});
  event(MUCBody::APPLY_ACCEPT, "g1", {"dave"});
  event(MUCBody::APPLY_ACCEPT, "g1");
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"12 g2 alice", "15 g1 dave", "15 g1"}));
  std::shared_ptr<XQGroup> joined = groupManager->joinedGroupById("g2");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->groupSubject(), "name of g2");
  EXPECT_TRUE(storedRow("g2"));
  const auto members = group->groupMembers();
  EXPECT_EQ(std::count(members.begin(), members.end(), "dave"), 1);
}

TEST_F(GroupMultiDevicesTest, WithoutReceiverCreatedGroupsAreStillCachedAndLeftOnesDropped) {
  groupManager->setMultiDevicesCallback(nullptr);
  on("GET /org/app/chatgroups/g2", spec("g2", "owner"));
  event(MUCBody::CREATE, "g2");
  event(MUCBody::LEAVE, "g1");
  EXPECT_TRUE(forwarded().empty());
  EXPECT_TRUE(groupManager->joinedGroupById("g2"));
  EXPECT_FALSE(groupManager->joinedGroupById("g1"));
}

// A group made or joined on another device is filed as joined only once its details were read:
// a read that fails (the group gone, the server failing) or an event naming no group files
// nothing in memory or in the store; the event still reaches the receiver.
TEST_F(GroupMultiDevicesTest, AGroupIsFiledOnlyAfterItsDetailsWereRead) {
  ASSERT_EQ(idsOf(groupManager->allMyGroups(error)), std::vector<std::string>{"g1"});  // the list is loaded
  on("GET /org/app/chatgroups/g3", httpReply(500));  // g2 is answered "group not found"
  event(MUCBody::CREATE, "g2");
  event(MUCBody::JOIN, "g3");
  event(MUCBody::INVITE_ACCEPT, "");
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"10 g2", "12 g3", "18 "}));
  EXPECT_EQ(idsOf(groupManager->allMyGroups(error)), std::vector<std::string>{"g1"});
  EXPECT_EQ(query(*XQDatabasePeer::connection(*database), "SELECT groupid FROM 'group'"), (Rows{{"g1"}}));
}

// A receiver that signals when it is called and returns only when released.
class BlockingMultiDeviceRecorder : public MultiDeviceRecorder {
 public:
  void onGroupMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                   const std::vector<std::string>&) override {
    std::shared_future<void> gate = released;  // this object may be gone once the gate opens
    entered.set_value();
    gate.wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(GroupMultiDevicesTest, ReceiverCanBeReplacedFromAnotherThreadWhileItRuns) {
  BlockingMultiDeviceRecorder blocking;
  groupManager->setMultiDevicesCallback(&blocking);
  event(MUCBody::BLOCK, "g1");
  ASSERT_EQ(blocking.entered.get_future().wait_for(10s), std::future_status::ready);
  auto replaced = std::async(std::launch::async, [&] { groupManager->setMultiDevicesCallback(nullptr); });
  const bool replacedWhileRunning = replaced.wait_for(10s) == std::future_status::ready;
  blocking.release.set_value();
  replaced.wait();
  EXPECT_TRUE(replacedWhileRunning);
}

// A join on another device still queued when the user logs out reaches neither the next
// user's joined groups and store nor the next user's receiver.
TEST_F(GroupMultiDevicesTest, QueuedJoinOfAnEndedLoginIsDropped) {
  on("GET /org/app/chatgroups/g2", spec("g2", "member"));
  {
    HeldWorker held(session->callbackThread());
    event(MUCBody::JOIN, "g2");
    XQSessionManagerPeer::nextLogin(*session);
  }
  EXPECT_TRUE(forwarded().empty());
  EXPECT_FALSE(groupManager->joinedGroupById("g2"));
  EXPECT_FALSE(storedRow("g2"));
}

// A group created on another device whose details read is answered only after the user logged
// out and the next one logged in: the group is the user's before, not the next user's.
TEST_F(GroupMultiDevicesTest, CreationReadAnsweredAfterTheLoginEndedIsDropped) {
  TestHttpReply held = spec("g4", "owner");
  held.holdUntil = "details";
  on("GET /org/app/chatgroups/g4", held);
  event(MUCBody::CREATE, "g4");
  ASSERT_TRUE(primary.waitForHeld("details", 1, std::chrono::seconds(10)));
  loginNext("bob");
  primary.release("details");
  EXPECT_TRUE(forwarded().empty());
  EXPECT_FALSE(groupManager->joinedGroupById("g4"));
  EXPECT_FALSE(storedRow("g4"));
}

}  // namespace
}  // namespace tenvik::test
