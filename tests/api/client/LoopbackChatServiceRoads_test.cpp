// What the loopback chat service does as the client's server, seen through the public API of real
// clients on loopback: room messages reach every member and are refused to muted members and in
// a muted room, blocks hold both ways, a member blocked out of a group is told, may not post and
// may join again only once unblocked, thread, reaction and pin events reach a group's members,
// every device of a user gets the user's messages and the copies of what the user's other device
// sent or changed (contacts, silent modes, conversations), each device keeps its own login token,
// a kick ends one device, an edit's acknowledgement carries its record, the server's conversation
// list holds groups, and silent modes come back as the server keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quarochat/QuaroChat.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/LoopbackServiceTest.h"

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Every event of one client that these roads produce, as a text line, awaitable.
class RoadEvents : public QuaroChatManagerDelegate,
                   public QuaroChatThreadManagerDelegate,
                   public QuaroChatMultiDevicesDelegate,
                   public QuaroChatClientDelegate,
                   public QuaroChatGroupManagerDelegate {
 public:
  // The conversation comes before the sender because the two can differ: the copy of alice's
  // message to bob on her second device reads "msg bob alice from one". A body that is not text is
  // written as "?".
  void messagesDidReceive(const MessageList& messages) override {
    for (const auto& message : messages) {
      auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
      add("msg " + message->conversationId() + " " + message->from() + " " + (text ? text->text() : "?"));
    }
  }
  // Writes one line for each reaction of each change, with its count, so a first +1 ends in "+1
  // 1".
  void messageReactionDidChange(const std::vector<std::shared_ptr<QuaroChatMessageReactionChange>>& changes) override {
    for (const auto& change : changes) {
      for (const auto& reaction : change->reactions()) {
        add("reaction " + change->messageId() + " " + reaction->reaction().value_or("") + " " +
            std::to_string(reaction->count()));
      }
    }
  }
  void onChatThreadCreate(const std::shared_ptr<QuaroChatThreadEvent>& event) override { thread("thread+", event); }
  void onChatThreadUpdate(const std::shared_ptr<QuaroChatThreadEvent>& event) override { thread("thread~", event); }
  void onChatThreadDestroy(const std::shared_ptr<QuaroChatThreadEvent>& event) override { thread("thread-", event); }
  // Events are written as their integer values, and the expected lines of the rows use the same
  // numbers; renumbering the enum would change what the rows must say.
  void multiDevicesContactEventDidReceive(QuaroChatMultiDevicesEvent event, const std::string& username,
                                          const std::string&) override {
    add("contact " + std::to_string(static_cast<int>(event)) + " " + username);
  }
  // The payload is left out, so a row can only check that the notice came, not what it held.
  void multiDevicesUndisturbEventNotifyFormOtherDeviceData(const std::string&) override { add("undisturb"); }
  void multiDevicesConversationEvent(QuaroChatMultiDevicesEvent event, const std::string& conversationId,
                                     QuaroChatMultiDevicesConversationType type) override {
    add("conv " + std::to_string(static_cast<int>(event)) + " " + conversationId + " " +
        std::to_string(static_cast<int>(type)));
  }
  void userAccountDidForcedToLogout(const QuaroChatError& error) override { add("logout " + errorText(error)); }
  void didLeaveGroup(const QuaroChatGroupPtr& group, QuaroChatGroupLeaveReason reason) override {
    add("left " + (group ? group->groupId().value_or("") : "?") + " " + std::to_string(static_cast<int>(reason)));
  }
  void onMessagePinChanged(const std::string& messageId, const std::string& conversationId,
                           QuaroChatMessagePinOperation operation, const std::shared_ptr<QuaroChatMessagePinInfo>&) override {
    add(std::string(operation == QuaroChatMessagePinOperation::Pin ? "pin " : "unpin ") + messageId + " in " +
        conversationId);
  }

  // Looks through everything recorded so far before it sleeps, so an event that came before the
  // call still counts. The match is on the whole line, and lines are not used up: a second wait
  // for the same text succeeds at once. After 15 seconds without a match it returns false.
  bool waitFor(const std::string& line) {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, 15s, [&] { return std::find(mLines.begin(), mLines.end(), line) != mLines.end(); });
  }
  // Returns a copy made under the lock, so the caller can print it while further events arrive.
  Names all() {
    std::lock_guard lock(mMutex);
    return mLines;
  }

 private:
  // Shared by the three thread callbacks, which differ only in their prefix. A missing event or
  // thread still leaves a line ending in "?", so it shows up in a failure's printout instead of
  // crashing the callback.
  void thread(const std::string& kind, const std::shared_ptr<QuaroChatThreadEvent>& event) {
    const auto thread = event ? event->chatThread() : nullptr;
    add(kind + " " + (thread ? thread->threadId().value_or("?") + " on " + thread->messageId() : "?"));
  }
  // The line is stored under the same mutex the waiter checks with; otherwise a wake-up could fall
  // between its check and its sleep and be lost.
  void add(const std::string& line) {
    std::lock_guard lock(mMutex);
    mLines.push_back(line);
    mChanged.notify_all();
  }
  // Guards mLines, which the client's callbacks fill while the test's thread searches it.
  std::mutex mMutex;
  std::condition_variable mChanged;
  Names mLines;
};

