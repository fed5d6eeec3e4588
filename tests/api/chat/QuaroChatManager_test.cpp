// The public chat manager between two users on the loopback chat service: text, image and file
// messages with their progress and completions on the host's executor (file contents intact), a
// video message with the thumbnail the library grabbed, read receipts and the read-ack events,
// recall and edit seen by the other side, and the checks that keep a refused message from staying
// "delivering", a download from never ending and the attachment folder inside the work folder.
#include <limits>
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/chat/QuaroChatManager.h"
#include "api/client/QuaroChatCoreAccess.h"
#include "api/platform/QuaroChatImageUtil.h"
#include "foundation/QuaroChatHTTPRequestManager.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPeerProcess.h"
#include "tests/support/TestVideo.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/LoopbackServiceTest.h"
#include "tests/api/utils/LoneSurrogateAnswers.h"

namespace quaro {

class QuaroChatManagerPeer {
 public:
  static void setWorkQueue(QuaroChatManager& manager, std::shared_ptr<QuaroChatDispatchQueue> queue) {
    manager.mWorkQueue = std::move(queue);
  }
};

}  // namespace quaro

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;
using MessagePtr = std::shared_ptr<QuaroChatMessage>;

// The host's own event loop: one thread that runs what the library hands to the executor.
class HostLoop {
 public:
  HostLoop() : mThread([this] { run(); }) {}
  ~HostLoop() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mWake.notify_one();
    mThread.join();
  }
  QuaroChatExecutor executor() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mMutex);
      mTasks.push_back(std::move(task));
      mWake.notify_one();
    };
  }
  bool onLoop() const { return std::this_thread::get_id() == mThread.get_id(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
      mWake.wait(lock, [&] { return mStop || !mTasks.empty(); });
      if (mTasks.empty()) return;
      auto task = std::move(mTasks.front());
      mTasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mTasks;
  bool mStop = false;
  std::thread mThread;
};

std::string textOf(const MessagePtr& message) {
  auto text = message ? std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body()) : nullptr;
  return text ? text->text() : "";
}

// Every chat event as a text line, awaitable; the messages received kept by id.
class ChatEvents : public QuaroChatManagerDelegate {
 public:
  void messagesDidReceive(const MessageList& messages) override {
    for (const auto& message : messages) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mReceived[message->messageId()] = message;
        mArrivals.push_back(message);
      }
      add("received " + message->messageId());
    }
  }
  void messageAttachmentStatusDidChange(const MessagePtr& message, const std::optional<QuaroChatError>& error) override {
    add("attachment " + message->messageId() + (error ? " failed" : ""));
  }
  void messagesDidRead(const MessageList& messages) override {
    for (const auto& message : messages) add("read " + message->messageId());
  }
  void onConversationRead(const std::string& from, const std::string& to) override {
    add("conversation read " + from + " " + to);
  }
  void onMessageContentChanged(const MessagePtr& message, const std::string& operatorId, uint64_t) override {
    add("edited " + message->messageId() + " " + textOf(message) + " by " + operatorId);
  }
  void messagesInfoDidRecall(const std::vector<std::shared_ptr<QuaroChatRecallMessageInfo>>& infos) override {
    for (const auto& info : infos) add("recalled " + info->recallMessageId() + " by " + info->recallBy());
  }
  void messageReactionDidChange(const std::vector<std::shared_ptr<QuaroChatMessageReactionChange>>& changes) override {
    for (const auto& change : changes) {
      std::string line = "reactions " + change->messageId() + ":";
      for (const auto& reaction : change->reactions()) {
        line += " " + reaction->reaction().value_or("") + " x" + std::to_string(reaction->count());
      }
      add(line);
      add("reaction change of " + change->messageId() + " in " + change->conversationId());
    }
  }

  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, 15s, [&] { return std::count(mLines.begin(), mLines.end(), line) > 0; });
  }
  // Waits until |line| has come |count| times.
  bool waitForCount(const std::string& line, size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, 15s, [&] {
      return static_cast<size_t>(std::count(mLines.begin(), mLines.end(), line)) >= count;
    });
  }
  size_t countOf(const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<size_t>(std::count(mLines.begin(), mLines.end(), line));
  }
  // The first message received, waited for.
  MessagePtr firstReceived() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, 15s, [&] { return !mReceived.empty(); })) return nullptr;
    return mReceived.begin()->second;
  }
  MessagePtr received(const std::string& id) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mReceived.find(id);
    return found == mReceived.end() ? nullptr : found->second;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
  }
  // The first |count| messages received, in the order they arrived; fewer after 30 s.
  std::vector<MessagePtr> arrivals(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, 30s, [&] { return mArrivals.size() >= count; });
    return mArrivals;
  }
  std::atomic<int> offLoop{0};
  const HostLoop* loop = nullptr;

 private:
  void add(const std::string& line) {
    if (loop != nullptr && !loop->onLoop()) ++offLoop;
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
    mChanged.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
  std::map<std::string, MessagePtr> mReceived;
  std::vector<MessagePtr> mArrivals;
};

// The result a non-blocking form hands over, awaited; whether it came on the host's loop.
template <typename T>
struct Outcome {
  T result;
  bool onLoop;
};

template <typename T>
Outcome<T> awaitOutcome(const HostLoop& loop, const std::function<void(std::function<void(T)>)>& start) {
  auto promise = std::make_shared<std::promise<Outcome<T>>>();
  auto future = promise->get_future();
  start([promise, &loop](T result) { promise->set_value({std::move(result), loop.onLoop()}); });
  return valueWithin(future, 20s);
}

class QuaroChatManagerTest : public LoopbackServiceTest {
 protected:
  QuaroChatManagerTest() : LoopbackServiceTest({"alice", "bob"}) {}
  // The main queue is the process's: it gets its own thread back before the loop it ran on goes.
  ~QuaroChatManagerTest() override { quaro::QuaroChatDispatchQueue::mainQueue()->setExecutor({}); }

  QuaroChatOptions options() {
    // One work folder for both users: the library keeps its folders per process.
    return quarochat::test::loopbackClientOptions(work.file("work"), service.chatPort(), service.restUrl())
        .setCallbackExecutor(loop.executor());
  }

  // A client of |user| with |events| registered before it logs in; logged in unless |login| is off.
  std::unique_ptr<QuaroChatClient> start(const std::string& user, const std::shared_ptr<ChatEvents>& events,
                                         QuaroChatOptions withOptions, bool login = true) {
    auto client = std::make_unique<QuaroChatClient>();
    const auto refused = client->initializeSDKWithOptions(withOptions);
    EXPECT_FALSE(refused) << refused->errorDescription();
    if (events) {
      events->loop = &loop;
      chat(*client)->addDelegate(events);
    }
    if (login) {
      const auto loggedIn = client->loginWithUsername(user, user + "-password");
      EXPECT_TRUE(loggedIn.hasValue()) << loggedIn.error().errorDescription();
    }
    return client;
  }
  std::unique_ptr<QuaroChatClient> start(const std::string& user, const std::shared_ptr<ChatEvents>& events) {
    return start(user, events, options().setWorkPath(work.file(user)));
  }

  static std::shared_ptr<IQuaroChatManager> chat(QuaroChatClient& client) {
    auto manager = client.chatManager();
    EXPECT_TRUE(manager.hasValue());
    return manager.value();
  }

  // Sends |body| from |from| to |to|; the outcome, and whether every progress call came on the loop.
  Outcome<QuaroChatResult<MessagePtr>> send(QuaroChatClient& client, const MessagePtr& message,
                                            std::vector<int32_t>* progress = nullptr) {
    auto progressMutex = std::make_shared<std::mutex>();
    auto seen = std::make_shared<std::vector<int32_t>>();
    auto offLoop = std::make_shared<std::atomic<int>>(0);
    auto outcome = awaitOutcome<QuaroChatResult<MessagePtr>>(loop, [&](auto done) {
      chat(client)->sendMessage(
          message,
          [this, progressMutex, seen, offLoop](int32_t percent) {
            if (!loop.onLoop()) ++*offLoop;
            std::lock_guard<std::mutex> lock(*progressMutex);
            seen->push_back(percent);
          },
          done);
    });
    EXPECT_EQ(offLoop->load(), 0) << "progress off the host's executor";
    if (progress != nullptr) {
      std::lock_guard<std::mutex> lock(*progressMutex);
      *progress = *seen;
    }
    return outcome;
  }

  static MessagePtr message(const std::string& from, const std::string& to,
                            std::shared_ptr<QuaroChatMessageBody> body) {
    return QuaroChatMessage::initWithConversationID(to, from, to, std::move(body), {});
  }

  HostLoop loop;
};

// The file store's id of the file at |url|.
std::string uuidOf(const std::string& url) {
  const std::string path = url.substr(0, url.find('?'));
  return path.substr(path.find_last_of('/') + 1);
}

TEST_F(QuaroChatManagerTest, TextImageAndFileMessagesArriveWithTheirCompletionsOnTheHostExecutor) {
  auto bobEvents = std::make_shared<ChatEvents>();
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", bobEvents);
  auto alice = start("alice", aliceEvents);

  const std::string imageBytes = *quaro::QuaroChatImageUtil::pngData(
      quaro::QuaroChatImage{8, 6, std::vector<uint8_t>(8 * 6 * 4, 0x7f)});
  std::string fileContent;
  for (int i = 0; i < 70000; ++i) fileContent += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::shared_ptr<QuaroChatMessageBody> body;
    std::string content;  // the attachment's bytes; empty for a text message
  };
  const std::vector<Case> cases = {
      {"text", QuaroChatTextMessageBody::initWithText("Hello Alice"), ""},
      {"image", QuaroChatImageMessageBody::initWithData(imageBytes, "pixel.png"), imageBytes},
      {"file", QuaroChatFileMessageBody::initWithData(fileContent, "letters.txt"), fileContent},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    auto sending = message("bob", "alice", one.body);
    std::vector<int32_t> progress;
    const auto sent = send(*bob, sending, &progress);
    ASSERT_TRUE(sent.result.hasValue()) << sent.result.error().errorDescription();
    EXPECT_TRUE(sent.onLoop);
    EXPECT_EQ(sent.result.value(), sending);
    EXPECT_EQ(sending->status(), QuaroChatMessageStatus::Succeed);
    if (!one.content.empty()) {
      // The file left the buffer folder for the conversation's attachment folder.
      auto file = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(sending->body());
      const auto folder = chat(*bob)->getMessageAttachmentPath("alice");
      ASSERT_TRUE(folder.has_value());
      EXPECT_EQ(std::filesystem::path(file->localPath()).parent_path(), std::filesystem::path(*folder));
      EXPECT_FALSE(progress.empty());
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }

    ASSERT_TRUE(aliceEvents->waitFor("received " + sending->messageId()));
    auto arrived = aliceEvents->received(sending->messageId());
    ASSERT_NE(arrived, nullptr);
    EXPECT_EQ(arrived->from(), "bob");
    EXPECT_EQ(arrived->direction(), QuaroChatMessageDirection::Receive);
    ASSERT_EQ(arrived->body()->type(), one.body->type());
    if (one.content.empty()) {
      EXPECT_EQ(textOf(arrived), "Hello Alice");
      continue;
    }
    const auto downloaded = awaitOutcome<QuaroChatResult<MessagePtr>>(loop, [&](auto done) {
      chat(*alice)->downloadMessageAttachment(arrived, nullptr, done);
    });
    ASSERT_TRUE(downloaded.result.hasValue()) << downloaded.result.error().errorDescription();
    EXPECT_TRUE(downloaded.onLoop);
    auto file = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(arrived->body());
    EXPECT_EQ(file->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
    if (one.body->type() == QuaroChatMessageBodyType::Image) {
      // Sent compressed from the buffer folder: the receiver learns the compressed size.
      auto image = std::dynamic_pointer_cast<QuaroChatImageMessageBody>(arrived->body());
      auto sentImage = std::dynamic_pointer_cast<QuaroChatImageMessageBody>(sending->body());
      EXPECT_GT(sentImage->size().width, 0);
      EXPECT_EQ(image->size().width, sentImage->size().width);
      EXPECT_EQ(image->size().height, sentImage->size().height);
      EXPECT_FALSE(quaro::QuaroChatImageUtil::imageWithContentsOfFile(file->localPath()) == std::nullopt);
    } else {
      EXPECT_EQ(xqtest::readFile(file->localPath()), one.content);
    }
  }
  EXPECT_EQ(aliceEvents->offLoop.load(), 0);
}

