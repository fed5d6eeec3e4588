// The connection and multi-device bridges: which delegate events each core event becomes, in
// order, and what is dropped before it reaches a delegate.
#include "api/client/QuaroChatConnectionListener.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "api/client/QuaroChatMultiDevicesListener.h"
#include "tests/support/TestLogCapture.h"

namespace xqsdk {
namespace {

using quarochat::QuaroChatConnectionState;

// One object stands in for both delegate interfaces, so the same fixture can sit behind either
// bridge. A callback appends one line of text, which lets a test compare the whole vector: an
// event that is missing, extra or out of order fails the comparison.
class RecordingBridgeDelegate : public quarochat::QuaroChatClientDelegate, public quarochat::QuaroChatMultiDevicesDelegate {
 public:
  void connectionStateDidChange(QuaroChatConnectionState state) override {
    // A state other than Connected is recorded as "disconnected", so the word does not tell
    // further states apart.
    lines.push_back(state == QuaroChatConnectionState::Connected ? "connected" : "disconnected");
  }
  void userAccountDidLoginFromOtherDevice() override { lines.push_back("other device"); }
  void userAccountDidLoginFromOtherDeviceWithName(const std::string& name) override {
    lines.push_back("other device " + name);
  }
  void userAccountDidLoginFromOtherDeviceWithInfo(const quarochat::QuaroChatLoginExtensionInfo& info) override {
    // Both fields are written with their separating spaces even when empty. An empty device name
    // with extension "ext" therefore gives "other device info  ext", with two spaces in the
    // middle.
    lines.push_back("other device info " + info.deviceName + " " + info.extensionInfo);
  }
  void userAccountDidRemoveFromServer() override { lines.push_back("removed"); }
  void userDidForbidByServer() override { lines.push_back("forbidden"); }
  void userAccountDidForcedToLogout(const quarochat::QuaroChatError& error) override {
    lines.push_back("forced " + std::to_string(error.rawCode()) + " " + error.errorDescription());
  }
  void onOfflineMessageSyncStart() override { lines.push_back("sync start"); }
  void onOfflineMessageSyncFinish() override { lines.push_back("sync finish"); }

  void multiDevicesContactEventDidReceive(quarochat::QuaroChatMultiDevicesEvent event, const std::string& user,
                                          const std::string& ext) override {
    // The brackets make an empty ext visible: operation 3 for ann without one reads "contact 3 ann
    // []".
    lines.push_back("contact " + std::to_string(int(event)) + " " + user + " [" + ext + "]");
  }
  void multiDevicesGroupEventDidReceive(quarochat::QuaroChatMultiDevicesEvent event, const std::string& group,
                                        const std::optional<std::vector<std::string>>& ext) override {
    // An absent list reads "none" and a present one reads as its size, so a bridge that sent an
    // empty list in place of no list would record "0" and fail. The member names themselves are
    // not recorded.
    lines.push_back("group " + std::to_string(int(event)) + " " + group + (ext ? " " + std::to_string(ext->size()) : " none"));
  }
  void multiDevicesChatThreadEventDidReceive(quarochat::QuaroChatMultiDevicesEvent event, const std::string& thread,
                                             const std::optional<std::vector<std::string>>& ext) override {
    std::string list;
    // value_or folds an absent list into an empty one, so both read "[]", unlike in the group
    // callback. The comma depends on what is already in the text, so {"u1", ""} gives "u1," but an
    // empty item in first place would leave no trace; a test of empty items has to put a non-empty
    // one before them.
    for (const std::string& item : ext.value_or(std::vector<std::string>{})) list += (list.empty() ? "" : ",") + item;
    lines.push_back("thread " + std::to_string(int(event)) + " " + thread + " [" + list + "]");
  }
  void multiDevicesUndisturbEventNotifyFormOtherDeviceData(const std::string& data) override {
    lines.push_back("undisturb " + data);
  }
  void multiDevicesMessageBeRemoved(const std::string& conversation, const std::string& device) override {
    lines.push_back("removed " + conversation + " " + device);
  }
  void multiDevicesConversationEvent(quarochat::QuaroChatMultiDevicesEvent event, const std::string& conversation,
                                     quarochat::QuaroChatMultiDevicesConversationType type) override {
    lines.push_back("conversation " + std::to_string(int(event)) + " " + conversation + " " + std::to_string(int(type)));
  }