// One logged-in client with its events.
struct Device {
  std::string user;
  std::unique_ptr<QuaroChatClient> client;
  // Shared because the client's managers are given the same recorder as delegate while the test
  // reads from it.
  std::shared_ptr<RoadEvents> events = std::make_shared<RoadEvents>();

  std::shared_ptr<IQuaroChatManager> chat() { return client->chatManager().value(); }
};

// The clients of a row and the ids its steps made (put into the expected lines for their marks).
struct RoadScene {
  // The device pointers do not own anything; they point at locals of the test body, which outlive
  // the scene's use.
  Device* alice;
  Device* bob;
  Device* aliceAgain;  // alice's second device; null unless the row asks for it
  tenvik::test::LoopbackChatService* service;
  std::string groupId;
  std::string roomId;
  std::string messageId;
  std::string threadId;
  std::string resource;  // the second device's resource

  // Server-made ids are unknown when the rows are written, so the rows hold marks. Call this only
  // after the step that fills the id: with groupId "g7", "msg <group> alice root" becomes "msg g7
  // alice root".
  std::string marked(const std::string& text) const {
    return withIds(text, {{"<group>", groupId}, {"<room>", roomId}, {"<msg>", messageId}, {"<thread>", threadId}});
  }
};

using MessagePtr = std::shared_ptr<QuaroChatMessage>;

// Sends |text| from |from| to |to| as a |type| message; "ok" with the message's id kept in
// |scene|, or "error <code>".
std::string sendText(RoadScene& scene, Device& from, const std::string& to, const std::string& text,
                     QuaroChatType type = QuaroChatType::Chat) {
  // The conversation id is the receiver, which is the other user in a single chat and the group or
  // room id otherwise.
  auto message =
      QuaroChatMessage::initWithConversationID(to, from.user, to, QuaroChatTextMessageBody::initWithText(text), {});
  // The type has to be set before sending, because the id alone does not say whether it names a
  // user, a group or a room.
  message->setChatType(type);
  using R = QuaroChatResult<MessagePtr>;
  const R sent = awaitCompletion<R>([&](auto done) { from.chat()->sendMessage(message, nullptr, done); });
  if (!sent.hasValue()) return errorText(sent.error());
  // Overwritten by each successful send, so <msg> stands for the latest one. A refused send
  // returns earlier and leaves the previous id in place.
  scene.messageId = sent.value()->messageId();
  return "ok";
}