// A host's own file whose path merely holds the buffer folder's path (a folder beside it whose
// name begins the same, or a way back out of it) is sent from where it lies: neither moved into
// the attachment folder nor, for an image, compressed there and deleted.
TEST_F(QuaroChatManagerTest, AFileOutsideTheBufferFolderIsSentFromWhereItLies) {
  auto bob = start("bob", nullptr);  // started first: the buffer folder is in his work folder
  auto alice = start("alice", nullptr);
  const std::string buffer = work.file("bob") + "/chatbuffer";
  std::filesystem::create_directories(buffer);
  std::filesystem::create_directories(buffer + "2");
  std::filesystem::create_directories(work.file("bob") + "/mine");
  const std::string imageBytes = *quaro::QuaroChatImageUtil::pngData(
      quaro::QuaroChatImage{8, 6, std::vector<uint8_t>(8 * 6 * 4, 0x7f)});
  struct Case {
    const char* name;
    std::string path;
    std::string content;
    bool image;
  };
  const std::vector<Case> cases = {
      {"beside the buffer", buffer + "2/letter.txt", "a letter of the host's own", false},
      {"out of the buffer", buffer + "/../mine/photo.png", imageBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(c.path, std::ios::binary) << c.content;
    std::shared_ptr<QuaroChatMessageBody> body;
    if (c.image) {
      body = QuaroChatImageMessageBody::initWithLocalPath(c.path, "photo.png");
    } else {
      body = QuaroChatFileMessageBody::initWithLocalPath(c.path, "letter.txt");
    }
    auto sending = message("bob", "alice", body);
    const auto sent = send(*bob, sending);
    ASSERT_TRUE(sent.result.hasValue()) << sent.result.error().errorDescription();
    EXPECT_EQ(std::dynamic_pointer_cast<QuaroChatFileMessageBody>(sending->body())->localPath(), c.path);
    EXPECT_EQ(xqtest::readFile(c.path), c.content);
  }
}

// A file name on Linux need not be UTF-8. Its path reads "" through the public body, yet the
// file goes out with its bytes, and the receiver's copy, named after a display name that is not
// UTF-8 either, lands where the core body says.
TEST_F(QuaroChatManagerTest, AFileWhoseNamesAreNotUtf8IsSentAndDownloadedWithItsBytes) {
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", nullptr);
  auto alice = start("alice", aliceEvents);
  const std::string content(5000, 'q');
  const std::string path = work.file("caf\xe9.bin");
  std::ofstream(path, std::ios::binary) << content;

  auto sending = message("bob", "alice", QuaroChatFileMessageBody::initWithLocalPath(path, "r\xe9sum\xe9.t\xe9xt"));
  const auto sent = send(*bob, sending);
  ASSERT_TRUE(sent.result.hasValue()) << sent.result.error().errorDescription();
  auto sentFile = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(sending->body());
  EXPECT_EQ(QuaroChatCoreAccess::fileCoreBody(*sentFile)->localPath(), path);

  ASSERT_TRUE(aliceEvents->waitFor("received " + sending->messageId()));
  auto arrived = aliceEvents->received(sending->messageId());
  ASSERT_NE(arrived, nullptr);
  const auto downloaded = awaitOutcome<QuaroChatResult<MessagePtr>>(
      loop, [&](auto done) { chat(*alice)->downloadMessageAttachment(arrived, nullptr, done); });
  ASSERT_TRUE(downloaded.result.hasValue()) << downloaded.result.error().errorDescription();
  auto file = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(arrived->body());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
  EXPECT_EQ(file->localPath(), "");
  const std::string stored = QuaroChatCoreAccess::fileCoreBody(*file)->localPath();
  EXPECT_EQ(std::filesystem::path(stored).extension().string(), ".t\xe9xt");
  EXPECT_EQ(xqtest::readFile(stored), content);
}

// The host may read a message and its body while the library sends it: sending moves the file of
// the host's own body object out of the buffer folder, and puts in the body the server replaced,
// on library threads.
TEST_F(QuaroChatManagerTest, AHostReadsAMessageAndItsBodyWhileItIsSent) {
  service.chat().setAnswerScript([](const std::string&, const tenvik::pb::Meta& meta, tenvik::pb::CommSyncDL& answer) {
    if (meta.ns() == tenvik::pb::Meta::CHAT) {
      tenvik::pb::Meta* carried = answer.add_metas();
      *carried = meta;
      carried->set_meta(R"({"callback_replace":1})");
    }
    return true;
  });
  auto bob = start("bob", nullptr, options().setWorkPath(work.file("bob")).setUseReplacedMessageContents(true));
  auto sending = message("bob", "alice", QuaroChatFileMessageBody::initWithData(std::string(20000, 'z'), "z.txt"));
  const auto made = sending->body();
  std::atomic<bool> finished{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!finished.load()) {
      if (auto body = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(sending->body())) body->localPath();
      ++reads;
    }
  });
  const auto sent = send(*bob, sending);
  finished = true;
  reader.join();
  ASSERT_TRUE(sent.result.hasValue()) << sent.result.error().errorDescription();
  EXPECT_GT(reads.load(), 0);
  // The server's content is the body now; the file left the buffer folder.
  EXPECT_NE(sending->body(), made);
  auto file = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(made);
  EXPECT_EQ(std::filesystem::path(file->localPath()).parent_path(),
            std::filesystem::path(*chat(*bob)->getMessageAttachmentPath("alice")));
}

TEST_F(QuaroChatManagerTest, ThirtyTextsSentOneAfterAnotherArriveInTheOrderSent) {
  constexpr int kTexts = 30;
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", nullptr);
  auto alice = start("alice", aliceEvents);
  auto succeeded = std::make_shared<std::atomic<int>>(0);
  auto allSent = std::make_shared<std::promise<void>>();
  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; ++i) {
    texts.push_back("text " + std::to_string(i));
    // Sent without waiting, from one thread, as a host sends a burst.
    chat(*bob)->sendMessage(message("bob", "alice", QuaroChatTextMessageBody::initWithText(texts.back())), nullptr,
                            [succeeded, allSent](QuaroChatResult<MessagePtr> result) {
                              if (result.hasValue() && ++*succeeded == kTexts) allSent->set_value();
                            });
  }
  ASSERT_EQ(allSent->get_future().wait_for(30s), std::future_status::ready);
  std::vector<std::string> arrived;
  for (const auto& one : aliceEvents->arrivals(kTexts)) arrived.push_back(textOf(one));
  EXPECT_EQ(arrived, texts);
}

TEST_F(QuaroChatManagerTest, AVideoMessageArrivesWithItsThumbnail) {
  auto bobEvents = std::make_shared<ChatEvents>();
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", bobEvents);
  // The thumbnail is fetched below, not also by the automatic download beside it (whose own
  // start would leave the status at downloading after the first one ended).
  auto alice = start("alice", aliceEvents, options().setWorkPath(work.file("alice")).setAutoDownloadThumbnail(false));
  // Two seconds, red until the first second and green after it: the thumbnail is green.
  xqtest::TestVideoSpec clip;
  clip.colour = [](int index, int, int) { return index < 10 ? xqtest::TestRgb{220, 20, 20} : xqtest::TestRgb{20, 220, 20}; };
  const std::string videoPath = work.file("clip.mp4");
  ASSERT_TRUE(xqtest::writeTestVideo(videoPath, clip));
  const std::string videoBytes = xqtest::readFile(videoPath);

  auto body = QuaroChatVideoMessageBody::initWithLocalPath(videoPath, "clip.mp4");
  const std::string thumbnailBytes = xqtest::readFile(body->thumbnailLocalPath());
  ASSERT_FALSE(thumbnailBytes.empty());
  auto sending = message("bob", "alice", body);
  const auto sent = send(*bob, sending);
  ASSERT_TRUE(sent.result.hasValue()) << sent.result.error().errorDescription();
  EXPECT_FALSE(body->thumbnailRemotePath().empty());

  ASSERT_TRUE(aliceEvents->waitFor("received " + sending->messageId()));
  auto arrived = aliceEvents->received(sending->messageId());
  ASSERT_NE(arrived, nullptr);
  auto video = std::dynamic_pointer_cast<QuaroChatVideoMessageBody>(arrived->body());
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->thumbnailSize().width, 64);
  EXPECT_EQ(video->thumbnailSize().height, 48);
  const auto thumbnail = awaitOutcome<QuaroChatResult<MessagePtr>>(loop, [&](auto done) {
    chat(*alice)->downloadMessageThumbnail(arrived, nullptr, done);
  });
  ASSERT_TRUE(thumbnail.result.hasValue()) << thumbnail.result.error().errorDescription();
  EXPECT_EQ(video->thumbnailDownloadStatus(), QuaroChatDownloadStatus::Succeeded);
  EXPECT_EQ(xqtest::readFile(video->thumbnailLocalPath()), thumbnailBytes);
  const auto still = quaro::QuaroChatImageUtil::imageWithContentsOfFile(video->thumbnailLocalPath());
  ASSERT_TRUE(still.has_value());
  ASSERT_EQ(still->width, 64);
  ASSERT_EQ(still->height, 48);
  ASSERT_EQ(still->rgba.size(), size_t{64 * 48 * 4});
  const size_t middle = (size_t{24} * 64 + 32) * 4;
  EXPECT_GT(still->rgba[middle + 1], 150);  // green at the middle

  const auto downloaded = awaitOutcome<QuaroChatResult<MessagePtr>>(loop, [&](auto done) {
    chat(*alice)->downloadMessageAttachment(arrived, nullptr, done);
  });
  ASSERT_TRUE(downloaded.result.hasValue()) << downloaded.result.error().errorDescription();
  EXPECT_EQ(xqtest::readFile(video->localPath()), videoBytes);
}

