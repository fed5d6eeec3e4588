// Attachments end to end: two core clients on the loopback chat server and the loopback REST
// file store. Alice sends an image, a large file in parts, a voice message, a video with its
// thumbnail and a combined message; Bob gets the thumbnails automatically, downloads every file
// and finds the bytes Alice sent. An upload cut off by a failing part resumes after a restart
// with only the missing parts, and starts over when the file changed. Downloads that fail or
// bring something other than the file leave nothing behind, never write outside the
// attachments folder, and complete once.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "foundation/QuaroChatHTTPRequestManager.h"
#include "foundation/XQPathUtil.h"
#include "src/chat/XQAttachmentLocalPaths.h"
#include "src/chat/XQChatManager.h"
#include "src/message/XQCallback.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"
#include "src/store/XQDatabase.h"
#include "tests/core/chat/MessagingTestSupport.h"
#include "tests/core/client/ClientTestSupport.h"
#include "tests/support/ChatRestService.h"
#include "tests/support/LoopbackFileStore.h"
#include "tests/support/LoopbackStreamServer.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestLogCapture.h"
#include "tests/support/ThreadStarvation.h"

namespace tenvik::test::clienttest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kTestPartSize = 1024 * 1024;

std::string sha256Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string attachmentTestBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A |width| x |height| RGBA PNG with a gradient.
std::string pngImage(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// The width and height of the PNG |bytes|; (0, 0) when it is none.
std::pair<int, int> pngSize(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {0, 0};
  std::pair<int, int> size{static_cast<int>(image.width), static_cast<int>(image.height)};
  png_image_free(&image);
  return size;
}

// Downloads the attachments of |message| on this thread, telling the callback and listeners.
void downloadNow(XQChatManager& manager, const std::shared_ptr<XQMessage>& message,
                 const std::shared_ptr<XQError>& error) {
  static_cast<XQCombineMessageChatManagerInterface&>(manager).downloadAttachments(message, false, true, error);
}

// Keeps every message received, beside the recorded lines.
class KeepingListener : public RecordingListener {
 public:
  KeepingListener() : RecordingListener("bob") {}
  void onReceiveMessages(const MessageList& messages) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (const auto& message : messages) received.push_back(message);
    }
    RecordingListener::onReceiveMessages(messages);
  }
  std::vector<std::shared_ptr<XQMessage>> messages() {
    std::lock_guard<std::mutex> guard(mutex);
    return received;
  }

 private:
  std::mutex mutex;
  std::vector<std::shared_ptr<XQMessage>> received;
};

// Counts the completions of one operation.
struct CompletionCounter {
  std::atomic<int> successes{0};
  std::atomic<int> failures{0};
  std::atomic<int> lastCode{-100};
  std::shared_ptr<XQCallback> make(XQCallbackObserverHandle& handle) {
    return std::make_shared<XQCallback>(
        handle, [this] { return ++successes, true; },
        [this](std::shared_ptr<XQError> error) {
          lastCode = error ? error->mErrorCode : -1;
          return ++failures, true;
        });
  }
  int total() const { return successes + failures; }
};

class AttachmentsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    LoopbackFileStore::Options storeOptions;
    storeOptions.partLowerLimit = kTestPartSize;
    store = std::make_unique<LoopbackFileStore>(storeOptions);
    overrideRest([this](const TestHttpRequest& request) { return store->answer(request); });
    rest.setRecordBodies(false);
  }

  void TearDown() override {
    for (auto* held : {&alice, &bob}) {
      if (*held) {
        (*held)->removeConnectionListener(&recorder);
        held->reset();
      }
    }
    ClientTest::TearDown();
  }

  // A client logged in as |user| with its own work folder |work|; |device|, when given, names
  // the device and its client resource (another device of a user already logged in).
  std::unique_ptr<XQChatClient> logIn(const std::string& user, const std::string& password,
                                      const xqtest::TempDir& work, const std::string& device = "") {
    return logIn(user, password, work.path().string(), device);
  }
  std::unique_ptr<XQChatClient> logIn(const std::string& user, const std::string& password,
                                      const std::string& workPath, const std::string& device = "") {
    auto options = clientOptions();
    options->workPath = workPath;
    options->deviceUuid = "install-" + user;
    if (!device.empty()) {
      options->deviceUuid += "-" + device;
      options->clientResource = device;
    }
    startClient(options);
    EXPECT_EQ(client->login(user, password)->mErrorCode, 0);
    XQChatManager::Timings timings;
    timings.ackWait = 5000ms;
    timings.connectWaitSeconds = 3;
    timings.attachmentTimeoutSeconds = 20;
    client->getChatManager()->setTimings(timings);
    return std::move(client);
  }

  std::shared_ptr<XQMessage> send(XQChatClient& from, const std::string& to, std::shared_ptr<XQMessageBody> body) {
    auto message =
        XQMessage::createSendMessage(from.getLoginInfo().loginUser(), to, std::move(body), XQMessage::SINGLE);
    from.getChatManager()->sendMessage(message);
    return message;
  }

  std::string writeFile(const xqtest::TempDir& folder, const std::string& name, const std::string& bytes) {
    const std::string path = (folder.path() / name).string();
    EXPECT_TRUE(writeTestFile(path, bytes));
    return path;
  }

  // Every leftover temporary download file under |folder|.
  static std::vector<std::string> temporaryFiles(const fs::path& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().filename().string().rfind("tmp_", 0) == 0) found.push_back(entry.path().string());
    }
    return found;
  }

  std::unique_ptr<LoopbackFileStore> store;
  xqtest::TempDir aliceWork;
  xqtest::TempDir bobWork;
  xqtest::TempDir files;
  std::unique_ptr<XQChatClient> alice;
  std::unique_ptr<XQChatClient> bob;
};

TEST_F(AttachmentsTest, BobReceivesAndDownloadsEveryAttachmentAliceSendsByteForByte) {
  alice = logIn("alice", "secret-a", aliceWork);
  bob = logIn("bob", "secret-b", bobWork);
  KeepingListener bobListener;
  bob->getChatManager()->addListener(&bobListener);

  const std::string imageBytes = pngImage(64, 48);
  const std::string bigBytes = attachmentTestBytes(25 * 1000 * 1000, 22);
  const std::string voiceBytes = attachmentTestBytes(6000, 7);
  const std::string imagePath = writeFile(files, "photo.png", imageBytes);
  const std::string bigPath = writeFile(files, "archive.bin", bigBytes);
  const std::string voicePath = writeFile(files, "note.amr", voiceBytes);
  const std::string videoBytes = attachmentTestBytes(200000, 11);
  const std::string videoThumbnailBytes = pngImage(32, 18);
  const std::string videoPath = writeFile(files, "clip.mp4", videoBytes);
  const std::string videoThumbnailPath = writeFile(files, "clip.png", videoThumbnailBytes);

  auto text = send(*alice, "bob", std::make_shared<XQTextMessageBody>("look at this"));
  ASSERT_TRUE(eventually([&] { return text->status() == XQMessage::SUCCEEDED; }));

  auto imageBody = std::make_shared<XQImageMessageBody>(imagePath, "");
  imageBody->setThumbnailSize({16.7, 12.2});
  auto image = send(*alice, "bob", imageBody);
  ASSERT_TRUE(eventually([&] { return image->status() == XQMessage::SUCCEEDED; }, 20s));

  // The large file goes in parts; the store refuses one part once.
  store->failPartOnce(5);
  XQCallbackObserverHandle handle;
  CompletionCounter bigCompletion;
  std::mutex progressMutex;
  std::vector<int> progress;
  auto big = XQMessage::createSendMessage(
      "alice", "bob", std::make_shared<XQFileMessageBody>(bigPath, XQMessageBody::FILE), XQMessage::SINGLE);
  big->setCallback(std::make_shared<XQCallback>(
      handle, [&] { return ++bigCompletion.successes, true; },
      [&](std::shared_ptr<XQError>) { return ++bigCompletion.failures, true; },
      [&](int percent) {
        std::lock_guard<std::mutex> guard(progressMutex);
        progress.push_back(percent);
      }));
  alice->getChatManager()->sendMessage(big);
  // The one upload-in-parts task serves one file at a time (another one meanwhile goes up
  // whole): the next attachments follow once the large one is up.
  ASSERT_TRUE(eventually([&] { return big->status() == XQMessage::SUCCEEDED; }, 60s));
  auto voice = send(*alice, "bob", std::make_shared<XQVoiceMessageBody>(voicePath, 3));
  auto video = send(*alice, "bob", std::make_shared<XQVideoMessageBody>(videoPath, videoThumbnailPath));
  ASSERT_TRUE(eventually([&] { return voice->status() == XQMessage::SUCCEEDED; }, 20s));
  ASSERT_TRUE(eventually([&] { return video->status() == XQMessage::SUCCEEDED; }, 20s));

  auto combineBody = std::make_shared<XQCombineMessageBody>();
  combineBody->setMessageList({text->msgId(), image->msgId()});
  auto combined = send(*alice, "bob", combineBody);
  ASSERT_TRUE(eventually([&] { return combined->status() == XQMessage::SUCCEEDED; }, 20s));

  EXPECT_EQ(bigCompletion.successes.load(), 1);
  EXPECT_EQ(bigCompletion.failures.load(), 0);
  {
    std::lock_guard<std::mutex> guard(progressMutex);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());  // each value once
  }
  const LoopbackFileStore::Stats sent = store->stats();
  EXPECT_EQ(sent.completions, 1);
  std::multiset<int> parts(sent.partsReceived.begin(), sent.partsReceived.end());
  const int partCount = static_cast<int>((bigBytes.size() + kTestPartSize - 1) / kTestPartSize);
  ASSERT_EQ(static_cast<int>(parts.size()), partCount);
  for (int part = 1; part <= partCount; ++part) EXPECT_EQ(parts.count(part), 1u) << part;

  ASSERT_TRUE(eventually([&] { return bobListener.messages().size() >= 6; }, 20s));
  std::map<XQMessageBody::XQMessageBodyType, std::shared_ptr<XQMessage>> byType;
  for (const auto& message : bobListener.messages()) byType[message->bodies().front()->type()] = message;
  ASSERT_EQ(byType.size(), 6u);

  // Thumbnails come on their own: the image's scaled by the store, the voice file itself.
  auto bobImage = byType[XQMessageBody::IMAGE];
  auto bobImageBody = std::static_pointer_cast<XQImageMessageBody>(bobImage->bodies().front());
  ASSERT_TRUE(eventually([&] { return bobImageBody->thumbnailDownloadStatus() == XQFileMessageBody::SUCCEEDED; }));
  EXPECT_EQ(pngSize(readAll(bobImageBody->thumbnailLocalPath())), std::make_pair(16, 12));
  auto bobVoice = byType[XQMessageBody::VOICE];
  auto bobVoiceBody = std::static_pointer_cast<XQFileMessageBody>(bobVoice->bodies().front());
  ASSERT_TRUE(eventually([&] { return bobVoiceBody->downloadStatus() == XQFileMessageBody::SUCCEEDED; }));
  EXPECT_EQ(sha256Of(readAll(bobVoiceBody->localPath())), sha256Of(voiceBytes));
  // The video's thumbnail is the one Alice's side made and uploaded beside the video.
  auto bobVideo = byType[XQMessageBody::VIDEO];
  auto bobVideoBody = std::static_pointer_cast<XQVideoMessageBody>(bobVideo->bodies().front());
  ASSERT_TRUE(eventually([&] { return bobVideoBody->thumbnailDownloadStatus() == XQFileMessageBody::SUCCEEDED; }));
  EXPECT_EQ(sha256Of(readAll(bobVideoBody->thumbnailLocalPath())), sha256Of(videoThumbnailBytes));

  // Bob asks for the files.
  auto bobBig = byType[XQMessageBody::FILE];
  auto bobBigBody = std::static_pointer_cast<XQFileMessageBody>(bobBig->bodies().front());
  bob->getChatManager()->downloadMessageAttachments(bobImage);
  bob->getChatManager()->downloadMessageAttachments(bobBig);
  bob->getChatManager()->downloadMessageAttachments(bobVideo);
  ASSERT_TRUE(eventually([&] { return bobImageBody->downloadStatus() == XQFileMessageBody::SUCCEEDED; }, 20s));
  ASSERT_TRUE(eventually([&] { return bobBigBody->downloadStatus() == XQFileMessageBody::SUCCEEDED; }, 60s));
  EXPECT_EQ(sha256Of(readAll(bobImageBody->localPath())), sha256Of(imageBytes));
  EXPECT_EQ(sha256Of(readAll(bobBigBody->localPath())), sha256Of(bigBytes));
  ASSERT_TRUE(eventually([&] { return bobVideoBody->downloadStatus() == XQFileMessageBody::SUCCEEDED; }, 20s));
  EXPECT_EQ(sha256Of(readAll(bobVideoBody->localPath())), sha256Of(videoBytes));
  EXPECT_EQ(bobBigBody->displayName(), "archive.bin");

  // The combined message unpacks into the two messages, whose image downloads as well.
  auto error = std::make_shared<XQError>();
  auto unpacked = bob->getChatManager()->downloadCombineMessages(byType[XQMessageBody::COMBINE], error);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  ASSERT_EQ(unpacked.size(), 2u);
  EXPECT_EQ(unpacked[0]->bodies().front()->type(), XQMessageBody::TEXT);
  ASSERT_EQ(unpacked[1]->bodies().front()->type(), XQMessageBody::IMAGE);
  downloadNow(*bob->getChatManager(), unpacked[1], error);
  auto unpackedImage = std::static_pointer_cast<XQImageMessageBody>(unpacked[1]->bodies().front());
  ASSERT_EQ(unpackedImage->downloadStatus(), XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(sha256Of(readAll(unpackedImage->localPath())), sha256Of(imageBytes));

  // Everything landed in Bob's attachments folder, with no temporary file left.
  const fs::path bobAttachments = bobWork.path() / "appdata" / "bob";
  for (const std::string& path : {bobImageBody->localPath(), bobBigBody->localPath(), bobVoiceBody->localPath(),
                                  bobVideoBody->localPath(), bobVideoBody->thumbnailLocalPath(),
                                  unpackedImage->localPath()}) {
    EXPECT_EQ(path.rfind(bobAttachments.string() + "/", 0), 0u) << path;
  }
  EXPECT_TRUE(temporaryFiles(bobAttachments).empty());
  bob->getChatManager()->removeListener(&bobListener);
}

