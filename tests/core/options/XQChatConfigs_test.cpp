// The chat options: their defaults, the log-level setter that reaches the SDK log, the part-size
// default of uploads in parts, and the network-state callback that answers only while its owner
// lives.
#include "src/options/XQChatConfigs.h"

#include <gtest/gtest.h>

namespace tenvik::test {
namespace {

// The member variables are read straight after construction with no setter called in between, so a
// changed default fails here by name. Only the five constructor arguments are chosen by the test.
TEST(XQChatConfigsTest, NewOptionsCarryTheirDefaults) {
  XQChatConfigs options("res", "work", "org#app", "id1", 7);
  EXPECT_EQ(options.resourcePath, "res");
  EXPECT_EQ(options.workPath, "work");
  EXPECT_EQ(options.appKey, "org#app");
  EXPECT_EQ(options.appId, "id1");
  EXPECT_EQ(options.deviceId, 7u);
  EXPECT_EQ(options.osType, XQChatConfigs::OS_LINUX);
  EXPECT_EQ(options.area, XQChatConfigs::AREA_GLOBAL);
  EXPECT_EQ(options.customOSType, -1);
  EXPECT_EQ(options.logLevel, XQLog::XQLOG_LEVEL_ALL);
  EXPECT_FALSE(options.usingHttpsOnly);
  EXPECT_TRUE(options.enableHttps);
  EXPECT_TRUE(options.enableUploadInParts);
  EXPECT_TRUE(options.enableCrashReport);
  EXPECT_TRUE(options.autoAcceptGroupInvitation);
  EXPECT_FALSE(options.autoAcceptFriendInvitation);
  EXPECT_FALSE(options.useReplacedMessageContents);
  EXPECT_FALSE(options.netCallback);
  // This check stops the test on failure, because the lines below dereference the pointer.
  ASSERT_TRUE(options.privateConfigs);
  EXPECT_TRUE(options.privateConfigs->enableDnsConfig);
  EXPECT_EQ(options.privateConfigs->chatPort, -1);
  EXPECT_FALSE(options.privateConfigs->enableTLSConnection);
}

TEST(XQChatConfigsTest, SetLogLevelChangesTheSdkLogInTheSameCall) {
  // The log object is shared through getInstance, so its level outlives this test; it is saved
  // here and put back on the last line. The checks between are EXPECTs, which do not return early,
  // so a failed one still reaches the restore.
  XQLog* log = XQLog::getInstance(XQLog::kSdkLog);
  const XQLog::XQLogLevel saved = log->getLogLevel();
  XQChatConfigs options("", "", "", "", 0);
  options.setLogLevel(XQLog::XQLOG_LEVEL_NO_WARNING);
  EXPECT_EQ(options.logLevel, XQLog::XQLOG_LEVEL_NO_WARNING);
  EXPECT_EQ(log->getLogLevel(), XQLog::XQLOG_LEVEL_NO_WARNING);
  log->setLogLevel(saved);
}

TEST(XQNetCallbackTest, AnswersTheOwnersStateOnlyWhileTheOwnerLives) {
  auto handle = std::make_unique<XQCallbackObserverHandle>();
  auto callback = std::make_shared<XQNetCallback>(handle->lifetime(), [] { return 3; });
  XQChatConfigs options("", "", "", "", 0);
  options.setNetCallback(callback);
  EXPECT_EQ(options.netCallback->getNetState(), 3);
  // Ends the owner while the options still hold the callback. The callable would still return 3,
  // so the changed answer shows that the lifetime is checked on each call, not only at
  // construction.
  handle.reset();
  EXPECT_EQ(options.netCallback->getNetState(), XQNetCallback::kOwnerGoneNetState);
  options.setNetCallback(nullptr);
  EXPECT_FALSE(options.netCallback);
}

}  // namespace
}  // namespace tenvik::test
