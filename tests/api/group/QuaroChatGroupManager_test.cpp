// The public group manager against the loopback chat service with three users, each in its own
// process (the test program started again as a peer): a group created, its invitees joining
// (one automatically, one by answering the invitation), an admin set, a member muted who sees
// it, a shared file uploaded and downloaded unchanged, and the announcement set; the group
// events travel through the loopback chat server. Also the checks of the blocking forms and
// the completion of a non-blocking form whose manager is gone.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/group/QuaroChatGroupManager.h"
#include "api/platform/QuaroChatUserDefaults.h"
#include "src/platform/XQKeyChainUtil.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPeerProcess.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/LoopbackServiceTest.h"
#include "tests/api/utils/LoneSurrogateAnswers.h"

namespace quaro::test {

// Reaches the manager's work queue member from outside, so that the frame tests near the end can
// put in a queue whose work they run by hand.
class QuaroChatGroupManagerPeer {
 public:
  // Both callers swap the queue straight after building the manager, before the first non-blocking
  // form is called. Work handed over earlier would have gone to the previous queue and run at a
  // moment the test does not choose.
  static void setWorkQueue(QuaroChatGroupManager& manager, std::shared_ptr<QuaroChatDispatchQueue> queue) {
    manager.mWorkQueue = std::move(queue);
  }
};

}  // namespace quaro::test

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;

// The upper bound for each single wait, in the main process and in the peers alike. The waits end
// as soon as their condition holds, so a passing run does not spend this time; only a missing
// event does.
constexpr auto kGroupWait = 20s;

// SHA-256 as lower-case hex, 32 bytes giving 64 characters. Comparing digests instead of the file
// contents keeps the message of a failed check short, where the shared file itself has 300 KiB.
std::string groupTestSha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Room for two hex digits and the terminating zero. The "%02x" below pads, so byte 0x0a becomes
  // "0a"; without the padding 0x01 0x23 and 0x12 0x03 would both read "123".
  char part[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(part, sizeof(part), "%02x", digest[i]);
    hex += part;
  }
  return hex;
}

// An unset variable reads as an empty text. The null check is needed because building a
// std::string from a null pointer is undefined behaviour.
std::string groupTestEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The result a non-blocking form hands over, awaited.
template <typename T>
T awaitGroupResult(const std::function<void(std::function<void(T)>)>& start) {
  // Callers have to name T themselves: their lambdas take the completion as auto, which leaves the
  // compiler nothing to deduce the type from.
  return awaitCompletion<T>(start, kGroupWait);
}

// Every group event of interest as a text line, awaitable.
class RecordingGroupDelegate : public QuaroChatGroupManagerDelegate {
 public:
  using QuaroChatGroupManagerDelegate::joinGroupRequestDidDecline;

  void groupInvitationDidReceive(const std::string& groupId, const std::string& groupName, const std::string& inviter,
                                 const std::string& message) override {
    // The peer test splits this line at blanks to get the group id, the group name and the
    // inviter, so the order matters and the group name has to be a single word. The message comes
    // last because it may hold blanks.
    add("invited " + groupId + " " + groupName + " " + inviter + " " + message);
  }
  void groupInvitationDidAccept(const QuaroChatGroupPtr& group, const std::string& invitee) override {
    // A missing group id becomes an empty text instead of throwing, which leaves two blanks in a
    // row. Such a line equals none of those the tests wait for, so the gap shows up as a failed
    // wait.
    add("accepted " + group->groupId().value_or("") + " " + invitee);
  }
  void didJoinGroup(const QuaroChatGroupPtr& group, const std::string& inviter, const std::string& message) override {
    // With an empty message the line still ends in the blank before it. waitFor compares whole
    // lines, so an expected line would have to hold that blank too, while waitForPrefix("joined ")
    // does not care.
    add("joined " + group->groupId().value_or("") + " " + inviter + " " + message);
  }
  void joinGroupRequestDidReceive(const QuaroChatGroupPtr& group, const std::string& user,
                                  const std::string& reason) override {
    add("request " + group->groupId().value_or("") + " " + user + " " + reason);
  }
  void joinGroupRequestDidApprove(const QuaroChatGroupPtr& group) override { add("approved " + group->groupId().value_or("")); }
  void userDidJoinGroup(const QuaroChatGroupPtr& group, const std::string& user) override {
    add("member " + group->groupId().value_or("") + " " + user);
  }
  void groupAdminListDidUpdateAddedAdmin(const QuaroChatGroupPtr& group, const std::string& admin) override {
    // The role is the one the local user has in the group at the moment of the event, not a
    // property of the named admin. Bob's line "admin bob role 1" therefore also shows that his
    // group record was updated before the delegate was called.
    add("admin " + admin + " role " + std::to_string(static_cast<int>(group->permissionType())));
  }
  void groupMuteListDidUpdateAddedMutedMembers(const QuaroChatGroupPtr& group, const std::vector<std::string>& members,
                                               int64_t muteExpire) override {
    (void)group;
    // One line for each member, so that a test can wait for one name whatever others were muted
    // with it. An expiry above zero reads " until", zero or a negative one " never"; the expiry
    // itself depends on the clock and is left out.
    for (const auto& member : members) add("muted " + member + (muteExpire > 0 ? " until" : " never"));
  }
  void groupFileListDidUpdateAddedSharedFile(const QuaroChatGroupPtr& group,
                                             const QuaroChatGroupSharedFilePtr& file) override {
    add("file " + group->groupId().value_or("") + " " + file->fileId().value_or("") + " " + file->fileName().value_or(""));
    // Taken only after add() has returned, since add() locks the same mutex. A std::mutex is not
    // recursive, so holding it across that call would block this thread for good.
    std::lock_guard<std::mutex> lock(mMutex);
    mLastFile = file->fileId().value_or("");
  }
  void groupAnnouncementDidUpdate(const QuaroChatGroupPtr& group,
                                  const std::optional<std::string>& announcement) override {
    // "(none)" keeps an event that carries no announcement apart from one whose announcement is an
    // empty text.
    add("announcement " + group->groupId().value_or("") + " " + announcement.value_or("(none)"));
  }
  void groupInvitationDidDecline(const QuaroChatGroupPtr& group, const std::string& invitee,
                                 const std::string& reason) override {
    add("invitation declined " + group->groupId().value_or("") + " " + invitee + " " + reason);
  }
  void joinGroupRequestDidDecline(const std::string& groupId, const std::string& reason) override {
    // This event brings only the id and no group object, so the id is printed as it came.
    add("request declined " + groupId + " " + reason);
  }
  void groupAdminListDidUpdateRemovedAdmin(const QuaroChatGroupPtr& group, const std::string& admin) override {
    // The hyphen marks a removal and keeps the prefixes apart: "admin- 7 bob" does not start with
    // "admin ". The other removal lines, "allow- " and "file- ", follow the same pattern.
    add("admin- " + group->groupId().value_or("") + " " + admin);
  }
  void groupMuteListDidUpdateRemovedMutedMembers(const QuaroChatGroupPtr& group,
                                                 const std::vector<std::string>& members) override {
    for (const auto& member : members) add("unmuted " + group->groupId().value_or("") + " " + member);
  }
  void groupWhiteListDidUpdateRemovedWhiteListMembers(const QuaroChatGroupPtr& group,
                                                      const std::vector<std::string>& members) override {
    for (const auto& member : members) add("allow- " + group->groupId().value_or("") + " " + member);
  }
  void groupAllMemberMuteChanged(const QuaroChatGroupPtr& group, bool muted) override {
    // std::to_string takes the bool as an integer, so the line ends in 1 for muted and 0 for
    // unmuted. The "state" line below is built the same way.
    add("allmute " + group->groupId().value_or("") + " " + std::to_string(muted));
  }
  void groupOwnerDidUpdate(const QuaroChatGroupPtr& group, const std::string& newOwner,
                           const std::string& oldOwner) override {
    add("owner " + group->groupId().value_or("") + " " + newOwner + " from " + oldOwner);
  }
  void userDidLeaveGroup(const QuaroChatGroupPtr& group, const std::string& user) override {
    add("left " + group->groupId().value_or("") + " " + user);
  }
  void groupFileListDidUpdateRemovedSharedFile(const QuaroChatGroupPtr& group, const std::string& fileId) override {
    add("file- " + group->groupId().value_or("") + " " + fileId);
  }
  void groupStateChanged(const QuaroChatGroupPtr& group, bool disabled) override {
    add("state " + group->groupId().value_or("") + " " + std::to_string(disabled));
  }
  void groupSpecificationDidUpdate(const QuaroChatGroupPtr& group) override {
    // The event names no field that changed. The line takes the name from the group object, so
    // waiting for "spec <id> Renamed" also checks that the object already holds the new name when
    // the event arrives.
    add("spec " + group->groupId().value_or("") + " " + group->groupName().value_or(""));
  }

  // The lines collected so far are checked before any waiting, so an event that came earlier is
  // found as well. Lines are never removed: waiting twice for the same text is satisfied by one
  // event and does not prove that it happened twice.
  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kGroupWait, [&] { return std::count(mLines.begin(), mLines.end(), line) > 0; });
  }
  // The first line that starts with |prefix|, awaited; empty after the wait.
  std::string waitForPrefix(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mMutex);
    std::string found;
    // The condition runs with the mutex held and copies the line into the result at once, so the
    // text returned is the one that ended the wait, whatever is added afterwards.
    mChanged.wait_for(lock, kGroupWait, [&] {
      for (const auto& line : mLines) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test that does not scan the rest of it.
        if (line.rfind(prefix, 0) == 0) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string lastFile() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastFile;
  }

 private:
  // Serves two readers. The printed line is what a parent process looks for in a peer's output,
  // and the stored line is what waitFor and waitForPrefix find within the same process.
  void add(const std::string& line) {
    std::printf("PEER-EVENT %s\n", line.c_str());
    // Output to a pipe is normally buffered in blocks. Without the flush the parent could wait its
    // full time for a line that still sits in this process.
    std::fflush(stdout);
    // Guards the list against the threads waiting in the test body, since events are not delivered
    // by the code that waits for them. Waiters are woken on every line and check their own
    // condition again.
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
    mChanged.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
  std::string mLastFile;
};

// Prints every text message that arrives and keeps the last one.
class GroupMessageRecorder : public QuaroChatManagerDelegate {
 public:
  void messagesDidReceive(const MessageList& messages) override {
    for (const auto& message : messages) {
      // The cast gives null for a body of another kind, and such a message is neither printed nor
      // kept, so waitForMessage returns text messages only.
      auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
      if (!text) continue;
      std::printf("PEER-EVENT message %s %s\n", message->conversationId().c_str(), text->text().c_str());
      std::fflush(stdout);
      std::lock_guard<std::mutex> lock(mMutex);
      // Each text message replaces the one before. The scenario that uses this sends a single
      // message, so the last one is the one wanted.
      mLast = message;
      mChanged.notify_all();
    }
  }
  void groupMessageDidRead(const std::shared_ptr<QuaroChatMessage>& message,
                           const std::vector<QuaroChatGroupMessageAck>& groupAcks) override {
    std::lock_guard<std::mutex> lock(mMutex);
    // Keeps the highest count seen. If reports arrive out of order, say 2 and then 1, the count
    // stays at 2 and a waiter is not misled by the late one.
    mReadCount = std::max<int32_t>(mReadCount, message->groupAckCount());
    mAcks += groupAcks.size();
    mChanged.notify_all();
  }
  // Returns at once when a message has already arrived, and null when none came in time, so the
  // caller checks the pointer before use.
  std::shared_ptr<QuaroChatMessage> waitForMessage() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, kGroupWait, [&] { return mLast != nullptr; });
    return mLast;
  }
  // Waits until the read count of a sent message reaches |count|; the count reached.
  int32_t waitForReadCount(int32_t count) {
    // The count reached is returned instead of a yes or no. When only one of two receipts comes
    // back, the caller's comparison then reports 1 against 2 and not merely that the wait failed.
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, kGroupWait, [&] { return mReadCount >= count; });
    return mReadCount;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::shared_ptr<QuaroChatMessage> mLast;
  int32_t mReadCount = 0;
  size_t mAcks = 0;
};