// The core reports every download of a message through the one callback the last operation
// left on it: a thumbnail that arrives while the attachment is on its way is not the attachment's
// outcome, and its completion waits for the attachment itself.
TEST_F(QuaroChatManagerTest, AnAttachmentDownloadEndsWithItsOwnOutcomeNotTheThumbnails) {
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", nullptr);
  auto alice = start("alice", aliceEvents, options().setWorkPath(work.file("alice")).setAutoDownloadThumbnail(false));
  const std::string imageBytes = *quaro::QuaroChatImageUtil::pngData(
      quaro::QuaroChatImage{16, 12, std::vector<uint8_t>(16 * 12 * 4, 0x40)});
  auto sending = message("bob", "alice", QuaroChatImageMessageBody::initWithData(imageBytes, "pixel.png"));
  ASSERT_TRUE(send(*bob, sending).result.hasValue());
  ASSERT_TRUE(aliceEvents->waitFor("received " + sending->messageId()));
  const auto arrived = aliceEvents->received(sending->messageId());
  auto image = std::dynamic_pointer_cast<QuaroChatImageMessageBody>(arrived->body());
  ASSERT_NE(image, nullptr);
  ASSERT_FALSE(image->thumbnailLocalPath().empty());

  // Both downloads wait at the store until the test lets each go.
  service.files().holdDownload(uuidOf(image->thumbnailRemotePath()),
                               image->thumbnailRemotePath() == image->remotePath(), "thumbnail");
  service.files().holdDownload(uuidOf(image->remotePath()), false, "attachment");
  // A file already at the thumbnail's place: the thumbnail lands beside it, and the change of
  // path is reported to the delegates right after the thumbnail's outcome.
  const std::filesystem::path thumbnailPlace(image->thumbnailLocalPath());
  std::filesystem::create_directories(thumbnailPlace.parent_path());
  std::ofstream(thumbnailPlace) << "placeholder";
  ASSERT_TRUE(std::filesystem::exists(thumbnailPlace));
  const std::string changed = "attachment " + arrived->messageId();

  // Asked without a completion, the thumbnail's download tells the delegates when it starts, and
  // again when its file has landed: counted from before it starts, so that a start that reaches
  // the delegates late is not taken for the landing.
  const size_t changesBefore = aliceEvents->countOf(changed);
  chat(*alice)->downloadMessageThumbnail(arrived, nullptr, nullptr);
  ASSERT_TRUE(aliceEvents->waitForCount(changed, changesBefore + 1));
  ASSERT_TRUE(service.rest().waitForHeld("thumbnail", 1, 20s));
  auto attachmentLetGo = std::make_shared<std::atomic<bool>>(false);
  struct Ended {
    QuaroChatResult<MessagePtr> result;
    bool afterItsFile;
    QuaroChatDownloadStatus status;
  };
  auto ended = std::make_shared<std::promise<Ended>>();
  chat(*alice)->downloadMessageAttachment(
      arrived, nullptr, [image, attachmentLetGo, ended](QuaroChatResult<MessagePtr> result) {
        ended->set_value({std::move(result), attachmentLetGo->load(), image->downloadStatus()});
      });
  ASSERT_TRUE(service.rest().waitForHeld("attachment", 1, 20s));

  service.rest().release("thumbnail");
  ASSERT_TRUE(aliceEvents->waitForCount(changed, changesBefore + 2));
  *attachmentLetGo = true;
  service.rest().release("attachment");
  auto endedFuture = ended->get_future();
  const Ended outcome = valueWithin(endedFuture, 20s);
  ASSERT_TRUE(outcome.result.hasValue()) << outcome.result.error().errorDescription();
  EXPECT_TRUE(outcome.afterItsFile) << "ended with the thumbnail's outcome";
  EXPECT_EQ(outcome.status, QuaroChatDownloadStatus::Succeeded);
  EXPECT_EQ(image->thumbnailDownloadStatus(), QuaroChatDownloadStatus::Succeeded);
  // The picture as the store holds it (the sender compressed it before the upload).
  EXPECT_EQ(xqtest::readFile(image->localPath()), service.files().file(uuidOf(image->remotePath())).value_or("none"));
}

// bob asks downloads of files he sent himself (so marked downloaded) and logs out: two run,
// held at the file store (both workers of the queue), three wait behind them. Every completion
// is called once, failed. The files of the running ones say their download failed; the waiting
// ones, dropped with the login before they began, leave their files as they were.
TEST_F(QuaroChatManagerTest, AskedDownloadsOfOwnFilesALogoutDropsEachFailOnce) {
  constexpr int kHeld = 2;
  constexpr int kDownloads = 5;
  auto bob = start("bob", nullptr);
  std::vector<std::shared_ptr<QuaroChatFileMessageBody>> files;
  std::vector<MessagePtr> sent;
  for (int i = 0; i < kDownloads; ++i) {
    auto file = QuaroChatFileMessageBody::initWithData(std::string(1000 + i, 'f'), "own" + std::to_string(i) + ".bin");
    auto sending = message("bob", "alice", file);
    ASSERT_TRUE(send(*bob, sending).result.hasValue());
    ASSERT_EQ(file->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
    if (i < kHeld) service.files().holdDownload(uuidOf(file->remotePath()), false, "own");
    files.push_back(file);
    sent.push_back(sending);
  }
  auto calls = std::make_shared<std::vector<std::atomic<int>>>(kDownloads);
  std::vector<std::future<QuaroChatResult<MessagePtr>>> ends;
  const auto ask = [&](int i) {
    auto promise = std::make_shared<std::promise<QuaroChatResult<MessagePtr>>>();
    ends.push_back(promise->get_future());
    chat(*bob)->downloadMessageAttachment(sent[i], nullptr, [calls, promise, i](QuaroChatResult<MessagePtr> result) {
      if ((*calls)[i]++ == 0) promise->set_value(std::move(result));
    });
  };
  for (int i = 0; i < kHeld; ++i) ask(i);
  ASSERT_TRUE(service.rest().waitForHeld("own", kHeld, 20s));
  for (int i = kHeld; i < kDownloads; ++i) ask(i);
  ASSERT_FALSE(bob->logout(false));
  service.rest().release("own");
  for (int i = 0; i < kDownloads; ++i) {
    SCOPED_TRACE("download " + std::to_string(i));
    EXPECT_FALSE(valueWithin(ends[i], 20s).hasValue());
    EXPECT_EQ(files[i]->downloadStatus(),
              i < kHeld ? QuaroChatDownloadStatus::Failed : QuaroChatDownloadStatus::Succeeded);
  }
  bob.reset();
  for (int i = 0; i < kDownloads; ++i) EXPECT_EQ((*calls)[i].load(), 1) << "download " << i;
}

TEST_F(QuaroChatManagerTest, ReadReceiptsReachTheSender) {
  auto bobEvents = std::make_shared<ChatEvents>();
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", bobEvents);
  auto alice = start("alice", aliceEvents);
  std::vector<std::string> ids;
  for (const char* text : {"one", "two"}) {
    auto sending = message("bob", "alice", QuaroChatTextMessageBody::initWithText(text));
    ASSERT_TRUE(send(*bob, sending).result.hasValue());
    ids.push_back(sending->messageId());
    ASSERT_TRUE(aliceEvents->waitFor("received " + ids.back()));
  }

  // By message object and by id: each receipt's completion confirms the local checks.
  const auto byObject = awaitOutcome<QuaroChatResult<MessagePtr>>(
      loop, [&](auto done) { chat(*alice)->sendMessageReadAck(aliceEvents->received(ids[0]), done); });
  EXPECT_TRUE(byObject.result.hasValue());
  EXPECT_TRUE(byObject.onLoop);
  ASSERT_TRUE(bobEvents->waitFor("read " + ids[0]));
  const auto byId = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*alice)->sendMessageReadAck(ids[1], "bob", done); });
  EXPECT_FALSE(byId.result);
  ASSERT_TRUE(bobEvents->waitFor("read " + ids[1]));

  const auto conversation = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*alice)->ackConversationRead("bob", done); });
  EXPECT_FALSE(conversation.result) << conversation.result->errorDescription();
  ASSERT_TRUE(bobEvents->waitFor("conversation read alice bob"));

  // Receipts the checks refuse.
  struct Refused {
    const char* name;
    std::string messageId;
    int32_t code;
    const char* text;
  };
  const std::vector<Refused> refusals = {
      {"empty id", "", 500, "Invalid messageId"},
      {"unknown id", "no-such-message", 500, "The message was not found"},
  };
  for (const Refused& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const auto refused = awaitOutcome<std::optional<QuaroChatError>>(
        loop, [&](auto done) { chat(*alice)->sendMessageReadAck(refusal.messageId, "bob", done); });
    ASSERT_TRUE(refused.result);
    EXPECT_EQ(refused.result->rawCode(), refusal.code);
    EXPECT_EQ(refused.result->errorDescription(), refusal.text);
  }
  // The sender's own message needs no receipt; by id that is a wrong direction.
  const auto own = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*bob)->sendMessageReadAck(ids[0], "alice", done); });
  ASSERT_TRUE(own.result);
  EXPECT_EQ(own.result->errorDescription(), "The message direction is incorrect");
  const auto group = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*alice)->sendGroupMessageReadAck(ids[0], "group", "seen", done); });
  ASSERT_TRUE(group.result);
  EXPECT_EQ(group.result->errorDescription(), "The message type is incorrect");
  EXPECT_EQ(bobEvents->offLoop.load(), 0);
}

TEST_F(QuaroChatManagerTest, ReadReceiptsTurnedOffBeforeStartStayOff) {
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", nullptr);
  auto alice = start("alice", aliceEvents, options().setWorkPath(work.file("alice")).setEnableRequireReadAck(false));
  auto sending = message("bob", "alice", QuaroChatTextMessageBody::initWithText("one"));
  ASSERT_TRUE(send(*bob, sending).result.hasValue());
  ASSERT_TRUE(aliceEvents->waitFor("received " + sending->messageId()));

  const auto byId = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*alice)->sendMessageReadAck(sending->messageId(), "bob", done); });
  ASSERT_TRUE(byId.result);
  EXPECT_EQ(byId.result->errorDescription(), "chat option reqire ack set to false. skip send out ask msg read");
  const auto byObject = awaitOutcome<QuaroChatResult<MessagePtr>>(loop, [&](auto done) {
    chat(*alice)->sendMessageReadAck(aliceEvents->received(sending->messageId()), done);
  });
  EXPECT_FALSE(byObject.result.hasValue());
}

TEST_F(QuaroChatManagerTest, AnEditAndARecallAreSeenByTheOtherSide) {
  auto bobEvents = std::make_shared<ChatEvents>();
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", bobEvents);
  auto alice = start("alice", aliceEvents);
  auto sending = message("bob", "alice", QuaroChatTextMessageBody::initWithText("helo"));
  ASSERT_TRUE(send(*bob, sending).result.hasValue());
  const std::string id = sending->messageId();
  ASSERT_TRUE(aliceEvents->waitFor("received " + id));

  const auto edited = awaitOutcome<QuaroChatResult<MessagePtr>>(loop, [&](auto done) {
    chat(*bob)->modifyMessage(id, QuaroChatTextMessageBody::initWithText("hello"), done);
  });
  ASSERT_TRUE(edited.result.hasValue()) << edited.result.error().errorDescription();
  EXPECT_EQ(textOf(edited.result.value()), "hello");
  ASSERT_TRUE(aliceEvents->waitFor("edited " + id + " hello by bob")) << ::testing::PrintToString(aliceEvents->lines());
  // Only the sender edits a one-to-one message.
  const auto notHers = awaitOutcome<QuaroChatResult<MessagePtr>>(loop, [&](auto done) {
    chat(*alice)->modifyMessage(id, QuaroChatTextMessageBody::initWithText("hacked"), done);
  });
  ASSERT_FALSE(notHers.result.hasValue());
  EXPECT_EQ(notHers.result.error().rawCode(), 210);

  const auto recalled = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*bob)->recallMessageWithMessageId(id, "oops", done); });
  EXPECT_FALSE(recalled.result) << recalled.result->errorDescription();
  EXPECT_TRUE(recalled.onLoop);
  ASSERT_TRUE(aliceEvents->waitFor("recalled " + id + " by bob"));
  const auto again = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*bob)->recallMessageWithMessageId(id, done); });
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.result->errorDescription(), "The message was not found");
}

