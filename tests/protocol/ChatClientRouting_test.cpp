// How the protocol client routes what the parser hands it: downloads split by namespace into
// chat batches, statistics, roster, MUC and notify events; answers to tracked sends; the queue
// throttle; and the interaction time. Records are fed straight into the client's CommandHandler
// operations, so no connection is involved.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "mucbody.pb.h"
#include "protocol/ChatClient.h"
#include "protocol/MUC.h"
#include "rosterbody.pb.h"
#include "statisticsbody.pb.h"
#include "tests/protocol/ChatClientHarness.h"

namespace tenvik::test {

// Writes the client's interaction time directly, so a test can make the client look long idle
// without waiting for real time to pass.
class ChatClientPeer {
 public:
  static void setLastInteractTime(protocol::ChatClient& client, int64_t seconds) {
    client.lastInteractTime_ = seconds;
  }
};

}  // namespace tenvik::test

namespace tenvik::protocol::test {
namespace {

// Writes every handler call as one line, in call order.
class Trace : public ChatHandler,
              public RosterEventHandler,
              public MucEventHandler,
              public ThreadHandler,
              public ReactionHandler,
              public MultiDevicesEventHandler,
              public PresenceEventHandler,
              public ConnectionListener,
              public SyncTrackHandler,
              public MUCOperationHandler,
              public LogHandler {
 public:
  // Records the batch size and not the texts, so a test sees how consecutive messages were grouped
  // between the other events.
  void handleMessageList(const std::vector<Message*>& messages, bool, std::string) override {
    add("chat " + std::to_string(messages.size()));
  }
  void handleGroupReadAckStr(std::string ack) override { add("ack " + ack); }
  void handlePinMessage(std::string data) override { add("pin " + data); }
  void handleRosterEvent(RosterOperation op, const JID& from, std::string, std::string) override {
    add("roster " + std::to_string(op) + " " + from.userName());
  }
  void handleMUCOperation(const MUCBody& body) override {
    add("muc " + std::to_string(body.operation()));
  }
  void handleThreadEvent(std::string data) override { add("thread " + data); }
  void handleReactionStr(const std::string&) override { add("reaction"); }
  void handleMultiDevicesContactEvent(RosterOperation op, const std::string& user,
                                      const std::string& version) override {
    add("md-contact " + std::to_string(op) + " " + user + " " + version);
  }
  void handleMultiDevicesGroupEvent(MUCBody::Operation op, const std::string& room,
                                    const std::vector<JID*>& tos) override {
    add("md-group " + std::to_string(op) + " " + room + " " + std::to_string(tos.size()));
  }
  void handleMultiDevicesThreadEvent(MUCBody::Operation op, const MUCBody*) override {
    add("md-thread " + std::to_string(op));
  }
  void handleMultiDevicesUndisturbEvent(const std::string& data) override { add("md-undisturb " + data); }
  void handleMultiDevicesRoamingDeleteEvent(const std::string&) override { add("md-roaming"); }
  void handleMultiDevicesConversationEvent(const std::string&) override { add("md-conv"); }
  void onReceivePresence(const std::string&) override { add("presence"); }
  // The three parts are joined with single spaces even when one is empty, so an empty reason
  // leaves a trailing space that the expected lines must contain.
  void onDisconnect(const ConnectionErrorInfo& info) override {
    add("disconnect " + std::to_string(info.code) + " " + info.info + " " + info.reason);
  }
  // The two overloads write different lines, so a test can tell whether the client answered with
  // or without a tag.
  void handleSync(const SyncDL& download) override { add("track " + std::to_string(download.metaId())); }
  void handleSync(const SyncDL& download, int tag) override {
    add("track " + std::to_string(download.metaId()) + " tag " + std::to_string(tag));
  }
  // The return value tells the client whether this result ended a wait. It is read at the time of
  // the call, so a test may change `waiting` between two feeds.
  bool handleMUCOperationResult(MUC*, MUCBody::Operation op, bool success, const MUCBody&) override {
    add("muc-result " + std::to_string(op) + (success ? " ok" : " failed"));
    return waiting;
  }
  // No connection exists here, so the client's own log line is the evidence that it sent a frame.
  // Lines that do not begin with "SEND:" are dropped, and sends are kept out of `lines` so that
  // they cannot disturb the comparisons of handler calls.
  void handleLog(LogLevel, LogArea, const std::string& text) override {
    if (text.rfind("SEND:", 0) != 0) return;
    ++framesSent;
    lastSendLine = text;
  }

  // Takes no lock. The tests compare `lines` straight after feeding a record, which relies on the
  // handlers having run on the test's thread before the client's call returns.
  void add(const std::string& line) { lines.push_back(line); }
  std::vector<std::string> lines;
  int framesSent = 0;
  std::string lastSendLine;
  bool waiting = false;  // whether an own operation's result is awaited
};

// One Trace is registered for every kind of handler, so calls of different kinds land in a single
// list and their relative order can be checked. Tests compare that whole list, which makes an
// unexpected extra call fail as well as a missing one.
class ChatClientRoutingTest : public testing::Test {
 protected:
  void SetUp() override {
    // These two calls fix the identity that the routing compares events with: user "me" on
    // resource "phone" is this device, while "me" on "pad" is another device of the same user.
    client_.setPassword(JID("me"), "pw");
    client_.updateProvision([](Provision& record) { record.setResource("phone"); });
    client_.registerChatHandler(&trace_);
    client_.registerRosterHandler(&trace_);
    client_.registerMucHandler(&trace_);
    client_.registerThreadHandler(&trace_);
    client_.registerReactionHandler(&trace_);
    client_.registerMultiDevicesHandler(&trace_);
    client_.addPresenceEventHandler(&trace_);
    client_.registerConnectionListener(&trace_);
    // Needed for framesSent and lastSendLine: without this registration no SEND line reaches the
    // trace and the send tests would count nothing.
    client_.logSink().registerLogHandler(LOG_DEBUG, LOG_AREA_CLIENT, &trace_);
  }
  // Members are destroyed in reverse order of declaration, so trace_ goes before client_. Removing
  // the log handler here keeps a line logged during the client's destruction from reaching a
  // destroyed Trace.
  void TearDown() override { client_.logSink().removeLogHandler(&trace_); }