std::shared_ptr<IQuaroChatGroupManager> groupsOf(QuaroChatClient& client) {
  auto manager = client.groupManager();
  // An EXPECT_ and not an ASSERT_, because the fatal forms of googletest need a function that
  // returns void. A failure is recorded here and the caller gets a null pointer.
  EXPECT_TRUE(manager.hasValue());
  return manager ? manager.value() : nullptr;
}

// One other user in its own process: the peer test below, told by the environment who it is.
class GroupPeer {
 public:
  // The child is this same program, narrowed by the filter to the peer test. That test's DISABLED_
  // prefix keeps it out of ordinary runs, so the second flag is needed to let it run here. The
  // environment carries everything the child knows; a variable added here must be read under the
  // same name in the peer test.
  GroupPeer(const std::string& user, const tenvik::test::LoopbackChatService& service, const std::string& work,
            bool autoAccept, const std::string& downloadPath, const std::string& scenario = "tour",
            const std::string& groupId = "")
      : process(xqtest::TestPeerProcess::selfPath(),
                {"--gtest_filter=QuaroChatGroupPeer.DISABLED_ActsAsAnotherUser", "--gtest_also_run_disabled_tests"},
                {{"QC_GROUP_PEER", user},
                 {"QC_GROUP_CHAT_PORT", std::to_string(const_cast<tenvik::test::LoopbackChatService&>(service).chatPort())},
                 {"QC_GROUP_REST_URL", service.restUrl()},
                 {"QC_GROUP_WORK", work},
                 {"QC_GROUP_AUTO_ACCEPT", autoAccept ? "1" : "0"},
                 {"QC_GROUP_DOWNLOAD", downloadPath},
                 {"QC_GROUP_SCENARIO", scenario},
                 {"QC_GROUP_ID", groupId}}) {}

  // Looks for the line as the recorders print it, with their "PEER-EVENT " in front. A miss is
  // recorded together with the child's whole output, since the cause lies in the other process,
  // and the false result lets an ASSERT_TRUE end the test.
  bool saw(const std::string& line) {
    const bool found = process.waitForLine("PEER-EVENT " + line, kGroupWait).has_value();
    if (!found) ADD_FAILURE() << "peer never printed \"" << line << "\"; its output:\n" << process.output();
    return found;
  }

  // Open to the tests because they also need the child's output for their messages and its exit
  // code, which tells whether the checks made inside the child held.
  xqtest::TestPeerProcess process;
};

// The peer side: logs in, answers an invitation when it is not accepted automatically, checks
// its own mute on the server, downloads a shared file that appears, and ends with the
// announcement.
TEST(QuaroChatGroupPeer, DISABLED_ActsAsAnotherUser) {
  const std::string user = groupTestEnv("QC_GROUP_PEER");
  // Without the environment set by GroupPeer there is no user to act as. This stops the test early
  // when someone runs the disabled tests directly.
  ASSERT_FALSE(user.empty());
  const std::string downloadPath = groupTestEnv("QC_GROUP_DOWNLOAD");
  auto client = std::make_unique<QuaroChatClient>();
  const auto refused = client->initializeSDKWithOptions(
      loopbackClientOptions(groupTestEnv("QC_GROUP_WORK"), static_cast<uint16_t>(std::stoi(groupTestEnv("QC_GROUP_CHAT_PORT"))),
                       groupTestEnv("QC_GROUP_REST_URL"))
          .setAutoAcceptGroupInvitation(groupTestEnv("QC_GROUP_AUTO_ACCEPT") == "1"));
  // The optional holds an error when the start was refused and nothing when it succeeded. The text
  // after << is evaluated only if the check fails, so an empty optional is not read. The same
  // pattern is used for every such check below.
  ASSERT_FALSE(refused) << refused->errorDescription();
  auto groups = groupsOf(*client);
  auto events = std::make_shared<RecordingGroupDelegate>();
  // Both delegates are added before the login, since events can arrive as soon as the user is
  // online. One added afterwards could miss an invitation, and the wait for it would then run out.
  groups->addDelegate(events);
  auto chat = client->chatManager();
  ASSERT_TRUE(chat.hasValue());
  auto messages = std::make_shared<GroupMessageRecorder>();
  chat.value()->addDelegate(messages);
  // The password follows from the user name: "bob" logs in with "bob-password". The owner's side
  // uses the same form for alice.
  const auto login = client->loginWithUsername(user, user + "-password");
  ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();

  // Selects one of four courses. "apply" and "join" share this branch and "messages" has its own,
  // each ending in a return. Anything else, such as the default "tour", falls through to the last
  // part, where the automatic acceptance setting decides between the two roles.
  if (groupTestEnv("QC_GROUP_SCENARIO") == "apply" || groupTestEnv("QC_GROUP_SCENARIO") == "join") {
    // Finds the public group, then applies (and waits for the approval) or joins at once.
    const std::string groupId = groupTestEnv("QC_GROUP_ID");
    const auto found = groups->searchPublicGroupWithId(groupId);
    ASSERT_TRUE(found.hasValue()) << found.error().errorDescription();
    // isPublic prints as 1 or 0, so the parent's expected line for the first group reads "found
    // Club public 1".
    std::printf("PEER-EVENT found %s public %d\n", found.value()->groupName().value_or("").c_str(), found.value()->isPublic());
    std::fflush(stdout);
    using Done = QuaroChatResult<QuaroChatGroupPtr>;
    if (groupTestEnv("QC_GROUP_SCENARIO") == "apply") {
      const Done applied = awaitGroupResult<Done>(
          [&](auto done) { groups->requestToJoinPublicGroup(groupId, "let me in", done); });
      ASSERT_TRUE(applied.hasValue()) << applied.error().errorDescription();
      // The completion above is not taken as the approval. The owner approves in another process
      // after seeing the request, so the peer waits for that event before it asks for its role.
      ASSERT_TRUE(events->waitFor("approved " + groupId));
    } else {
      const Done joined = awaitGroupResult<Done>([&](auto done) { groups->joinPublicGroup(groupId, done); });
      ASSERT_TRUE(joined.hasValue()) << joined.error().errorDescription();
      std::printf("PEER-EVENT joined public %s\n", joined.value()->groupId().value_or("").c_str());
      std::fflush(stdout);
    }
    // Reads the group again from the server after the membership exists, so the role printed is
    // that of the joined user. The parent expects "role 0" from both peers.
    const auto details = groups->getGroupSpecificationFromServerWithId(groupId);
    ASSERT_TRUE(details.hasValue()) << details.error().errorDescription();
    std::printf("PEER-EVENT role %d\n", static_cast<int>(details.value()->permissionType()));
    std::fflush(stdout);
    client->shutdown();
    return;
  }
  if (groupTestEnv("QC_GROUP_SCENARIO") == "messages") {
    // Joins, reads the group's message and says so with a group read receipt.
    ASSERT_FALSE(events->waitForPrefix("joined ").empty());
    // A message that came in while the peer was still waiting for its "joined" line has been kept
    // by the recorder and is returned at once.
    const auto message = messages->waitForMessage();
    ASSERT_NE(message, nullptr);
    const auto acked = awaitGroupResult<std::optional<QuaroChatError>>([&](auto done) {
      chat.value()->sendGroupMessageReadAck(message->messageId(), message->conversationId(), "read by " + user, done);
    });
    // Success prints "sent" and a failure prints the error instead. The parent waits for "read
    // receipt sent", so the error text then appears in the output shown with its failed wait.
    std::printf("PEER-EVENT read receipt %s\n", acked ? acked->errorDescription().c_str() : "sent");
    std::fflush(stdout);
    // The receipt's completion tells only that it was queued: stay until the owner has counted it
    // and says so with an announcement.
    EXPECT_FALSE(events->waitForPrefix("announcement ").empty());
    client->shutdown();
    return;
  }
  // The tour has two roles. The peer that must answer by hand (carol) accepts and then watches its
  // own mute; the one that accepts automatically (bob) waits for the shared file and downloads it.
  // Both end at the announcement.
  if (groupTestEnv("QC_GROUP_AUTO_ACCEPT") != "1") {
    const std::string invitation = events->waitForPrefix("invited ");
    ASSERT_FALSE(invitation.empty());
    // Drops "invited ", which is 8 characters long. From "invited 7 Friends alice welcome" the
    // words read are "7", "Friends" and "alice"; the message after them is not needed.
    std::istringstream words(invitation.substr(8));
    std::string groupId, groupName, inviter;
    words >> groupId >> groupName >> inviter;
    const auto accepted = groups->acceptInvitationFromGroup(groupId, inviter);
    ASSERT_TRUE(accepted.hasValue()) << accepted.error().errorDescription();
    std::printf("PEER-EVENT answered %s %d\n", groupId.c_str(), static_cast<int>(accepted.value()->permissionType()));
    std::fflush(stdout);
    // The server may be asked only after this event. Without the wait the question could reach it
    // before the owner has muted this user, and the answer would be no.
    ASSERT_TRUE(events->waitFor("muted " + user + " until"));
    const auto muted = groups->isMemberInMuteListFromServerWithGroupId(groupId);
    ASSERT_TRUE(muted.hasValue()) << muted.error().errorDescription();
    std::printf("PEER-EVENT server says muted %s\n", muted.value() ? "yes" : "no");
    std::fflush(stdout);
  } else {
    const std::string file = events->waitForPrefix("file ");
    ASSERT_FALSE(file.empty());
    // Drops the 5 characters of "file ". The rest starts with the group id and the file id; the
    // file name behind them is left unread.
    std::istringstream words(file.substr(5));
    std::string groupId, fileId;
    words >> groupId >> fileId;
    auto progress = std::make_shared<std::atomic<int>>(-1);
    using R = QuaroChatResult<QuaroChatGroupPtr>;
    const R downloaded = awaitGroupResult<R>([&](auto done) {
      groups->downloadGroupSharedFileWithId(groupId, downloadPath, fileId, [progress](int p) { progress->store(p); },
                                            done);
    });
    // The "downloaded" line is printed only past this check. The parent compares the file on disk
    // as soon as it sees that line, so it must not appear before the download has completed.
    ASSERT_TRUE(downloaded.hasValue()) << downloaded.error().errorDescription();
    std::printf("PEER-EVENT downloaded %s\n", fileId.c_str());
    std::fflush(stdout);
  }
  // The owner sends the announcement as its last step, so waiting for it keeps the peer online
  // until everything before it has been checked. If it never comes, the failed check gives the
  // process a non-zero exit code, which the parent sees.
  ASSERT_FALSE(events->waitForPrefix("announcement ").empty());
  client->shutdown();
}