  std::vector<std::string> lines;  // written on the delegate queue only
};

// Calls are kept without a lock or a queue. The token test reads them straight after calling the
// bridge, so it relies on the bridge reaching its owner before the call returns.
class RecordingOwner : public QuaroChatConnectionListener::Owner {
 public:
  void onServerTokenExpired() override { calls.push_back("expired"); }
  void onServerToken(const std::string& token, long long expireTs) override {
    calls.push_back("token " + token + " " + std::to_string(expireTs));
  }
  void onServerLoggedOut() override { calls.push_back("logged out"); }
  std::vector<std::string> calls;
};

// Made anew for each bridge under test that has a delegate, so lines from one case cannot satisfy
// the next. Tests declare it ahead of the bridge, which is therefore destroyed first.
struct BridgeFixture {
  std::shared_ptr<quaro::QuaroChatDispatchQueue> queue = std::make_shared<quaro::QuaroChatDispatchQueue>("bridge");
  std::shared_ptr<RecordingBridgeDelegate> delegate = std::make_shared<RecordingBridgeDelegate>();
  std::vector<std::string> delivered() {
    // An empty block acts as a barrier: sync returns once that block has run, after the events
    // queued ahead of it, so the lines can then be read from the test thread. Reading without it
    // would race with delivery.
    queue->sync([] {});
    return delegate->lines;
  }
};

TEST(QuaroChatConnectionListenerTest, DisconnectCodesBecomeTheirDelegateEventsInOrder) {
  struct Case {
    int code;
    std::vector<std::string> expected;
  };
  // Three shapes of outcome: codes that give one "forced" event carrying the raw code and
  // description, the two codes (206 and 220) that give three events from least to most detail, and
  // codes that map to a single event without data. 203 and 2 end as a plain disconnect.
  const Case cases[] = {
      {8, {"forced 8 why"}},
      {202, {"forced 202 why"}},
      {214, {"forced 214 why"}},
      {216, {"forced 216 why"}},
      {217, {"forced 217 why"}},
      {104, {"forced 104 why"}},
      {110, {"forced 110 why"}},
      {204, {"forced 204 why"}},
      {213, {"forced 213 why"}},
      {206, {"other device", "other device tablet", "other device info tablet ext-text"}},
      {220, {"other device", "other device tablet", "other device info tablet ext-text"}},
      {207, {"removed"}},
      {305, {"forbidden"}},
      {203, {"disconnected"}},
      {2, {"disconnected"}},
  };
  for (const Case& c : cases) {
    BridgeFixture f;
    // Declared before the bridge, which is given its raw address, so that it is still alive when
    // the bridge is destroyed.
    RecordingOwner owner;
    QuaroChatConnectionListener bridge(&owner);
    bridge.addDelegate(f.delegate, f.queue);
    bridge.onDisconnect(std::make_shared<tenvik::XQError>(c.code, "why"), "tablet", "ext-text");
    EXPECT_EQ(f.delivered(), c.expected) << c.code;
    // Every event but a plain disconnect ends the login, which the owner forgets before the
    // delegates hear of it.
    const bool endsLogin = c.expected != std::vector<std::string>{"disconnected"};
    // The expected owner calls follow from the expected delegate events. Code 206 raises three
    // delegate events yet must log the owner out once; code 203 yields just "disconnected" and
    // must leave the owner uncalled.
    EXPECT_EQ(owner.calls, endsLogin ? std::vector<std::string>{"logged out"} : std::vector<std::string>{}) << c.code;
  }
  BridgeFixture f;
  QuaroChatConnectionListener bridge(nullptr);
  bridge.addDelegate(f.delegate, f.queue);
  // No error object and no owner: the bridge must cope with both and report a plain disconnect.
  // The calls after it go to the same delegate, so the final comparison also covers the order
  // between different kinds of event.
  bridge.onDisconnect(nullptr, "", "");
  bridge.onConnect("");
  bridge.onOfflineMessageSyncStart();
  bridge.onOfflineMessageSyncFinish();
  EXPECT_EQ(f.delivered(), (std::vector<std::string>{"disconnected", "connected", "sync start", "sync finish"}));
}

// Texts the bridges hand on: one that is valid UTF-8 and one cut short inside a character.
const std::string kValidText = "b\xC3\xB6" "b";
// 0xC3 opens a two-byte UTF-8 sequence, and the string ends before the second byte. In kValidText
// that byte is 0xB6, and the literal is split after it because a \x escape would otherwise swallow
// the following b as another hex digit.
const std::string kBrokenText = "caf\xC3";

TEST(QuaroChatConnectionListenerTest, TextsThatAreNotValidUtf8ReadEmpty) {
  struct Case {
    std::string deviceName;
    std::string extension;
    std::vector<std::string> expected;
  };
  // The broken text is placed in one field at a time. That field must arrive empty while the other
  // keeps its value, and all three events must still be sent: a bad device name gives "other
  // device " with nothing after the space.
  const Case cases[] = {
      {kValidText, kValidText,
       {"other device", "other device " + kValidText, "other device info " + kValidText + " " + kValidText}},
      {kBrokenText, "ext", {"other device", "other device ", "other device info  ext"}},
      {"tablet", kBrokenText, {"other device", "other device tablet", "other device info tablet "}},
  };
  for (const Case& c : cases) {
    BridgeFixture f;
    QuaroChatConnectionListener bridge(nullptr);
    bridge.addDelegate(f.delegate, f.queue);
    // 206 is used because its events carry both the device name and the extension, so one call
    // exercises both.
    bridge.onDisconnect(std::make_shared<tenvik::XQError>(206, ""), c.deviceName, c.extension);
    EXPECT_EQ(f.delivered(), c.expected) << c.deviceName << " / " << c.extension;
  }
}

TEST(QuaroChatConnectionListenerTest, OnlyAnExpiredTokenAndNewTokensReachTheOwner) {
  RecordingOwner owner;
  QuaroChatConnectionListener bridge(&owner);
  // 109 must leave no trace in the owner's calls; the first entry expected is the "expired" of the
  // 108 that follows.
  bridge.onTokenNotification(std::make_shared<tenvik::XQError>(109, ""));
  bridge.onTokenNotification(std::make_shared<tenvik::XQError>(108, ""));
  // The timestamp does not fit in 32 bits, so a narrowing on the way to the owner would change the
  // recorded number.
  bridge.onReceiveToken("t2", 1765000000000);
  bridge.detachOwner();
  // The same code that was reported above now has to go nowhere, which is why "expired" appears
  // once in the expected list although 108 is sent twice.
  bridge.onTokenNotification(std::make_shared<tenvik::XQError>(108, ""));
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"expired", "token t2 1765000000000"}));
}