  // An empty resource leaves the field unset instead of setting it to an empty text.
  static pb::JID jid(const std::string& name, const std::string& resource = {}) {
    pb::JID out;
    out.set_name(name);
    if (!resource.empty()) out.set_client_resource(resource);
    return out;
  }
  // Borrows the payload of a real text message but sets no id on the meta.
  static pb::Meta chat(const std::string& text) {
    pb::Meta meta;
    meta.set_ns(pb::Meta::CHAT);
    meta.set_payload(textMessage(JID("peer"), JID("me"), text)->payload());
    return meta;
  }
  static pb::Meta notify(const std::string& payload) {
    pb::Meta meta;
    meta.set_ns(pb::Meta::NOTIFY);
    meta.set_payload(payload);
    return meta;
  }
  static pb::Meta mucMeta(const pb::MUCBody& body) {
    pb::Meta meta;
    meta.set_ns(pb::Meta::MUC);
    meta.set_payload(body.SerializeAsString());
    return meta;
  }
  // Puts the given metas into one download, so their order in the list is their order within a
  // single sync. Serializing it and building a SyncDL from the bytes takes the records through
  // their wire form. A metaId of 0 leaves the field unset, so the download answers no tracked
  // send.
  void feed(const std::vector<pb::Meta>& metas, uint64_t metaId = 0) {
    pb::CommSyncDL download;
    for (const auto& meta : metas) *download.add_metas() = meta;
    if (metaId) download.set_meta_id(metaId);
    download.mutable_status()->set_error_code(pb::Status::OK);
    client_.handleSync(SyncDL(download.SerializeAsString()));
  }

