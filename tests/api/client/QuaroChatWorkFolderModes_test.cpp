// What the library leaves on disk is for its user alone: a client in its own process (the test
// program started again, in a fresh current folder), with the default work folder under a fresh
// data folder or with a work folder the host names, logs in, sends and receives a text, an image
// and a file, downloads what it received and logs out; then the work folder and every folder
// under it is 0700 and every file 0600, the current folder is still empty, and the SDK log above
// the debug level holds no message text.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/platform/QuaroChatImageUtil.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPeerProcess.h"
#include "tests/api/utils/LoopbackClientOptions.h"

namespace quarochat::test::work_folder_modes {
namespace {

using namespace std::chrono_literals;
using MessagePtr = std::shared_ptr<QuaroChatMessage>;
using MessageList = std::vector<MessagePtr>;
namespace fs = std::filesystem;

constexpr auto kModesWait = 30s;
// Texts that must not reach the SDK log above the debug level.
constexpr char kBobText[] = "bob's text 7d1e0c";
constexpr char kAliceText[] = "alice's text 93ab54";

std::string modesEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

QuaroChatOptions modesOptions(const std::string& work, uint16_t chatPort, const std::string& restUrl) {
  return quarochat::test::loopbackClientOptions(work, chatPort, restUrl)
      .setLogLevel(QuaroChatLogLevel::NoDebug);
}

std::string modesPng() {
  return *quaro::QuaroChatImageUtil::pngData(quaro::QuaroChatImage{8, 6, std::vector<uint8_t>(8 * 6 * 4, 0x5a)});
}

// The messages that arrive, awaitable by count.
class ArrivingMessages : public QuaroChatManagerDelegate {
 public:
  void messagesDidReceive(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mMessages.insert(mMessages.end(), messages.begin(), messages.end());
    mChanged.notify_all();
  }
  // The first |count| messages; fewer after kModesWait.
  MessageList waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, kModesWait, [&] { return mMessages.size() >= count; });
    return mMessages;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  MessageList mMessages;
};

// A text, an image and a file from |from| to |to|, each awaited; false when one fails.
bool sendThree(IQuaroChatManager& chat, const std::string& from, const std::string& to, const std::string& text) {
  const std::vector<std::shared_ptr<QuaroChatMessageBody>> bodies = {
      QuaroChatTextMessageBody::initWithText(text), QuaroChatImageMessageBody::initWithData(modesPng(), "dot.png"),
      QuaroChatFileMessageBody::initWithData(std::string(5000, 'f'), "notes.txt")};
  for (const auto& body : bodies) {
    auto sent = std::make_shared<std::promise<bool>>();
    chat.sendMessage(QuaroChatMessage::initWithConversationID(to, from, to, body, {}), nullptr,
                     [sent](QuaroChatResult<MessagePtr> result) { sent->set_value(result.hasValue()); });
    auto done = sent->get_future();
    if (done.wait_for(kModesWait) != std::future_status::ready || !done.get()) return false;
  }
  return true;
}

// Bob, in the current folder the test gave him and with the work folder it names (the default
// one when empty): sends his three messages, downloads the attachments of alice's three and logs
// out.
TEST(QuaroChatWorkFolderModesPeer, DISABLED_ActsAsBob) {
  QuaroChatClient client;
  ASSERT_FALSE(client.initializeSDKWithOptions(modesOptions(
      modesEnv("QC_MODES_WORK"), static_cast<uint16_t>(std::stoi(modesEnv("QC_MODES_CHAT_PORT"))), modesEnv("QC_MODES_REST_URL"))));
  auto chat = client.chatManager();
  ASSERT_TRUE(chat.hasValue());
  auto arriving = std::make_shared<ArrivingMessages>();
  chat.value()->addDelegate(arriving);
  const auto login = client.loginWithUsername("bob", "bob-password");
  ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
  ASSERT_TRUE(sendThree(*chat.value(), "bob", "alice", kBobText));
  std::printf("PEER-EVENT sent\n");
  std::fflush(stdout);
  const MessageList received = arriving->waitFor(3);
  ASSERT_EQ(received.size(), 3u);
  for (const auto& message : received) {
    if (!std::dynamic_pointer_cast<QuaroChatFileMessageBody>(message->body())) continue;
    auto downloaded = std::make_shared<std::promise<bool>>();
    chat.value()->downloadMessageAttachment(message, nullptr, [downloaded](QuaroChatResult<MessagePtr> result) {
      downloaded->set_value(result.hasValue());
    });
    auto done = downloaded->get_future();
    ASSERT_EQ(done.wait_for(kModesWait), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
  const auto loggedOut = client.logout(false);
  ASSERT_FALSE(loggedOut) << loggedOut->errorDescription();
  client.shutdown();
  std::printf("PEER-EVENT logged out\n");
  std::fflush(stdout);
}

// Every entry under |root| whose mode is not 0700 (a folder) or 0600 (a file), as "path mode".
std::vector<std::string> openEntries(const fs::path& root) {
  std::vector<std::string> open;
  const auto check = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    const mode_t mode = info.st_mode & 07777;
    const bool folder = S_ISDIR(info.st_mode);
    if ((folder && mode != 0700) || (!folder && (!S_ISREG(info.st_mode) || mode != 0600))) {
      char text[16];
      std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode));
      open.push_back(path.string() + " " + text);
    }
  };
  check(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
  return open;
}

struct WorkFolderCase {
  const char* name;
  // The work folder bob's options name, under the fresh data folder; empty for the default.
  const char* given;
  // Where the work folder then is, under the data folder.
  const char* expected;
};

class QuaroChatWorkFolderModesTest : public ::testing::TestWithParam<WorkFolderCase> {};

TEST_P(QuaroChatWorkFolderModesTest, EveryFileIsPrivateAndNothingLandsInTheCurrentFolder) {
  tenvik::test::LoopbackChatService service;
  service.addUser("alice", "alice-password");
  service.addUser("bob", "bob-password");
  ASSERT_TRUE(service.start());
  xqtest::TempDir aliceWork;
  QuaroChatClient alice;
  ASSERT_FALSE(alice.initializeSDKWithOptions(modesOptions(aliceWork.path().string(), service.chatPort(), service.restUrl())));
  auto aliceChat = alice.chatManager();
  ASSERT_TRUE(aliceChat.hasValue());
  auto aliceArriving = std::make_shared<ArrivingMessages>();
  aliceChat.value()->addDelegate(aliceArriving);
  ASSERT_TRUE(alice.loginWithUsername("alice", "alice-password").hasValue());

  xqtest::TempDir current;
  xqtest::TempDir data;
  {
    xqtest::TestPeerProcess bob(xqtest::TestPeerProcess::selfPath(),
                                {"--gtest_filter=QuaroChatWorkFolderModesPeer.DISABLED_ActsAsBob",
                                 "--gtest_also_run_disabled_tests"},
                                {{"QC_MODES_WORK", *GetParam().given ? (data.path() / GetParam().given).string() : ""},
                                 {"QC_MODES_CHAT_PORT", std::to_string(service.chatPort())},
                                 {"QC_MODES_REST_URL", service.restUrl()},
                                 {"XDG_DATA_HOME", data.path().string()},
                                 {"HOME", data.path().string()}},
                                current.path().string());
    ASSERT_TRUE(bob.waitForLine("PEER-EVENT sent", kModesWait).has_value()) << bob.output();
    EXPECT_EQ(aliceArriving->waitFor(3).size(), 3u);
    ASSERT_TRUE(sendThree(*aliceChat.value(), "alice", "bob", kAliceText));
    EXPECT_TRUE(bob.waitForLine("PEER-EVENT logged out", kModesWait).has_value()) << bob.output();
    ASSERT_EQ(bob.wait(kModesWait), std::optional<int>(0)) << bob.output();
  }

  const fs::path work = data.path() / GetParam().expected;
  ASSERT_TRUE(fs::is_directory(work / "tenvikDB"));
  ASSERT_TRUE(fs::is_directory(work / "tenvikDBPW"));
  const std::vector<std::string> open = openEntries(work);
  EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);
  EXPECT_TRUE(fs::is_empty(current.path())) << fs::directory_iterator(current.path())->path();

  size_t logs = 0;
  for (const auto& entry : fs::directory_iterator(work / "tenvikLog")) {
    if (entry.path().filename().string().rfind("tenvik", 0) != 0) continue;
    ++logs;
    const std::string text = xqtest::readFile(entry.path().string());
    EXPECT_EQ(text.find(kBobText), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(kAliceText), std::string::npos) << entry.path();
  }
  EXPECT_GT(logs, 0u);
}

INSTANTIATE_TEST_SUITE_P(WorkFolders, QuaroChatWorkFolderModesTest,
                         ::testing::Values(WorkFolderCase{"Default", "", "SorvaneSDK"},
                                           WorkFolderCase{"NamedByTheHost", "host/work", "host/work"}),
                         [](const ::testing::TestParamInfo<WorkFolderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarochat::test::work_folder_modes