// A room alice owns and bob joined.
void makeRoom(RoadScene& scene) {
  // The ASSERT macros below return only from this helper, not from the row that called it. The row
  // runs on, and the test body looks for the fatal failure afterwards.
  auto rooms = [](Device& device) { return device.client->roomManager().value(); };
  const auto created = rooms(*scene.alice)->createChatroomWithSubject("lobby", "", {"", ""}, "", 50);
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  scene.roomId = created.value()->chatroomId().value_or("");
  ASSERT_FALSE(scene.roomId.empty());
  // Bob has to be inside before a row sends or mutes, since the room rows are about what happens
  // to a member.
  const auto joined = rooms(*scene.bob)->joinChatroom(scene.roomId);
  ASSERT_TRUE(joined.hasValue()) << joined.error().errorDescription();
}

// A group alice owns with bob as a member, and alice's first message in it.
void makeGroupWithMessage(RoadScene& scene) {
  QuaroChatGroupOptions options;
  // Without this, bob would first have to accept the invitation; the rows need him as a member as
  // soon as the group exists.
  options.setIsInviteNeedConfirm(false);
  const auto created =
      scene.alice->client->groupManager().value()->createGroupWithSubject("team", "", {"bob"}, "", options);
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  scene.groupId = created.value()->groupId().value_or("");
  // Asks the service itself, so a group without bob fails here and not later as an event that
  // never came.
  ASSERT_TRUE(scene.service->groups().occupants(scene.groupId).contains("bob"));
  ASSERT_EQ(sendText(scene, *scene.alice, scene.groupId, "root", QuaroChatType::GroupChat), "ok");
  // Waits until bob holds the root message. Later steps build on it: he reacts to it by its id,
  // and the thread row reads it from his side.
  ASSERT_TRUE(scene.bob->events->waitFor(scene.marked("msg <group> alice root")));
}

std::string silentMode(Device& device, const std::string& conversation, const QuaroChatSilentModeParam& param) {
  using R = QuaroChatResult<QuaroChatSilentModeResult>;
  const R set = awaitCompletion<R>([&](auto done) {
    device.client->pushManager().value()->setSilentModeForConversation(conversation, QuaroChatConversationType::Chat,
                                                                       param, done);
  });
  if (!set.hasValue()) return errorText(set.error());
  // An end of 0 means the mode has no time limit, as when only a remind type was set.
  if (set.value().expireTimestamp == 0) return "no end";
  // A silent period comes back as its end: after now, and no later than 30 minutes from now.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The clock is read after the answer came back, so for a full 30 minutes the rest is a little
  // below 1,800,000 ms. An answer that gave the duration instead of an end time would come out far
  // below zero and read as "ends elsewhere".
  const double left = set.value().expireTimestamp - static_cast<double>(now.count());
  return left > 0 && left <= 30 * 60000 ? "ends within 30 min" : "ends elsewhere";
}

struct Road {
  std::string name;
  // Asks the test body to log alice in a second time; rows that name alice2 or use the resource
  // need it to be true.
  bool secondDevice;
  // The row's steps; its outcome as text.
  std::function<std::string(RoadScene&)> act;
  // May hold marks, which are filled in after the steps have run.
  std::string outcome;
  // Lines (with marks) that the named client ("alice", "bob", "alice2") must see.
  std::vector<std::pair<std::string, std::string>> seen;
  // A reading after the lines were seen, with its expected text (marks put in); none to skip.
  std::function<std::string(RoadScene&)> after;
  // Ignored when the reading above is null.
  std::string afterText;
};

// A row prints as its name.
void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