  ChatClient client_;
  Trace trace_;
};

// The notify splits the chats around it: "a" must be handed over before the reaction, giving "chat
// 1", while "b" and "c" are adjacent and arrive together as "chat 2".
TEST_F(ChatClientRoutingTest, DeliversChatBatchesAroundANotifyInOrder) {
  feed({chat("a"), notify(R"({"type":"reaction"})"), chat("b"), chat("c")});
  EXPECT_EQ(trace_.lines, (std::vector<std::string>{"chat 1", "reaction", "chat 2"}));
}

struct NotifyCase {
  const char* name;
  const char* payload;
  // Empty when the payload must reach no handler at all.
  std::vector<std::string> expected;
};

class ChatClientNotifyTest : public ChatClientRoutingTest,
                             public testing::WithParamInterface<NotifyCase> {};

TEST_P(ChatClientNotifyTest, RoutesNotifyPayloadsByType) {
  feed({notify(GetParam().payload)});
  EXPECT_EQ(trace_.lines, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ChatClientNotifyTest,
    testing::Values(
        NotifyCase{"Presence", R"({"type":"presence"})", {"presence"}},
        NotifyCase{"ThreadPrefersValues", R"({"type":"thread","data":{"a":1},"values":[1,2]})",
                   {"thread [1,2]"}},
        NotifyCase{"ThreadData", R"({"type":"thread","data":{"a":1}})", {R"(thread {"a":1})"}},
        NotifyCase{"Undisturb", R"({"type":"user_notification_mute","data":{"m":true}})",
                   {R"(md-undisturb {"m":true})"}},
        NotifyCase{"RoamingDeleteWithoutData", R"({"type":"roaming_delete"})", {"md-roaming"}},
        NotifyCase{"RoamingDeleteOfThisDevice",
                   R"({"type":"roaming_delete","data":{"resource":"phone"}})", {}},
        NotifyCase{"Pin", R"({"type":"conv","data":{"op":"pin","id":"7"}})",
                   {R"(pin {"op":"pin","id":"7"})"}},
        NotifyCase{"ConversationOfAnotherDevice",
                   R"({"type":"conv","data":{"op":"mark","resource":"pad"}})", {"md-conv"}},
        // Texts are compared whole: what follows an escaped zero byte counts.
        NotifyCase{"TypeWithMoreAfterAZeroByte", R"({"type":"presence\u0000x"})", {}},
        NotifyCase{"RoamingDeleteOfAResourceBeginningWithThisDevices",
                   R"({"type":"roaming_delete","data":{"resource":"phone\u0000x"}})", {"md-roaming"}},
        NotifyCase{"ConversationOfAResourceBeginningWithThisDevices",
                   R"({"type":"conv","data":{"op":"mark","resource":"phone\u0000x"}})", {"md-conv"}},
        NotifyCase{"OperationWithMoreAfterAZeroByte", R"({"type":"conv","data":{"op":"pin\u0000x"}})",
                   {"md-conv"}},
        NotifyCase{"NotJson", "{nope", {}},
        NotifyCase{"NoType", R"({"data":{}})", {}},
        NotifyCase{"UnknownType", R"({"type":"weather"})", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatisticCase {
  int operation;
  std::string expected;
};

class ChatClientStatisticTest : public ChatClientRoutingTest,
                                public testing::WithParamInterface<StatisticCase> {};

// Location, device name and reason are set for every operation, so the expected line also shows
// which of them the client passes on. Operation 0 yields the location as an ack and no disconnect;
// of the others, just operation 2 carries the reason "why".
TEST_P(ChatClientStatisticTest, EndsTheSessionByStatisticsOperation) {
  pb::StatisticsBody body;
  body.set_operation(static_cast<pb::StatisticsBody::Operation>(GetParam().operation));
  body.set_location("loc");
  body.set_replace_device_name("pad");
  body.set_reason("why");
  pb::Meta meta;
  meta.set_ns(pb::Meta::STATISTIC);
  meta.set_payload(body.SerializeAsString());
  feed({meta});
  EXPECT_EQ(trace_.lines, std::vector<std::string>{GetParam().expected});
}

INSTANTIATE_TEST_SUITE_P(Operations, ChatClientStatisticTest,
                         testing::Values(StatisticCase{0, "ack loc"},
                                         StatisticCase{1, "disconnect 12 pad "},
                                         StatisticCase{2, "disconnect 13 pad why"},
                                         StatisticCase{3, "disconnect 19 pad "},
                                         StatisticCase{4, "disconnect 20 pad "}));

TEST_F(ChatClientRoutingTest, RoutesRosterEventsOfOtherDevicesToTheMultiDeviceHandlers) {
  pb::RosterBody body;
  body.set_operation(pb::RosterBody::ADD);
  *body.mutable_from() = jid("friend");
  *body.add_to() = jid("me", "pad");
  // The version shows up in the multi-device line alone, because the trace leaves the last two
  // texts of an ordinary roster event out of its line.
  body.set_roster_ver("v2");
  pb::Meta meta;
  meta.set_ns(pb::Meta::ROSTER);
  meta.set_payload(body.SerializeAsString());
  feed({meta});
  body.mutable_to(0)->set_client_resource("phone");  // this device: an ordinary roster event
  meta.set_payload(body.SerializeAsString());
  feed({meta});
  // The trace prints operations as numbers, so the expected lines take the number from the enum
  // instead of spelling it out.
  const std::string add = std::to_string(pb::RosterBody::ADD);
  EXPECT_EQ(trace_.lines, (std::vector<std::string>{"md-contact " + add + " friend v2",
                                                    "roster " + add + " friend"}));
}

struct MucRouteCase {
  const char* resource;  // of the event's sender, the user itself ("phone" is this device)
  pb::MUCBody::Operation operation;
  bool waiting;          // the room's sender awaits this operation's result
  // A '#' marks where the operation's number goes; the test fills it in, so the table need not
  // repeat the enum's values.
  std::vector<std::string> route;
};

class MucRoutingTest : public ChatClientRoutingTest, public testing::WithParamInterface<MucRouteCase> {};

// An echo of the user's own operation goes to the room's sender first and stops there only when
// it ended a wait; otherwise an operation of another device goes to the multi-device handlers
// and one of this device to the room's event handlers.
TEST_P(MucRoutingTest, OwnOperationsReachTheSenderThenTheirHandlers) {
  const auto op = [](pb::MUCBody::Operation o) { return std::to_string(o); };
  // The trace is given to this room as its operation handler and is registered nowhere else as
  // one, so a "muc-result" line proves that the event went through the room. The room's name
  // matches the body's muc_id.
  MUC room(&client_, JID("room1"), JID("", "", "conference.example", ""), &trace_);
  trace_.waiting = GetParam().waiting;
  pb::MUCBody body;
  *body.mutable_muc_id() = jid("room1");
  *body.mutable_from() = jid("me", GetParam().resource);
  // This single recipient is the final 1 in "md-group # room1 1".
  body.add_to()->set_name("x");
  body.set_operation(GetParam().operation);
  feed({mucMeta(body)});
  std::vector<std::string> expected;
  // Taken by value because the parameter's route is const and the placeholder is replaced in
  // place.
  for (std::string line : GetParam().route) {
    const auto at = line.find('#');
    if (at != std::string::npos) line.replace(at, 1, op(GetParam().operation));
    expected.push_back(line);
  }
  EXPECT_EQ(trace_.lines, expected);
}

// The bodies carry no status, and their results are still "ok": an echo without a status counts as
// success. The PRESENCE rows set `waiting` and yet expect no "muc-result", since that operation
// skips the room's sender and goes directly to the handlers of the device it came from.
INSTANTIATE_TEST_SUITE_P(
    Routes, MucRoutingTest,
    testing::Values(MucRouteCase{"phone", pb::MUCBody::JOIN, true, {"muc-result # ok"}},
                    MucRouteCase{"phone", pb::MUCBody::JOIN, false, {"muc-result # ok", "muc #"}},
                    MucRouteCase{"pad", pb::MUCBody::KICK, true, {"muc-result # ok"}},
                    MucRouteCase{"pad", pb::MUCBody::KICK, false, {"muc-result # ok", "md-group # room1 1"}},
                    MucRouteCase{"pad", pb::MUCBody::UPDATE, false, {"muc-result # ok", "md-group # room1 1"}},
                    MucRouteCase{"phone", pb::MUCBody::PRESENCE, true, {"muc #"}},
                    MucRouteCase{"pad", pb::MUCBody::PRESENCE, true, {"md-group # room1 1"}}));

TEST_F(ChatClientRoutingTest, AnEchoWithAStatusButNoCodeIsAFailureAndThreadsGoToTheirHandlers) {
  MUC room(&client_, JID("room1"), JID("", "", "conference.example", ""), &trace_);
  pb::MUCBody body;
  *body.mutable_muc_id() = jid("room1");
  *body.mutable_from() = jid("me", "pad");
  body.set_operation(pb::MUCBody::PRESENCE);
  body.set_is_thread(true);
  feed({mucMeta(body)});
  // With a wait ended by the result, the echo stops at the room's sender, so no "md-group" line
  // follows although the event comes from "pad".
  trace_.waiting = true;
  // Setting the description makes the status present while its error code stays absent. That must
  // be read as a failure, unlike an echo with no status at all.
  body.mutable_status()->set_description("no code");
  body.set_is_thread(false);
  body.set_operation(pb::MUCBody::LEAVE);
  feed({mucMeta(body)});
  EXPECT_EQ(trace_.lines, (std::vector<std::string>{"md-thread " + std::to_string(pb::MUCBody::PRESENCE),
                                                    "muc-result " + std::to_string(pb::MUCBody::LEAVE) + " failed"}));
}

TEST_F(ChatClientRoutingTest, AnswersTrackedSendsByMetaIdAndTag) {
  Trace first;
  Meta meta(Meta::CHAT);
  client_.send(meta, &first, 1, true);
  // Same meta, hence the same meta id: the later registration replaces the earlier one, and
  // `first` must stay empty. The tag -1 selects the untagged overload, and the final false keeps
  // the entry after an answer.
  client_.send(meta, &trace_, -1, false);  // overwrites the first entry
  Meta tagged(Meta::CHAT);
  client_.send(tagged, &trace_, 5, true);
  // The chat inside this download must not appear as "chat 1": a download that answers a tracked
  // send goes to its tracker instead of the chat handlers.
  feed({chat("ignored")}, meta.metaId());
  feed({}, meta.metaId());                 // kept: not erased on answer
  feed({}, tagged.metaId());
  feed({}, tagged.metaId());               // erased after the first answer
  const std::string id = std::to_string(meta.metaId());
  EXPECT_TRUE(first.lines.empty());
  EXPECT_EQ(trace_.lines, (std::vector<std::string>{"track " + id, "track " + id,
                                                    "track " + std::to_string(tagged.metaId()) +
                                                        " tag 5"}));
  // The entry kept by the second send would still answer, so the count staying at 3 shows that
  // removal drops it.
  client_.removeSyncHandler(&trace_);
  feed({}, meta.metaId());
  EXPECT_EQ(trace_.lines.size(), 3u);
}

// The SEND line of an upload over 64 KiB gives the upload's size in place of its text; a small
// upload's line carries its text.
TEST_F(ChatClientRoutingTest, SendLineGivesTheSizeOfAnUploadOverSixtyFourKib) {
  // The sizes lie on either side of the 64 KiB (65536 bytes) limit: 100 bytes is far below it and
  // 100 * 1024 = 102400 is above.
  const std::string small(100, 'q');
  const std::string large(100 * 1024, 'q');
  // Both send overloads are tried with both sizes, since each must shorten its line.
  for (const bool keyed : {false, true}) {
    for (const std::string* text : {&small, &large}) {
      SCOPED_TRACE(std::string(keyed ? "keyed" : "tracked") + " send of " + std::to_string(text->size()));
      Meta meta(chat(*text));
      if (keyed) {
        client_.send(meta, 7, 0, nullptr, 1, true, 0, true);
      } else {
        client_.send(meta, nullptr, -1, true);
      }
      // Refers to the trace's own string, which the next send overwrites, so it is fetched anew
      // after each send.
      const std::string& line = trace_.lastSendLine;
      if (text == &small) {
        EXPECT_NE(line.find(small), std::string::npos) << line;
        continue;
      }
      // Looks for a run of 1024 characters rather than the full text, so a line holding a
      // shortened copy of the text would fail too.
      EXPECT_EQ(line.find(std::string(1024, 'q')), std::string::npos) << "the text is in the line";
      EXPECT_LT(line.size(), 4096u);
      std::smatch size;
      ASSERT_TRUE(std::regex_search(line, size, std::regex(R"(\((\d+) bytes\))"))) << line;
      // The reported size covers the whole upload, which wraps the text in further fields and so
      // must exceed 102400.
      EXPECT_GT(std::stoull(size[1].str()), large.size());
    }
  }
}

TEST_F(ChatClientRoutingTest, PullsAQueueOnceWhileItsSyncIsUnderWay) {
  pb::CommNotice notice;
  *notice.mutable_queue() = jid("peer");
  // Sends are counted from here, so the checks do not depend on frames sent earlier. The running
  // total should go +1 for two notices, +2 for the next key, +3 for the held-back notice, still +3
  // when the sync ends, and +4 for a fresh notice.
  const int before = trace_.framesSent;
  client_.handleNotice(Notice(notice.SerializeAsString()));
  client_.handleNotice(Notice(notice.SerializeAsString()));
  EXPECT_EQ(trace_.framesSent, before + 1);
  // A next key always pulls.
  pb::CommSyncDL page;
  *page.mutable_queue() = jid("peer");
  page.set_next_key(9);
  client_.handleSync(SyncDL(page.SerializeAsString()));
  EXPECT_EQ(trace_.framesSent, before + 2);
  // The notice held back meanwhile may announce what that pull missed: its last page pulls once more.
  page.clear_next_key();
  // A last page without a next key ends the current pull. The same page is fed twice: the first
  // time a notice is still held back and causes another pull, the second time nothing is pending.
  page.set_is_last(true);
  client_.handleSync(SyncDL(page.SerializeAsString()));
  EXPECT_EQ(trace_.framesSent, before + 3);
  // That pull's last page ends the sync, so the next notice pulls again at once.
  client_.handleSync(SyncDL(page.SerializeAsString()));
  EXPECT_EQ(trace_.framesSent, before + 3);
  client_.handleNotice(Notice(notice.SerializeAsString()));
  EXPECT_EQ(trace_.framesSent, before + 4);
}

TEST_F(ChatClientRoutingTest, SystemCommandMessagesAloneAreNoInteraction) {
  auto commandMeta = [](const std::string& action) {
    auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::COMMAND);
    content->setAction(action);
    auto body = std::make_unique<MessageBody>();
    body->addContent(std::move(content));
    Message message(JID("me"), std::move(body), 0);
    // Copied into a value of its own, because the message is destroyed when the lambda returns.
    pb::Meta meta = message.pb();
    return meta;
  };
  // A last interaction at 0 makes the client idle for far longer than 1000 seconds, so the first
  // check holds unless the fed command moves the time. The system command has to come first: the
  // ordinary one updates the time, and the client would no longer look idle.
  tenvik::test::ChatClientPeer::setLastInteractTime(client_, 0);
  feed({commandMeta("tenvik::sync")});
  EXPECT_TRUE(client_.hasFreeForSeconds(1000));
  feed({commandMeta("tenvik::")});  // the prefix alone is an ordinary command
  EXPECT_FALSE(client_.hasFreeForSeconds(1000));
}

}  // namespace
}  // namespace tenvik::protocol::test
