// The upload manager's pool: one upload in parts at a time, the first-check flag handed to the
// first upload only, the empty path, and the facts a message gives its upload.
#include "src/upload/XQUploadManager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"
#include "tests/core/upload/PartUploadTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {

// Drives the upload manager against the loopback part-upload server and judges it by the returned
// code, the requests that server logged and the state of the task pool. The peer reads the pool
// under the manager's own lock, so a test can look at it while an upload runs on another thread.
// The fixture builds a fresh manager for each test, which matters because the first upload of a
// manager behaves differently from later ones. The last test needs no server and only fills upload
// facts from messages.
class XQUploadManagerPeer {
 public:
  static size_t poolSize(XQUploadManager& manager) {
    std::lock_guard<std::mutex> guard(manager.mMutex);
    return manager.mTasks.size();
  }
  // Hands out a shared pointer, so the task stays alive after the lock is released; an empty pool
  // gives null.
  static std::shared_ptr<XQUploadTask> firstTask(XQUploadManager& manager) {
    std::lock_guard<std::mutex> guard(manager.mMutex);
    return manager.mTasks.empty() ? nullptr : manager.mTasks.front();
  }
};

namespace {

using namespace std::chrono_literals;

class UploadManagerTest : public PartUploadTest {
 protected:
  // The base goes first because it creates the configuration manager and opens the store that the
  // upload manager is built on.
  void SetUp() override {
    PartUploadTest::SetUp();
    uploads = std::make_unique<XQUploadManager>(manager, database);
  }
  // The upload manager goes before the base takes the configuration manager away from the store.
  void TearDown() override {
    uploads.reset();
    PartUploadTest::TearDown();
  }
  // Blocks until the upload ends. The tests expect 1 for a file sent in parts, 0 for one left to
  // the normal way and 2 for an empty path.
  int add(const std::string& path) {
    return uploads->AddUploadTask(path, XQUploadTypeMessageAttachment, nullptr, nullptr, nullptr, nullptr);
  }
  std::unique_ptr<XQUploadManager> uploads;
};

TEST_F(UploadManagerTest, SecondAttachmentWhileOneUploadsGoesTheNormalWay) {
  // Holds back each part reply, so the only task is still busy when the second file is added.
  server.partDelay = 400ms;
  const std::string path = makeFile("first.bin", 2600);
  auto running = std::async(std::launch::async, [&] { return add(path); });
  ASSERT_TRUE(primary.waitForRequests(2, 10s));  // the start request and a part are out
  TestLogCapture capture;
  EXPECT_EQ(add(makeFile("second.bin", 2600)), 0);
  const std::string logged = capture.text();
  EXPECT_NE(logged.find("GetAvaiableUploadTask failed, no avaiable upload task."), std::string::npos);
  EXPECT_NE(logged.find("AddUploadTask failed, Will use normal way to upload file."), std::string::npos);
  // Waits for the first upload to end; the idle check below would race with it otherwise.
  EXPECT_EQ(running.get(), 1);
  EXPECT_EQ(XQUploadManagerPeer::poolSize(*uploads), 1u);
  EXPECT_TRUE(XQUploadManagerPeer::firstTask(*uploads)->IsIdle());
}

TEST_F(UploadManagerTest, OnlyTheFirstUploadAsksTheServerAboutASmallFile) {
  EXPECT_EQ(add(""), 2);  // takes the task, and with it the first check
  ASSERT_NE(XQUploadManagerPeer::firstTask(*uploads), nullptr);
  EXPECT_TRUE(XQUploadManagerPeer::firstTask(*uploads)->IsIdle());
  // 3000 bytes is far below 1.5 * 5242880 = 7864320, so without the first check no upload is
  // opened.
  EXPECT_EQ(add(makeFile("small.bin", 3000)), 0);
  EXPECT_TRUE(server.log().empty());  // decided locally against the 5 MiB default
  EXPECT_EQ(XQUploadManagerPeer::poolSize(*uploads), 1u);
}

TEST_F(UploadManagerTest, FirstUploadOfASmallFileOpensThenAbortsAndTeachesTheLimit) {
  // 3000 <= 1.5 * 4000 = 6000, so the opened upload is dropped again, yet its limit stays in the
  // options for the next file.
  server.partLowerLimit = 4000;
  EXPECT_EQ(add(makeFile("small.bin", 3000)), 0);
  EXPECT_EQ(server.log(), (std::vector<std::string>{"POST /", "DELETE /up-1"}));
  EXPECT_EQ(options->uploadPartLowerLimit, 4000);
  EXPECT_EQ(add(makeFile("larger.bin", 5000)), 0);  // 5000 <= 1.5 * 4000: no request
  EXPECT_EQ(server.log().size(), 2u);
}

TEST(UploadTaskExtInfoTest, OnlyAnImageFirstBodyGivesItsThumbnailSize) {
  auto image = std::make_shared<XQImageMessageBody>("/p.jpg", "/t.jpg");
  image->setThumbnailSize({120.5, 90});
  struct Case {
    const char* name;
    std::shared_ptr<XQMessage> message;
    int kind;
    double width;
  };
  auto messageWith = [](std::vector<std::shared_ptr<XQMessageBody>> bodies) {
    auto message = std::make_shared<XQMessage>("m1", XQMessage::SINGLE);
    for (auto& body : bodies) message->addBody(body);
    return message;
  };
  const Case cases[] = {
      {"image", messageWith({image}), 1, 120.5},
      {"file", messageWith({std::make_shared<XQFileMessageBody>("/f.bin", XQMessageBody::FILE)}), 0, -1},
      {"voice", messageWith({std::make_shared<XQVoiceMessageBody>("/v.amr", 3)}), 0, -1},
      {"video", messageWith({std::make_shared<XQVideoMessageBody>("/v.mp4", "/t.jpg")}), 0, -1},
      {"image second", messageWith({std::make_shared<XQTextMessageBody>("hi"), image}), 0, -1},
      {"no bodies", messageWith({}), 0, -1},
      {"null", nullptr, 0, -1},
  };
  for (const Case& c : cases) {
    XQUploadTaskExtInfo info;
    // Both fields start at values that tell a reset from an untouched field: without a leading
    // image the kind must fall to 0 while the width keeps its -1.
    info.kind = 1;
    info.thumbnailWidth = -1;
    info.SetUploadTaskExtInfoFromMsg(c.message);
    EXPECT_EQ(info.kind, c.kind) << c.name;
    EXPECT_EQ(info.thumbnailWidth, c.width) << c.name;
  }
}

}  // namespace
}  // namespace tenvik::test