TEST_F(AttachmentsTest, ARefusedUploadFailsTheMessageOnceWithItsCode) {
  struct Case {
    const char* name;
    std::optional<TestHttpReply> answer;  // to every whole upload; none: the store's own
    enum { Present, Missing, ThumbnailOnly } body;  // a video with its thumbnail and no file
    int code;
    int requests;  // whole uploads made: a refusal retrying cannot mend ends at once; the rest
                   // get two passes, each of at most two requests (an unusable 2xx reply of one)
  };
  const std::vector<Case> cases = {
      {"too large", reply(413, R"({"error_description":"too large"})"), Case::Present, XQError::FILE_TOO_LARGE, 1},
      {"content improper", reply(400, R"({"error_description":"content improper"})"), Case::Present,
       XQError::FILE_CONTENT_IMPROPER, 1},
      {"server failing", reply(500, R"({"error_description":"down"})"), Case::Present, XQError::FILE_UPLOAD_FAILED,
       4},
      {"a reply without entities", reply(200, R"({"uri":"http://x/org/app/chatfiles"})"), Case::Present,
       XQError::FILE_UPLOAD_FAILED, 2},
      {"missing file", std::nullopt, Case::Missing, XQError::FILE_INVALID, 0},
      // Sent the whole-file way, the thumbnail goes up and the file's own upload has nothing to
      // send, in either pass (in parts, an empty file path is nothing to upload).
      {"a video without its file", std::nullopt, Case::ThumbnailOnly, XQError::FILE_UPLOAD_FAILED, 0},
  };
  alice = logIn("alice", "secret-a", aliceWork);
  XQCallbackObserverHandle handle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> wholeUploads{0};
    overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
      if (c.answer && request.method == "POST" && request.uri == "/org/app/chatfiles") {
        ++wholeUploads;
        return c.answer;
      }
      return store->answer(request);
    });
    const std::string path = writeFile(files, "small.txt", "small attachment");
    alice->getChatConfigs()->enableUploadInParts = c.body != Case::ThumbnailOnly;
    std::shared_ptr<XQMessageBody> body;
    if (c.body == Case::ThumbnailOnly) {
      body = std::make_shared<XQVideoMessageBody>("", writeFile(files, "thumbnail.png", "a thumbnail"));
    } else {
      auto file = std::make_shared<XQFileMessageBody>(path, XQMessageBody::FILE);
      if (c.body == Case::Missing) file->setLocalPath(path + ".gone");
      body = file;
    }
    auto message = XQMessage::createSendMessage("alice", "bob", body, XQMessage::SINGLE);
    CompletionCounter counter;
    message->setCallback(counter.make(handle));
    alice->getChatManager()->sendMessage(message);
    ASSERT_TRUE(eventually([&] { return counter.total() >= 1; }, 20s));
    // The send has ended once its failed row is stored; every report it made is then queued
    // on the callback thread before this drain.
    EXPECT_TRUE(eventually([&] {
      auto stored = alice->getDatabase()->loadMessage(message->msgId(), false);
      return stored && stored->status() == XQMessage::FAILED;
    }));
    drain(*alice->getSessionManager()->callbackThread());
    EXPECT_EQ(counter.failures.load(), 1);
    EXPECT_EQ(counter.successes.load(), 0);
    EXPECT_EQ(counter.lastCode.load(), c.code);
    EXPECT_EQ(message->status(), XQMessage::FAILED);
    EXPECT_EQ(wholeUploads.load(), c.requests);
  }
}

// In a child process: a file send that no worker thread can take fails with an error and is
// stored failed, and once threads start again the next file to the same peer goes out. Exits 0
// when it went so, 1 when not, 2 when thread starts could not be made to fail.
TEST_F(AttachmentsTest, AFileSendNoWorkerCanTakeFailsAndTheNextOneToThatPeerGoesOut) {
  if (!xqtest::kThreadStartsCanBeStarved) GTEST_SKIP() << "thread starts cannot be starved under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alice = logIn("alice", "secret-a", aliceWork);
        XQCallbackObserverHandle handle;
        const auto fileMessage = [&] {
          auto body = std::make_shared<XQFileMessageBody>(writeFile(files, "small.txt", "small"), XQMessageBody::FILE);
          return XQMessage::createSendMessage("alice", "bob", body, XQMessage::SINGLE);
        };
        auto refused = fileMessage();
        auto later = fileMessage();
        CompletionCounter refusedCounter;
        CompletionCounter laterCounter;
        refused->setCallback(refusedCounter.make(handle));
        later->setCallback(laterCounter.make(handle));
        if (!xqtest::starveThreadStarts()) _exit(2);
        try {
          alice->getChatManager()->sendMessage(refused);
        } catch (...) {
          _exit(1);
        }
        xqtest::endThreadStarvation();
        const bool failed = eventually([&] { return refusedCounter.failures.load() == 1; }, 20s) &&
                            refused->status() == XQMessage::FAILED && eventually([&] {
                              auto stored = alice->getDatabase()->loadMessage(refused->msgId(), false);
                              return stored && stored->status() == XQMessage::FAILED;
                            });
        alice->getChatManager()->sendMessage(later);
        const bool sent = eventually([&] { return laterCounter.successes.load() == 1; }, 20s);
        _exit(failed && sent && refusedCounter.successes.load() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A message goes out only when every file it carries went up: a later file refused fails it even
// though an earlier one was stored.
TEST_F(AttachmentsTest, AMessageWhoseLaterFileIsRefusedIsNotSent) {
  alice = logIn("alice", "secret-a", aliceWork);
  std::atomic<int> wholeUploads{0};
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.method == "POST" && request.uri == "/org/app/chatfiles" && ++wholeUploads > 1) {
      return reply(413, R"({"error_description":"too large"})");
    }
    return store->answer(request);
  });
  auto message = XQMessage::createSendMessage(
      "alice", "bob",
      std::make_shared<XQFileMessageBody>(writeFile(files, "first.txt", "first file"), XQMessageBody::FILE),
      XQMessage::SINGLE);
  message->addBody(
      std::make_shared<XQFileMessageBody>(writeFile(files, "second.txt", "second file"), XQMessageBody::FILE));
  XQCallbackObserverHandle handle;
  CompletionCounter counter;
  message->setCallback(counter.make(handle));
  const size_t sentBefore = chat.uploads().size();
  alice->getChatManager()->sendMessage(message);
  ASSERT_TRUE(eventually([&] { return counter.total() >= 1; }, 20s));
  // The send has ended once its row is stored with its outcome.
  EXPECT_TRUE(eventually([&] {
    auto stored = alice->getDatabase()->loadMessage(message->msgId(), false);
    return stored && stored->status() != XQMessage::DELIVERING;
  }));
  drain(*alice->getSessionManager()->callbackThread());
  EXPECT_EQ(counter.failures.load(), 1);
  EXPECT_EQ(counter.successes.load(), 0);
  EXPECT_EQ(counter.lastCode.load(), XQError::FILE_TOO_LARGE);
  EXPECT_EQ(wholeUploads.load(), 2);
  EXPECT_EQ(store->fileIds().size(), 1u) << "the first file did go up";
  EXPECT_EQ(message->status(), XQMessage::FAILED);
  EXPECT_EQ(chat.uploads().size(), sentBefore) << "nothing reached the chat server";
}