TEST_F(QuaroChatManagerTest, ReactionQueriesTheCoreRefusesCompleteWithItsErrorAlone) {
  auto alice = start("alice", nullptr);
  const auto listed = awaitOutcome<QuaroChatResult<std::map<std::string, std::vector<std::shared_ptr<QuaroChatMessageReaction>>>>>(
      loop, [&](auto done) { chat(*alice)->getReactionList({}, "", QuaroChatType::Chat, done); });
  ASSERT_FALSE(listed.result.hasValue());
  EXPECT_EQ(listed.result.error().rawCode(), 110);
  EXPECT_EQ(listed.result.error().errorDescription(), "'messageIdList' can not be null");
  EXPECT_TRUE(listed.onLoop);
  const auto detail = awaitOutcome<QuaroChatResult<QuaroChatMessageReactionDetail>>(
      loop, [&](auto done) { chat(*alice)->getReactionDetail("m1", "x", "", 0, done); });
  ASSERT_FALSE(detail.result.hasValue());
  EXPECT_EQ(detail.result.error().rawCode(), 110);
  EXPECT_EQ(detail.result.error().errorDescription(), "'pageSize' must large then 0");
  EXPECT_TRUE(detail.onLoop);
}

// The server answers a reaction list for every message id asked: ids that are not UTF-8 are left
// out of the host's map (read as "", every such id would share one entry).
TEST_F(QuaroChatManagerTest, ReactionListsLeaveOutMessageIdsThatAreNotUtf8) {
  answerMarksAsLoneSurrogates(service);
  const std::string broken = kLoneSurrogateMark;
  auto alice = start("alice", nullptr);
  const auto listed = awaitOutcome<QuaroChatResult<std::map<std::string, std::vector<std::shared_ptr<QuaroChatMessageReaction>>>>>(
      loop, [&](auto done) { chat(*alice)->getReactionList({"m" + broken, "n" + broken, "m1"}, "", QuaroChatType::Chat, done); });
  ASSERT_TRUE(listed.result.hasValue()) << listed.result.error().errorDescription();
  std::vector<std::string> ids;
  for (const auto& [id, reactions] : listed.result.value()) ids.push_back(id);
  EXPECT_EQ(ids, std::vector<std::string>{"m1"});
}

TEST_F(QuaroChatManagerTest, AReactionAddedAndRemovedIsSeenByTheOtherSide) {
  auto bobEvents = std::make_shared<ChatEvents>();
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", bobEvents);
  auto alice = start("alice", aliceEvents);
  auto sending = message("bob", "alice", QuaroChatTextMessageBody::initWithText("lunch?"));
  ASSERT_TRUE(send(*bob, sending).result.hasValue());
  const std::string id = sending->messageId();
  ASSERT_TRUE(aliceEvents->waitFor("received " + id));
  const std::string thumbsUp = "\xF0\x9F\x91\x8D";

  const auto added = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*alice)->addReaction(thumbsUp, id, done); });
  EXPECT_FALSE(added.result) << added.result->errorDescription();
  EXPECT_TRUE(added.onLoop);
  ASSERT_TRUE(bobEvents->waitFor("reactions " + id + ": " + thumbsUp + " x1"));
  // The sender's copy knows who reacted; the reacting side counts the reaction as its own.
  auto bobsCopy = chat(*bob)->getMessageWithMessageId(id);
  ASSERT_NE(bobsCopy, nullptr);
  ASSERT_NE(bobsCopy->getReaction(thumbsUp), nullptr);
  EXPECT_EQ(bobsCopy->getReaction(thumbsUp)->userList(), std::vector<std::string>{"alice"});
  EXPECT_FALSE(bobsCopy->getReaction(thumbsUp)->isAddedBySelf());
  EXPECT_TRUE(chat(*alice)->getMessageWithMessageId(id)->getReaction(thumbsUp)->isAddedBySelf());
  const auto listed = awaitOutcome<QuaroChatResult<std::map<std::string, std::vector<std::shared_ptr<QuaroChatMessageReaction>>>>>(
      loop, [&](auto done) { chat(*bob)->getReactionList({id}, "", QuaroChatType::Chat, done); });
  ASSERT_TRUE(listed.result.hasValue()) << listed.result.error().errorDescription();
  ASSERT_EQ(listed.result.value().count(id), 1u);
  ASSERT_EQ(listed.result.value().at(id).size(), 1u);
  EXPECT_EQ(listed.result.value().at(id)[0]->reaction(), thumbsUp);
  EXPECT_EQ(listed.result.value().at(id)[0]->count(), 1u);
  const auto twice = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*alice)->addReaction(thumbsUp, id, done); });
  EXPECT_TRUE(twice.result);

  const auto removed = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*alice)->removeReaction(thumbsUp, id, done); });
  EXPECT_FALSE(removed.result) << removed.result->errorDescription();
  ASSERT_TRUE(bobEvents->waitFor("reactions " + id + ": " + thumbsUp + " x0"));
  EXPECT_EQ(chat(*bob)->getMessageWithMessageId(id)->getReaction(thumbsUp), nullptr);
  const auto empty = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*alice)->addReaction("", id, done); });
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(empty.result->rawCode(), 110);
  EXPECT_EQ(bobEvents->offLoop.load(), 0);
}

// A host that, told of a reaction change, adds its own reaction to the same message and reads the
// reactions (those of the change and the message's live ones) until that add has completed: the
// library writes the same records meanwhile, on its own threads.
class ReactionReader : public QuaroChatManagerDelegate {
 public:
  // |addOwn| adds the host's reaction and calls the function it gets once that add completed.
  ReactionReader(std::function<void(std::function<void()>)> addOwn, MessagePtr message, std::string reaction)
      : mAddOwn(std::move(addOwn)), mMessage(std::move(message)), mReaction(std::move(reaction)) {}
  void messageReactionDidChange(const std::vector<std::shared_ptr<QuaroChatMessageReactionChange>>& changes) override {
    if (mStarted.exchange(true)) return;
    auto added = std::make_shared<std::atomic<bool>>(false);
    mAddOwn([added] { *added = true; });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!*added && std::chrono::steady_clock::now() < deadline) {
      for (const auto& change : changes) {
        for (const auto& reaction : change->reactions()) {
          mCounted += reaction->count() + reaction->userList().value_or(std::vector<std::string>()).size();
        }
      }
      if (const auto live = mMessage->getReaction(mReaction)) {
        mCounted += live->count() + live->userList().value_or(std::vector<std::string>()).size();
      }
    }
    const auto live = mMessage->getReaction(mReaction);
    mSeen.set_value(live ? live->userList().value_or(std::vector<std::string>()) : std::vector<std::string>());
  }
  // The users of the live reaction once the own add completed (or at the deadline).
  std::future<std::vector<std::string>> seen() { return mSeen.get_future(); }

 private:
  std::function<void(std::function<void()>)> mAddOwn;
  MessagePtr mMessage;
  std::string mReaction;
  std::atomic<bool> mStarted{false};
  size_t mCounted = 0;
  std::promise<std::vector<std::string>> mSeen;
};

TEST_F(QuaroChatManagerTest, AHostReadsAChangesReactionsWhileItsOwnReactionIsAdded) {
  // The reader runs on a loop of its own, so it can read on while the add's completion reaches
  // the host's loop.
  HostLoop readerLoop;
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", nullptr);
  auto alice = start("alice", aliceEvents);
  auto sending = message("bob", "alice", QuaroChatTextMessageBody::initWithText("lunch?"));
  ASSERT_TRUE(send(*bob, sending).result.hasValue());
  const std::string id = sending->messageId();
  ASSERT_TRUE(aliceEvents->waitFor("received " + id));
  const std::string thumbsUp = "\xF0\x9F\x91\x8D";

  auto aliceChat = chat(*alice);
  auto reader = std::make_shared<ReactionReader>(
      [aliceChat, thumbsUp, id](std::function<void()> done) {
        aliceChat->addReaction(thumbsUp, id, [done](std::optional<QuaroChatError>) { done(); });
      },
      aliceEvents->received(id), thumbsUp);
  aliceChat->addDelegate(reader, readerLoop.executor());
  auto seen = reader->seen();
  const auto added = awaitOutcome<std::optional<QuaroChatError>>(
      loop, [&](auto done) { chat(*bob)->addReaction(thumbsUp, id, done); });
  EXPECT_FALSE(added.result) << added.result->errorDescription();
  const auto users = valueWithin(seen, 30s);
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.front(), "bob");
  EXPECT_NE(std::find(users.begin(), users.end(), "alice"), users.end()) << ::testing::PrintToString(users);
}

TEST_F(QuaroChatManagerTest, TheShortFactorySendsAsTheLoggedInUserAndReactionChangesComeUnderThePeer) {
  auto bobEvents = std::make_shared<ChatEvents>();
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", bobEvents);
  // Made before anybody of the last client started logged in: no sender yet.
  auto alice = start("alice", aliceEvents, options().setWorkPath(work.file("alice")), false);
  EXPECT_EQ(QuaroChatMessage::initWithConversationID("bob", QuaroChatTextMessageBody::initWithText("x"), {})->from(), "");
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());

  // The short factory takes the sender from the logged-in user, and the server takes the message.
  auto sending = QuaroChatMessage::initWithConversationID("bob", QuaroChatTextMessageBody::initWithText("hi"), {});
  EXPECT_EQ(sending->from(), "alice");
  EXPECT_EQ(sending->to(), "bob");
  EXPECT_EQ(sending->conversationId(), "bob");
  const auto sent = send(*alice, sending);
  ASSERT_TRUE(sent.result.hasValue()) << sent.result.error().errorDescription();
  const std::string id = sending->messageId();
  ASSERT_TRUE(bobEvents->waitFor("received " + id));
  EXPECT_EQ(bobEvents->received(id)->from(), "alice");

  // A reaction change is told under the conversation with the peer on each side, whichever
  // client of the process started last.
  struct Case {
    QuaroChatClient* reacting;
    std::shared_ptr<ChatEvents> watching;
    std::string reaction;
    std::string conversation;
  };
  const Case cases[] = {{bob.get(), aliceEvents, "\xF0\x9F\x91\x8D", "bob"},
                        {alice.get(), bobEvents, "\xE2\x9D\xA4", "alice"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    const auto added = awaitOutcome<std::optional<QuaroChatError>>(
        loop, [&](auto done) { chat(*c.reacting)->addReaction(c.reaction, id, done); });
    ASSERT_FALSE(added.result) << added.result->errorDescription();
    EXPECT_TRUE(c.watching->waitFor("reaction change of " + id + " in " + c.conversation))
        << ::testing::PrintToString(c.watching->lines());
  }
}