// The table is built apart from any fixture, so its functions capture nothing and get clients,
// service and ids through the scene alone.
std::vector<Road> roads() {
  return {
      {"room message reaches every member", false,
       [](RoadScene& s) {
         makeRoom(s);
         return sendText(s, *s.alice, s.roomId, "hello room", QuaroChatType::ChatRoom);
       },
       "ok", {{"bob", "msg <room> alice hello room"}}, nullptr, ""},
      {"muted room member is refused", false,
       [](RoadScene& s) {
         makeRoom(s);
         // Alice may mute because she made the room. A failed mute returns its own error, so it is
         // not mistaken for the refused send.
         const auto muted = s.alice->client->roomManager().value()->muteMembers({"bob"}, 60000, s.roomId);
         if (!muted.hasValue()) return errorText(muted.error());
         return sendText(s, *s.bob, s.roomId, "let me speak", QuaroChatType::ChatRoom);
       },
       "error 219", {}, nullptr, ""},
      {"muted room refuses its members", false,
       [](RoadScene& s) {
         makeRoom(s);
         // Bob is not named here, yet his message is refused with the same code, 219, as under a
         // mute of his own.
         const auto muted = s.alice->client->roomManager().value()->muteAllMembersFromChatroom(s.roomId);
         if (!muted.hasValue()) return errorText(muted.error());
         return sendText(s, *s.bob, s.roomId, "let me speak", QuaroChatType::ChatRoom);
       },
       "error 219", {}, nullptr, ""},
      {"message to a user who blocked the sender is refused", false,
       [](RoadScene& s) {
         // The block is bob's and the refused sender is alice. The next row turns it round, with
         // alice blocking bob and then writing to him, and expects the same code 210.
         if (auto error = s.bob->client->contactManager().value()->addUserToBlackList("alice")) return errorText(*error);
         return sendText(s, *s.alice, "bob", "hi");
       },
       "error 210", {}, nullptr, ""},
      {"message to a blocked user is refused", false,
       [](RoadScene& s) {
         if (auto error = s.alice->client->contactManager().value()->addUserToBlackList("bob")) return errorText(*error);
         return sendText(s, *s.alice, "bob", "hi");
       },
       "error 210", {}, nullptr, ""},
      {"thread creation reaches a group member outside the thread", false,
       [](RoadScene& s) {
         makeGroupWithMessage(s);
         const auto thread = s.alice->client->threadManager().value()->createChatThread("topic", s.messageId, s.groupId);
         if (!thread.hasValue()) return errorText(thread.error());
         // Has to be kept before the row returns: the expected line for bob is built from it
         // afterwards.
         s.threadId = thread.value()->threadId().value_or("");
         return std::string("ok");
       },
       "ok", {{"bob", "thread+ <thread> on <msg>"}},
       [](RoadScene& s) {
         // The root message on the member's side now names its thread.
         const auto root = s.bob->chat()->getMessageWithMessageId(s.messageId);
         // Either a missing message or a message without a thread reads as "none", which cannot
         // equal the id expected in place of the mark.
         const auto thread = root ? root->chatThread() : nullptr;
         return thread ? thread->threadId().value_or("none") : std::string("none");
       },
       "<thread>"},
      {"thread destruction reaches a group member outside the thread", false,
       [](RoadScene& s) {
         makeGroupWithMessage(s);
         auto threads = s.alice->client->threadManager().value();
         const auto thread = threads->createChatThread("topic", s.messageId, s.groupId);
         if (!thread.hasValue()) return errorText(thread.error());
         // Stored before the thread is destroyed, because the event is matched by this id when the
         // thread no longer exists.
         s.threadId = thread.value()->threadId().value_or("");
         return errorText(awaitCompletion<std::optional<QuaroChatError>>(
             [&](auto done) { threads->destroyChatThread(s.threadId, done); }));
       },
       "ok", {{"bob", "thread- <thread> on <msg>"}}, nullptr, ""},
      {"member blocked out of a group is told and joins again only once unblocked", false,
       [](RoadScene& s) {
         auto groups = [](Device& device) { return device.client->groupManager().value(); };
         QuaroChatGroupOptions open;
         // An open group lets bob join without anyone's approval, so the block alone decides
         // between the refused join and the later one that succeeds.
         open.setStyle(QuaroChatGroupStyle::PublicOpenJoin);
         open.setIsInviteNeedConfirm(false);
         const auto created = groups(*s.alice)->createGroupWithSubject("open", "", {"bob"}, "", open);
         if (!created.hasValue()) return errorText(created.error());
         s.groupId = created.value()->groupId().value_or("");
         const auto blocked = groups(*s.alice)->blockOccupants({"bob"}, s.groupId);
         if (!blocked.hasValue()) return errorText(blocked.error());
         // The notice must arrive before bob tries to post. The group id is already set, so the
         // mark can be filled in here, inside the row.
         if (!s.bob->events->waitFor(s.marked("left <group> 0"))) return std::string("not told");
         // Out of the group: no post, no way back while blocked; unblocked, the way is open again.
         std::string outcome = "post " + sendText(s, *s.bob, s.groupId, "still here?", QuaroChatType::GroupChat);
         // The outcome grows step by step into one text: the refused post gives "post error 602",
         // this join adds ", join error 613", and the one after the unblock adds ", join ok".
         outcome += ", join " + resultText(groups(*s.bob)->joinPublicGroup(s.groupId), [](auto&) { return "ok"; });
         const auto unblocked = groups(*s.alice)->unblockOccupants({"bob"}, s.groupId);
         if (!unblocked.hasValue()) return errorText(unblocked.error());
         return outcome + ", join " + resultText(groups(*s.bob)->joinPublicGroup(s.groupId), [](auto&) { return "ok"; });
       },
       "post error 602, join error 613, join ok", {}, nullptr, ""},
      {"pin of a group message reaches the members", false,
       [](RoadScene& s) {
         makeGroupWithMessage(s);
         using R = QuaroChatResult<MessagePtr>;
         const R pinned = awaitCompletion<R>([&](auto done) { s.alice->chat()->pinMessage(s.messageId, done); });
         return resultText(pinned, [](auto&) { return "ok"; });
       },
       "ok", {{"bob", "pin <msg> in <group>"}}, nullptr, ""},
      {"reaction on a group message reaches the members", false,
       [](RoadScene& s) {
         makeGroupWithMessage(s);
         // Bob reacts to a message alice sent, using the id from her side, so the row also relies
         // on both sides knowing the message by the same id.
         return errorText(awaitCompletion<std::optional<QuaroChatError>>(
             [&](auto done) { s.bob->chat()->addReaction("+1", s.messageId, done); }));
       },
       "ok", {{"alice", "reaction <msg> +1 1"}}, nullptr, ""},
      {"message reaches every device of the receiver", true,
       [](RoadScene& s) { return sendText(s, *s.bob, "alice", "to both"); },
       "ok", {{"alice", "msg bob bob to both"}, {"alice2", "msg bob bob to both"}}, nullptr, ""},
      {"own message reaches the sender's other device", true,
       [](RoadScene& s) { return sendText(s, *s.alice, "bob", "from one"); },
       "ok", {{"bob", "msg alice alice from one"}, {"alice2", "msg bob alice from one"}}, nullptr, ""},
      {"each device keeps its own login token", true,
       [](RoadScene& s) {
         // Both devices log in again after the connections drop, each with the token it got.
         const int logins = s.service->chat().loginCount("alice");
         // The count is read before the drop, since a device could be back before a later reading.
         // Starting from 2 logins, the wait ends at 4, one more for each device.
         s.service->chat().dropConnections("alice");
         const bool back = s.service->chat().waitUntil(
             [&] { return s.service->chat().loginCount("alice") >= logins + 2; }, 30s);
         return std::string(back ? "both back" : "not both back");
       },
       "both back", {}, nullptr, ""},
      {"kick of one device logs out only that device", true,
       [](RoadScene& s) {
         // Only the second device's resource is named; the session that asks for the kick belongs
         // to the same user and has to survive it.
         return errorText(s.alice->client->kickDeviceWithUsername("alice", "alice-password", s.resource));
       },
       "ok", {{"alice2", "logout error 217"}},
       [](RoadScene& s) {
         // The first device stays: a message still reaches it.
         if (sendText(s, *s.bob, "alice", "still here") != "ok") return std::string("send failed");
         // Waits on the first device's own recorder. The text differs from that of other rows, and
         // bob is both the conversation and the sender as alice sees it.
         return std::string(s.alice->events->waitFor("msg bob bob still here") ? "first device on" : "first device off");
       },
       "first device on"},
      {"block list change reaches the other device", true,
       [](RoadScene& s) {
         // Carol has an account but no client here; she serves only as a name that the other
         // device must be told about.
         return errorText(s.alice->client->contactManager().value()->addUserToBlackList("carol"));
       },
       "ok", {{"alice2", "contact 5 carol"}}, nullptr, ""},
      {"silent mode change reaches the other device", true,
       [](RoadScene& s) {
         QuaroChatSilentModeParam quiet;
         // Only the remind type is set and no duration, so the answer carries no end and the
         // outcome is "no end".
         quiet.remindType = QuaroChatPushRemindType::None;
         return silentMode(*s.alice, "bob", quiet);
       },
       "no end", {{"alice2", "undisturb"}}, nullptr, ""},
      {"conversation pin reaches the other device", true,
       [](RoadScene& s) {
         // Gives alice a conversation with bob to pin. A failed send has its own text, so it is
         // not taken for a failed pin.
         if (sendText(s, *s.alice, "bob", "pin me") != "ok") return std::string("send failed");
         return errorText(awaitCompletion<std::optional<QuaroChatError>>(
             [&](auto done) { s.alice->chat()->pinConversation("bob", true, done); }));
       },
       "ok", {{"alice2", "conv 60 bob 0"}}, nullptr, ""},
      {"edit is acknowledged with its record", false,
       [](RoadScene& s) {
         if (sendText(s, *s.alice, "bob", "draft") != "ok") return std::string("send failed");
         using R = QuaroChatResult<MessagePtr>;
         std::string text;
         // Two edits of the same message show that the count grows with each one: the first gives
         // "alice 1" and the second adds ", alice 2".
         for (const char* version : {"second", "third"}) {
           const R edited = awaitCompletion<R>([&](auto done) {
             s.alice->chat()->modifyMessage(s.messageId, QuaroChatTextMessageBody::initWithText(version), done);
           });
           if (!edited.hasValue()) return errorText(edited.error());
           const auto& body = edited.value()->body();
           text += (text.empty() ? "" : ", ") + body->operatorId() + " " + std::to_string(body->operatorCount());
         }
         return text;
       },
       "alice 1, alice 2", {}, nullptr, ""},
      {"group conversation is in the server list", false,
       [](RoadScene& s) {
         makeGroupWithMessage(s);
         using R = QuaroChatResult<std::vector<std::shared_ptr<QuaroChatConversation>>>;
         // Asked by bob, who never wrote in the group: being a member who received a message is
         // enough for the list. The expected text has a single entry, so any further conversation
         // would fail the row.
         const R listed = awaitCompletion<R>([&](auto done) { s.bob->chat()->getConversationsFromServer(done); });
         return resultText(listed, [](const auto& conversations) {
           return joinedText(conversations, [](const auto& conversation) {
             return conversation->conversationId() + "/" + std::to_string(static_cast<int>(conversation->type()));
           });
         });
       },
       "<group>/1", {}, nullptr, ""},
      {"silent duration is answered with its end", false,
       [](RoadScene& s) {
         QuaroChatSilentModeParam half;
         half.paramType = QuaroChatSilentModeParamType::Duration;
         // Counted in minutes, as the limit of 30 times 60000 ms in silentMode shows.
         half.silentModeDuration = 30;
         return silentMode(*s.alice, "bob", half);
       },
       "ends within 30 min", {}, nullptr, ""},
      {"silent modes of several conversations are answered", false,
       [](RoadScene& s) {
         QuaroChatSilentModeParam quiet;
         quiet.remindType = QuaroChatPushRemindType::None;
         // Only bob gets a mode. Carol stays unset, so the answer must also hold an entry for a
         // conversation without one, and the expected text is "bob=2,carol=0" in the map's key
         // order.
         if (silentMode(*s.alice, "bob", quiet) != "no end") return std::string("set failed");
         using R = QuaroChatResult<std::map<std::string, QuaroChatSilentModeResult>>;
         const R many = awaitCompletion<R>([&](auto done) {
           auto chats = s.alice->client->chatManager().value();
           s.alice->client->pushManager().value()->getSilentModeForConversations(
               {chats->getConversation("bob", QuaroChatConversationType::Chat, true),
                chats->getConversation("carol", QuaroChatConversationType::Chat, true)},
               done);
         });
         return resultText(many, [](const auto& modes) {
           return joinedText(modes, [](const auto& entry) {
             return entry.first + "=" + std::to_string(static_cast<int>(entry.second.remindType));
           });
         });
       },
       "bob=2,carol=0", {}, nullptr, ""},
  };
}