// A large file whose upload fails on a part; the same client type restarted over the same
// work folder sends |path| again.
class ResumedUploadTest : public AttachmentsTest {
 protected:
  std::shared_ptr<XQMessage> sendUntilAPartFails(const std::string& path) {
    alice = logIn("alice", "secret-a", aliceWork);
    // Both attempts at part 3 fail: the part, and so the upload, fails.
    store->failPartOnce(3);
    store->failPartOnce(3);
    auto message = send(*alice, "bob", std::make_shared<XQFileMessageBody>(path, XQMessageBody::FILE));
    EXPECT_TRUE(eventually([&] { return message->status() == XQMessage::FAILED; }, 30s));
    return message;
  }

  void restartAndResend(const std::shared_ptr<XQMessage>& message) {
    alice->removeConnectionListener(&recorder);
    alice.reset();
    alice = logIn("alice", "secret-a", aliceWork);
    alice->getChatManager()->resendMessage(message);
    EXPECT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }, 30s));
  }
};

TEST_F(ResumedUploadTest, AfterARestartOnlyTheMissingPartsAreSent) {
  const std::string bytes = attachmentTestBytes(6 * kTestPartSize + 1234, 3);
  const std::string path = writeFile(files, "resume.bin", bytes);
  auto message = sendUntilAPartFails(path);
  const LoopbackFileStore::Stats first = store->stats();
  const std::set<int> before(first.partsReceived.begin(), first.partsReceived.end());
  ASSERT_EQ(before.count(3), 0u);
  ASSERT_EQ(first.completions, 0);

  restartAndResend(message);
  const LoopbackFileStore::Stats second = store->stats();
  EXPECT_EQ(second.startRequests, first.startRequests);  // the same upload, resumed
  const std::vector<int> resent(second.partsReceived.begin() + static_cast<long>(first.partsReceived.size()),
                                second.partsReceived.end());
  std::set<int> expected;
  for (int part = 1; part <= 7; ++part) {
    if (!before.count(part)) expected.insert(part);
  }
  EXPECT_EQ(std::set<int>(resent.begin(), resent.end()), expected);
  EXPECT_EQ(resent.size(), expected.size());
  ASSERT_EQ(second.completions, 1);
  const auto ids = store->fileIds();
  EXPECT_EQ(sha256Of(store->file(ids.back()).value_or("")), sha256Of(bytes));
}

TEST_F(ResumedUploadTest, AFileWrittenSinceItsUploadOpenedStartsOver) {
  const std::string path = writeFile(files, "changing.bin", attachmentTestBytes(6 * kTestPartSize + 99, 4));
  auto message = sendUntilAPartFails(path);
  const LoopbackFileStore::Stats first = store->stats();

  // Same size, new bytes: only the modification time tells (set past the upload's opening
  // rather than waited for).
  const std::string changed = attachmentTestBytes(6 * kTestPartSize + 99, 5);
  ASSERT_TRUE(writeTestFile(path, changed));
  fs::last_write_time(path, fs::file_time_type::clock::now() + 2s);
  restartAndResend(message);

  const LoopbackFileStore::Stats second = store->stats();
  EXPECT_EQ(second.aborts, first.aborts + 1);
  EXPECT_EQ(second.startRequests, first.startRequests + 1);
  EXPECT_EQ(second.partsReceived.size() - first.partsReceived.size(), 7u);
  const auto ids = store->fileIds();
  EXPECT_EQ(sha256Of(store->file(ids.back()).value_or("")), sha256Of(changed));
}

// A received file message pointing at a stored file of the loopback store.
class DownloadSafetyTest : public AttachmentsTest {
 protected:
  void SetUp() override {
    AttachmentsTest::SetUp();
    bob = logIn("bob", "secret-b", bobWork);
  }

  std::shared_ptr<XQMessage> receivedFile(const std::string& bytes, const std::string& displayName) {
    const std::string uuid = store->putFile(bytes, "s3cret");
    auto body = std::make_shared<XQFileMessageBody>();
    body->setRemotePath(rest.url("/org/app/chatfiles/" + uuid));
    body->setSecretKey("s3cret");
    body->setDisplayName(displayName);
    body->setFileLength(static_cast<long long>(bytes.size()));
    auto message = XQMessage::createSendMessage("alice", "bob", body, XQMessage::SINGLE);
    message->setFrom("alice");
    message->setConversationId("alice");
    bob->getChatManager()->attachmentLocalPaths()->updateMessageLocalPath(message);
    return message;
  }

  // Makes the file of |message| the packed file of a combined message.
  void makeCombined(const std::shared_ptr<XQMessage>& message) {
    auto plain = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
    auto combine = std::make_shared<XQCombineMessageBody>();
    combine->setRemotePath(plain->remotePath());
    combine->setSecretKey(plain->secretKey());
    combine->setDisplayName(plain->displayName());
    combine->setFileLength(plain->fileLength());
    message->resetBodies({combine});
    bob->getChatManager()->attachmentLocalPaths()->updateMessageLocalPath(message);
  }

  fs::path attachments() const { return bobWork.path() / "appdata" / "bob"; }
};

TEST_F(DownloadSafetyTest, AFailedOrWrongAnswerLeavesNoFileAndCompletesOnceWithAnError) {
  struct Case {
    const char* name;
    std::function<void(const std::string& uuid)> arrange;
    std::function<void(XQFileMessageBody&)> edit;
  };
  const std::vector<Case> cases = {
      {"cut off",
       [&](const std::string& uuid) { store->setDownloadFault(uuid, LoopbackFileStore::DownloadFault::kCutOff); },
       nullptr},
      {"html page",
       [&](const std::string& uuid) { store->setDownloadFault(uuid, LoopbackFileStore::DownloadFault::kHtmlPage); },
       nullptr},
      {"wrong length", nullptr, [](XQFileMessageBody& body) { body.setFileLength(body.fileLength() + 1); }},
      {"outside the folder", nullptr,
       [this](XQFileMessageBody& body) { body.setLocalPath((bobWork.path() / "outside.bin").string()); }},
      {"climbing name", nullptr,
       [this](XQFileMessageBody& body) { body.setLocalPath(attachments().string() + "/alice/../../../escape.bin"); }},
  };
  XQCallbackObserverHandle handle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = attachmentTestBytes(300000, 9);
    auto message = receivedFile(bytes, "report.pdf");
    auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
    const std::string uuid = XQPathUtil::lastPathComponent(body->remotePath());
    if (c.arrange) {
      c.arrange(uuid);
      // Both the request and its repetition meet the fault.
      c.arrange(uuid);
    }
    if (c.edit) c.edit(*body);
    CompletionCounter counter;
    message->setCallback(counter.make(handle));
    auto error = std::make_shared<XQError>();
    downloadNow(*bob->getChatManager(), message, error);
    EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::FAILED);
    EXPECT_NE(error->mErrorCode, 0);
    EXPECT_FALSE(fs::exists(body->localPath()));
    EXPECT_FALSE(fs::exists(bobWork.path() / "outside.bin"));
    EXPECT_FALSE(fs::exists(bobWork.path() / "escape.bin"));
    EXPECT_TRUE(eventually([&] { return counter.total() == 1; }));
    std::this_thread::sleep_for(50ms);  // a second completion would come within this
    EXPECT_EQ(counter.failures.load(), 1);
    EXPECT_EQ(counter.successes.load(), 0);
    EXPECT_TRUE(temporaryFiles(attachments()).empty());
  }
  // The same download without a fault succeeds: the failures above were the answers'.
  auto message = receivedFile("plain bytes", "report.pdf");
  downloadNow(*bob->getChatManager(), message, std::make_shared<XQError>());
  auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
  EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(readAll(body->localPath()), "plain bytes");
}

TEST_F(DownloadSafetyTest, DownloadsOfOneFileAtOnceAllSucceedWithOneFetch) {
  // The automatic download on arrival and a host's own, say: they share one local file.
  const std::string bytes = attachmentTestBytes(4 * 1024 * 1024, 3);
  auto message = receivedFile(bytes, "movie.bin");
  auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
  const int downloadsBefore = store->stats().downloads;
  constexpr int kAtOnce = 4;
  std::vector<std::shared_ptr<XQError>> errors;
  std::vector<std::thread> downloads;
  for (int i = 0; i < kAtOnce; ++i) errors.push_back(std::make_shared<XQError>());
  // The first fetch waits at the store while the others come: on a loaded machine a download
  // started a little later could otherwise begin after the first had ended, and fetch afresh.
  store->holdDownload(XQPathUtil::lastPathComponent(body->remotePath()), false, "first");
  const auto start = [&](int i) {
    downloads.emplace_back([&, i] { downloadNow(*bob->getChatManager(), message, errors[i]); });
  };
  start(0);
  EXPECT_TRUE(rest.waitForHeld("first", 1, 20s));  // joined below either way
  for (int i = 1; i < kAtOnce; ++i) start(i);
  // The others come to the file's lock while the first is held (no bound on when they do).
  std::this_thread::sleep_for(1s);
  rest.release("first");
  for (auto& download : downloads) download.join();
  for (const auto& error : errors) EXPECT_EQ(error->mErrorCode, 0) << error->mDescription;
  EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(sha256Of(readAll(body->localPath())), sha256Of(bytes));
  EXPECT_EQ(store->stats().downloads - downloadsBefore, 1);
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(attachments())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(temporaryFiles(attachments()).empty());
}