TEST_F(QuaroChatManagerTest, ImportedAndUpdatedMessagesAreStored) {
  auto alice = start("alice", nullptr);
  auto imported = message("bob", "alice", QuaroChatTextMessageBody::initWithText("from the old phone"));
  imported->setMessageId("imported-1");
  imported->setDirection(QuaroChatMessageDirection::Receive);
  EXPECT_FALSE(chat(*alice)->importMessages({}));
  EXPECT_FALSE(chat(*alice)->importMessages({imported}));
  auto stored = chat(*alice)->getMessageWithMessageId("imported-1");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(textOf(stored), "from the old phone");
  EXPECT_EQ(stored->from(), "bob");

  imported->setExt({{"mood", QuaroChatValue("happy")}});
  const auto updated = awaitOutcome<QuaroChatResult<MessagePtr>>(
      loop, [&](auto done) { chat(*alice)->updateMessage(imported, done); });
  ASSERT_TRUE(updated.result.hasValue()) << updated.result.error().errorDescription();
  EXPECT_EQ(updated.result.value(), imported);
  const auto ext = chat(*alice)->getMessageWithMessageId("imported-1")->ext();
  ASSERT_TRUE(ext && ext->count("mood") == 1u);
  EXPECT_EQ(ext->at("mood").stringValue(), "happy");
  const auto nothing = awaitOutcome<QuaroChatResult<MessagePtr>>(
      loop, [&](auto done) { chat(*alice)->updateMessage(nullptr, done); });
  ASSERT_FALSE(nothing.result.hasValue());
  EXPECT_EQ(nothing.result.error().errorDescription(), "Invalid message");
}

TEST(QuaroChatManagerLifeTest, EditsWhoseManagerIsGoneFailTheirFirstCheckAndServerConversationFormsHoldIt) {
  DrainedMainQueue mainQueue;
  HeldQueue held;
  auto manager = std::make_shared<quaro::QuaroChatManager>(
      [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
  quaro::QuaroChatManagerPeer::setWorkQueue(*manager, held.queue());
  CompletionRecorder recorder;
  auto record = [&recorder](const std::string& name) { return recorder.record(name); };
  // The server conversation forms hold the manager until their work has run (queued first, they
  // run first and let it go).
  manager->pinConversation("bob", true, record("pin"));
  manager->deleteServerConversation("bob", QuaroChatConversationType::Chat, false, record("server deletion"));
  // So do the edits that need only the core.
  manager->ackConversationRead("bob", record("conversation receipt"));
  manager->recallMessageWithMessageId("m1", record("recall by id"));
  manager->modifyMessage("m1", QuaroChatTextMessageBody::initWithText("new"), record("modify"));
  const auto message = QuaroChatMessage::initWithConversationID("bob", "alice", "bob", nullptr, {});
  manager->importMessages({message}, record("import"));
  manager->updateMessage(message, record("update"));
  manager->updateMessage(MessagePtr(), record("update nothing"));
  manager->sendMessageReadAck(message, record("receipt"));
  manager->sendMessageReadAck(MessagePtr(), record("receipt of nothing"));
  manager->sendMessageReadAck("m1", "bob", record("receipt by id"));
  manager->sendMessageReadAck("", "bob", record("receipt without id"));
  manager->sendGroupMessageReadAck("m1", "g1", "", record("group receipt"));
  manager->recallMessage(message, record("recall"));
  // Pinning a message does not hold the manager: gone, it answers an error, never a success
  // without a message.
  manager->pinMessage("m1", record("pin message"));
  manager->unpinMessage("m1", record("unpin message"));
  manager.reset();
  held.runAll();
  // Every completion was queued on the main queue while the work ran: one pass through it runs them.
  mainQueue.drain();

  const QuaroChatError notLogin(QuaroChatErrorCode::UserNotLogin, "Not login");
  const QuaroChatError invalidMessage(QuaroChatErrorCode::MessageInvalid, "Invalid message");
  const QuaroChatError invalidId(QuaroChatErrorCode::MessageInvalid, "Invalid messageId");
  const std::map<std::string, std::optional<QuaroChatError>> expected = {
      {"import", notLogin},
      {"update", notLogin},
      {"update nothing", invalidMessage},
      {"receipt", notLogin},
      {"receipt of nothing", invalidMessage},
      {"receipt by id", notLogin},
      {"receipt without id", invalidId},
      {"group receipt", notLogin},
      {"recall", QuaroChatError(QuaroChatErrorCode::MessageInvalid, "The message was not found")},
      {"pin", QuaroChatError(QuaroChatErrorCode::GeneralError, "The SDK has shut down.")},
      {"server deletion", QuaroChatError(QuaroChatErrorCode::GeneralError, "The SDK has shut down.")},
      {"conversation receipt", QuaroChatError(QuaroChatErrorCode::GeneralError, "The SDK has shut down.")},
      {"recall by id", QuaroChatError(QuaroChatErrorCode::GeneralError, "The SDK has shut down.")},
      {"modify", QuaroChatError(QuaroChatErrorCode::GeneralError, "The SDK has shut down.")},
      {"pin message", QuaroChatError(QuaroChatErrorCode::GeneralError, "The chat manager is gone.")},
      {"unpin message", QuaroChatError(QuaroChatErrorCode::GeneralError, "The chat manager is gone.")},
  };
  EXPECT_EQ(recorder.outcomes(), expected);
}

TEST_F(QuaroChatManagerTest, AMessageRefusedBeforeTheCoreEndsFailedWithItsError) {
  auto bob = start("bob", nullptr, options().setWorkPath(work.file("bob")), false);
  struct Refusal {
    const char* name;
    MessagePtr message;
    int32_t code;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {"no message", nullptr, 500, "Invalid message"},
      {"logged out", message("bob", "alice", QuaroChatTextMessageBody::initWithText("early")), 201, "Not login"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const auto outcome = send(*bob, refusal.message);
    ASSERT_FALSE(outcome.result.hasValue());
    EXPECT_TRUE(outcome.onLoop);
    EXPECT_EQ(outcome.result.error().rawCode(), refusal.code);
    EXPECT_EQ(outcome.result.error().errorDescription(), refusal.text);
    if (refusal.message) {
      EXPECT_EQ(refusal.message->status(), QuaroChatMessageStatus::Failed);
    }
  }
}

// Counts the connection's drops.
class ConnectionDrops : public QuaroChatClientDelegate {
 public:
  void connectionStateDidChange(QuaroChatConnectionState state) override {
    if (state == QuaroChatConnectionState::Disconnected) ++drops;
  }
  std::atomic<int> drops{0};
};

// A text no frame can carry is refused at once with the size that fits, while the connection
// stays up and the texts around it arrive.
TEST_F(QuaroChatManagerTest, ATextTooLongForAFrameIsRefusedAndTheConnectionKeepsCarrying) {
  auto bobEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", bobEvents);
  auto drops = std::make_shared<ConnectionDrops>();
  auto alice = start("alice", nullptr, options().setWorkPath(work.file("alice")), false);
  alice->addDelegate(drops);
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());

  constexpr int kTexts = 10;
  std::vector<std::future<QuaroChatResult<MessagePtr>>> small;
  std::vector<std::future<QuaroChatResult<MessagePtr>>> large;
  const auto sendText = [&](std::string text) {
    auto promise = std::make_shared<std::promise<QuaroChatResult<MessagePtr>>>();
    auto future = promise->get_future();
    chat(*alice)->sendMessage(message("alice", "bob", QuaroChatTextMessageBody::initWithText(std::move(text))),
                              nullptr, [promise](QuaroChatResult<MessagePtr> result) { promise->set_value(result); });
    return future;
  };
  // Over the cap as it stands, and over it only once the payload is encrypted and encoded.
  for (const size_t size : {size_t{17} << 20, size_t{13} << 20}) {
    for (int i = 0; i < kTexts / 2; ++i) small.push_back(sendText("small " + std::to_string(small.size())));
    large.push_back(sendText(std::string(size, 'x')));
  }
  std::string fits;
  for (auto& future : large) {
    const auto result = valueWithin(future, 20s);
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error().rawCode(), 510);
    const std::string text = result.error().errorDescription();
    EXPECT_NE(text.find("exceeds limit"), std::string::npos) << text;
    const size_t at = text.find("a text of at most ");
    ASSERT_NE(at, std::string::npos) << text;
    fits = text.substr(at + 18, text.find(' ', at + 18) - at - 18);
  }
  for (auto& future : small) EXPECT_TRUE(valueWithin(future, 20s).hasValue());
  std::vector<std::string> arrived;
  for (const auto& one : bobEvents->arrivals(kTexts)) arrived.push_back(textOf(one));
  ASSERT_EQ(arrived.size(), size_t{kTexts});
  EXPECT_EQ(arrived.front(), "small 0");
  EXPECT_EQ(drops->drops.load(), 0);

  // Four bytes go out for every three of an encrypted payload, so about three quarters of the
  // 16 MiB frame remain for the text.
  const size_t largest = std::stoul(fits);
  EXPECT_GT(largest, (size_t{12} << 20) - 8192);
  EXPECT_LT(largest, size_t{12} << 20);
}

// The store failures the host hears of: the messages' ids and the error codes.
class StoreFailures : public QuaroChatManagerDelegate {
 public:
  void messagesDidFailToStore(const MessageList& messages, const QuaroChatError& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& message : messages) ids.push_back(message->messageId());
    codes.push_back(error.rawCode());
    changed.notify_all();
  }
  size_t waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 15s, [&] { return ids.size() >= count; });
    return ids.size();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ids;
  std::vector<int32_t> codes;
};

