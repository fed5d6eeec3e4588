// The connection and multi-device bridges: which delegate events each core event becomes, in
// order, and what is dropped before it reaches a delegate.
#include "api/client/QuaroChatConnectionListener.h"

#include <gtest/gtest.h>

#include "api/client/QuaroChatMultiDevicesListener.h"
#include "tests/support/TestLogCapture.h"

namespace xqsdk {
namespace {

using quarochat::QuaroChatConnectionState;

class RecordingBridgeDelegate : public quarochat::QuaroChatClientDelegate, public quarochat::QuaroChatMultiDevicesDelegate {
 public:
  void connectionStateDidChange(QuaroChatConnectionState state) override {
    lines.push_back(state == QuaroChatConnectionState::Connected ? "connected" : "disconnected");
  }
  void userAccountDidLoginFromOtherDevice() override { lines.push_back("other device"); }
  void userAccountDidLoginFromOtherDeviceWithName(const std::string& name) override {
    lines.push_back("other device " + name);
  }
  void userAccountDidLoginFromOtherDeviceWithInfo(const quarochat::QuaroChatLoginExtensionInfo& info) override {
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
    lines.push_back("contact " + std::to_string(int(event)) + " " + user + " [" + ext + "]");
  }
  void multiDevicesGroupEventDidReceive(quarochat::QuaroChatMultiDevicesEvent event, const std::string& group,
                                        const std::optional<std::vector<std::string>>& ext) override {
    lines.push_back("group " + std::to_string(int(event)) + " " + group + (ext ? " " + std::to_string(ext->size()) : " none"));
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

class RecordingOwner : public QuaroChatConnectionListener::Owner {
 public:
  void onServerTokenExpired() override { calls.push_back("expired"); }
  void onServerToken(const std::string& token, long long expireTs) override {
    calls.push_back("token " + token + " " + std::to_string(expireTs));
  }
  void onServerLoggedOut() override { calls.push_back("logged out"); }
  std::vector<std::string> calls;
};

struct BridgeFixture {
  std::shared_ptr<quaro::QuaroChatDispatchQueue> queue = std::make_shared<quaro::QuaroChatDispatchQueue>("bridge");
  std::shared_ptr<RecordingBridgeDelegate> delegate = std::make_shared<RecordingBridgeDelegate>();
  std::vector<std::string> delivered() {
    queue->sync([] {});
    return delegate->lines;
  }
};

TEST(QuaroChatConnectionListenerTest, DisconnectCodesBecomeTheirDelegateEventsInOrder) {
  struct Case {
    int code;
    std::vector<std::string> expected;
  };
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
    RecordingOwner owner;
    QuaroChatConnectionListener bridge(&owner);
    bridge.addDelegate(f.delegate, f.queue);
    bridge.onDisconnect(std::make_shared<tenvik::XQError>(c.code, "why"), "tablet", "ext-text");
    EXPECT_EQ(f.delivered(), c.expected) << c.code;
    // Every event but a plain disconnect ends the login, which the owner forgets before the
    // delegates hear of it.
    const bool endsLogin = c.expected != std::vector<std::string>{"disconnected"};
    EXPECT_EQ(owner.calls, endsLogin ? std::vector<std::string>{"logged out"} : std::vector<std::string>{}) << c.code;
  }
  BridgeFixture f;
  QuaroChatConnectionListener bridge(nullptr);
  bridge.addDelegate(f.delegate, f.queue);
  bridge.onDisconnect(nullptr, "", "");
  bridge.onConnect("");
  bridge.onOfflineMessageSyncStart();
  bridge.onOfflineMessageSyncFinish();
  EXPECT_EQ(f.delivered(), (std::vector<std::string>{"disconnected", "connected", "sync start", "sync finish"}));
}

TEST(QuaroChatConnectionListenerTest, OnlyAnExpiredTokenAndNewTokensReachTheOwner) {
  RecordingOwner owner;
  QuaroChatConnectionListener bridge(&owner);
  bridge.onTokenNotification(std::make_shared<tenvik::XQError>(109, ""));
  bridge.onTokenNotification(std::make_shared<tenvik::XQError>(108, ""));
  bridge.onReceiveToken("t2", 1765000000000);
  bridge.detachOwner();
  bridge.onTokenNotification(std::make_shared<tenvik::XQError>(108, ""));
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"expired", "token t2 1765000000000"}));
}

TEST(QuaroChatConnectionListenerTest, AnUnparsableCertificateChainIsNotTrusted) {
  QuaroChatConnectionListener bridge(nullptr);
  // No trust object can be made over no certificates or over bytes that are no certificate.
  for (const std::vector<std::string>& chain : {std::vector<std::string>{}, std::vector<std::string>{"not a certificate"}}) {
    SCOPED_TRACE(chain.size());
    tenvik::test::TestLogCapture capture;
    EXPECT_FALSE(bridge.onVerifyServerCert(chain, ""));
    const std::string text = capture.text();
    EXPECT_NE(text.find("create trust management object fail . status : -1"), std::string::npos) << text;
    EXPECT_EQ(text.find("isVerify"), std::string::npos) << text;
  }
}

TEST(QuaroChatMultiDevicesListenerTest, EventsReachDelegatesAndIncompleteOnesAreDropped) {
  using Op = tenvik::XQMultiDevicesListener::MultiDevicesOperation;
  BridgeFixture f;
  QuaroChatMultiDevicesListener bridge;
  bridge.undisturbMultiDevicesEvent("before any delegate");
  bridge.addDelegate(f.delegate, f.queue);
  bridge.onContactMultiDevicesEvent(Op::CONTACT_REMOVE, "", "dropped");
  bridge.onContactMultiDevicesEvent(Op::CONTACT_ACCEPT, "ann", "");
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

}  // namespace
}  // namespace xqsdk