// A download that waited for another of the same file takes only a file that one brought: after
// it failed, an older file lying at the path is not reported as the download.
TEST_F(DownloadSafetyTest, DownloadsOfOneFileAtOnceAfterAFailedOneDoNotTakeAFileLyingThere) {
  auto message = receivedFile("the file's bytes", "notes.bin");
  auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
  body->setFileLength(body->fileLength() + 1);  // every answer is refused as the wrong length
  fs::create_directories(fs::path(body->localPath()).parent_path());
  std::ofstream(body->localPath(), std::ios::binary) << "an older file";
  store->holdDownload(XQPathUtil::lastPathComponent(body->remotePath()), false, "first");
  auto firstError = std::make_shared<XQError>();
  auto waiterError = std::make_shared<XQError>();
  std::thread first([&] { downloadNow(*bob->getChatManager(), message, firstError); });
  ASSERT_TRUE(rest.waitForHeld("first", 1, 20s));
  std::thread waiter([&] { downloadNow(*bob->getChatManager(), message, waiterError); });
  // The waiter comes to the file's lock while the first is held (no bound on when it does).
  std::this_thread::sleep_for(1s);
  rest.release("first");
  first.join();
  waiter.join();
  EXPECT_NE(firstError->mErrorCode, 0);
  EXPECT_NE(waiterError->mErrorCode, 0);
  EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::FAILED);
}

// A file on a plain-HTTP host: the request says redirects to plain HTTP are taken.
TEST_F(DownloadSafetyTest, ADownloadFromAPlainHttpHostAllowsAPlainHttpRedirect) {
  auto message = receivedFile("plain bytes", "report.pdf");
  auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
  ASSERT_EQ(body->remotePath().rfind("http://", 0), 0u);
  downloadNow(*bob->getChatManager(), message, std::make_shared<XQError>());
  EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::SUCCEEDED);
  const std::string uuid = XQPathUtil::lastPathComponent(body->remotePath());
  int downloads = 0;
  for (const auto& request : rest.requests()) {
    if (request.method != "GET" || request.uri.find(uuid) == std::string::npos) continue;
    ++downloads;
    EXPECT_EQ(request.header("xq-redirect").value_or(""), "true");
    EXPECT_EQ(request.header("redirect-http").value_or(""), "true");
  }
  EXPECT_EQ(downloads, 1);
}

// A message declares its file's length in 32 bits, so a file of declared + k * 2^32 bytes
// declares that length too: such a file is kept, any other length is refused. A file that
// declares no length may take the disk down to the free-space floor; one that declares more
// than the free space is not fetched at all. The packed file of a combined message, whose length
// is never checked, is held to the same free space. The rules are shown with a small wrap and a
// floor just below the free space the disks report.
TEST_F(DownloadSafetyTest, AFileIsKeptWhenItsLengthIsTheDeclaredOneUpToWholeWraps) {
  constexpr int64_t kWrap = 64 * 1024;
  XQChatManager::DownloadLimits limits;
  limits.declaredLengthWrap = kWrap;
  // The disks report a fixed free space, so writers elsewhere on the machine change nothing.
  limits.freeBytes = [](const std::string&) { return int64_t{80} << 20; };
  limits.fileFreeBytesFloor = int64_t{64} << 20;  // 16 MiB of room for a file
  bob->getChatManager()->setDownloadLimits(limits);
  struct Case {
    const char* name;
    int64_t bytes;
    long long declared;
    const char* refusal;  // empty: the file is kept
    bool combined;        // the packed file of a combined message, whose length is never checked
  };
  const std::vector<Case> cases = {
      {"the declared length", 1000, 1000, "", false},
      {"three wraps past the declared length", 3 * kWrap + 1000, 1000, "", false},
      {"past the declared length, not by whole wraps", 3 * kWrap + 1001, 1000, "expected 1000", false},
      {"short of the declared length", 999, 1000, "expected 1000", false},
      {"no declared length", 4 << 20, 0, "", false},
      {"no declared length, more than the disk may take", 40 << 20, 0, "larger than the limit", false},
      {"a declared length more than the disks hold", 1000, 100 << 20, "No space left", false},
      {"combined messages without a declared length", 4 << 20, 0, "", true},
      {"combined messages without a declared length, more than the disk may take", 40 << 20, 0,
       "larger than the limit", true},
      {"combined messages declaring more than the disks hold", 1000, 100 << 20, "No space left", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = attachmentTestBytes(static_cast<size_t>(c.bytes), 11);
    auto message = receivedFile(bytes, "archive.bin");
    if (c.combined) makeCombined(message);
    auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
    body->setFileLength(c.declared);
    auto error = std::make_shared<XQError>();
    const int downloadsBefore = store->stats().downloads;
    downloadNow(*bob->getChatManager(), message, error);
    if (*c.refusal == '\0') {
      EXPECT_EQ(error->mErrorCode, 0) << error->mDescription;
      EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::SUCCEEDED);
      EXPECT_EQ(sha256Of(readAll(body->localPath())), sha256Of(bytes));
      fs::remove(body->localPath());
    } else {
      // A file that cannot be kept is not asked of the file store at all.
      if (c.declared > (int64_t{80} << 20)) {
        EXPECT_EQ(store->stats().downloads, downloadsBefore);
      }
      EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::FAILED);
      EXPECT_NE(error->mDescription.find(c.refusal), std::string::npos) << error->mDescription;
      EXPECT_FALSE(fs::exists(body->localPath()));
      // Asked without reports, the caller's holder says the same.
      auto quiet = std::make_shared<XQError>();
      static_cast<XQCombineMessageChatManagerInterface&>(*bob->getChatManager())
          .downloadAttachments(message, false, false, quiet);
      EXPECT_NE(quiet->mErrorCode, 0);
      EXPECT_NE(quiet->mDescription.find(c.refusal), std::string::npos) << quiet->mDescription;
    }
    EXPECT_TRUE(temporaryFiles(attachments()).empty());
  }
}

// A file that begins like an HTML page is kept when it has the length its sender declared, under
// any name; without a declared length such an answer is taken for a gateway's error page unless
// the name is an HTML one.
TEST_F(DownloadSafetyTest, AFileBeginningLikeAnHtmlPageIsKeptWhenItHasTheDeclaredLength) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* displayName;
    bool declared;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a saved page under .txt", "<!DOCTYPE html><html><body>saved</body></html>", "page.txt", true, true},
      {"a page under a name without extension", "\n  <HTML><body>notes</body></HTML>", "README", true, true},
      {"an HTML file without a declared length", "<html><body>page</body></html>", "page.html", false, true},
      {"an HTML answer without a declared length", "<!doctype html><p>gateway</p>", "report.pdf", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = receivedFile(c.bytes, c.displayName);
    auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
    if (!c.declared) body->setFileLength(0);
    auto error = std::make_shared<XQError>();
    downloadNow(*bob->getChatManager(), message, error);
    if (c.kept) {
      EXPECT_EQ(error->mErrorCode, 0) << error->mDescription;
      EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::SUCCEEDED);
      EXPECT_EQ(readAll(body->localPath()), c.bytes);
    } else {
      EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::FAILED);
      EXPECT_NE(error->mDescription.find("HTML page"), std::string::npos) << error->mDescription;
      EXPECT_FALSE(fs::exists(body->localPath()));
    }
    EXPECT_TRUE(temporaryFiles(attachments()).empty());
  }
}

// A file's download shares the room above the free-space floor with the downloads running at
// the same time, on the disk where the HTTP client writes it first as well as where it is kept;
// where no room can be told, and for a combined-message file (read whole, its length never
// checked), the cap is the declared length plus the margin, or a fixed cap when none is
// declared. The staging folder is a small disk of its own, so its room is the smaller one.
TEST_F(DownloadSafetyTest, DownloadsShareTheRoomAboveTheFloorAndKeepFixedCapsWhereNoRoomIsTold) {
  constexpr int64_t kWrap = 64 * 1024;
  constexpr int64_t kMiB = 1024 * 1024;
  xqtest::SmallDisk disk(40 * kMiB);
  auto& http = QuaroChatHTTPRequestManager::sharedManager();
  const auto settings = http.settings();
  const std::shared_ptr<void> restore(nullptr, [&](void*) { http.setSettings(settings); });
  if (disk.mounted()) fs::create_directory(disk.file("staging"));
  XQChatManager::DownloadLimits limits;
  limits.declaredLengthWrap = kWrap;
  limits.fileFreeBytesFloor = 16 * kMiB;  // about 24 MiB of room on the staging disk
  limits.undeclaredFileBytes = 1 * kMiB;
  const auto untold = [](const std::string&) { return int64_t{-1}; };
  struct Case {
    const char* name;
    int64_t bytes;
    long long declared;
    bool stagedOnTheSmallDisk;
    bool whileAnotherRuns;  // a download that declares no length is running meanwhile
    bool roomUntold;
    bool combined;
    const char* refusal;  // empty: the file is kept
  };
  const std::vector<Case> cases = {
      {"within the staging disk's room", 4 * kMiB, 0, true, false, false, false, ""},
      {"past the staging disk's room", 28 * kMiB, 0, true, false, false, false, "larger than the limit"},
      {"while another download holds the room", 4 * kMiB, 0, true, true, false, false, "larger than the limit"},
      {"room untold, the declared length", 1000, 1000, false, false, true, false, ""},
      {"room untold, two wraps past the declared length", 2 * kWrap + 1000, 1000, false, false, true, false,
       "larger than the limit"},
      {"room untold, no declared length", 2 * kMiB, 0, false, false, true, false, "larger than the limit"},
      {"combined messages of the declared length", 1000, 1000, false, false, false, true, ""},
      {"combined messages three wraps past the declared length", 3 * kWrap + 1000, 1000, false, false, false, true,
       "larger than the limit"},
  };
  int held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stagedOnTheSmallDisk && !disk.mounted()) {
      std::cout << "no tmpfs could be mounted (" << disk.error() << "): case skipped\n";
      continue;
    }
    auto staging = settings;
    if (c.stagedOnTheSmallDisk) staging.temporaryFolder = disk.file("staging");
    http.setSettings(staging);
    auto caseLimits = limits;
    if (c.roomUntold) caseLimits.freeBytes = untold;
    bob->getChatManager()->setDownloadLimits(caseLimits);

    // The download running meanwhile waits at the store until the case's download ended.
    std::shared_ptr<XQMessage> other;
    std::thread otherDownload;
    const std::string hold = "other " + std::to_string(++held);
    if (c.whileAnotherRuns) {
      other = receivedFile(attachmentTestBytes(1 * kMiB, 12), "other.bin");
      auto otherBody = std::static_pointer_cast<XQFileMessageBody>(other->bodies().front());
      otherBody->setFileLength(0);
      store->holdDownload(XQPathUtil::lastPathComponent(otherBody->remotePath()), false, hold);
      otherDownload = std::thread([&] { downloadNow(*bob->getChatManager(), other, std::make_shared<XQError>()); });
      EXPECT_TRUE(rest.waitForHeld(hold, 1, 20s));
    }

    const std::string bytes = attachmentTestBytes(static_cast<size_t>(c.bytes), 13);
    auto message = receivedFile(bytes, "archive.bin");
    if (c.combined) makeCombined(message);
    auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
    body->setFileLength(c.declared);
    auto error = std::make_shared<XQError>();
    downloadNow(*bob->getChatManager(), message, error);
    if (*c.refusal == '\0') {
      EXPECT_EQ(error->mErrorCode, 0) << error->mDescription;
      EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::SUCCEEDED);
      EXPECT_EQ(sha256Of(readAll(body->localPath())), sha256Of(bytes));
      fs::remove(body->localPath());
    } else {
      EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::FAILED);
      EXPECT_NE(error->mDescription.find(c.refusal), std::string::npos) << error->mDescription;
      EXPECT_FALSE(fs::exists(body->localPath()));
    }

    if (otherDownload.joinable()) {
      // The other download ends well, and gives its room back: the same file now fits.
      rest.release(hold);
      otherDownload.join();
      auto otherBody = std::static_pointer_cast<XQFileMessageBody>(other->bodies().front());
      EXPECT_EQ(otherBody->downloadStatus(), XQFileMessageBody::SUCCEEDED);
      auto again = receivedFile(bytes, "archive.bin");
      std::static_pointer_cast<XQFileMessageBody>(again->bodies().front())->setFileLength(0);
      auto againError = std::make_shared<XQError>();
      downloadNow(*bob->getChatManager(), again, againError);
      EXPECT_EQ(againError->mErrorCode, 0) << againError->mDescription;
    }
    EXPECT_TRUE(temporaryFiles(attachments()).empty());
    if (c.stagedOnTheSmallDisk) {
      EXPECT_TRUE(fs::is_empty(disk.file("staging")));
    }
  }
}