// While bob's disk is full, what he receives reaches his host, which also hears that the store
// refused it, what follows waits at the service, and his own send fails with the store's error
// without going out; once there is space again everything is stored, and it is all there after a
// new login.
TEST_F(QuaroChatManagerTest, MessagesAFullDiskRefusesAreReportedAndStoredOnceThereIsSpace) {
  xqtest::SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  constexpr size_t kTexts = 20;
  auto bobEvents = std::make_shared<ChatEvents>();
  auto failures = std::make_shared<StoreFailures>();
  auto bob = start("bob", bobEvents, options().setWorkPath(disk.file("bob")));
  chat(*bob)->addDelegate(failures);
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto alice = start("alice", aliceEvents);
  const auto text = [&](QuaroChatClient& from, const std::string& fromUser, const std::string& toUser,
                        const std::string& body) {
    return send(from, message(fromUser, toUser, QuaroChatTextMessageBody::initWithText(body))).result;
  };
  ASSERT_TRUE(text(*alice, "alice", "bob", "before").hasValue());
  ASSERT_EQ(bobEvents->arrivals(1).size(), 1u);

  const std::string before = bobEvents->arrivals(1).front()->messageId();
  ASSERT_TRUE(disk.fill());
  for (size_t i = 0; i < kTexts; ++i) ASSERT_TRUE(text(*alice, "alice", "bob", "full " + std::to_string(i)).hasValue());
  // A write may still fit into room an earlier failed write left in the store's log: at least one
  // is refused, and every refusal is of a text received while the disk was full, which reached
  // the host all the same.
  ASSERT_GE(failures->waitFor(1), 1u);
  std::vector<std::string> refusedIds;
  {
    std::lock_guard<std::mutex> lock(failures->mutex);
    for (const int32_t code : failures->codes) EXPECT_EQ(code, static_cast<int32_t>(QuaroChatErrorCode::DatabaseError));
    refusedIds = failures->ids;
  }
  for (const auto& id : refusedIds) {
    EXPECT_NE(id, before);
    EXPECT_TRUE(bobEvents->waitFor("received " + id)) << id;
  }
  // Long enough to need new space: the room a failed write left in the store's log would hold a
  // short one.
  const auto refused = text(*bob, "bob", "alice", std::string(1 << 20, 'n'));
  ASSERT_FALSE(refused.hasValue());
  EXPECT_EQ(refused.error().code(), QuaroChatErrorCode::DatabaseError);

  disk.free();
  ASSERT_TRUE(text(*alice, "alice", "bob", "after").hasValue());
  ASSERT_EQ(bobEvents->arrivals(kTexts + 2).size(), kTexts + 2);
  EXPECT_TRUE(aliceEvents->arrivals(0).empty()) << "bob's refused text went out";
  for (bool relogin : {false, true}) {
    SCOPED_TRACE(relogin ? "after a new login" : "at once");
    if (relogin) {
      ASSERT_FALSE(bob->logout(false));
      ASSERT_TRUE(bob->loginWithUsername("bob", "bob-password").hasValue());
    }
    auto conversation = chat(*bob)->getConversation("alice", QuaroChatConversationType::Chat, false);
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->messagesCount(), static_cast<int32_t>(kTexts + 2));
  }
}

// The store's write-ahead log is folded back into its database by size: on a small disk hundreds
// of sends leave the room the messages need, and once a write refused for want of space is
// followed by one that succeeds, the log gives its room back.
TEST_F(QuaroChatManagerTest, TheStoresLogLeavesASmallDiskRoomForTheMessages) {
  constexpr int kSends = 300;
  xqtest::SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  auto bob = start("bob", nullptr, options().setWorkPath(disk.file("bob")));
  const auto text = [&](const std::string& body) {
    return send(*bob, message("bob", "alice", QuaroChatTextMessageBody::initWithText(body))).result;
  };
  // The bytes of the store's logs on the disk.
  const auto logBytes = [&] {
    uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(disk.path())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 7 && name.compare(name.size() - 7, 7, ".db-wal") == 0) bytes += entry.file_size();
    }
    return bytes;
  };
  for (int i = 0; i < kSends; ++i) {
    const auto sent = text("text " + std::to_string(i));
    ASSERT_TRUE(sent.hasValue()) << "send " << i << ": " << sent.error().errorDescription();
  }
  EXPECT_LE(logBytes(), uintmax_t{5} << 20);

  ASSERT_TRUE(disk.fill());
  // Longer than the log holds: it needs new space, which the full disk refuses.
  const auto refused = text(std::string(6 << 20, 'n'));
  ASSERT_FALSE(refused.hasValue());
  EXPECT_EQ(refused.error().code(), QuaroChatErrorCode::DatabaseError);
  disk.free();
  const auto sent = text("after");
  ASSERT_TRUE(sent.hasValue()) << sent.error().errorDescription();
  EXPECT_LT(logBytes(), uintmax_t{512} << 10);
}

// A download onto a full disk fails and says that the disk is full, whether the disk refused the
// download itself (staged there) or its move into the attachment folder (staged elsewhere);
// once there is space again the same download succeeds.
TEST_F(QuaroChatManagerTest, ADownloadOntoAFullDiskSaysTheDiskIsFull) {
  xqtest::SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  auto aliceEvents = std::make_shared<ChatEvents>();
  auto alice = start("alice", aliceEvents, options().setWorkPath(disk.file("alice")));
  auto bob = start("bob", nullptr);
  std::string content(512 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  auto& http = tenvik::QuaroChatHTTPRequestManager::sharedManager();
  const auto settings = http.settings();
  const std::shared_ptr<void> restore(nullptr, [&](void*) { http.setSettings(settings); });
  std::filesystem::create_directory(disk.file("staging"));
  for (const bool stagedOnTheDisk : {false, true}) {
    SCOPED_TRACE(stagedOnTheDisk ? "staged on the full disk" : "staged elsewhere");
    auto staging = settings;
    if (stagedOnTheDisk) staging.temporaryFolder = disk.file("staging");
    http.setSettings(staging);
    auto sending = message("bob", "alice", QuaroChatFileMessageBody::initWithData(content, "large.bin"));
    ASSERT_TRUE(send(*bob, sending).result.hasValue());
    ASSERT_TRUE(aliceEvents->waitFor("received " + sending->messageId()));
    const auto arrived = aliceEvents->received(sending->messageId());
    ASSERT_NE(arrived, nullptr);
    const auto download = [&] {
      return awaitOutcome<QuaroChatResult<MessagePtr>>(
          loop, [&](auto done) { chat(*alice)->downloadMessageAttachment(arrived, nullptr, done); });
    };

    ASSERT_TRUE(disk.fill());
    const auto refused = download();
    disk.free();
    ASSERT_FALSE(refused.result.hasValue());
    EXPECT_EQ(refused.result.error().code(), QuaroChatErrorCode::FileDownloadFailed);
    EXPECT_NE(refused.result.error().errorDescription().find("No space left"), std::string::npos)
        << refused.result.error().errorDescription();

    const auto downloaded = download();
    ASSERT_TRUE(downloaded.result.hasValue()) << downloaded.result.error().errorDescription();
    auto file = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(arrived->body());
    EXPECT_EQ(xqtest::readFile(file->localPath()), content);
  }
}

// A conversation bob first meets while his disk is full (the store refuses its row) is written
// with its messages once there is space: a client started afresh lists it with all of them.
TEST_F(QuaroChatManagerTest, AConversationFirstMetOnAFullDiskIsListedAfterARestart) {
  xqtest::SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  constexpr int32_t kTexts = 5;
  auto bobEvents = std::make_shared<ChatEvents>();
  auto failures = std::make_shared<StoreFailures>();
  auto bob = start("bob", bobEvents, options().setWorkPath(disk.file("bob")));
  chat(*bob)->addDelegate(failures);
  auto alice = start("alice", nullptr);
  const auto text = [&](const std::string& body) {
    return send(*alice, message("alice", "bob", QuaroChatTextMessageBody::initWithText(body))).result;
  };
  ASSERT_TRUE(disk.fill());
  for (int32_t i = 0; i < kTexts; ++i) ASSERT_TRUE(text("full " + std::to_string(i)).hasValue());
  ASSERT_GE(failures->waitFor(1), 1u);
  disk.free();
  const auto after = text("after");
  ASSERT_TRUE(after.hasValue());
  ASSERT_TRUE(bobEvents->waitFor("received " + after.value()->messageId()));

  bob.reset();  // the application quits
  bob = start("bob", nullptr, options().setWorkPath(disk.file("bob")));
  auto conversation = chat(*bob)->getConversation("alice", QuaroChatConversationType::Chat, false);
  ASSERT_TRUE(conversation) << "the conversation first met on the full disk is gone";
  EXPECT_EQ(conversation->messagesCount(), kTexts + 1);
}

std::string peerEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The options of a client in a peer process: the loopback service the test names.
QuaroChatOptions peerOptions() {
  return loopbackClientOptions(peerEnv("QC_PEER_WORK"), static_cast<uint16_t>(std::stoi(peerEnv("QC_PEER_CHAT_PORT"))),
                               peerEnv("QC_PEER_REST_URL"));
}

void peerEvent(const std::string& line) {
  std::printf("PEER-EVENT %s\n", line.c_str());
  std::fflush(stdout);
}

// Alice in a process of her own (automatic login on): queues QC_PEER_COUNT texts to bob and
// waits for their outcomes, which the service withholds, until the test kills her.
TEST(QuaroChatManagerPeer, DISABLED_AliceSendsUntilKilled) {
  QuaroChatClient client;
  ASSERT_FALSE(client.initializeSDKWithOptions(peerOptions().setIsAutoLogin(true)));
  ASSERT_TRUE(client.loginWithUsername("alice", "alice-password").hasValue());
  auto chat = client.chatManager();
  ASSERT_TRUE(chat.hasValue());
  const int count = std::stoi(peerEnv("QC_PEER_COUNT"));
  auto outcomes = std::make_shared<std::atomic<int>>(0);
  auto allDone = std::make_shared<std::promise<void>>();
  for (int i = 0; i < count; ++i) {
    chat.value()->sendMessage(
        QuaroChatMessage::initWithConversationID("bob", "alice", "bob",
                                                 QuaroChatTextMessageBody::initWithText("cut " + std::to_string(i)), {}),
        nullptr, [outcomes, allDone, count](QuaroChatResult<MessagePtr>) {
          if (++*outcomes == count) allDone->set_value();
        });
  }
  peerEvent("queued");
  allDone->get_future().wait_for(60s);
}

// Bob in a process of his own: logs in, prints every text his store refuses and waits for more
// until the test kills him.
TEST(QuaroChatManagerPeer, DISABLED_BobReceivesUntilKilled) {
  class RefusalPrinter : public QuaroChatManagerDelegate {
   public:
    void messagesDidFailToStore(const MessageList& messages, const QuaroChatError&) override {
      for (const auto& message : messages) peerEvent("refused " + message->messageId());
    }
  };
  QuaroChatClient client;
  ASSERT_FALSE(client.initializeSDKWithOptions(peerOptions()));
  auto chat = client.chatManager();
  ASSERT_TRUE(chat.hasValue());
  auto printer = std::make_shared<RefusalPrinter>();
  chat.value()->addDelegate(printer);
  ASSERT_TRUE(client.loginWithUsername("bob", "bob-password").hasValue());
  peerEvent("ready");
  std::promise<void>().get_future().wait_for(60s);
}

// The statuses the host hears change, by message id: 0 for none, else the error's code.
class StatusChanges : public QuaroChatManagerDelegate {
 public:
  void messageStatusDidChange(const MessagePtr& message, const std::optional<QuaroChatError>& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes[message->messageId()] = error ? error->rawCode() : 0;
    changed.notify_all();
  }
  std::map<std::string, int32_t> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 15s, [&] { return codes.size() >= count; });
    return codes;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int32_t> codes;
};

// Reports an automatic login's outcome: 0 for success, else the error's code; -1 for none.
class AutomaticLogin : public QuaroChatClientDelegate {
 public:
  void autoLoginDidCompleteWithError(const std::optional<QuaroChatError>& error) override {
    outcome.set_value(error ? error->rawCode() : 0);
  }
  int32_t wait() {
    auto future = outcome.get_future();
    return future.wait_for(15s) == std::future_status::ready ? future.get() : -1;
  }
  std::promise<int32_t> outcome;
};

class QuaroChatCutOffSendTest : public QuaroChatManagerTest, public ::testing::WithParamInterface<bool> {};

