// The handler interfaces: every operation has a harmless default, so an implementer overrides
// only what it needs.
#include <gtest/gtest.h>

#include "protocol/ChatHandler.h"
#include "protocol/ConnectionListener.h"
#include "protocol/CryptoHandler.h"
#include "protocol/MUCOperationHandler.h"
#include "protocol/MucEventHandler.h"
#include "protocol/MultiDevicesEventHandler.h"
#include "protocol/PresenceEventHandler.h"
#include "protocol/ReactionHandler.h"
#include "protocol/RosterEventHandler.h"
#include "protocol/SyncTrackHandler.h"
#include "protocol/ThreadHandler.h"

namespace tenvik::protocol::test {
namespace {

// Overrides nothing, so a call on it runs the base class's own default.
class KeylessCrypto : public CryptoHandler {};

// Overrides just the tagged overload. The using-declaration keeps the untagged handleSync visible
// on this type, since declaring one overload would otherwise hide the inherited others.
class TwoArgumentTracker : public SyncTrackHandler {
 public:
  using SyncTrackHandler::handleSync;
  void handleSync(const SyncDL&, int tag) override { lastTag = tag; }
  // Starts at a value the test never passes as a tag, so an unchanged field proves that the
  // override did not run.
  int lastTag = -100;
};

TEST(Handlers, DefaultsDoNothingAndRefuseTheCertificate) {
  ConnectionListener listener;
  listener.onConnect("ok");
  listener.onDisconnect(ConnectionErrorInfo(ConnUserLoginAnotherDevice, "dev", "why"));
  // False means the certificate is not accepted, so a listener that does not override this refuses
  // the server.
  EXPECT_FALSE(listener.onVerifyServerCert({"cert"}));
  ChatHandler chat;
  chat.handleMessageList({}, false, "");
  MucEventHandler muc;
  muc.handleMUCOperation(MUCBody());
  MultiDevicesEventHandler devices;
  devices.handleMultiDevicesContactEvent(RosterBody::ADD, "u", "v");
  RosterEventHandler roster;
  roster.handleRosterEvent(RosterBody::REMOVE, JID("u"), "", "");
  ThreadHandler().handleThreadEvent("{}");
  ReactionHandler().handleReactionStr("{}");
  PresenceEventHandler().onReceivePresence("{}");
  EXPECT_FALSE(MUCOperationHandler().handleMUCOperationResult(nullptr, MUCBody::JOIN, true, MUCBody()));
}

// The GCM defaults return their input and leave tag and iv as they were, while the RSA default
// returns an empty string instead of its input.
TEST(Handlers, KeylessCryptoPassesPayloadsThrough) {
  KeylessCrypto crypto;
  std::string tag;
  std::string iv;
  EXPECT_EQ(crypto.symmetricGCMEncrypt("plain", tag, iv), "plain");
  EXPECT_TRUE(tag.empty() && iv.empty());
  EXPECT_EQ(crypto.symmetricGCMDecrypt("cipher", "", ""), "cipher");
  EXPECT_EQ(crypto.encryptByRSAPublicKey("pem"), "");
}

TEST(Handlers, TrackerOverridingTheTaggedFormIgnoresUntaggedAnswers) {
  TwoArgumentTracker tracker;
  SyncDL answer(std::string{});
  // The calls go through the base type, so virtual dispatch decides. The untagged call must not be
  // forwarded to the tagged override.
  SyncTrackHandler& base = tracker;
  base.handleSync(answer);
  EXPECT_EQ(tracker.lastTag, -100);
  base.handleSync(answer, 3);
  EXPECT_EQ(tracker.lastTag, 3);
}

}  // namespace
}  // namespace tenvik::protocol::test