// A file peer on loopback that answers each download with the file's length and its first
// bytes, then holds the rest until the test lets it go, and then sends it or cuts the answer short.
// It may answer the first download instead with an error page of that many bytes, held the same.
class HeldFilePeer {
 public:
  explicit HeldFilePeer(std::string bytes)
      : mBytes(std::move(bytes)), mServer({}, [this](xq::test::LoopbackStream& stream) { serve(stream); }) {}
  ~HeldFilePeer() { letGo(false); }

  bool ok() const { return mServer.ok(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(mServer.port()) + "/file"; }
  // Answers from now on send |first| bytes before they wait; with |errorPageFirst| the first of
  // them is a 500 whose page is longer than that.
  void holdAfter(size_t first, bool errorPageFirst = false) {
    std::lock_guard<std::mutex> guard(mMutex);
    mFirst = first;
    mErrorPageFirst = errorPageFirst;
    mGo = false;
    mAsked = 0;
    mHolding = false;
  }
  // Lets the held answers go on: whole, or cut short.
  void letGo(bool whole) {
    {
      std::lock_guard<std::mutex> guard(mMutex);
      mGo = true;
      mWhole = whole;
    }
    mChanged.notify_all();
  }
  bool waitForAsk(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mAsked > 0; });
  }
  // Waits until an answer has handed its first bytes to the socket and holds the rest.
  bool waitForHolding(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mHolding; });
  }

 private:
  void serve(xq::test::LoopbackStream& stream) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = stream.Read(buffer, sizeof(buffer), 20000);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    size_t first;
    bool errorPage;
    {
      std::lock_guard<std::mutex> guard(mMutex);
      errorPage = mErrorPageFirst && mAsked == 0;
      first = errorPage ? mFirst : std::min(mFirst, mBytes.size());
      ++mAsked;
    }
    mChanged.notify_all();
    const std::string bytes = errorPage ? std::string(first + 16, 'e') : mBytes;
    const std::string head = std::string(errorPage ? "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain"
                                                   : "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream") +
                             "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\nConnection: close\r\n\r\n";
    if (!stream.WriteAll(head + bytes.substr(0, first))) return;
    bool whole;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mHolding = true;
      mChanged.notify_all();
      mChanged.wait(lock, [&] { return mGo; });
      whole = mWhole;
    }
    if (whole) stream.WriteAll(bytes.substr(first));
    stream.Shutdown();
  }

  const std::string mBytes;
  std::mutex mMutex;
  std::condition_variable mChanged;
  size_t mFirst = 0;
  bool mErrorPageFirst = false;
  bool mGo = false;
  bool mWhole = true;
  bool mHolding = false;
  int mAsked = 0;
  xq::test::LoopbackStreamServer mServer;  // last: its handlers use the members above
};

// Files asked for at the same time share the free space: a file that declares more than the
// space the running downloads leave (what they still have to bring, not what already arrived)
// is not fetched and fails as a file larger than the disk does; once the running download ended,
// well or not, the same file fits. The HTTP client writes to a small disk of its own. An error
// page the running download got first is kept in memory: none of the file has arrived.
TEST_F(DownloadSafetyTest, FilesAskedAtOnceFitTheFreeSpaceTogether) {
  constexpr size_t kMiB = 1024 * 1024;
  xqtest::SmallDisk disk(32 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  fs::create_directory(disk.file("staging"));
  auto& http = QuaroChatHTTPRequestManager::sharedManager();
  const auto settings = http.settings();
  const std::shared_ptr<void> restore(nullptr, [&](void*) { http.setSettings(settings); });
  auto staging = settings;
  staging.temporaryFolder = disk.file("staging");
  http.setSettings(staging);

  const std::string runningBytes = attachmentTestBytes(20 * kMiB, 21);
  HeldFilePeer peer(runningBytes);
  ASSERT_TRUE(peer.ok());
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/chatfiles/held") != std::string::npos) return redirectTo(peer.url());
    return store->answer(request);
  });
  struct Case {
    const char* name;
    size_t arrivedBefore;  // of the running download's 20 MiB when the next file is asked for
    size_t nextBytes;
    bool nextFits;
    bool runningEndsWell;
    bool errorPageFirst = false;  // the first answer is a 500 whose page brought |arrivedBefore| bytes
  };
  const std::vector<Case> cases = {
      {"nothing arrived yet: 14 MiB more does not fit", 0, 14 * kMiB, false, true},
      {"16 MiB arrived: 10 MiB more fits", 16 * kMiB, 10 * kMiB, true, true},
      {"16 MiB arrived: 14 MiB more does not fit, and the running one is cut short", 16 * kMiB, 14 * kMiB, false,
       false},
      {"15 MiB of an error page arrived, none of the file: 14 MiB more does not fit", 15 * kMiB, 14 * kMiB, false,
       true, true},
  };
  int held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.holdAfter(c.arrivedBefore, c.errorPageFirst);
    auto running = receivedFile("placeholder", "running.bin");
    auto runningBody = std::static_pointer_cast<XQFileMessageBody>(running->bodies().front());
    runningBody->setRemotePath(rest.url("/org/app/chatfiles/held" + std::to_string(++held)));
    runningBody->setFileLength(static_cast<long long>(runningBytes.size()));
    std::thread runningDownload([&] { downloadNow(*bob->getChatManager(), running, std::make_shared<XQError>()); });
    ASSERT_TRUE(peer.waitForHolding(20s));
    if (!c.errorPageFirst) {
      const float percent = static_cast<float>(c.arrivedBefore * 100 / runningBytes.size());
      EXPECT_TRUE(eventually([&] { return running->progress() >= percent; }));
    }

    const std::string nextBytes = attachmentTestBytes(c.nextBytes, 22);
    auto next = receivedFile(nextBytes, "next.bin");
    auto nextBody = std::static_pointer_cast<XQFileMessageBody>(next->bodies().front());
    auto error = std::make_shared<XQError>();
    const int downloadsBefore = store->stats().downloads;
    downloadNow(*bob->getChatManager(), next, error);
    if (c.nextFits) {
      EXPECT_EQ(error->mErrorCode, 0) << error->mDescription;
      EXPECT_EQ(sha256Of(readAll(nextBody->localPath())), sha256Of(nextBytes));
    } else {
      EXPECT_EQ(nextBody->downloadStatus(), XQFileMessageBody::FAILED);
      EXPECT_EQ(error->mErrorCode, XQError::FILE_DOWNLOAD_FAILED);
      EXPECT_EQ(error->mDescription.rfind("No space left on device for this file: ", 0), 0u) << error->mDescription;
      EXPECT_EQ(store->stats().downloads, downloadsBefore);
      EXPECT_FALSE(fs::exists(nextBody->localPath()));
    }

    peer.letGo(c.runningEndsWell);
    runningDownload.join();
    if (c.runningEndsWell) {
      EXPECT_EQ(runningBody->downloadStatus(), XQFileMessageBody::SUCCEEDED);
      EXPECT_EQ(sha256Of(readAll(runningBody->localPath())), sha256Of(runningBytes));
    } else {
      EXPECT_EQ(runningBody->downloadStatus(), XQFileMessageBody::FAILED);
    }
    fs::remove(runningBody->localPath());
    fs::remove(nextBody->localPath());

    // The running download gave its space back: the file that did not fit now does.
    auto again = receivedFile(nextBytes, "next.bin");
    auto againError = std::make_shared<XQError>();
    downloadNow(*bob->getChatManager(), again, againError);
    EXPECT_EQ(againError->mErrorCode, 0) << againError->mDescription;
    fs::remove(std::static_pointer_cast<XQFileMessageBody>(again->bodies().front())->localPath());
    EXPECT_TRUE(temporaryFiles(attachments()).empty());
    EXPECT_TRUE(fs::is_empty(disk.file("staging")));
  }
}