class QuaroChatGroupManagerTest : public LoopbackServiceTest {
 protected:
  QuaroChatGroupManagerTest() : LoopbackServiceTest({"alice", "bob", "carol"}) {}

  // The client comes back started but not logged in. Tests use the gap to add their delegates
  // before the login, or to check what the manager refuses without a user.
  std::unique_ptr<QuaroChatClient> client(const std::string& user) { return started(user); }

};

// Both peers have to be online before the group exists, and each later step waits for the lines it
// causes in the other processes. The steps depend on one another: the mute releases carol's
// question to the server, the upload releases bob's download, and the announcement lets both peers
// end.
TEST_F(QuaroChatGroupManagerTest, AGroupIsRunByItsOwnerAndItsMembersSeeEveryStep) {
  const std::string downloadPath = work.file("bob-download.bin");
  GroupPeer bob("bob", service, work.file("bob"), true, downloadPath);
  GroupPeer carol("carol", service, work.file("carol"), false, "");
  // The peers are separate processes that take time to start and log in. Creating the group only
  // when both are online means the invitations meet delegates that are already listening.
  ASSERT_TRUE(service.chat().waitUntil(
      [&] { return service.chat().isOnline("bob") && service.chat().isOnline("carol"); }, kGroupWait))
      << bob.process.output() << carol.process.output();

  auto alice = client("alice");
  auto groups = groupsOf(*alice);
  auto events = std::make_shared<RecordingGroupDelegate>();
  groups->addDelegate(events);
  const auto login = alice->loginWithUsername("alice", "alice-password");
  ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();

  // Created with two invitees who must accept: bob accepts automatically, carol answers.
  QuaroChatGroupOptions options;
  options.setStyle(QuaroChatGroupStyle::PrivateMemberCanInvite);
  options.setMaxUsers(50);
  // The list has three entries but names two invitees. The occupants checked below are exactly
  // alice, bob and carol, so the entry without a name adds nobody.
  const auto created = groups->createGroupWithSubject("Friends", "the tour", {"bob", "", "carol"}, "welcome", options);
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  const QuaroChatGroupPtr group = created.value();
  const std::string id = group->groupId().value_or("");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(group->owner(), "alice");
  EXPECT_EQ(group->permissionType(), QuaroChatPermissionType::Owner);
  ASSERT_TRUE(bob.saw("joined " + id + " alice welcome"));
  ASSERT_TRUE(carol.saw("invited " + id + " Friends alice welcome"));
  // Printed by carol after her acceptance returned; the 0 is her role in the group as the accepted
  // group object gives it, against 1 for the admin bob becomes later.
  ASSERT_TRUE(carol.saw("answered " + id + " 0"));
  // The owner waits for both members here. The counts and lists read next would otherwise depend
  // on how quickly the two peers answered.
  ASSERT_TRUE(events->waitFor("member " + id + " bob"));
  ASSERT_TRUE(events->waitFor("member " + id + " carol"));
  EXPECT_TRUE(events->waitFor("accepted " + id + " carol"));
  EXPECT_EQ(service.groups().occupants(id), (std::set<std::string>{"alice", "bob", "carol"}));

  const auto details = groups->getGroupSpecificationFromServerWithId(id, true);
  ASSERT_TRUE(details.hasValue()) << details.error().errorDescription();
  // The owner counts as an occupant but is not in the member list. With alice, bob and carol in
  // the group, the occupants are 3 and the members 2.
  EXPECT_EQ(details.value()->occupantsCount(), 3);
  EXPECT_EQ(details.value()->memberList(), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(details.value()->memberCount(), 2u);
  EXPECT_TRUE(details.value()->containsMember("carol"));
  ASSERT_TRUE(details.value()->settings().has_value());
  EXPECT_EQ(details.value()->settings()->style(), QuaroChatGroupStyle::PrivateMemberCanInvite);
  EXPECT_EQ(details.value()->settings()->maxUsers(), 50);
  // The group object the creation returned reads the same live record.
  EXPECT_EQ(group->memberCount(), 2u);

  // An admin set: bob sees himself promoted.
  const auto promoted = groups->addAdmin("bob", id);
  ASSERT_TRUE(promoted.hasValue()) << promoted.error().errorDescription();
  // A promotion moves a user from one list to the other: the members go from bob and carol to
  // carol alone, and the admins from none to bob. Code that adds the admins and the members
  // together does not count bob twice.
  EXPECT_EQ(promoted.value()->adminList(), std::vector<std::string>{"bob"});
  EXPECT_EQ(promoted.value()->memberList(), std::vector<std::string>{"carol"});
  ASSERT_TRUE(bob.saw("admin bob role 1"));

  // A member muted: carol sees it and the server agrees.
  using Done = QuaroChatResult<QuaroChatGroupPtr>;
  // The positive duration leads to an expiry above zero in the event, which is why carol's line
  // ends in "until".
  const Done muted = awaitGroupResult<Done>([&](auto done) { groups->muteMembers({"carol"}, 60'000, id, done); });
  ASSERT_TRUE(muted.hasValue()) << muted.error().errorDescription();
  EXPECT_EQ(muted.value()->muteList(), std::vector<std::string>{"carol"});
  ASSERT_TRUE(carol.saw("muted carol until"));
  // Carol's process asked the server itself after seeing the event, so this line confirms the mute
  // from the muted member's side and not only from the owner's.
  ASSERT_TRUE(carol.saw("server says muted yes"));
  using Times = QuaroChatResult<std::map<std::string, int64_t>>;
  const Times times = awaitGroupResult<Times>([&](auto done) { groups->fetchGroupMuteListFromServerWithId(id, 1, 20, done); });
  ASSERT_TRUE(times.hasValue()) << times.error().errorDescription();
  // Only the presence of the name is checked, since the time stored with it depends on when the
  // mute was set.
  EXPECT_EQ(times.value().count("carol"), 1u);

  // A shared file uploaded with progress and downloaded by bob byte for byte.
  std::string bytes(300 * 1024, '\0');
  // The seed is fixed and the output of std::mt19937 is laid down by the C++ standard, so every
  // run shares the same 307,200 bytes. They can include zero bytes and line ends, which a
  // text-wise transfer would alter.
  std::mt19937 random(26);
  for (char& byte : bytes) byte = static_cast<char>(random());
  const std::string source = work.file("shared.bin");
  // The stream is a temporary that ends with this statement, so the file is flushed and closed
  // before the upload opens it. A named stream could still hold part of the bytes in its buffer.
  std::ofstream(source, std::ios::binary) << bytes;
  std::vector<int> progress;
  std::mutex progressMutex;
  using FileResult = QuaroChatResult<QuaroChatGroupSharedFilePtr>;
  const FileResult uploaded = awaitGroupResult<FileResult>([&](auto done) {
    groups->uploadGroupSharedFileWithId(
        id, source,
        [&](int percent) {
          // Progress is not promised to arrive on the test's thread, so the list is guarded here
          // and again where it is read below.
          std::lock_guard<std::mutex> lock(progressMutex);
          progress.push_back(percent);
        },
        done);
  });
  ASSERT_TRUE(uploaded.hasValue()) << uploaded.error().errorDescription();
  const std::string fileId = uploaded.value()->fileId().value_or("");
  EXPECT_EQ(uploaded.value()->fileName(), "shared.bin");
  EXPECT_EQ(uploaded.value()->fileSize(), static_cast<int64_t>(bytes.size()));
  EXPECT_GT(uploaded.value()->createdAt(), 0);
  // Bob prints this after his download completed, so the file compared on the next line is whole.
  ASSERT_TRUE(bob.saw("downloaded " + fileId));
  EXPECT_EQ(groupTestSha256(xqtest::readFile(downloadPath)), groupTestSha256(bytes));
  {
    std::lock_guard<std::mutex> lock(progressMutex);
    EXPECT_FALSE(progress.empty());
    EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](int p) { return p >= 0 && p <= 100; }));
    // The reports may repeat a value but may not go back: 0, 40, 40, 100 passes and 0, 40, 30 does
    // not. How many reports arrive is left open, apart from there being at least one.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  }
  const auto files = groups->getGroupFileListWithId(id, 1, 10);
  ASSERT_TRUE(files.hasValue()) << files.error().errorDescription();
  ASSERT_EQ(files.value().size(), 1u);
  EXPECT_EQ(files.value()[0]->fileOwner(), "alice");

  // The announcement set: both members see it, and it reads back.
  const auto announced = groups->updateGroupAnnouncementWithId(id, "Meet at noon");
  ASSERT_TRUE(announced.hasValue()) << announced.error().errorDescription();
  EXPECT_EQ(announced.value()->announcement(), "Meet at noon");
  ASSERT_TRUE(bob.saw("announcement " + id + " Meet at noon"));
  ASSERT_TRUE(carol.saw("announcement " + id + " Meet at noon"));
  const auto readBack = groups->getGroupAnnouncementWithId(id);
  ASSERT_TRUE(readBack.hasValue()) << readBack.error().errorDescription();
  EXPECT_EQ(readBack.value(), "Meet at noon");

  // A peer that failed one of its own checks ends with a non-zero code, so these two lines bring
  // the results of the other processes into this test. They have to come after the announcement,
  // for which both peers are waiting.
  EXPECT_EQ(bob.process.wait(kGroupWait), 0) << bob.process.output();
  EXPECT_EQ(carol.process.wait(kGroupWait), 0) << carol.process.output();
  alice->shutdown();
}

// The way of one message and back: alice sends it, both peers print it and answer with a read
// receipt, and alice's recorder counts the receipts. Only then does alice set the announcement
// that lets the peers go.
TEST_F(QuaroChatGroupManagerTest, AGroupMessageReachesEveryOtherMemberAndItsReadCountComesBack) {
  GroupPeer bob("bob", service, work.file("bob"), true, "", "messages");
  GroupPeer carol("carol", service, work.file("carol"), true, "", "messages");
  ASSERT_TRUE(service.chat().waitUntil(
      [&] { return service.chat().isOnline("bob") && service.chat().isOnline("carol"); }, kGroupWait))
      << bob.process.output() << carol.process.output();
  auto alice = client("alice");
  auto groups = groupsOf(*alice);
  auto events = std::make_shared<RecordingGroupDelegate>();
  groups->addDelegate(events);
  auto chat = alice->chatManager();
  ASSERT_TRUE(chat.hasValue());
  auto reads = std::make_shared<GroupMessageRecorder>();
  // Read receipts come through the chat manager's delegate and not the group manager's, so this
  // recorder is needed beside the group one.
  chat.value()->addDelegate(reads);
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  const auto created = groups->createGroupWithSubject("Talk", "", {"bob", "carol"}, "hi", std::nullopt);
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  const std::string id = created.value()->groupId().value_or("");
  // Both members have to be in the group before the message goes out, or a peer that joined late
  // could be left waiting for it.
  ASSERT_TRUE(events->waitFor("member " + id + " bob"));
  ASSERT_TRUE(events->waitFor("member " + id + " carol"));

  auto message =
      QuaroChatMessage::initWithConversationID(id, "alice", id, QuaroChatTextMessageBody::initWithText("hello group"), {});
  // The conversation id given above is the group's id; this marks it as one that belongs to a
  // group. The next line asks the readers for the receipts that the rest of the test counts.
  message->setChatType(QuaroChatType::GroupChat);
  message->setIsNeedGroupAck(true);
  using Sent = QuaroChatResult<std::shared_ptr<QuaroChatMessage>>;
  const Sent sent = awaitGroupResult<Sent>([&](auto done) { chat.value()->sendMessage(message, nullptr, done); });
  ASSERT_TRUE(sent.hasValue()) << sent.error().errorDescription();
  ASSERT_TRUE(bob.saw("message " + id + " hello group"));
  ASSERT_TRUE(carol.saw("message " + id + " hello group"));
  // Both read it and say so; the sender sees the group read count rise to two.
  ASSERT_TRUE(bob.saw("read receipt sent"));
  ASSERT_TRUE(carol.saw("read receipt sent"));
  EXPECT_EQ(reads->waitForReadCount(2), 2);
  // Reads the count from the message object that the send handed back, which shows that incoming
  // receipts update that object and not only the one given to the delegate.
  EXPECT_EQ(sent.value()->groupAckCount(), 2);
  // Must stay after the count has been checked. The peers shut down on seeing this announcement,
  // and a receipt still queued in one of them might then never be sent.
  ASSERT_TRUE(groups->updateGroupAnnouncementWithId(id, "read by all").hasValue());
  EXPECT_EQ(bob.process.wait(kGroupWait), 0) << bob.process.output();
  EXPECT_EQ(carol.process.wait(kGroupWait), 0) << carol.process.output();
  alice->shutdown();
}

// The groups are created first and the peers started afterwards, because each peer is told the id
// of its group through its environment. Bob applies to the one that needs approval, carol joins
// the open one.
TEST_F(QuaroChatGroupManagerTest, PublicGroupsAreJoinedDirectlyOrByAnApprovedApplication) {
  auto alice = client("alice");
  auto groups = groupsOf(*alice);
  auto events = std::make_shared<RecordingGroupDelegate>();
  groups->addDelegate(events);
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  QuaroChatGroupOptions options;
  options.setStyle(QuaroChatGroupStyle::PublicJoinNeedApproval);
  const auto approval = groups->createGroupWithSubject("Club", "", {}, "", options);
  ASSERT_TRUE(approval.hasValue()) << approval.error().errorDescription();
  // The same options object serves both groups. The first creation has already returned, so
  // changing the style now affects the second group only.
  options.setStyle(QuaroChatGroupStyle::PublicOpenJoin);
  const auto open = groups->createGroupWithSubject("Square", "", {}, "", options);
  ASSERT_TRUE(open.hasValue()) << open.error().errorDescription();
  const std::string clubId = approval.value()->groupId().value_or("");
  const std::string squareId = open.value()->groupId().value_or("");

  GroupPeer bob("bob", service, work.file("bob"), true, "", "apply", clubId);
  GroupPeer carol("carol", service, work.file("carol"), true, "", "join", squareId);
  ASSERT_TRUE(bob.saw("found Club public 1"));
  // The approval below answers this request, so the request has to have reached the owner first.
  ASSERT_TRUE(events->waitFor("request " + clubId + " bob let me in"));
  using Done = QuaroChatResult<QuaroChatGroupPtr>;
  const Done approved = awaitGroupResult<Done>([&](auto done) { groups->approveJoinGroupRequest(clubId, "bob", done); });
  ASSERT_TRUE(approved.hasValue()) << approved.error().errorDescription();
  ASSERT_TRUE(bob.saw("approved " + clubId));
  ASSERT_TRUE(bob.saw("role 0"));
  ASSERT_TRUE(carol.saw("joined public " + squareId));
  ASSERT_TRUE(carol.saw("role 0"));
  ASSERT_TRUE(events->waitFor("member " + squareId + " carol"));
  // The service's own record is compared, which also shows that each peer ended up in its own
  // group and in no other: bob in Club, carol in Square.
  EXPECT_EQ(service.groups().occupants(clubId), (std::set<std::string>{"alice", "bob"}));
  EXPECT_EQ(service.groups().occupants(squareId), (std::set<std::string>{"alice", "carol"}));
  EXPECT_EQ(bob.process.wait(kGroupWait), 0) << bob.process.output();
  EXPECT_EQ(carol.process.wait(kGroupWait), 0) << carol.process.output();
  alice->shutdown();
}

TEST_F(QuaroChatGroupManagerTest, BlockingFormsCheckLoginThenIdsInTheirOrder) {
  auto alice = client("alice");
  auto groups = groupsOf(*alice);
  // One call with the code it must fail with. The name appears in the failure message, because the
  // rows run in a loop and a line number would not tell them apart.
  struct Case {
    const char* name;
    std::function<std::optional<QuaroChatError>()> call;
    QuaroChatErrorCode code;
  };
  // Brings the result types of the different calls to one form. A call that succeeds gives
  // nothing, and the check for a value in the loops then fails, so an unexpected success is not
  // overlooked. Calls that already return an optional error are used without it.
  auto errorOf = [](auto result) -> std::optional<QuaroChatError> {
    if (result.hasValue()) return std::nullopt;
    return result.error();
  };
  // Logged out: the login is checked before the id, but the user name of an application or
  // invitation answer before both, and its group id before the login.
  const std::vector<Case> loggedOut = {
      {"search, empty id", [&] { return errorOf(groups->searchPublicGroupWithId("")); }, QuaroChatErrorCode::UserNotLogin},
      {"details", [&] { return errorOf(groups->getGroupSpecificationFromServerWithId("g1")); },
       QuaroChatErrorCode::UserNotLogin},
      {"members", [&] { return errorOf(groups->getGroupMemberListFromServerWithId("", "", 10)); },
       QuaroChatErrorCode::UserNotLogin},
      {"accept application without applicant", [&] { return groups->acceptJoinApplication("", ""); },
       QuaroChatErrorCode::InvalidUserName},
      {"decline invitation without inviter", [&] { return groups->declineInvitationFromGroup("g1", "", "no"); },
       QuaroChatErrorCode::InvalidUserName},
      // ... and their group id, too, before the login.
      {"accept application, empty id", [&] { return groups->acceptJoinApplication("", "bob"); },
       QuaroChatErrorCode::GroupInvalidId},
      {"decline application, empty id", [&] { return groups->declineJoinApplication("", "bob", "no"); },
       QuaroChatErrorCode::GroupInvalidId},
      {"accept invitation, empty id", [&] { return errorOf(groups->acceptInvitationFromGroup("", "bob")); },
       QuaroChatErrorCode::GroupInvalidId},
      {"decline invitation, empty id", [&] { return groups->declineInvitationFromGroup("", "bob", "no"); },
       QuaroChatErrorCode::GroupInvalidId},
      {"accept application", [&] { return groups->acceptJoinApplication("g1", "bob"); },
       QuaroChatErrorCode::UserNotLogin},
      {"leave", [&] { return groups->leaveGroup("g1"); }, QuaroChatErrorCode::UserNotLogin},
      {"push-ignore list", [&] { return errorOf(groups->getGroupsWithoutPushNotification()); },
       QuaroChatErrorCode::UserNotLogin},
  };
  for (const Case& entry : loggedOut) {
    const auto error = entry.call();
    ASSERT_TRUE(error.has_value()) << entry.name;
    EXPECT_EQ(error->code(), entry.code) << entry.name << ": " << error->errorDescription();
  }
  // Without a user there is no list at all, which differs from an empty list: after the only group
  // is dissolved in a later test, the same call returns a list with no entries.
  EXPECT_EQ(groups->getJoinedGroups(), std::nullopt);

  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  // The first row repeats a call from the logged-out table with the same argument. There it failed
  // for the missing login, here it gets as far as the id, and the two codes together show the
  // order of the checks. The last row has an id, but of a group the service does not know, and
  // gets the same code as a missing id.
  const std::vector<Case> loggedIn = {
      {"search, empty id", [&] { return errorOf(groups->searchPublicGroupWithId("")); },
       QuaroChatErrorCode::GroupInvalidId},
      {"accept invitation, empty id", [&] { return errorOf(groups->acceptInvitationFromGroup("", "bob")); },
       QuaroChatErrorCode::GroupInvalidId},
      {"announcement, empty id", [&] { return errorOf(groups->updateGroupExtWithId("", "x")); },
       QuaroChatErrorCode::GroupInvalidId},
      {"delete file without id", [&] { return errorOf(groups->removeGroupSharedFileWithId("g1", "")); },
       QuaroChatErrorCode::GroupSharedFileInvalidid},
      {"unknown group", [&] { return errorOf(groups->getGroupSpecificationFromServerWithId("999")); },
       QuaroChatErrorCode::GroupInvalidId},
  };
  for (const Case& entry : loggedIn) {
    const auto error = entry.call();
    ASSERT_TRUE(error.has_value()) << entry.name;
    EXPECT_EQ(error->code(), entry.code) << entry.name << ": " << error->errorDescription();
  }
  // The non-blocking transfer forms check in the background and still complete once.
  using FileResult = QuaroChatResult<QuaroChatGroupSharedFilePtr>;
  // The path is checked although "g1" is no group on the service: the code expected is the one for
  // the file, so the file is looked at before the group is asked for.
  const FileResult noPath =
      awaitGroupResult<FileResult>([&](auto done) { groups->uploadGroupSharedFileWithId("g1", "", nullptr, done); });
  ASSERT_FALSE(noPath.hasValue());
  EXPECT_EQ(noPath.error().code(), QuaroChatErrorCode::FileInvalid);
  using Done = QuaroChatResult<QuaroChatGroupPtr>;
  const Done noFileId =
      awaitGroupResult<Done>([&](auto done) { groups->downloadGroupSharedFileWithId("g1", "/tmp/x", "", nullptr, done); });
  ASSERT_FALSE(noFileId.hasValue());
  EXPECT_EQ(noFileId.error().code(), QuaroChatErrorCode::GroupSharedFileInvalidid);
  // An attribute set without attributes, and a logged-out fetch, are refused without a request,
  // at once on the caller's thread.
  const auto caller = std::this_thread::get_id();
  std::optional<QuaroChatError> empty;
  bool emptyDone = false;
  // The flag turns true only if the completion runs on this very thread, and it is read right
  // after the call without waiting. A completion that is posted elsewhere, or that runs later,
  // leaves it false.
  groups->setMemberAttribute("g1", "alice", {}, [&](std::optional<QuaroChatError> error) {
    empty = std::move(error);
    emptyDone = std::this_thread::get_id() == caller;
  });
  ASSERT_TRUE(emptyDone) << "not completed within the call on the caller's thread";
  // Compares the whole error, text included, and so pins down the wording that callers of the
  // library see.
  EXPECT_EQ(empty, QuaroChatError(QuaroChatErrorCode::InvalidParam, "attributes empty!"));
  // Logs out so that the fetch below meets a running library without a user. A value returned here
  // would be an error.
  ASSERT_FALSE(alice->logout(false));
  std::optional<QuaroChatError> fetchRefusal;
  bool fetchDone = false;
  groups->fetchMembersAttributes("g1", {"alice"}, {}, [&](auto result) {
    if (!result.hasValue()) fetchRefusal = result.error();
    fetchDone = std::this_thread::get_id() == caller;
  });
  ASSERT_TRUE(fetchDone) << "not completed within the call on the caller's thread";
  EXPECT_EQ(fetchRefusal, QuaroChatError(QuaroChatErrorCode::UserNotLogin, "User not login"));
  alice->shutdown();
}

// Mute times keyed by names that are not UTF-8 are left out: read as "", they would all share
// one entry and only one of their times would come back. The server writes the names with the
// escapes of lone surrogates (\udc00, \udfff), which decode to bytes no UTF-8 text holds.
TEST_F(QuaroChatGroupManagerTest, MuteTimesLeaveOutNamesThatAreNotUtf8) {
  auto alice = client("alice");
  auto groups = groupsOf(*alice);
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  const auto created = groups->createGroupWithSubject("Mutes", "d", {}, "", QuaroChatGroupOptions());
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  const std::string id = created.value()->groupId().value_or("");
  service.groups().setMute(id, "dora", 5000);
  // The bytes ed b0 80 are what the code point U+DC00 gives when it is encoded like ordinary text,
  // and ed bf bf those of U+DFFF. Strict UTF-8 forbids both. The leading x and y make them two
  // different names, which a careless conversion would merge.
  service.groups().setMute(id, "x\xed\xb0\x80", 6000);
  service.groups().setMute(id, "y\xed\xbf\xbf", 7000);
  using Times = QuaroChatResult<std::map<std::string, int64_t>>;
  const Times times = awaitGroupResult<Times>([&](auto done) { groups->fetchGroupMuteListFromServerWithId(id, 1, 20, done); });
  ASSERT_TRUE(times.hasValue()) << times.error().errorDescription();
  // Three mutes went in and one comes back, with its time of 5000 unchanged. Comparing the whole
  // map also catches an entry under an empty name.
  EXPECT_EQ(times.value(), (std::map<std::string, int64_t>{{"dora", 5000}}));
}

// Member names and attribute keys that are not UTF-8 are left out of what a read hands the host
// (read as "", every such one would share one entry).
TEST_F(QuaroChatGroupManagerTest, MemberAttributesLeaveOutKeysThatAreNotUtf8) {
  // Set up before the client starts, so that it already applies to every answer the client gets
  // from the service.
  answerMarksAsLoneSurrogates(service);
  const std::string broken = kLoneSurrogateMark;
  auto alice = client("alice");
  auto groups = groupsOf(*alice);
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  const auto created = groups->createGroupWithSubject("Attributes", "d", {}, "", QuaroChatGroupOptions());
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  const std::string id = created.value()->groupId().value_or("");
  // Writing is expected to succeed for the odd keys as well. Leaving them out is a matter of
  // reading back, so a refusal here would mean that the test never reaches what it is about.
  const auto set = awaitGroupResult<std::optional<QuaroChatError>>([&](auto done) {
    groups->setMemberAttribute(id, "alice", {{"nick", "Al"}, {"a" + broken, "1"}, {"b" + broken, "2"}}, done);
  });
  EXPECT_FALSE(set.has_value()) << set->errorDescription();
  // The owner sets attributes of two members named by text that is not UTF-8 as well.
  for (const std::string& member : {"x" + broken, "y" + broken}) {
    const auto other = awaitGroupResult<std::optional<QuaroChatError>>(
        [&](auto done) { groups->setMemberAttribute(id, member, {{"nick", "X"}}, done); });
    EXPECT_FALSE(other.has_value()) << other->errorDescription();
  }
  using Many = QuaroChatResult<std::map<std::string, IQuaroChatGroupManager::Attributes>>;
  const Many read = awaitGroupResult<Many>(
      [&](auto done) { groups->fetchMembersAttributes(id, {"alice", "x" + broken, "y" + broken}, {}, done); });
  ASSERT_TRUE(read.hasValue()) << read.error().errorDescription();
  // Five attributes were written for three members: three for alice and one for each of the
  // others. What remains is alice with her one readable key, so a bad key is dropped without its
  // member and a bad member name with all it holds.
  EXPECT_EQ(read.value(), (std::map<std::string, IQuaroChatGroupManager::Attributes>{{"alice", {{"nick", "Al"}}}}));
}

// A tour of one owner without other users. The parts build on the same group, so their order
// counts: the lists are read while the group exists, and dissolving it comes last.
TEST_F(QuaroChatGroupManagerTest, AnOwnersChangesAndListsRoundTripThroughTheServer) {
  auto alice = client("alice");
  auto groups = groupsOf(*alice);
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  QuaroChatGroupOptions open;
  open.setStyle(QuaroChatGroupStyle::PublicOpenJoin);
  const auto created = groups->createGroupWithSubject("Open", "d", {}, "", open);
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  const std::string id = created.value()->groupId().value_or("");
  using Done = QuaroChatResult<QuaroChatGroupPtr>;

  // Each change completes with the group, which then reads the change.
  struct Change {
    // Each row pairs the call with a test of the group that its completion hands over, so the
    // change is checked on the returned object and not by another request.
    const char* name;
    std::function<void(IQuaroChatGroupManager::GroupCompletion)> start;
    std::function<bool(const QuaroChatGroup&)> holds;
  };
  // The rows run in this order on one group. "unmute all" proves something only because "mute all"
  // came before it, and the allow list filled here is read again after the loop.
  const std::vector<Change> changes = {
      {"subject", [&](auto done) { groups->updateGroupSubject("Renamed", id, done); },
       [](const QuaroChatGroup& g) { return g.groupName() == "Renamed"; }},
      {"description", [&](auto done) { groups->updateDescription("about", id, done); },
       [](const QuaroChatGroup& g) { return g.description() == "about"; }},
      {"extension", [&](auto done) { groups->updateGroupExtWithId(id, "{\"k\":1}", done); },
       [](const QuaroChatGroup& g) { return g.settings() && g.settings()->ext() == "{\"k\":1}"; }},
      {"mute all", [&](auto done) { groups->muteAllMembersFromGroup(id, done); },
       [](const QuaroChatGroup& g) { return g.isMuteAllMembers(); }},
      {"unmute all", [&](auto done) { groups->unmuteAllMembersFromGroup(id, done); },
       [](const QuaroChatGroup& g) { return !g.isMuteAllMembers(); }},
      {"allow list", [&](auto done) { groups->addWhiteListMembers({"alice"}, id, done); },
       [](const QuaroChatGroup& g) { return g.whiteList() == std::vector<std::string>{"alice"}; }},
      {"block messages", [&](auto done) { groups->blockGroup(id, done); },
       [](const QuaroChatGroup& g) { return g.isBlocked(); }},
  };
  for (const Change& change : changes) {
    const Done done = awaitGroupResult<Done>(change.start);
    ASSERT_TRUE(done.hasValue()) << change.name << ": " << done.error().errorDescription();
    // A result can count as a success and still carry a null pointer, so this is checked before
    // the group is read on the next line.
    ASSERT_NE(done.value(), nullptr) << change.name;
    EXPECT_TRUE(change.holds(*done.value())) << change.name;
  }
  // True because the "allow list" row above added alice; the question always concerns the
  // logged-in user, so no name is passed.
  EXPECT_EQ(groups->isMemberInWhiteListFromServerWithGroupId(id).value(), true);

  // The lists of the user's and the public groups hold it.
  const auto joined = groups->getJoinedGroupsFromServerWithPage(0, 20, true, true);
  ASSERT_TRUE(joined.hasValue()) << joined.error().errorDescription();
  // Exactly one group is expected because alice has created no other in this test. A size check
  // that fails ends the test here, before the first element is read.
  ASSERT_EQ(joined.value().size(), 1u);
  EXPECT_EQ(joined.value()[0]->groupId(), id);
  using Count = QuaroChatResult<int64_t>;
  const Count count = awaitGroupResult<Count>([&](auto done) { groups->getJoinedGroupsCountFromServerWithCompletion(done); });
  ASSERT_TRUE(count.hasValue()) << count.error().errorDescription();
  EXPECT_EQ(count.value(), 1);
  const auto publicPage = groups->getPublicGroupsFromServerWithCursor("", 10);
  ASSERT_TRUE(publicPage.hasValue()) << publicPage.error().errorDescription();
  ASSERT_EQ(publicPage.value().list.size(), 1u);
  EXPECT_EQ(publicPage.value().list[0]->groupId(), id);
  EXPECT_EQ(publicPage.value().cursor, "");
  const auto local = groups->getJoinedGroups();
  ASSERT_TRUE(local.has_value());
  // The same group once more, this time from the client's own list without a request to the
  // server.
  EXPECT_EQ(local->size(), 1u);

  // Member attributes set and read back, one member or several.
  const auto set = awaitGroupResult<std::optional<QuaroChatError>>(
      [&](auto done) { groups->setMemberAttribute(id, "alice", {{"nick", "Al"}, {"color", "red"}}, done); });
  EXPECT_FALSE(set.has_value()) << set->errorDescription();
  using One = QuaroChatResult<std::optional<IQuaroChatGroupManager::Attributes>>;
  const One mine = awaitGroupResult<One>([&](auto done) { groups->fetchMemberAttribute(id, "alice", done); });
  ASSERT_TRUE(mine.hasValue()) << mine.error().errorDescription();
  EXPECT_EQ(mine.value(), (IQuaroChatGroupManager::Attributes{{"color", "red"}, {"nick", "Al"}}));
  using Many = QuaroChatResult<std::map<std::string, IQuaroChatGroupManager::Attributes>>;
  const Many some = awaitGroupResult<Many>(
      [&](auto done) { groups->fetchMembersAttributes(id, {"alice", "bob"}, {"nick"}, done); });
  ASSERT_TRUE(some.hasValue()) << some.error().errorDescription();
  // Only "nick" was asked for, so alice's "color" stays out. Bob has no attributes and gets no
  // entry, instead of an entry with an empty map.
  EXPECT_EQ(some.value(), (std::map<std::string, IQuaroChatGroupManager::Attributes>{{"alice", {{"nick", "Al"}}}}));
  // The form for a single member cannot leave out an entry, so it succeeds with an empty optional.
  // Callers have to tell three outcomes apart: an error, no entry, and attributes.
  const One nobody = awaitGroupResult<One>([&](auto done) { groups->fetchMemberAttribute(id, "bob", done); });
  ASSERT_TRUE(nobody.hasValue()) << nobody.error().errorDescription();
  EXPECT_EQ(nobody.value(), std::nullopt);  // the answer holds no entry for bob

  // Dissolved: gone from the server and from the user's groups.
  const auto destroyed = awaitGroupResult<std::optional<QuaroChatError>>(
      [&](auto done) { groups->destroyGroup(id, done); });
  EXPECT_FALSE(destroyed.has_value()) << destroyed->errorDescription();
  EXPECT_TRUE(service.groups().occupants(id).empty());
  // The local list is empty but present, since alice is still logged in. Reading it without a
  // check would throw if it were missing.
  EXPECT_TRUE(groups->getJoinedGroups().value().empty());
  alice->shutdown();
}

TEST_F(QuaroChatGroupManagerTest, PushIgnoreListReadsTheUserDefaultsAndMovesAKeyStoreCopyThere) {
  auto alice = client("alice");
  auto groups = groupsOf(*alice);
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  // The list is kept for each user: the user's name is part of the key, and the test stores its
  // values under exactly the text the manager looks up for alice.
  const std::string key = "alice_IgnoredGroupIds";
  auto defaults = quaro::QuaroChatUserDefaults::standardUserDefaults();
  ASSERT_NE(defaults, nullptr);
  // Opened for the folder alice's client works in, so the entries set in the loop are the ones her
  // manager finds.
  tenvik::XQKeyChainUtil& keyStore = tenvik::XQKeyChainUtil::forWorkFolder(work.file("alice"));
  using Ids = std::vector<std::string>;
  // A row gives what both stores hold before the call and what must be left afterwards. The key
  // store has no column for the result, because it has to be empty after every row.
  struct Case {
    const char* name;
    std::optional<std::string> inDefaults;
    std::optional<std::string> inKeyStore;
    std::optional<std::vector<std::string>> ids;  // nothing when no list is stored
    std::optional<std::string> defaultsAfter;
  };
  // The list is one text with commas. "g1,,g2" splits into three pieces, the middle one empty. In
  // the third row both stores hold a value: "g1,g2" is returned, and the "g3" from the key store
  // is dropped without being merged in.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"an empty text in the defaults", "", std::nullopt, std::nullopt, ""},
      {"defaults win, key store copy dropped", "g1,g2", "g3", Ids{"g1", "g2"}, "g1,g2"},
      {"key store copy moves over", std::nullopt, "g3", Ids{"g3"}, "g3"},
      {"empty pieces stay", "g1,,g2", std::nullopt, Ids{"g1", "", "g2"}, "g1,,g2"},
  };
  for (const Case& entry : cases) {
    // Both stores are emptied before each row. The third row leaves "g1,g2" in the defaults; if it
    // stayed, it would win over the key store's "g3" in the fourth row, and the move would not be
    // tested.
    defaults->removeObjectForKey(key);
    keyStore.removeObjectForKey(key);
    if (entry.inDefaults) defaults->setString(*entry.inDefaults, key);
    if (entry.inKeyStore) keyStore.setObject(*entry.inKeyStore, key);
    const auto ids = groups->getGroupsWithoutPushNotification();
    ASSERT_TRUE(ids.hasValue()) << entry.name;
    EXPECT_EQ(ids.value(), entry.ids) << entry.name;
    EXPECT_EQ(defaults->stringForKey(key), entry.defaultsAfter) << entry.name;
    // Holds for every row, whether the copy was moved, dropped or never there.
    EXPECT_EQ(keyStore.objectForKey(key), std::nullopt) << entry.name;
  }
  alice->shutdown();
}

// The key store's copy of the push-ignore list stays there while the user defaults cannot be
// written (it is the only lasting copy), and moves over once they can.
TEST_F(QuaroChatGroupManagerTest, PushIgnoreListKeepsTheKeyStoreCopyWhileDefaultsCannotBeWritten) {
  auto alice = client("alice");
  auto groups = groupsOf(*alice);
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  const std::string key = "alice_IgnoredGroupIds";
  auto defaults = quaro::QuaroChatUserDefaults::standardUserDefaults();
  ASSERT_NE(defaults, nullptr);
  tenvik::XQKeyChainUtil& keyStore = tenvik::XQKeyChainUtil::forWorkFolder(work.file("alice"));
  // Leaves the key store as the only place that holds the list, so that the manager has something
  // to move.
  defaults->removeObjectForKey(key);
  keyStore.setObject("g3", key);
  const std::string path = work.file("alice") + "/xq_user_defaults.json";
  // A file may already be there, and mkdir fails on a name that is taken. Whether anything was
  // removed does not matter, so the result is not looked at.
  std::remove(path.c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // a folder in the file's place: no write succeeds
  // The second round shows that the first one changed nothing for good: the list is still returned
  // and the key store's copy is still in place, although one attempt to move it has already
  // failed.
  for (int call = 0; call < 2; ++call) {
    const auto ids = groups->getGroupsWithoutPushNotification();
    ASSERT_TRUE(ids.hasValue());
    EXPECT_EQ(ids.value(), std::vector<std::string>{"g3"}) << call;
    EXPECT_EQ(keyStore.objectForKey(key), "g3") << call;
  }
  // rmdir removes only an empty folder. With it gone the path is free again, and the next read can
  // complete the move.
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  const auto ids = groups->getGroupsWithoutPushNotification();
  ASSERT_TRUE(ids.hasValue());
  EXPECT_EQ(ids.value(), std::vector<std::string>{"g3"});
  EXPECT_EQ(keyStore.objectForKey(key), std::nullopt);
  // Opens the file anew instead of asking the object in use, whose value could be held in memory
  // only. This shows that the list had reached the disk by the time the key store's copy was gone.
  EXPECT_EQ(quaro::QuaroChatUserDefaults(path).stringForKey(key), "g3");
  alice->shutdown();
}

// Each running client reads the push-ignore list from its own folder's user defaults, also when
// another client started after it.
TEST_F(QuaroChatGroupManagerTest, PushIgnoreListIsReadFromTheClientsOwnFolderBesideAnotherClient) {
  // The client would otherwise be the first to use this folder, and the list has to be in place
  // before it starts.
  ASSERT_TRUE(std::filesystem::create_directories(work.file("alice")));
  {
    // The block ends this object before the client opens the same file. synchronize() has written
    // the list by then, so the client finds it on disk when it starts.
    quaro::QuaroChatUserDefaults own(work.file("alice") + "/xq_user_defaults.json");
    own.setString("g1,g2", "alice_IgnoredGroupIds");
    ASSERT_TRUE(own.synchronize());
  }
  auto alice = client("alice");
  // Started second and never logged in. It is here only so that alice is no longer the client
  // started last when her list is read.
  auto bob = client("bob");
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  const auto ids = groupsOf(*alice)->getGroupsWithoutPushNotification();
  ASSERT_TRUE(ids.hasValue());
  EXPECT_EQ(ids.value(), (std::vector<std::string>{"g1", "g2"}));
  bob->shutdown();
  alice->shutdown();
}

TEST_F(QuaroChatGroupManagerTest, ModelLookupsGoThroughTheSharedClient) {
  // Logged out (or never started): nothing to look up.
  EXPECT_EQ(QuaroChatGroup::groupWithId("g1"), nullptr);
  QuaroChatClient& shared = QuaroChatClient::sharedClient();
  const auto refused =
      shared.initializeSDKWithOptions(clientOptions("shared"));
  ASSERT_FALSE(refused) << refused->errorDescription();
  // Starting the library is not enough: the lookup still gives null until a user has logged in.
  EXPECT_EQ(QuaroChatGroup::groupWithId("g1"), nullptr);
  EXPECT_EQ(QuaroChatGroupSharedFile::sharedFileWithId("f1"), nullptr);
  ASSERT_TRUE(shared.loginWithUsername("alice", "alice-password").hasValue());

  EXPECT_EQ(QuaroChatGroup::groupWithId(""), nullptr);
  // With a user logged in, an unknown id gives an object and not null. It carries the id alone,
  // with no name and no members, so a caller cannot take a non-null result as proof that the group
  // exists. The shared file lookup below behaves the same way.
  const auto unknown = QuaroChatGroup::groupWithId("g1");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->groupId(), "g1");
  EXPECT_EQ(unknown->groupName(), "");
  EXPECT_TRUE(unknown->memberList().empty());
  const auto file = QuaroChatGroupSharedFile::sharedFileWithId("f1");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fileId(), "f1");
  EXPECT_EQ(file->fileName(), "");
  EXPECT_EQ(file->createdAt(), 0);

  auto defaults = quaro::QuaroChatUserDefaults::standardUserDefaults();
  ASSERT_NE(defaults, nullptr);
  defaults->setString("g0,g1", "alice_IgnoredGroupIds");
  // The list "g0,g1" names g1 and not g2, so pushes are off for the first and on for the second.
  // The g1 object was made before the list was stored, which shows that the list is read when the
  // question is asked.
  EXPECT_FALSE(unknown->isPushNotificationEnabled());
  EXPECT_TRUE(QuaroChatGroup::groupWithId("g2")->isPushNotificationEnabled());
  // The shared client belongs to the whole process. It is taken down here so that tests running
  // later do not find a logged-in user in it.
  QuaroChatClient::destroySharedClient();
}