TEST(QuaroChatConnectionListenerTest, AnUnparsableCertificateChainIsNotTrusted) {
  QuaroChatConnectionListener bridge(nullptr);
  // No trust object can be made over no certificates or over bytes that are no certificate.
  for (const std::vector<std::string>& chain : {std::vector<std::string>{}, std::vector<std::string>{"not a certificate"}}) {
    SCOPED_TRACE(chain.size());
    // Created inside the loop so that the message logged for the empty chain cannot satisfy the
    // search made for the second one.
    tenvik::test::TestLogCapture capture;
    EXPECT_FALSE(bridge.onVerifyServerCert(chain, ""));
    const std::string text = capture.text();
    EXPECT_NE(text.find("create trust management object fail . status : -1"), std::string::npos) << text;
    // Together with the match above, this pins down the path taken: the refusal comes with the
    // creation failure in the log and without any "isVerify" text.
    EXPECT_EQ(text.find("isVerify"), std::string::npos) << text;
  }
}

TEST(QuaroChatMultiDevicesListenerTest, EventsReachDelegatesAndIncompleteOnesAreDropped) {
  using Op = tenvik::XQMultiDevicesListener::MultiDevicesOperation;
  BridgeFixture f;
  QuaroChatMultiDevicesListener bridge;
  // Sent while no delegate is registered and absent from the expected list: an event is not kept
  // for a delegate that is added later.
  bridge.undisturbMultiDevicesEvent("before any delegate");
  bridge.addDelegate(f.delegate, f.queue);
  // Nine calls follow the registration and six lines are expected. The three dropped ones are this
  // one, without a user, the GROUP_KICK without a group id and the roam deletion without a device.
  // An empty ext is no reason to drop, as the next call shows.
  bridge.onContactMultiDevicesEvent(Op::CONTACT_REMOVE, "", "dropped");
  bridge.onContactMultiDevicesEvent(Op::CONTACT_ACCEPT, "ann", "");
  // An empty member list must reach the delegate as an absent optional, hence "g1 none" and not
  // "g1 0".
  bridge.onGroupMultiDevicesEvent(Op::GROUP_CREATE, "g1", {});
  bridge.onGroupMultiDevicesEvent(Op::GROUP_KICK, "g1", {"u1", "u2"});
  bridge.onGroupMultiDevicesEvent(Op::GROUP_KICK, "", {"u1"});
  bridge.undisturbMultiDevicesEvent("data");
  bridge.onRoamDeleteMultiDevicesEvent("c1", "", {"m"}, 1);
  bridge.onRoamDeleteMultiDevicesEvent("c1", "d1", {"m"}, 1);
  bridge.onConversationMultiDevicesEvent(Op::CONVERSATION_PINNED, "c2", tenvik::XQConversation::GROUPCHAT);
  EXPECT_EQ(f.delivered(), (std::vector<std::string>{"contact 3 ann []", "group 10 g1 none", "group 20 g1 2",
                                                     "undisturb data", "removed c1 d1", "conversation 60 c2 1"}));
}