TEST_F(DownloadSafetyTest, RefusedDownloadsMapToTheirCodes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> replies;  // the last one repeats
    int code;
    size_t requests;
  };
  const auto reason = [](const std::string& text) { return R"({"error_description":")" + text + R"("})"; };
  const std::vector<Case> cases = {
      {"expired", {{404, reason("this file is expired")}}, 407, 1},
      {"missing", {{404, reason("file may not exists")}}, 400, 1},
      {"other 404", {{404, reason("gone")}}, 403, 1},
      {"too many", {{429, reason("slow down")}}, 4, 1},
      {"401 twice", {{401, reason("token")}}, 403, 2},
      {"server error twice", {{503, reason("busy")}}, 403, 2},
  };
  XQCallbackObserverHandle handle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = receivedFile("file bytes", "report.pdf");
    auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
    const std::string uuid = XQPathUtil::lastPathComponent(body->remotePath());
    auto asked = std::make_shared<std::atomic<size_t>>(0);
    overrideRest([this, uuid, c, asked](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
      if (request.uri.find("/chatfiles/" + uuid) == std::string::npos) return store->answer(request);
      const auto& [status, text] = c.replies[std::min(asked->fetch_add(1), c.replies.size() - 1)];
      return reply(status, text);
    });
    CompletionCounter counter;
    message->setCallback(counter.make(handle));
    auto error = std::make_shared<XQError>();
    downloadNow(*bob->getChatManager(), message, error);
    EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::FAILED);
    EXPECT_EQ(asked->load(), c.requests);
    EXPECT_TRUE(eventually([&] { return counter.total() == 1; }));
    EXPECT_EQ(counter.lastCode.load(), c.code);
    EXPECT_FALSE(fs::exists(body->localPath()));
  }
  // A refusal that the repetition cures: the file arrives.
  auto message = receivedFile("cured bytes", "report.pdf");
  auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
  const std::string uuid = XQPathUtil::lastPathComponent(body->remotePath());
  auto refused = std::make_shared<std::atomic<bool>>(false);
  overrideRest([this, uuid, refused](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/chatfiles/" + uuid) != std::string::npos && !refused->exchange(true)) {
      return reply(401, "{}");
    }
    return store->answer(request);
  });
  downloadNow(*bob->getChatManager(), message, std::make_shared<XQError>());
  EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(readAll(body->localPath()), "cured bytes");
}

TEST_F(DownloadSafetyTest, NamesThatAreNotPlainGiveNoLocalPath) {
  for (const std::string& remote : {std::string("/org/app/chatfiles/.."), std::string("/org/app/chatfiles/")}) {
    auto message = receivedFile("x", "a.txt");
    auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
    body->setRemotePath(rest.url(remote));
    body->setLocalPath("");
    bob->getChatManager()->attachmentLocalPaths()->updateMessageLocalPath(message);
    EXPECT_EQ(body->localPath(), "") << remote;
  }
  auto message = receivedFile("x", "a.txt");
  message->setConversationId("../../elsewhere");
  auto body = std::static_pointer_cast<XQFileMessageBody>(message->bodies().front());
  body->setLocalPath("");
  bob->getChatManager()->attachmentLocalPaths()->updateMessageLocalPath(message);
  EXPECT_EQ(body->localPath(), "");
}

TEST_F(DownloadSafetyTest, AReceivedTextMessageMakesItsConversationFolder) {
  auto message = XQMessage::createReceiveMessage("bob", "carol", std::make_shared<XQTextMessageBody>("hi"),
                                                 XQMessage::SINGLE, "9001");
  message->setConversationId("carol");
  ASSERT_FALSE(fs::exists(attachments() / "carol"));
  bob->getChatManager()->attachmentLocalPaths()->updateMessageLocalPath(message);
  EXPECT_TRUE(fs::is_directory(attachments() / "carol"));

  // A conversation id that is not a plain name still makes nothing, inside the folder or out.
  const auto entries = [this] {
    std::set<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(attachments())) found.insert(entry.path());
    return found;
  };
  const std::set<fs::path> before = entries();
  for (const std::string& id : {std::string("../../elsewhere"), std::string(".."), std::string("a/../..")}) {
    message->setConversationId(id);
    bob->getChatManager()->attachmentLocalPaths()->updateMessageLocalPath(message);
  }
  EXPECT_EQ(entries(), before);
  EXPECT_FALSE(fs::exists(bobWork.path() / "elsewhere"));
}

TEST_F(DownloadSafetyTest, WithAutomaticTransferOffADownloadCompletesAtOnceWithAnError) {
  bob->getChatConfigs()->isAutoTransferMessageAttachments = false;
  XQCallbackObserverHandle handle;
  CompletionCounter counter;
  auto message = receivedFile("bytes", "a.txt");
  message->setCallback(counter.make(handle));
  bob->getChatManager()->downloadMessageAttachments(message);
  EXPECT_TRUE(eventually([&] { return counter.total() == 1; }));
  EXPECT_EQ(counter.lastCode.load(), XQError::FILE_DOWNLOAD_FAILED);
  EXPECT_EQ(store->stats().downloads, 0);
  bob->getChatConfigs()->isAutoTransferMessageAttachments = true;
}

// Downloads the host asked for when bob logs out: two run, held at the file store (both workers
// of the queue), three wait behind them. Each completion is called once, failed: the running
// ones when their answers come after the logout, the waiting ones when their turn comes.
TEST_F(DownloadSafetyTest, AskedDownloadsALogoutCutShortOrLeftQueuedEachFailOnce) {
  struct Case {
    const char* name;
    bool thumbnail;
  };
  constexpr int kHeld = 2;
  constexpr int kDownloads = 5;
  std::deque<CompletionCounter> counters;  // outlives the handle: no completion comes after it
  XQCallbackObserverHandle handle;
  for (const Case& c : {Case{"attachment", false}, Case{"thumbnail", true}}) {
    SCOPED_TRACE(c.name);
    if (!bob->isLoggedIn()) {
      ASSERT_EQ(bob->login("bob", "secret-b")->mErrorCode, 0);
    }
    const std::string hold = std::string("asked ") + c.name;
    std::vector<std::shared_ptr<XQMessage>> messages;
    std::vector<CompletionCounter*> counted;
    for (int i = 0; i < kDownloads; ++i) {
      const std::string uuid = store->putFile(pngImage(8 + i, 8), "s3cret");
      auto body = std::make_shared<XQImageMessageBody>();
      body->setRemotePath(rest.url("/org/app/chatfiles/" + uuid));
      body->setSecretKey("s3cret");
      body->setThumbnailRemotePath(body->remotePath());
      body->setThumbnailSecretKey("s3cret");
      body->setDisplayName("picture" + std::to_string(i) + ".png");
      auto message = XQMessage::createSendMessage("alice", "bob", body, XQMessage::SINGLE);
      message->setFrom("alice");
      message->setConversationId("alice");
      bob->getChatManager()->attachmentLocalPaths()->updateMessageLocalPath(message);
      counted.push_back(&counters.emplace_back());
      message->setCallback(counted.back()->make(handle));
      if (i < kHeld) store->holdDownload(uuid, c.thumbnail, hold);
      messages.push_back(message);
    }
    const auto ask = [&](const std::shared_ptr<XQMessage>& message) {
      if (c.thumbnail) {
        bob->getChatManager()->downloadMessageThumbnail(message);
      } else {
        bob->getChatManager()->downloadMessageAttachments(message);
      }
    };
    for (int i = 0; i < kHeld; ++i) ask(messages[i]);
    ASSERT_TRUE(rest.waitForHeld(hold, kHeld, 20s));
    for (int i = kHeld; i < kDownloads; ++i) ask(messages[i]);
    bob->logout();
    rest.release(hold);
    for (int i = 0; i < kDownloads; ++i) {
      EXPECT_TRUE(eventually([&] { return counted[i]->total() == 1; }, 20s)) << "download " << i;
    }
    std::this_thread::sleep_for(50ms);  // a second completion would come within this
    for (int i = 0; i < kDownloads; ++i) {
      EXPECT_EQ(counted[i]->failures.load(), 1) << "download " << i;
      EXPECT_EQ(counted[i]->successes.load(), 0) << "download " << i;
      EXPECT_EQ(counted[i]->lastCode.load(), XQError::USER_NOT_LOGIN) << "download " << i;
    }
  }
}

// A download the host asked for that is running when bob logs out and logs in again belongs to
// the login that ended: its file is not moved into place and its completion fails once, as after
// a logout alone.
TEST_F(DownloadSafetyTest, ADownloadRunningAcrossALogoutAndTheSameUsersNextLoginFailsOnce) {
  const std::string uuid = store->putFile("bytes of the first login", "s3cret");
  auto body = std::make_shared<XQFileMessageBody>();
  body->setRemotePath(rest.url("/org/app/chatfiles/" + uuid));
  body->setSecretKey("s3cret");
  body->setDisplayName("held.bin");
  auto message = XQMessage::createSendMessage("alice", "bob", body, XQMessage::SINGLE);
  message->setFrom("alice");
  message->setConversationId("alice");
  bob->getChatManager()->attachmentLocalPaths()->updateMessageLocalPath(message);
  CompletionCounter counter;
  XQCallbackObserverHandle handle;
  message->setCallback(counter.make(handle));
  store->holdDownload(uuid, false, "relogin");
  bob->getChatManager()->downloadMessageAttachments(message);
  ASSERT_TRUE(rest.waitForHeld("relogin", 1, 20s));
  bob->logout();
  ASSERT_EQ(bob->login("bob", "secret-b")->mErrorCode, 0);
  rest.release("relogin");
  EXPECT_TRUE(eventually([&] { return counter.total() == 1; }, 20s));
  std::this_thread::sleep_for(50ms);  // a second completion would come within this
  EXPECT_EQ(counter.failures.load(), 1);
  EXPECT_EQ(counter.successes.load(), 0);
  EXPECT_EQ(counter.lastCode.load(), XQError::USER_NOT_LOGIN);
  EXPECT_FALSE(fs::exists(body->localPath()));
}

// A second ask of a file that waits for the running download of it, which a logout and bob's next
// login cut short: neither download is sent again under the new login, each ask fails once, and
// the file's body says failed, not downloading.
TEST_F(DownloadSafetyTest, AnAskWaitingForTheSameFileAcrossALogoutAndTheSameUsersNextLoginFailsOnce) {
  const std::string uuid = store->putFile("bytes of the first login", "s3cret");
  auto body = std::make_shared<XQFileMessageBody>();
  body->setRemotePath(rest.url("/org/app/chatfiles/" + uuid));
  body->setSecretKey("s3cret");
  body->setDisplayName("waited.bin");
  auto message = XQMessage::createSendMessage("alice", "bob", body, XQMessage::SINGLE);
  message->setFrom("alice");
  message->setConversationId("alice");
  bob->getChatManager()->attachmentLocalPaths()->updateMessageLocalPath(message);
  CompletionCounter first;
  CompletionCounter second;
  XQCallbackObserverHandle handle;
  TestLogCapture log;
  std::string logged;
  const auto asks = [&] {
    logged += log.text();
    const std::string line = "downloadAttachments: " + message->msgId() + " isThumbnail: 0";
    size_t count = 0;
    for (size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1)) ++count;
    return count;
  };
  message->setCallback(first.make(handle));
  store->holdDownload(uuid, false, "waited");
  bob->getChatManager()->downloadMessageAttachments(message);
  ASSERT_TRUE(rest.waitForHeld("waited", 1, 20s));
  message->setCallback(second.make(handle));
  bob->getChatManager()->downloadMessageAttachments(message);
  ASSERT_TRUE(eventually([&] { return asks() == 2; }, 20s));
  bob->logout();
  ASSERT_EQ(bob->login("bob", "secret-b")->mErrorCode, 0);
  rest.release("waited");
  EXPECT_TRUE(eventually([&] { return first.total() == 1 && second.total() == 1; }, 20s));
  std::this_thread::sleep_for(50ms);  // a second completion would come within this
  for (const CompletionCounter* counter : {&first, &second}) {
    EXPECT_EQ(counter->failures.load(), 1);
    EXPECT_EQ(counter->successes.load(), 0);
    EXPECT_EQ(counter->lastCode.load(), XQError::USER_NOT_LOGIN);
  }
  EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::FAILED);
  EXPECT_FALSE(fs::exists(body->localPath()));
  EXPECT_EQ(store->stats().downloads, 1);
}