TEST(QuaroChatGroupManagerFrameTest, NonBlockingFormsCompleteWithAnErrorOnceTheManagerIsGone) {
  // Listener interfaces are destroyed through their base.
  static_assert(std::has_virtual_destructor_v<QuaroChatGroupManagerDelegate>);
  static_assert(std::has_virtual_destructor_v<IQuaroChatGroupManager>);
  // A manager whose library is gone: every background form still completes exactly once.
  auto manager = std::make_shared<quaro::QuaroChatGroupManager>(
      [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
  // Atomic because the completions may run on another thread than the one that reads the total at
  // the end.
  std::atomic<int> calls{0};
  // A promise accepts one value, and setting it a second time throws. A form that completed twice
  // would therefore not pass unnoticed, even before the count below is checked.
  std::promise<std::optional<QuaroChatError>> left;
  std::promise<QuaroChatResult<QuaroChatGroupPtr>> promoted;
  manager->leaveGroup("g1", [&](std::optional<QuaroChatError> error) {
    ++calls;
    left.set_value(error);
  });
  manager->addAdmin("bob", "g1", [&](QuaroChatResult<QuaroChatGroupPtr> result) {
    ++calls;
    promoted.set_value(std::move(result));
  });
  manager.reset();
  auto leftFuture = left.get_future();
  auto promotedFuture = promoted.get_future();
  ASSERT_EQ(leftFuture.wait_for(kGroupWait), std::future_status::ready);
  ASSERT_EQ(promotedFuture.wait_for(kGroupWait), std::future_status::ready);
  const auto leftError = leftFuture.get();
  ASSERT_TRUE(leftError.has_value());
  // Only the code is compared. The background work may run before or after the reset, so the text
  // may be that of a library shut down or that of a manager gone, and both carry this code.
  EXPECT_EQ(leftError->code(), QuaroChatErrorCode::GeneralError);
  const auto promotedResult = promotedFuture.get();
  ASSERT_FALSE(promotedResult.hasValue());
  EXPECT_EQ(promotedResult.error().code(), QuaroChatErrorCode::GeneralError);
  EXPECT_EQ(calls.load(), 2);
}

// Five forms are queued, the test's own reference is dropped, and only then does the work run. The
// four helper forms keep the manager alive until then, and the two error texts show which way each
// form held it.
TEST(QuaroChatGroupManagerFrameTest, HelperFormsHoldTheManagerUntilTheirWorkHasRunAndTwinFormsDoNot) {
  DrainedMainQueue mainQueue;
  HeldQueue held;
  auto manager = std::make_shared<quaro::QuaroChatGroupManager>(
      [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
  quaro::test::QuaroChatGroupManagerPeer::setWorkQueue(*manager, held.queue());
  // Watches the manager without keeping it alive, so expired() tells whether the queued work still
  // holds a reference.
  std::weak_ptr<quaro::QuaroChatGroupManager> watched = manager;
  CompletionRecorder recorder;
  auto record = [&recorder](const std::string& name) { return recorder.record(name); };
  manager->joinPublicGroup("g1", record("join (helper)"));
  manager->destroyGroup("g1", record("destroy"));
  manager->getGroupBlacklistFromServerWithId("g1", 1, 10, record("block list"));
  manager->declineGroupInvitation("g1", "alice", "", record("decline invitation"));
  // Queued last on purpose of the check: this form finds the manager gone only once the work of
  // the helper forms has run and given up its references.
  manager->addAdmin("bob", "g1", record("add admin (twin)"));
  manager.reset();
  EXPECT_FALSE(watched.expired());  // the helper forms' work holds it
  held.runAll();
  EXPECT_TRUE(watched.expired());

  // The texts tell two paths apart that share one code. A helper form still has its manager but is
  // told that the library is unavailable; a twin form finds no manager any more.
  const QuaroChatError shutDown(QuaroChatErrorCode::GeneralError, "The SDK has shut down.");
  const QuaroChatError gone(QuaroChatErrorCode::GeneralError, "The group manager is gone.");
  const std::map<std::string, std::optional<QuaroChatError>> expected = {
      {"join (helper)", shutDown}, {"destroy", shutDown}, {"block list", shutDown},
      {"decline invitation", shutDown}, {"add admin (twin)", gone}};
  // Every completion was queued on the main queue while the work ran: one pass through it runs them.
  mainQueue.drain();
  // Compares the full map, so a form that never completed is noticed as a missing entry and not
  // only a wrong error.
  EXPECT_EQ(recorder.outcomes(), expected);
}

// Each non-blocking form with the way it holds the manager: the forms that run their blocking
// twin hold it weakly and, once it is gone, complete with an error rather than with nothing;
// the forms that run through the group request helper hold it until their work has run.
TEST(QuaroChatGroupManagerFrameTest, TwinFormsOfReadsAndTextsCompleteWithAnErrorOnceTheManagerIsGone) {
  DrainedMainQueue mainQueue;
  HeldQueue held;
  auto manager = std::make_shared<quaro::QuaroChatGroupManager>(
      [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
  quaro::test::QuaroChatGroupManagerPeer::setWorkQueue(*manager, held.queue());
  std::weak_ptr<quaro::QuaroChatGroupManager> watched = manager;
  CompletionRecorder recorder;
  const QuaroChatError shutDown(QuaroChatErrorCode::GeneralError, "The SDK has shut down.");
  const QuaroChatError gone(QuaroChatErrorCode::GeneralError, "The group manager is gone.");
  using Call = std::function<void(quaro::QuaroChatGroupManager&, CompletionRecorder&, const std::string&)>;
  struct Form {
    std::string name;
    Call call;
    // The expected error also tells how the form holds the manager: the shut-down error stands for
    // the helper way, the other for the blocking twin.
    QuaroChatError outcome;
  };
  // The two helper forms come first. Their work holds the manager, so it has to have run before
  // the work of the twin forms can find the manager gone. A new helper form belongs above the rows
  // that expect "gone".
  const std::vector<Form> forms = {
      {"create", [](auto& m, auto& r, const auto& n) { m.createGroupWithSubject("s", "d", {"bob"}, "hi", std::nullopt, r.record(n)); }, shutDown},
      {"specification", [](auto& m, auto& r, const auto& n) { m.getGroupSpecificationFromServerWithId("g1", true, r.record(n)); }, shutDown},
      {"joined page", [](auto& m, auto& r, const auto& n) { m.getJoinedGroupsFromServerWithPage(0, 20, true, true, r.record(n)); }, gone},
      {"member page", [](auto& m, auto& r, const auto& n) { m.getGroupMemberListFromServerWithId("g1", "", 10, r.record(n)); }, gone},
      {"mute list", [](auto& m, auto& r, const auto& n) { m.getGroupMuteListFromServerWithId("g1", 1, 10, r.record(n)); }, gone},
      {"mute times", [](auto& m, auto& r, const auto& n) { m.fetchGroupMuteListFromServerWithId("g1", 1, 10, r.record(n)); }, gone},
      {"delete file", [](auto& m, auto& r, const auto& n) { m.removeGroupSharedFileWithId("g1", "f1", r.record(n)); }, gone},
      {"announcement", [](auto& m, auto& r, const auto& n) { m.updateGroupAnnouncementWithId("g1", "news", r.record(n)); }, gone},
      {"extension", [](auto& m, auto& r, const auto& n) { m.updateGroupExtWithId("g1", "ext", r.record(n)); }, gone},
  };
  std::map<std::string, std::optional<QuaroChatError>> expected;
  for (const auto& form : forms) {
    // The form gets the manager by plain reference, so nothing in the table prolongs its life. The
    // name doubles as the key of both maps, so two rows must not share one.
    form.call(*manager, recorder, form.name);
    expected[form.name] = form.outcome;
  }
  manager.reset();
  held.runAll();
  EXPECT_TRUE(watched.expired());
  mainQueue.drain();
  EXPECT_EQ(recorder.outcomes(), expected);
}

// The member-attribute forms refuse at once, on the caller's thread: "User not login" while the
// library runs without a user, the shut-down error once the manager has closed with the library.
TEST(QuaroChatGroupManagerFrameTest, MemberAttributeFormsRefuseWithTheShutDownErrorOnceTheManagerClosed) {
  auto manager = std::make_shared<quaro::QuaroChatGroupManager>(
      [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
  const QuaroChatError notLogin(QuaroChatErrorCode::UserNotLogin, "User not login");
  const QuaroChatError shutDown(QuaroChatErrorCode::GeneralError, "The SDK has shut down.");
  // The completions write into a map that lives only during this lambda. That works because the
  // forms answer within the call; a refusal that came later would be missing from the returned
  // map, and the comparison would fail.
  const auto refusals = [&manager] {
    std::map<std::string, std::optional<QuaroChatError>> seen;
    manager->setMemberAttribute("g1", "bob", {{"k", "v"}},
                                [&](std::optional<QuaroChatError> error) { seen["set"] = error; });
    manager->fetchMembersAttributes("g1", {"bob"}, {"k"}, [&](auto result) {
      seen["fetch members"] = result ? std::nullopt : std::optional<QuaroChatError>(result.error());
    });
    manager->fetchMemberAttribute("g1", "bob", [&](auto result) {
      seen["fetch member"] = result ? std::nullopt : std::optional<QuaroChatError>(result.error());
    });
    return seen;
  };
  using Seen = std::map<std::string, std::optional<QuaroChatError>>;
  EXPECT_EQ(refusals(), (Seen{{"set", notLogin}, {"fetch members", notLogin}, {"fetch member", notLogin}}));
  // Nothing else changes between the two rounds, and there is still no user. That the error
  // differs shows that a closed manager is noticed before the missing login.
  manager->close();
  EXPECT_EQ(refusals(), (Seen{{"set", shutDown}, {"fetch members", shutDown}, {"fetch member", shutDown}}));
}

// ---- Operations end to end --------------------------------------------------------------------------
// One row per public operation, three users in this process: alice owns a public group whose
// joins need approval and whose invitations need an answer; bob accepted his invitation
// automatically; carol, who answers invitations herself, is not in it. The row's preparation and
// call run; the call's result, what the service then holds and the event one of the users gets
// are checked.

using GroupHeld = tenvik::test::LoopbackGroupService::Group;

// What a row can reach while it runs. The clients are plain pointers, owned by a list in the test
// body that lasts as long as the rows use them.
struct GroupScene {
  std::map<std::string, QuaroChatClient*> users;
  std::map<std::string, std::shared_ptr<RecordingGroupDelegate>> events;
  tenvik::test::LoopbackChatService* service = nullptr;
  std::string groupId;
  // Filled in by the preparation of the row that removes a shared file, and empty for the others.
  std::string fileId;
  std::string folder;
  std::shared_ptr<IQuaroChatGroupManager> of(const std::string& user) { return groupsOf(*users.at(user)); }
};

// A row checks one operation from three sides: what the caller gets back, what the service has
// recorded, and which event reaches a user. Every row starts with new clients and a new group, so
// rows can be added or moved without affecting each other.
struct GroupOperation {
  const char* name;
  std::function<void(GroupScene&)> prepare;      // may be null
  std::function<std::string(GroupScene&)> call;  // the result as text
  std::string result;
  std::function<std::string(const GroupHeld&)> held;  // the service's side, as text
  std::string expectHeld;
  std::string eventUser;  // whose delegate gets the event ("" for none)
  std::string event;      // "<group>" and "<file>" stand for the ids
};

// The service keeps owner, admins and members apart, and this puts them together. The set sorts
// the names, so the text is "alice,bob" whichever of the two owns the group.
std::string groupTestOccupants(const GroupHeld& group) {
  std::set<std::string> all(group.members.begin(), group.members.end());
  all.insert(group.admins.begin(), group.admins.end());
  all.insert(group.owner);
  return joinedNames(all);
}

// The group a completion got, as |describe| tells it, or the error's code.
std::string groupTestCall(const std::function<void(IQuaroChatGroupManager::GroupCompletion)>& start,
                          const std::function<std::string(const QuaroChatGroup&)>& describe) {
  // A success without a group gives the text "null", which matches no row's expected result, so
  // the row fails by comparison and no null pointer is read.
  return resultText(awaitGroupResult<QuaroChatResult<QuaroChatGroupPtr>>(start),
                    [&](const QuaroChatGroupPtr& group) { return group ? describe(*group) : "null"; });
}

std::string groupTestNamesCall(const std::function<void(IQuaroChatGroupManager::NamesCompletion)>& start) {
  return resultText(awaitGroupResult<QuaroChatResult<std::vector<std::string>>>(start),
                    [](const std::vector<std::string>& names) { return joinedNames(names); });
}

// Rows whose change does not show in the returned group use this. It proves that the call
// succeeded and handed over a group, and leaves the effect to the service's record and the event.
std::string groupTestOwner(const QuaroChatGroup& group) { return "owner " + group.owner().value_or(""); }

// Built on the first call and not at program start, so it does not depend on the order in which
// static objects in different source files are set up.
const std::vector<GroupOperation>& groupOperations() {
  static const std::vector<GroupOperation> operations = {
      {"addMembers", nullptr,
       [](GroupScene& s) {
         // Carol does not accept invitations automatically, so she stays in the service's list of
         // invited users, and her event is the invitation and not a "joined" line.
         return groupTestCall([&](auto done) { s.of("alice")->addMembers({"carol"}, s.groupId, "join us", done); },
                              groupTestOwner);
       },
       "owner alice", [](const GroupHeld& g) { return "invited " + joinedNames(g.invited); }, "invited carol",
       "carol", "invited <group> Club alice join us"},
      {"addOccupants", nullptr,
       [](GroupScene& s) {
         const auto added = s.of("alice")->addOccupants({"carol"}, s.groupId, "welcome");
         return added.hasValue() ? groupTestOwner(*added.value()) : "error";
       },
       "owner alice", [](const GroupHeld& g) { return "invited " + joinedNames(g.invited); }, "invited carol",
       "carol", "invited <group> Club alice welcome"},
      {"declineGroupInvitation",
       [](GroupScene& s) {
         // An ASSERT_ in this lambda leaves only the lambda. The test body therefore looks for a
         // fatal failure after the preparation and stops there itself.
         ASSERT_TRUE(s.of("alice")->addOccupants({"carol"}, s.groupId, "welcome").hasValue());
         // Carol's client has to have the invitation before she declines it, since it travels
         // through the service separately from the owner's call.
         ASSERT_TRUE(s.events.at("carol")->waitFor("invited " + s.groupId + " Club alice welcome"));
       },
       [](GroupScene& s) {
         return errorText(awaitGroupResult<std::optional<QuaroChatError>>(
             [&](auto done) { s.of("carol")->declineGroupInvitation(s.groupId, "alice", "busy", done); }));
       },
       "ok", [](const GroupHeld& g) { return groupTestOccupants(g) + " invited [" + joinedNames(g.invited) + "]"; },
       "alice,bob invited []", "alice", "invitation declined <group> carol busy"},
      {"declineJoinGroupRequest",
       [](GroupScene& s) {
         ASSERT_TRUE(s.of("carol")->applyJoinPublicGroup(s.groupId, "let me in").hasValue());
         // The request is declined by alice, so it must have reached her first. The service's
         // record then shows an empty list of applicants and carol not among the occupants.
         ASSERT_TRUE(s.events.at("alice")->waitFor("request " + s.groupId + " carol let me in"));
       },
       [](GroupScene& s) {
         return groupTestCall(
             [&](auto done) { s.of("alice")->declineJoinGroupRequest(s.groupId, "carol", "full", done); },
             groupTestOwner);
       },
       "owner alice", [](const GroupHeld& g) { return groupTestOccupants(g) + " applying [" + joinedNames(g.applicants) + "]"; },
       "alice,bob applying []", "carol", "request declined <group> full"},
      {"getGroupBlacklistFromServerWithId",
       [](GroupScene& s) { ASSERT_TRUE(s.of("alice")->blockOccupants({"bob"}, s.groupId).hasValue()); },
       [](GroupScene& s) {
         return groupTestNamesCall(
             [&](auto done) { s.of("alice")->getGroupBlacklistFromServerWithId(s.groupId, 1, 20, done); });
       },
       "bob", [](const GroupHeld& g) { return joinedNames(g.bans); }, "bob", "", ""},
      {"getGroupMuteListFromServerWithId",
       [](GroupScene& s) { ASSERT_TRUE(s.of("alice")->muteMembers({"bob"}, -1, s.groupId).hasValue()); },
       [](GroupScene& s) {
         return groupTestNamesCall(
             [&](auto done) { s.of("alice")->getGroupMuteListFromServerWithId(s.groupId, 1, 20, done); });
       },
       "bob",
       [](const GroupHeld& g) {
         // Each entry pairs a name with its mute time. Only the name is compared.
         return joinedText(g.mutes, [](const auto& mute) { return mute.first; });
       },
       "bob", "", ""},
      {"getGroupWhiteListFromServerWithId",
       [](GroupScene& s) { ASSERT_TRUE(s.of("alice")->addWhiteListMembers({"bob"}, s.groupId).hasValue()); },
       [](GroupScene& s) {
         // Asked by bob, who is on the list but is neither owner nor admin, where the neighbouring
         // rows ask as the owner.
         return groupTestNamesCall([&](auto done) { s.of("bob")->getGroupWhiteListFromServerWithId(s.groupId, done); });
       },
       "bob", [](const GroupHeld& g) { return joinedNames(g.allowed); }, "bob", "", ""},
      {"removeAdmin", [](GroupScene& s) { ASSERT_TRUE(s.of("alice")->addAdmin("bob", s.groupId).hasValue()); },
       [](GroupScene& s) {
         // The square brackets make an empty list visible: the result "admins []" says that the
         // group came back and has no admins, which a bare empty text would not.
         return groupTestCall([&](auto done) { s.of("alice")->removeAdmin("bob", s.groupId, done); },
                              [](const QuaroChatGroup& g) { return "admins [" + joinedNames(g.adminList()) + "]"; });
       },
       "admins []", [](const GroupHeld& g) { return joinedNames(g.admins); }, "", "bob", "admin- <group> bob"},
      {"unmuteMembers", [](GroupScene& s) { ASSERT_TRUE(s.of("alice")->muteMembers({"bob"}, -1, s.groupId).hasValue()); },
       [](GroupScene& s) {
         return groupTestCall([&](auto done) { s.of("alice")->unmuteMembers({"bob"}, s.groupId, done); },
                              [](const QuaroChatGroup& g) { return "muted [" + joinedNames(g.muteList()) + "]"; });
       },
       "muted []", [](const GroupHeld& g) { return std::to_string(g.mutes.size()); }, "0", "bob", "unmuted <group> bob"},
      {"removeWhiteListMembers",
       [](GroupScene& s) { ASSERT_TRUE(s.of("alice")->addWhiteListMembers({"bob"}, s.groupId).hasValue()); },
       [](GroupScene& s) {
         return groupTestCall([&](auto done) { s.of("alice")->removeWhiteListMembers({"bob"}, s.groupId, done); },
                              [](const QuaroChatGroup& g) { return "allowed [" + joinedNames(g.whiteList()) + "]"; });
       },
       "allowed []", [](const GroupHeld& g) { return joinedNames(g.allowed); }, "", "bob", "allow- <group> bob"},
      {"muteAllMembersFromGroup", nullptr,
       [](GroupScene& s) {
         return groupTestCall([&](auto done) { s.of("alice")->muteAllMembersFromGroup(s.groupId, done); },
                              [](const QuaroChatGroup& g) { return "all muted " + std::to_string(g.isMuteAllMembers()); });
       },
       "all muted 1", [](const GroupHeld& g) { return std::to_string(g.allMuted); }, "1", "bob", "allmute <group> 1"},
      {"unblockGroup", [](GroupScene& s) { ASSERT_TRUE(s.of("bob")->blockGroup(s.groupId).hasValue()); },
       [](GroupScene& s) {
         // The block is bob's own setting for the messages he receives, so both the preparation
         // and the call run as bob, and no event is expected for anyone.
         return groupTestCall([&](auto done) { s.of("bob")->unblockGroup(s.groupId, done); },
                              [](const QuaroChatGroup& g) { return "blocked " + std::to_string(g.isBlocked()); });
       },
       "blocked 0", [](const GroupHeld& g) { return joinedNames(g.shielding); }, "", "", ""},
      {"updateGroupOwner", nullptr,
       [](GroupScene& s) {
         // The service's text "bob alice,bob" shows both halves of the change: bob owns the group,
         // and the former owner is still in it.
         return groupTestCall([&](auto done) { s.of("alice")->updateGroupOwner(s.groupId, "bob", done); }, groupTestOwner);
       },
       "owner bob", [](const GroupHeld& g) { return g.owner + " " + groupTestOccupants(g); }, "bob alice,bob", "bob",
       "owner <group> bob from alice"},
      {"updateGroupSubject", nullptr,
       [](GroupScene& s) {
         return groupTestCall([&](auto done) { s.of("alice")->updateGroupSubject("Renamed", s.groupId, done); },
                              [](const QuaroChatGroup& g) { return g.groupName().value_or(""); });
       },
       "Renamed", [](const GroupHeld& g) { return g.name; }, "Renamed", "bob", "spec <group> Renamed"},
      {"leaveGroup", nullptr,
       [](GroupScene& s) {
         // The event is awaited at alice, who stays. The user who left is no longer in the group
         // to be told.
         return errorText(
             awaitGroupResult<std::optional<QuaroChatError>>([&](auto done) { s.of("bob")->leaveGroup(s.groupId, done); }));
       },
       "ok", groupTestOccupants, "alice", "alice", "left <group> bob"},
      {"removeGroupSharedFileWithId",
       [](GroupScene& s) {
         const std::string path = s.folder + "/notes.txt";
         // The temporary stream is closed at the end of the statement, so the text is on disk
         // before the upload reads the file.
         std::ofstream(path) << "shared notes";
         using Uploaded = QuaroChatResult<QuaroChatGroupSharedFilePtr>;
         const Uploaded uploaded = awaitGroupResult<Uploaded>(
             [&](auto done) { s.of("alice")->uploadGroupSharedFileWithId(s.groupId, path, nullptr, done); });
         ASSERT_TRUE(uploaded.hasValue()) << uploaded.error().errorDescription();
         s.fileId = uploaded.value()->fileId().value_or("");
       },
       [](GroupScene& s) {
         return groupTestCall([&](auto done) { s.of("alice")->removeGroupSharedFileWithId(s.groupId, s.fileId, done); },
                              groupTestOwner);
       },
       "owner alice", [](const GroupHeld& g) { return std::to_string(g.files.size()); }, "0", "bob",
       "file- <group> <file>"},
      {"a group disabled by the service", nullptr,
       [](GroupScene& s) {
         // The change is made at the service itself, as no call of the manager leads to it. The
         // "ok" is therefore fixed, and the row rests on the service's record and on the event
         // that reaches bob.
         s.service->groups().setDisabled(s.groupId, true);
         return std::string("ok");
       },
       "ok", [](const GroupHeld& g) { return std::to_string(g.disabled); }, "1", "bob", "state <group> 1"},
  };
  return operations;
}

// The fixture already derives from googletest's Test class, so only the parameter interface is
// added. TestWithParam would bring in a second Test base.
class QuaroChatGroupOperationTest : public QuaroChatGroupManagerTest,
                                    public ::testing::WithParamInterface<GroupOperation> {};

TEST_P(QuaroChatGroupOperationTest, DrivesTheOperationEndToEnd) {
  const GroupOperation& operation = GetParam();
  GroupScene scene;
  scene.service = &service;
  scene.folder = work.path().string();
  // Owns the clients whose plain pointers the scene holds. It is declared after the scene, so the
  // clients are destroyed first, while the scene's delegates still exist.
  std::vector<std::unique_ptr<QuaroChatClient>> clients;
  for (const std::string user : {"alice", "bob", "carol"}) {
    scene.events[user] = std::make_shared<RecordingGroupDelegate>();
    // Only carol is set to answer by hand, which lets the rows about invitations keep one pending.
    clients.push_back(loggedIn(user, clientOptions(user).setAutoAcceptGroupInvitation(user != "carol"),
                               [&](QuaroChatClient& made) { groupsOf(made)->addDelegate(scene.events[user]); }));
    // The helper returns a value and so cannot stop the test by itself. Leaving here keeps a
    // client that failed to log in from being used by the next lines.
    if (HasFailure()) return;
    scene.users[user] = clients.back().get();
  }
  QuaroChatGroupOptions setting;
  setting.setStyle(QuaroChatGroupStyle::PublicJoinNeedApproval);
  // With this set, even an automatic acceptance counts as an answer, and alice gets the "accepted"
  // event awaited below.
  setting.setIsInviteNeedConfirm(true);
  const auto created = scene.of("alice")->createGroupWithSubject("Club", "d", {"bob"}, "hi", setting);
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  scene.groupId = created.value()->groupId().value_or("");
  // The rows promote, mute or block bob, which needs him in the group. Without this wait a row
  // could run before his acceptance arrived.
  ASSERT_TRUE(scene.events.at("alice")->waitFor("accepted " + scene.groupId + " bob"));
  // The rows without a preparation hold an empty function, and calling one would throw.
  if (operation.prepare) operation.prepare(scene);
  if (HasFatalFailure()) return;

  EXPECT_EQ(operation.call(scene), operation.result);
  const auto held = service.groups().group(scene.groupId);
  // The record must still exist after the call, so an operation that dissolves the group does not
  // fit this table; that one is covered by the owner's round trip above.
  ASSERT_TRUE(held);
  EXPECT_EQ(operation.held(*held), operation.expectHeld);
  if (!operation.eventUser.empty()) {
    // The ids are known only once the group and the file have been created, so the rows use
    // placeholders. For "<group>" with id 7, "left <group> bob" becomes "left 7 bob".
    const std::string line = withIds(operation.event, {{"<group>", scene.groupId}, {"<file>", scene.fileId}});
    EXPECT_TRUE(scene.events.at(operation.eventUser)->waitFor(line)) << line;
  }
}

// Googletest accepts only letters, digits and underscores in a generated test name, and one row's
// name holds blanks, so the names have to pass through a functor instead of being used as they
// are.
INSTANTIATE_TEST_SUITE_P(Operations, QuaroChatGroupOperationTest, ::testing::ValuesIn(groupOperations()),
                         RowName{});

}  // namespace
}  // namespace quarochat::test