// The parameter comes in through the interface class because the service fixture already brings
// the test base; TestWithParam would add a second one.
class LoopbackChatServiceRoadTest : public LoopbackServiceTest, public ::testing::WithParamInterface<Road> {
 protected:
  LoopbackChatServiceRoadTest() : LoopbackServiceTest({"alice", "bob", "carol"}) {}

  // A device of |user| working in |folder|, its events registered before the login.
  Device device(const std::string& user, const std::string& folder) {
    // Holds a client that cannot be copied, so it is filled here and moved out to the caller.
    Device made;
    made.user = user;
    // The callback runs while the client is still being made, when made.client is not yet set; it
    // therefore works with its own pointer to the recorder and the client it is handed.
    auto events = made.events;
    made.client = loggedIn(user, clientOptions(folder), [&](QuaroChatClient& client) {
      client.chatManager().value()->addDelegate(events);
      client.threadManager().value()->addDelegate(events);
      client.addMultiDevicesDelegate(events);
      client.addDelegate(events);
      client.groupManager().value()->addDelegate(events);
    });
    return made;
  }
};

TEST_P(LoopbackChatServiceRoadTest, TheServiceDoesWhatTheClientExpects) {
  const Road& road = GetParam();
  Device alice = device("alice", "alice");
  Device bob = device("bob", "bob");
  // Declared outside the branch so that the second client lives until the end of the test; without
  // a second device it stays empty and the scene's pointer stays null.
  Device aliceAgain;
  RoadScene scene{&alice, &bob, nullptr, &service, "", "", "", "", ""};
  if (road.secondDevice) {
    // The resource is found by comparing the lists before and after the second login: the one that
    // was not there before belongs to the new device. Its own folder keeps the two clients' local
    // data apart.
    const auto before = service.chat().resourcesOf("alice");
    aliceAgain = device("alice", "alice-second-device");
    scene.aliceAgain = &aliceAgain;
    for (const auto& resource : service.chat().resourcesOf("alice")) {
      if (std::find(before.begin(), before.end(), resource) == before.end()) scene.resource = resource;
    }
    // Stops here if no new resource turned up, since a kick with an empty one would not name the
    // second device.
    ASSERT_FALSE(scene.resource.empty());
  }
  ASSERT_TRUE(alice.client->isLoggedIn() && bob.client->isLoggedIn());

  // The steps must run first; the marks in the expected outcome can be filled in only with the ids
  // they leave in the scene.
  const std::string outcome = road.act(scene);
  EXPECT_EQ(outcome, scene.marked(road.outcome));
  // A failed ASSERT in a helper ended only that helper. Without this check the test would go on to
  // wait 15 seconds for each line that can no longer come.
  if (HasFatalFailure()) return;
  const std::map<std::string, Device*> clients{{"alice", &alice}, {"bob", &bob}, {"alice2", scene.aliceAgain}};
  for (const auto& [who, line] : road.seen) {
    // A name outside the three throws, while alice2 in a row without a second device gives null
    // and is caught by the next check.
    Device* client = clients.at(who);
    ASSERT_NE(client, nullptr) << who;
    // Each line is awaited separately, so the order of events is not checked, and a missing line
    // does not keep the others from being tried.
    EXPECT_TRUE(client->events->waitFor(scene.marked(line)))
        << who << " waited for " << scene.marked(line) << "; saw " << ::testing::PrintToString(client->events->all());
  }
  // Runs after the awaited lines, so a reading that depends on an event, such as the thread named
  // by bob's root message, finds it already delivered.
  if (road.after) {
    EXPECT_EQ(road.after(scene), scene.marked(road.afterText));
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, LoopbackChatServiceRoadTest, ::testing::ValuesIn(roads()), RowName());

}  // namespace
}  // namespace quarochat::test