// Every text of an event reaches delegates as API text; an id that does not read as UTF-8 is
// dropped like an empty one, since no delegate could tell what it names.
TEST(QuaroChatMultiDevicesListenerTest, TextsThatAreNotValidUtf8ReadEmptyAndSuchIdsAreDropped) {
  using Op = tenvik::XQMultiDevicesListener::MultiDevicesOperation;
  using Send = std::function<void(QuaroChatMultiDevicesListener&, const std::string&)>;
  // One text position of one event. send puts the given text there and fills the rest with valid
  // values, so a lost or emptied event can be blamed on that position alone.
  struct Case {
    const char* what;
    Send send;
    std::function<std::vector<std::string>(const std::string&)> expected;  // given the text as read
  };
  // Named so that both arms of the conditional expressions below have a type, which a bare {}
  // could not provide. The lambdas hold it by reference, so it has to outlive the table.
  const std::vector<std::string> none;
  const Case cases[] = {
      {"contact user", [](auto& b, const auto& t) { b.onContactMultiDevicesEvent(Op::CONTACT_ACCEPT, t, "x"); },
       [&](const std::string& t) { return t.empty() ? none : std::vector<std::string>{"contact 3 " + t + " [x]"}; }},
      {"contact ext", [](auto& b, const auto& t) { b.onContactMultiDevicesEvent(Op::CONTACT_ACCEPT, "ann", t); },
       [](const std::string& t) { return std::vector<std::string>{"contact 3 ann [" + t + "]"}; }},
      {"group id", [](auto& b, const auto& t) { b.onGroupMultiDevicesEvent(Op::GROUP_KICK, t, {"u1"}); },
       [&](const std::string& t) { return t.empty() ? none : std::vector<std::string>{"group 20 " + t + " 1"}; }},
      {"thread id", [](auto& b, const auto& t) { b.onThreadMultiDevicesEvent(Op::THREAD_KICK, t, {"u1"}); },
       [&](const std::string& t) { return t.empty() ? none : std::vector<std::string>{"thread 45 " + t + " [u1]"}; }},
      {"thread list", [](auto& b, const auto& t) { b.onThreadMultiDevicesEvent(Op::THREAD_KICK, "t1", {"u1", t}); },
       [](const std::string& t) { return std::vector<std::string>{"thread 45 t1 [u1," + t + "]"}; }},
      {"undisturb data", [](auto& b, const auto& t) { b.undisturbMultiDevicesEvent(t); },
       [](const std::string& t) { return std::vector<std::string>{"undisturb " + t}; }},
      {"removed conversation", [](auto& b, const auto& t) { b.onRoamDeleteMultiDevicesEvent(t, "d1", {}, 1); },
       [&](const std::string& t) { return t.empty() ? none : std::vector<std::string>{"removed " + t + " d1"}; }},
      {"removed device", [](auto& b, const auto& t) { b.onRoamDeleteMultiDevicesEvent("c1", t, {}, 1); },
       [&](const std::string& t) { return t.empty() ? none : std::vector<std::string>{"removed c1 " + t}; }},
      {"conversation",
       [](auto& b, const auto& t) {
         // Unlike the contact, group, thread and roam deletion ids above, a conversation id that
         // does not read as UTF-8 does not drop the event: it arrives as "conversation 60  1",
         // with nothing between the two spaces.
         b.onConversationMultiDevicesEvent(Op::CONVERSATION_PINNED, t, tenvik::XQConversation::GROUPCHAT);
       },
       [](const std::string& t) { return std::vector<std::string>{"conversation 60 " + t + " 1"}; }},
  };
  for (const Case& c : cases) {
    // Each case runs twice: the valid text must be read back unchanged and the broken one as
    // empty. For the thread list that means "[u1,]": the bad item stays in the list as an empty
    // string and is not removed.
    for (const auto& [sent, read] : {std::pair{kValidText, kValidText}, std::pair{kBrokenText, std::string()}}) {
      // A fresh delegate per run matters most for the dropped ids, where the expected result is no
      // lines at all.
      BridgeFixture f;
      QuaroChatMultiDevicesListener bridge;
      bridge.addDelegate(f.delegate, f.queue);
      c.send(bridge, sent);
      EXPECT_EQ(f.delivered(), c.expected(read)) << c.what << " with " << sent;
    }
  }
}

}  // namespace
}  // namespace xqsdk