// Alice is killed while her texts wait for the service's answers, which it withholds: at her next
// start every one of them reads Failed, the one the service got included; a host that listens
// before a password login hears each of them fail.
TEST_P(QuaroChatCutOffSendTest, SendsAKillCutOffReadFailedAtTheNextStart) {
  const bool automaticLogin = GetParam();
  service.chat().setAnswerScript(
      [](const std::string& user, const tenvik::pb::Meta&, tenvik::pb::CommSyncDL&) { return user != "alice"; });
  std::string reached;
  {
    xqtest::TestPeerProcess peer(xqtest::TestPeerProcess::selfPath(),
                                 {"--gtest_filter=QuaroChatManagerPeer.DISABLED_AliceSendsUntilKilled",
                                  "--gtest_also_run_disabled_tests"},
                                 {{"QC_PEER_WORK", work.file("alice")},
                                  {"QC_PEER_CHAT_PORT", std::to_string(service.chatPort())},
                                  {"QC_PEER_REST_URL", service.restUrl()},
                                  {"QC_PEER_COUNT", "40"}});
    ASSERT_TRUE(peer.waitForLine("PEER-EVENT queued", 30s)) << peer.output();
    // One of them on its way, with the service: the kill cuts it off before its answer.
    ASSERT_TRUE(service.chat().waitUntil(
        [&] {
          for (const auto& meta : service.chat().uploads()) {
            if (meta.ns() == tenvik::pb::Meta::CHAT && meta.to().name() == "bob") reached = std::to_string(meta.id());
          }
          return !reached.empty();
        },
        30s));
    peer.kill();
  }
  auto statuses = std::make_shared<StatusChanges>();
  std::unique_ptr<QuaroChatClient> alice;
  if (automaticLogin) {
    auto login = std::make_shared<AutomaticLogin>();
    alice = std::make_unique<QuaroChatClient>();
    alice->addDelegate(login);
    ASSERT_FALSE(alice->initializeSDKWithOptions(options().setWorkPath(work.file("alice")).setIsAutoLogin(true)));
    ASSERT_EQ(login->wait(), 0);
  } else {
    alice = start("alice", nullptr, options().setWorkPath(work.file("alice")), false);
    chat(*alice)->addDelegate(statuses);
    ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  }
  auto conversation = chat(*alice)->getConversation("bob", QuaroChatConversationType::Chat, false);
  ASSERT_TRUE(conversation);
  const auto messages = conversation->loadMessagesStartFromId("", 100, QuaroChatMessageSearchDirection::Up);
  ASSERT_FALSE(messages.empty());
  std::set<std::string> ids;
  for (const auto& message : messages) {
    ids.insert(message->messageId());
    EXPECT_EQ(static_cast<int>(message->status()), static_cast<int>(QuaroChatMessageStatus::Failed))
        << message->messageId();
  }
  EXPECT_EQ(ids.count(reached), 1u) << reached;
  if (automaticLogin) return;
  const auto heard = statuses->waitFor(ids.size());
  ASSERT_EQ(heard.size(), ids.size());
  for (const auto& [id, code] : heard) {
    EXPECT_EQ(ids.count(id), 1u) << id;
    EXPECT_EQ(code, static_cast<int32_t>(QuaroChatErrorCode::ServerNotReachable)) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Logins, QuaroChatCutOffSendTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AutomaticLogin" : "PasswordLogin");
                         });

// Bob is killed while his full disk refuses the texts alice sends: none is lost, since the
// service was not told that a refused one arrived; after a restart with room they are all in
// his history.
TEST_F(QuaroChatManagerTest, TextsAFullDiskRefusedAreInTheHistoryAfterAKill) {
  xqtest::SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  constexpr int32_t kTexts = 30;
  auto alice = start("alice", nullptr);
  const auto text = [&](const std::string& body) {
    return send(*alice, message("alice", "bob", QuaroChatTextMessageBody::initWithText(body))).result;
  };
  {
    xqtest::TestPeerProcess peer(xqtest::TestPeerProcess::selfPath(),
                                 {"--gtest_filter=QuaroChatManagerPeer.DISABLED_BobReceivesUntilKilled",
                                  "--gtest_also_run_disabled_tests"},
                                 {{"QC_PEER_WORK", disk.file("bob")},
                                  {"QC_PEER_CHAT_PORT", std::to_string(service.chatPort())},
                                  {"QC_PEER_REST_URL", service.restUrl()}});
    ASSERT_TRUE(peer.waitForLine("PEER-EVENT ready", 30s)) << peer.output();
    ASSERT_TRUE(disk.fill());
    for (int32_t i = 0; i < kTexts; ++i) ASSERT_TRUE(text("full " + std::to_string(i)).hasValue());
    ASSERT_TRUE(peer.waitForLine("PEER-EVENT refused", 30s)) << peer.output();
    peer.kill();
  }
  // What the killed device did not take waits for the next one once the service saw it go.
  ASSERT_TRUE(service.chat().waitUntil([&] { return !service.chat().isOnline("bob"); }, 30s));
  disk.free();
  auto bobEvents = std::make_shared<ChatEvents>();
  auto bob = start("bob", bobEvents, options().setWorkPath(disk.file("bob")));
  // The service hands a queue over in order: once the last text is in, the earlier ones are.
  const auto after = text("after");
  ASSERT_TRUE(after.hasValue());
  ASSERT_TRUE(bobEvents->waitFor("received " + after.value()->messageId()));
  auto conversation = chat(*bob)->getConversation("alice", QuaroChatConversationType::Chat, false);
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->messagesCount(), kTexts + 1);
}

TEST_F(QuaroChatManagerTest, UnpackingACombinedMessageRefusesWhatTheCoreCannotTake) {
  auto bob = start("bob", nullptr, options().setWorkPath(work.file("bob")), false);
  const auto none = awaitOutcome<QuaroChatResult<IQuaroChatManager::MessageList>>(
      loop, [&](auto done) { chat(*bob)->downloadAndParseCombineMessage(nullptr, done); });
  ASSERT_FALSE(none.result.hasValue());
  EXPECT_EQ(none.result.error().errorDescription(), "Invalid message");
  EXPECT_TRUE(none.onLoop);
  auto combined = message("bob", "alice", QuaroChatCombineMessageBody::initWithTitle("t", "s", "c", {"1", "2"}));
  const auto loggedOut = awaitOutcome<QuaroChatResult<IQuaroChatManager::MessageList>>(
      loop, [&](auto done) { chat(*bob)->downloadAndParseCombineMessage(combined, done); });
  ASSERT_FALSE(loggedOut.result.hasValue());
  EXPECT_EQ(loggedOut.result.error().rawCode(), 201);
}

TEST_F(QuaroChatManagerTest, UnpackingAMessageWithoutACoreMessageAnswersTheCoresError) {
  auto bob = start("bob", nullptr);
  const auto hollow = awaitOutcome<QuaroChatResult<IQuaroChatManager::MessageList>>(loop, [&](auto done) {
    chat(*bob)->downloadAndParseCombineMessage(QuaroChatCoreAccess::initWithCoreMessage(nullptr), done);
  });
  ASSERT_FALSE(hollow.result.hasValue());
  // The core refuses the missing message as a bad argument; that error, not the wrapper's own, is the answer.
  EXPECT_EQ(hollow.result.error().rawCode(), tenvik::XQError::INVALID_PARAM);
  EXPECT_EQ(hollow.result.error().errorDescription(), tenvik::XQError::defaultDescription(tenvik::XQError::INVALID_PARAM));
}

TEST(QuaroChatManagerTypes, PublicConversationTypesMapToTheCoresWithOneToOneForUnknownValues) {
  const std::vector<std::pair<int32_t, int32_t>> cases = {{0, 0}, {1, 1}, {2, 2}, {7, 0}, {-1, 0}};
  for (const auto& [publicType, coreType] : cases) {
    EXPECT_EQ(quaro::QuaroChatManager::typeForCore(publicType), coreType) << publicType;
  }
}

TEST_F(QuaroChatManagerTest, DownloadsWithAttachmentTransferOffCompleteWithAnError) {
  auto aliceEvents = std::make_shared<ChatEvents>();
  {
    auto bob = start("bob", nullptr);
    auto sending = message("bob", "alice", QuaroChatFileMessageBody::initWithData("contents", "a.txt"));
    ASSERT_TRUE(send(*bob, sending).result.hasValue());
  }
  auto alice =
      start("alice", aliceEvents, options().setWorkPath(work.file("alice")).setIsAutoTransferMessageAttachments(false));
  const auto arrived = aliceEvents->firstReceived();
  ASSERT_NE(arrived, nullptr);
  using Download = std::function<void(IQuaroChatManager&, const MessagePtr&, IQuaroChatManager::MessageCompletion)>;
  const std::vector<std::pair<const char*, Download>> downloads = {
      {"attachment", [](IQuaroChatManager& m, const MessagePtr& msg,
                        IQuaroChatManager::MessageCompletion done) { m.downloadMessageAttachment(msg, nullptr, done); }},
      {"thumbnail", [](IQuaroChatManager& m, const MessagePtr& msg,
                       IQuaroChatManager::MessageCompletion done) { m.downloadMessageThumbnail(msg, nullptr, done); }},
  };
  for (const auto& [name, download] : downloads) {
    SCOPED_TRACE(name);
    const auto outcome = awaitOutcome<QuaroChatResult<MessagePtr>>(
        loop, [&](auto done) { download(*chat(*alice), arrived, done); });
    ASSERT_FALSE(outcome.result.hasValue());
    EXPECT_TRUE(outcome.onLoop);
  }
}

TEST_F(QuaroChatManagerTest, TheAttachmentFolderTakesPlainNamesOnly) {
  auto alice = start("alice", nullptr);
  const auto folder = chat(*alice)->getMessageAttachmentPath("bob");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_EQ(std::filesystem::path(*folder), std::filesystem::path(work.file("alice")) / "appdata" / "alice" / "bob");
  for (const char* unsafe : {"", ".", "..", "../bob", "a/b", "/etc"}) {
    SCOPED_TRACE(unsafe);
    EXPECT_FALSE(chat(*alice)->getMessageAttachmentPath(unsafe).has_value());
  }
  // A file sent into such a conversation stays where it was.
  auto body = QuaroChatFileMessageBody::initWithData("secret", "x.txt");
  const std::string before = body->localPath();
  auto sending = QuaroChatMessage::initWithConversationID("../../outside", "alice", "bob", body, {});
  (void)send(*alice, sending);
  EXPECT_EQ(body->localPath(), before);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(work.file("alice")) / "outside"));
}

TEST_F(QuaroChatManagerTest, AnAttachmentFolderThatCannotBeMadeGivesNoPath) {
  auto alice = start("alice", nullptr);
  const auto blocked = std::filesystem::path(work.file("alice")) / "appdata" / "alice" / "carol";
  std::filesystem::create_directories(blocked.parent_path());
  { std::ofstream(blocked) << "a plain file in the folder's place"; }
  EXPECT_FALSE(chat(*alice)->getMessageAttachmentPath("carol").has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(blocked));
}

// ---- Operations end to end --------------------------------------------------------------------------
// One row per public operation: bob sent alice "first", which she received; the row's
// preparation and call run, and the call's result, what the chat service then holds and the
// event one of the users gets are checked.