// Keeps, beside the messages, the last failure of each message's attachment download.
class FailureKeepingListener : public KeepingListener {
 public:
  void onMessageAttachmentsStatusChanged(std::shared_ptr<XQMessage> message, std::shared_ptr<XQError> error) override {
    if (error && error->mErrorCode != 0) {
      std::lock_guard<std::mutex> guard(mutex);
      failures[message->msgId()] = *error;
    }
    KeepingListener::onMessageAttachmentsStatusChanged(message, error);
  }
  std::optional<XQError> failureOf(const std::string& id) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = failures.find(id);
    return found == failures.end() ? std::nullopt : std::optional<XQError>(found->second);
  }

 private:
  std::mutex mutex;
  std::map<std::string, XQError> failures;
};

// Bob's work folder lies on a small disk. While it has room, the thumbnail of an image and the
// file of a voice message come on arrival; once it is short of space they do not (each fails
// with 403, saying the disk is too full, and leaves no file), though a thumbnail bob asks for
// still comes; with room again they come on arrival once more.
TEST_F(AttachmentsTest, DownloadsNobodyAskedForStopBelowTheFreeSpaceFloor) {
  xqtest::SmallDisk disk(48 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  alice = logIn("alice", "secret-a", aliceWork);
  bob = logIn("bob", "secret-b", disk.file("bob"));
  FailureKeepingListener bobListener;
  bob->getChatManager()->addListener(&bobListener);
  XQChatManager::DownloadLimits limits;
  limits.thumbnailBytes = 1 << 20;
  limits.voiceBytes = 1 << 20;
  limits.unaskedFreeBytesFloor = 8 << 20;  // with the 1 MiB caps, 9 MiB must be free
  bob->getChatManager()->setDownloadLimits(limits);
  const std::string imagePath = writeFile(files, "photo.png", pngImage(64, 48));
  const std::string voicePath = writeFile(files, "note.amr", attachmentTestBytes(6000, 7));

  struct Phase {
    const char* name;
    std::function<bool()> arrange;
    bool arrives;
  };
  const std::vector<Phase> phases = {
      {"with room", [] { return true; }, true},
      {"short of space", [&] { return disk.fillLeaving(4 << 20); }, false},
      {"with room again", [&] { return disk.free(), true; }, true},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    ASSERT_TRUE(phase.arrange());
    const size_t before = bobListener.messages().size();
    for (const auto& body : std::vector<std::shared_ptr<XQMessageBody>>{
             std::make_shared<XQImageMessageBody>(imagePath, ""), std::make_shared<XQVoiceMessageBody>(voicePath, 3)}) {
      auto sent = send(*alice, "bob", body);
      ASSERT_TRUE(eventually([&] { return sent->status() == XQMessage::SUCCEEDED; }, 20s));
    }
    ASSERT_TRUE(eventually([&] { return bobListener.messages().size() >= before + 2; }, 20s));
    for (size_t i = before; i < before + 2; ++i) {
      const auto received = bobListener.messages()[i];
      const auto body = received->bodies().front();
      const bool image = body->type() == XQMessageBody::IMAGE;
      auto imageBody = image ? std::static_pointer_cast<XQImageMessageBody>(body) : nullptr;
      auto file = std::static_pointer_cast<XQFileMessageBody>(body);
      const auto status = [&] { return image ? imageBody->thumbnailDownloadStatus() : file->downloadStatus(); };
      const std::string path = image ? imageBody->thumbnailLocalPath() : file->localPath();
      ASSERT_TRUE(eventually(
          [&] { return status() == XQFileMessageBody::SUCCEEDED || status() == XQFileMessageBody::FAILED; }, 20s));
      if (phase.arrives) {
        EXPECT_EQ(status(), XQFileMessageBody::SUCCEEDED) << received->msgId();
        EXPECT_TRUE(fs::exists(path));
        continue;
      }
      EXPECT_EQ(status(), XQFileMessageBody::FAILED) << received->msgId();
      EXPECT_FALSE(fs::exists(path));
      ASSERT_TRUE(eventually([&] { return bobListener.failureOf(received->msgId()).has_value(); }));
      const XQError failure = *bobListener.failureOf(received->msgId());
      EXPECT_EQ(failure.mErrorCode, XQError::FILE_DOWNLOAD_FAILED);
      EXPECT_NE(failure.mDescription.find("disk is too full"), std::string::npos) << failure.mDescription;
      if (!image) continue;
      // What bob asks for is his to decide.
      bob->getChatManager()->downloadMessageThumbnail(received);
      ASSERT_TRUE(eventually([&] { return status() == XQFileMessageBody::SUCCEEDED; }, 20s));
      EXPECT_TRUE(fs::exists(imageBody->thumbnailLocalPath()));
    }
  }
  EXPECT_TRUE(temporaryFiles(disk.file("bob")).empty());
  bob->getChatManager()->removeListener(&bobListener);
}

// ---- Attachments filed under a conversation the user has with another of her devices, and
// pinned messages built from the server's payload ------------------------------------------------

TEST_F(AttachmentsTest, AnImageAliceSendsHerselfFromHerSecondDeviceDownloadsOnHerFirst) {
  alice = logIn("alice", "secret-a", aliceWork);
  xqtest::TempDir phoneWork;
  auto phone = logIn("alice", "secret-a", phoneWork, "phone2");
  const std::string phoneResource = phone->getConfigManager()->clientResource();
  ASSERT_NE(phoneResource, alice->getConfigManager()->clientResource());
  KeepingListener aliceListener;
  alice->getChatManager()->addListener(&aliceListener);

  // The phone uploads the image and sends it to bob (her first device gets a copy, filed under
  // bob), logs out, and the server then routes the same message to alice as one she sent herself
  // from the phone.
  const std::string imageBytes = pngImage(40, 30);
  auto sent = send(*phone, "bob", std::make_shared<XQImageMessageBody>(writeFile(files, "self.png", imageBytes), ""));
  ASSERT_TRUE(eventually([&] { return sent->status() == XQMessage::SUCCEEDED; }, 20s));
  pb::Meta routed = chat.uploads().back();
  phone->logout();
  phone->removeConnectionListener(&recorder);
  phone.reset();
  pb::MessageBody body;
  ASSERT_TRUE(body.ParseFromString(routed.payload()));
  body.mutable_to()->set_name("alice");
  routed.set_payload(body.SerializeAsString());
  routed.mutable_to()->set_name("alice");
  routed.mutable_from()->set_name("alice");
  routed.mutable_from()->set_client_resource(phoneResource);
  routed.set_id(880002);
  chat.deliver("alice", routed);

  // Filed under the user name and the phone's resource, one folder below her own.
  std::shared_ptr<XQMessage> arrived;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& message : aliceListener.messages()) {
          if (message->conversationId() == "alice/" + phoneResource) arrived = message;
        }
        return arrived != nullptr;
      },
      20s));
  auto image = std::static_pointer_cast<XQImageMessageBody>(arrived->bodies().front());
  const fs::path folder = aliceWork.path() / "appdata" / "alice" / "alice" / phoneResource;
  EXPECT_EQ(fs::path(image->localPath()).parent_path(), folder);

  alice->getChatManager()->downloadMessageAttachments(arrived);
  ASSERT_TRUE(eventually([&] { return image->downloadStatus() == XQFileMessageBody::SUCCEEDED; }, 20s));
  EXPECT_EQ(sha256Of(readAll(image->localPath())), sha256Of(imageBytes));
  alice->getChatManager()->removeListener(&aliceListener);
}

TEST(AttachmentConversationFolders, TheUsersOwnDeviceConversationIsAFolderAndNothingThatLeadsOut) {
  struct Case {
    const char* conversationId;
    bool folder;
  };
  const Case cases[] = {
      {"bob", true},        {"alice/phone2", true}, {"bob/phone2", false}, {"alice/..", false},
      {"alice/", false},    {"alice/a/b", false},   {"../alice", false},   {"/alice", false},
      {"..", false},        {"", false},            {"alice/a\\b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XQAttachmentLocalPaths::isConversationFolderName(c.conversationId, "alice"), c.folder)
        << c.conversationId;
  }
  EXPECT_FALSE(XQAttachmentLocalPaths::isConversationFolderName("/phone2", ""));
}

TEST_F(AttachmentsTest, APinnedImageBuiltFromTheServersPayloadDownloads) {
  ChatRestService service(&chat);
  overrideRest([this, &service](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (auto answer = store->answer(request)) return answer;
    return service.answer(request);
  });
  alice = logIn("alice", "secret-a", aliceWork);
  auto opener = send(*alice, "bob", std::make_shared<XQTextMessageBody>("the conversation"));
  ASSERT_TRUE(eventually([&] { return opener->status() == XQMessage::SUCCEEDED; }));

  // Bob pinned an image this device never received: only the server's payload knows it.
  const std::string imageBytes = pngImage(20, 10);
  const std::string uuid = store->putFile(imageBytes, "pin-secret");
  const std::string payload = R"({"from":"bob","to":"alice","type":"chat","bodies":[{"type":"img","url":)" +
                              std::string("\"") + rest.url("/org/app/chatfiles/" + uuid) +
                              R"(","secret":"pin-secret","filename":"pinned.png"}]})";
  service.setPinnedMessage("bob", "880001", "bob", payload);

  XQError error;
  auto pinned = alice->getChatManager()->getPinnedMessagesFromServer("bob", error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  ASSERT_EQ(pinned.size(), 1u);
  ASSERT_EQ(pinned.front()->msgId(), "880001");
  auto body = std::static_pointer_cast<XQImageMessageBody>(pinned.front()->bodies().front());
  EXPECT_EQ(fs::path(body->localPath()).parent_path(), aliceWork.path() / "appdata" / "alice" / "bob");

  alice->getChatManager()->downloadMessageAttachments(pinned.front());
  ASSERT_TRUE(eventually([&] { return body->downloadStatus() == XQFileMessageBody::SUCCEEDED; }, 20s));
  EXPECT_EQ(sha256Of(readAll(body->localPath())), sha256Of(imageBytes));
}