struct ChatScene {
  std::map<std::string, QuaroChatClient*> users;
  std::map<std::string, std::shared_ptr<ChatEvents>> events;
  tenvik::test::LoopbackChatService* service = nullptr;
  const HostLoop* loop = nullptr;
  MessagePtr first;     // as alice received it
  MessagePtr prepared;  // what a preparation made, as alice received it
  std::shared_ptr<IQuaroChatManager> of(const std::string& user) { return users.at(user)->chatManager().value(); }
  // Sends |body| from bob to alice and returns it as alice received it.
  MessagePtr bobSends(std::shared_ptr<QuaroChatMessageBody> body) {
    auto sending = QuaroChatMessage::initWithConversationID("alice", "bob", "alice", std::move(body), {});
    const auto sent = awaitOutcome<QuaroChatResult<MessagePtr>>(
        *loop, [&](auto done) { of("bob")->sendMessage(sending, nullptr, done); });
    EXPECT_TRUE(sent.result.hasValue()) << sent.result.error().errorDescription();
    EXPECT_TRUE(events.at("alice")->waitFor("received " + sending->messageId()));
    return events.at("alice")->received(sending->messageId());
  }
};

struct ChatOperation {
  const char* name;
  std::function<void(ChatScene&)> prepare;      // may be null
  std::function<std::string(ChatScene&)> call;  // the result as text
  std::string result;
  std::function<std::string(ChatScene&)> held;  // what the service holds afterwards, as text
  std::string expectHeld;
  std::string eventUser;  // whose events get the line ("" for none)
  std::string event;      // "<first>" stands for the id of "first"
};

// How many messages alice's server history with bob holds.
std::string chatTestHistory(ChatScene& s) {
  const auto history = s.service->chat().roamingHistoryOf("alice");
  auto found = history.find("bob");
  return std::to_string(found == history.end() ? 0 : found->second.size()) + " in history";
}

std::string chatTestConversations(const QuaroChatResult<IQuaroChatManager::ConversationList>& list) {
  return resultText(list, [](const IQuaroChatManager::ConversationList& conversations) {
    return joinedText(conversations, [](const auto& conversation) { return conversation->conversationId(); });
  });
}

std::string chatTestPinned(ChatScene& s) {
  const auto conversations = s.service->chatRest().conversations("alice");
  auto found = conversations.find("bob");
  return found == conversations.end() ? "none" : std::string(found->second.pinned ? "pinned" : "not pinned");
}

std::string chatTestMessageCall(ChatScene& s,
                                const std::function<void(IQuaroChatManager::MessageCompletion)>& start,
                                const std::function<std::string(const MessagePtr&)>& describe) {
  return resultText(awaitOutcome<QuaroChatResult<MessagePtr>>(*s.loop, start).result, describe);
}

const std::vector<ChatOperation>& chatOperations() {
  static const std::vector<ChatOperation> operations = {
      {"asyncResendMessage", nullptr,
       [](ChatScene& s) {
         auto again = QuaroChatMessage::initWithConversationID("alice", "bob", "alice",
                                                               QuaroChatTextMessageBody::initWithText("again"), {});
         s.prepared = again;
         return chatTestMessageCall(
             s, [&](auto done) { s.of("bob")->asyncResendMessage(again, nullptr, done); },
             [](const MessagePtr& m) { return textOf(m) + " " + std::to_string(static_cast<int>(m->status())); });
       },
       "again " + std::to_string(static_cast<int>(QuaroChatMessageStatus::Succeed)), chatTestHistory, "2 in history",
       "", ""},
      {"asyncSendReadAckForMessage", nullptr,
       [](ChatScene& s) {
         s.of("alice")->asyncSendReadAckForMessage(s.first);
         return std::string("sent");
       },
       "sent", chatTestHistory, "1 in history", "bob", "read <first>"},
      {"asyncDownloadMessageAttachments",
       [](ChatScene& s) { s.prepared = s.bobSends(QuaroChatFileMessageBody::initWithData("file bytes", "notes.txt")); },
       [](ChatScene& s) {
         return chatTestMessageCall(
             s, [&](auto done) { s.of("alice")->asyncDownloadMessageAttachments(s.prepared, nullptr, done); },
             [](const MessagePtr& m) {
               return xqtest::readFile(std::dynamic_pointer_cast<QuaroChatFileMessageBody>(m->body())->localPath());
             });
       },
       "file bytes", chatTestHistory, "2 in history", "", ""},
      {"updateOptions turning attachment transfer off",
       [](ChatScene& s) { s.prepared = s.bobSends(QuaroChatFileMessageBody::initWithData("file bytes", "notes.txt")); },
       [](ChatScene& s) {
         QuaroChatOptions changed = s.users.at("alice")->options();
         changed.setIsAutoTransferMessageAttachments(false);
         s.users.at("alice")->updateOptions(changed);
         const bool off = !s.users.at("alice")->options().isAutoTransferMessageAttachments();
         const std::string download = chatTestMessageCall(
             s, [&](auto done) { s.of("alice")->asyncDownloadMessageAttachments(s.prepared, nullptr, done); },
             [](const MessagePtr&) { return std::string("downloaded"); });
         return std::string(off ? "off, " : "on, ") + (download == "downloaded" ? download : "refused");
       },
       "off, refused", chatTestHistory, "2 in history", "", ""},
      {"asyncDownloadMessageThumbnail",
       [](ChatScene& s) {
         const std::string png = *quaro::QuaroChatImageUtil::pngData(
             quaro::QuaroChatImage{8, 6, std::vector<uint8_t>(8 * 6 * 4, 0x7f)});
         s.prepared = s.bobSends(QuaroChatImageMessageBody::initWithData(png, "pixel.png"));
       },
       [](ChatScene& s) {
         return chatTestMessageCall(
             s, [&](auto done) { s.of("alice")->asyncDownloadMessageThumbnail(s.prepared, nullptr, done); },
             [](const MessagePtr& m) {
               const std::string path =
                   std::dynamic_pointer_cast<QuaroChatImageMessageBody>(m->body())->thumbnailLocalPath();
               return std::string(!path.empty() && std::filesystem::file_size(path) > 0 ? "thumbnail stored" : "none");
             });
       },
       "thumbnail stored", chatTestHistory, "2 in history", "", ""},
      {"downloadAndParseCombineMessage",
       [](ChatScene& s) {
         s.prepared = s.bobSends(
             QuaroChatCombineMessageBody::initWithTitle("chat", "first things", "[combined]", {s.first->messageId()}));
       },
       [](ChatScene& s) {
         const auto inner = awaitOutcome<QuaroChatResult<IQuaroChatManager::MessageList>>(
             *s.loop, [&](auto done) { s.of("alice")->downloadAndParseCombineMessage(s.prepared, done); });
         return resultText(inner.result, [](const IQuaroChatManager::MessageList& messages) {
           return joinedText(messages, [](const MessagePtr& m) { return m->from() + ": " + textOf(m); });
         });
       },
       "bob: first", chatTestHistory, "2 in history", "", ""},
      {"getConversationsFromServerByPage", nullptr,
       [](ChatScene& s) {
         return chatTestConversations(
             awaitOutcome<QuaroChatResult<IQuaroChatManager::ConversationList>>(*s.loop, [&](auto done) {
               s.of("alice")->getConversationsFromServerByPage(1, 10, done);
             }).result);
       },
       "bob", chatTestPinned, "not pinned", "", ""},
      {"getConversationsFromServerWithPinOnly",
       [](ChatScene& s) {
         const auto pinned = awaitOutcome<std::optional<QuaroChatError>>(
             *s.loop, [&](auto done) { s.of("alice")->pinConversation("bob", true, done); });
         ASSERT_FALSE(pinned.result) << pinned.result->errorDescription();
       },
       [](ChatScene& s) {
         using Page = QuaroChatResult<QuaroChatCursorResult<IQuaroChatManager::ConversationPtr>>;
         const auto page = awaitOutcome<Page>(
             *s.loop, [&](auto done) { s.of("alice")->getConversationsFromServerWithPinOnly(true, "", 10, done); });
         return resultText(page.result, [](const QuaroChatCursorResult<IQuaroChatManager::ConversationPtr>& value) {
           return joinedText(value.list, [](const auto& c) { return c->conversationId(); });
         });
       },
       "bob", chatTestPinned, "pinned", "", ""},
      {"removeMessagesFromServerWithConversation by ids", nullptr,
       [](ChatScene& s) {
         return errorText(awaitOutcome<std::optional<QuaroChatError>>(*s.loop, [&](auto done) {
                                s.of("alice")->removeMessagesFromServerWithConversation(
                                    s.of("alice")->getConversationWithConvId("bob"), {s.first->messageId()}, done);
                              }).result);
       },
       "ok", chatTestHistory, "0 in history", "", ""},
      {"removeMessagesFromServerWithConversation before a time", nullptr,
       [](ChatScene& s) {
         const double later = static_cast<double>(s.first->timestamp() + 1000);
         return errorText(awaitOutcome<std::optional<QuaroChatError>>(*s.loop, [&](auto done) {
                                s.of("alice")->removeMessagesFromServerWithConversation(
                                    s.of("alice")->getConversationWithConvId("bob"), later, done);
                              }).result);
       },
       "ok", chatTestHistory, "0 in history", "", ""},
      // A time no 64-bit count holds is taken at the end of the range, not cut into another value.
      {"removeMessagesFromServerWithConversation before an infinite time", nullptr,
       [](ChatScene& s) {
         return errorText(awaitOutcome<std::optional<QuaroChatError>>(*s.loop, [&](auto done) {
                                s.of("alice")->removeMessagesFromServerWithConversation(
                                    s.of("alice")->getConversationWithConvId("bob"),
                                    std::numeric_limits<double>::infinity(), done);
                              }).result);
       },
       "ok", chatTestHistory, "0 in history", "", ""},
  };
  return operations;
}

class QuaroChatOperationTest : public QuaroChatManagerTest, public ::testing::WithParamInterface<ChatOperation> {};

TEST_P(QuaroChatOperationTest, DrivesTheOperationEndToEnd) {
  const ChatOperation& operation = GetParam();
  ChatScene scene;
  scene.service = &service;
  scene.loop = &loop;
  std::vector<std::unique_ptr<QuaroChatClient>> clients;
  for (const std::string user : {"alice", "bob"}) {
    scene.events[user] = std::make_shared<ChatEvents>();
    // Thumbnails come only when a row asks for them: an automatic download of the same thumbnail
    // beside the row's own could end the row's with an error.
    clients.push_back(start(user, scene.events[user], options().setWorkPath(work.file(user)).setAutoDownloadThumbnail(false)));
    scene.users[user] = clients.back().get();
  }
  scene.first = scene.bobSends(QuaroChatTextMessageBody::initWithText("first"));
  ASSERT_NE(scene.first, nullptr);
  if (operation.prepare) operation.prepare(scene);
  if (HasFatalFailure()) return;

  EXPECT_EQ(operation.call(scene), operation.result);
  EXPECT_EQ(operation.held(scene), operation.expectHeld);
  if (!operation.eventUser.empty()) {
    const std::string line = withIds(operation.event, {{"<first>", scene.first->messageId()}});
    EXPECT_TRUE(scene.events.at(operation.eventUser)->waitFor(line)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, QuaroChatOperationTest, ::testing::ValuesIn(chatOperations()),
                         RowName{});

}  // namespace
}  // namespace quarochat::test