// Alice's client sends attachments whose URLs a hostile peer would choose; Bob's client fetches
// the thumbnails on arrival and the files when asked. No URL of the peer's reaches another host,
// no request to another host carries Bob's token or a file's secret, a URL that names no file on
// the file host fails with its reason, and no download outgrows its cap or leaves a file behind.
TEST_F(DownloadSafetyTest, HostileAttachmentUrlsNeverTakeTheTokenElsewhereAndNoDownloadOutgrowsItsCap) {
  alice = logIn("alice", "secret-a", aliceWork);
  KeepingListener bobListener;
  bob->getChatManager()->addListener(&bobListener);
  TestHttpServer foreign;
  const std::string foreignHost = "127.0.0.1:" + std::to_string(foreign.port());
  constexpr size_t kBombBytes = 64 << 20;  // inflated; about 64 KiB on the wire
  const XQChatManager::DownloadLimits limits;
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/bomb") != std::string::npos) return gzipBombReply(kBombBytes);
    if (request.uri.find("/redirect") != std::string::npos) return redirectTo(foreign.url("/stolen"));
    return store->answer(request);
  });
  const std::string image = pngImage(64, 48);
  const std::string imageUuid = store->putFile(image, "s3cret");
  const std::string bigUuid = store->putFile(attachmentTestBytes(3 << 20, 5), "s3cret");

  enum class Kind { kImage, kVideo, kFile, kVoice };
  struct Case {
    const char* name;
    Kind kind;
    std::string remotePath;  // the image's or file's own URL
    std::string thumbnail;   // the video's thumbnail URL
    long long declaredLength;
    bool succeeds;
    const char* reason;  // a part of the failure's description; empty: any
  };
  const std::string onRest = rest.url("/org/app/chatfiles/" + imageUuid);
  const std::vector<Case> cases = {
      {"image URL without a path", Kind::kImage, "http://" + foreignHost, "", 0, false, "names no file"},
      {"image URL without a scheme", Kind::kImage, foreignHost + "/org/app/chatfiles/" + imageUuid, "", 0, false,
       "has no scheme"},
      {"image URL naming another host", Kind::kImage, "http://" + foreignHost + "/org/app/chatfiles/" + imageUuid, "",
       0, true, ""},
      {"video thumbnail URL without a path", Kind::kVideo, onRest, "https://" + foreignHost, 0, false,
       "names no file"},
      {"thumbnail answered with a gzip bomb", Kind::kImage, rest.url("/org/app/chatfiles/bomb"), "", 0, false,
       "larger than the limit"},
      {"file URL without a path", Kind::kFile, "http://" + foreignHost, "", 0, false, "names no file"},
      // Which check meets the surplus first depends on how the bytes arrive: either refusal.
      {"file longer than it declares", Kind::kFile, rest.url("/org/app/chatfiles/" + bigUuid), "", 1000, false,
       "expected 1000|larger than the limit"},
      {"file answered with a gzip bomb", Kind::kFile, rest.url("/org/app/chatfiles/bomb"), "", 0, false,
       "larger than the limit"},
      // A voice file comes on arrival too, under a small cap whatever length its message declares.
      {"voice file declaring no length answered with a gzip bomb", Kind::kVoice,
       rest.url("/org/app/chatfiles/bomb"), "", 0, false, ""},
      {"voice file past the voice cap, declaring its length", Kind::kVoice,
       rest.url("/org/app/chatfiles/" + bigUuid), "", 3 << 20, false, ""},
      {"voice file within its caps", Kind::kVoice, rest.url("/org/app/chatfiles/" + imageUuid), "",
       static_cast<long long>(image.size()), true, ""},
      // The plain-HTTP REST host's own redirect is followed, without the token or the secret.
      {"file redirected to plain HTTP on another host", Kind::kFile, rest.url("/org/app/chatfiles/redirect"), "", 0,
       true, ""},
  };
  // Files without a declared length are held to the disk's free space: a fixed answer leaves a
  // test's room whatever the tests beside this one write or remove meanwhile.
  XQChatManager::DownloadLimits testLimits;
  constexpr int64_t kFreeBytes = int64_t{1} << 40;
  testLimits.freeBytes = [](const std::string&) { return kFreeBytes; };
  testLimits.fileFreeBytesFloor = kFreeBytes - (int64_t{16} << 20);
  testLimits.voiceBytes = 1 << 20;
  bob->getChatManager()->setDownloadLimits(testLimits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<XQFileMessageBody> body;
    if (c.kind == Kind::kImage) {
      body = std::make_shared<XQImageMessageBody>("", "");
    } else if (c.kind == Kind::kVideo) {
      auto video = std::make_shared<XQVideoMessageBody>("", "");
      video->setThumbnailRemotePath(c.thumbnail);
      video->setThumbnailSecretKey("s3cret");
      body = video;
    } else if (c.kind == Kind::kVoice) {
      body = std::make_shared<XQVoiceMessageBody>("", 3);
    } else {
      body = std::make_shared<XQFileMessageBody>("", XQMessageBody::FILE);
    }
    body->setRemotePath(c.remotePath);
    body->setSecretKey("s3cret");
    body->setDisplayName(c.kind == Kind::kFile ? "report.bin" : "picture.png");
    body->setFileLength(c.declaredLength);
    const size_t before = bobListener.messages().size();
    auto sent = send(*alice, "bob", body);
    ASSERT_TRUE(eventually([&] { return sent->status() == XQMessage::SUCCEEDED; }, 20s));
    ASSERT_TRUE(eventually([&] { return bobListener.messages().size() > before; }, 20s));
    auto received = bobListener.messages().back();
    auto receivedBody = std::static_pointer_cast<XQFileMessageBody>(received->bodies().front());

    int status = 0;
    std::string reason;
    if (c.kind == Kind::kFile) {
      auto error = std::make_shared<XQError>();
      downloadNow(*bob->getChatManager(), received, error);
      status = receivedBody->downloadStatus();
      reason = error->mDescription;
    } else {
      const auto thumbnailStatus = [&] {
        if (c.kind == Kind::kVoice) return receivedBody->downloadStatus();
        return c.kind == Kind::kImage
                   ? std::static_pointer_cast<XQImageMessageBody>(receivedBody)->thumbnailDownloadStatus()
                   : std::static_pointer_cast<XQVideoMessageBody>(receivedBody)->thumbnailDownloadStatus();
      };
      // The thumbnail comes on its own, on arrival.
      ASSERT_TRUE(eventually(
          [&] {
            const auto state = thumbnailStatus();
            return state == XQFileMessageBody::SUCCEEDED || state == XQFileMessageBody::FAILED;
          },
          20s));
      status = thumbnailStatus();
      // The failure's description reaches the listeners; the log holds it as well.
      const XQChatManager::DownloadParams params =
          bob->getChatManager()->attachmentDownloadParamFromBody(receivedBody, true, false);
      reason = params.refusal;
    }
    EXPECT_EQ(status, c.succeeds ? XQFileMessageBody::SUCCEEDED : XQFileMessageBody::FAILED) << reason;
    if (c.kind == Kind::kFile || reason.find("names no file") != std::string::npos ||
        reason.find("no scheme") != std::string::npos) {
      const std::string expected = c.reason;
      const auto bar = expected.find('|');
      EXPECT_TRUE(reason.find(expected.substr(0, bar)) != std::string::npos ||
                  (bar != std::string::npos && reason.find(expected.substr(bar + 1)) != std::string::npos))
          << reason;
    }
    const auto asked = foreign.requests();
    if (c.name == std::string("file redirected to plain HTTP on another host")) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked.front().uri, "/stolen");
    } else {
      EXPECT_TRUE(asked.empty()) << "the other host was asked for " << asked.front().uri;
    }
    for (const auto& request : asked) {
      EXPECT_FALSE(request.header("Authorization").has_value());
      EXPECT_FALSE(request.header("share-secret").has_value());
    }
    EXPECT_TRUE(temporaryFiles(attachments()).empty());
    for (const auto& entry : fs::recursive_directory_iterator(attachments())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_LE(static_cast<int64_t>(entry.file_size()), limits.thumbnailBytes) << entry.path();
    }
  }
  // Every download request reached the REST host with the token.
  for (const auto& request : rest.requests()) {
    if (request.method == "GET" && request.uri.rfind("/org/app/chatfiles/", 0) == 0) {
      EXPECT_EQ(request.header("Authorization").value_or("").rfind("Bearer ", 0), 0u) << request.uri;
    }
  }
  bob->getChatManager()->removeListener(&bobListener);
}

// An upload in parts whose user logs out while its start request is under way fails its message
// once: the logout's sweep tells the sender, the upload's own failure then says nothing more.
TEST_F(AttachmentsTest, UploadInPartsSpanningLogoutFailsItsMessageOnce) {
  alice = logIn("alice", "secret-a", aliceWork);
  alice->getChatConfigs()->enableUploadInParts = true;
  const std::string path = writeFile(files, "big.bin", attachmentTestBytes(6 * kTestPartSize + 1234, 3));
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    auto answer = store->answer(request);
    if (answer && request.method == "POST" && request.uri.find("part-upload") != std::string::npos) {
      answer->holdUntil = "start";
    }
    return answer;
  });
  XQCallbackObserverHandle handle;
  CompletionCounter counter;
  auto message = XQMessage::createSendMessage(
      "alice", "bob", std::make_shared<XQFileMessageBody>(path, XQMessageBody::FILE), XQMessage::SINGLE);
  message->setCallback(counter.make(handle));
  alice->getChatManager()->sendMessage(message);
  ASSERT_TRUE(rest.waitForHeld("start", 1, 20s));
  std::thread out([&] { alice->logout(); });
  ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::FAILED; }, 20s));
  rest.release("start");
  out.join();
  ASSERT_TRUE(eventually([&] { return counter.total() >= 1; }, 20s));
  // A second report would be queued by the sending thread soon after the first: give it time.
  std::this_thread::sleep_for(2s);
  drain(*alice->getSessionManager()->callbackThread());
  EXPECT_EQ(counter.failures.load(), 1);
  EXPECT_EQ(counter.successes.load(), 0);
}

}  // namespace
}  // namespace tenvik::test::clienttest
