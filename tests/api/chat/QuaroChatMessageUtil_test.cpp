/*
 * Tests how QuaroChatMessageUtil builds message bodies from dictionaries. bodyWithDictionary picks
 * the body class from "messageBodyType", while createImageBody, createVideoBody and
 * createVoiceBody are called directly and fill their bodies from the other keys. Numbers may come
 * as numbers or as text, and the tests fix what absent keys and values of the wrong kind read as.
 * A given "length" replaces the size measured from the local file, and in file and voice bodies
 * even an absent one does, so the fixture provides a real file to measure.
 */
#include "quarochat/QuaroChatMessageUtil.h"

#include <gtest/gtest.h>

#include <fstream>

#include "api/utils/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatCmdMessageBody.h"
#include "quarochat/QuaroChatFileMessageBody.h"
#include "quarochat/QuaroChatLocationMessageBody.h"
#include "quarochat/QuaroChatTextMessageBody.h"
#include "tests/support/TempDir.h"

namespace quaro {

using namespace quarochat;
namespace {

// Gives each test a directory with a 500-byte file in it and points the string utility's work path
// there while the test runs. GoogleTest builds a new fixture object per test, so files added by
// one test do not reach another.
class MessageUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuaroChatStringUtil::setWorkPath(dir.path().string());
    // The temporary stream closes at the end of this statement, so all 500 bytes are written out
    // before the test body uses the file.
    std::ofstream(file) << std::string(500, 'f');
  }
  // The work path is set through a static call and outlives the fixture, so it is put back here,
  // before dir is destroyed.
  void TearDown() override { QuaroChatStringUtil::setWorkPath(""); }

  xqtest::TempDir dir;
  // Must stay below dir: members are initialised in the order they are declared, and this one
  // calls dir.file.
  const std::string file = dir.file("data.bin");
};

TEST_F(MessageUtilTest, BodyTypeSelectsTheBodyOrNothing) {
  // Each pair holds a dictionary and the expected body type, with 0 for no body. Types 1 to 7 give
  // a body; 0, 8 and 9 give none. The large values would be accepted if they were cut to 32 bits:
  // -4294967295 is -2^32 + 1 and would become 1, a text body.
  const std::vector<std::pair<QuaroChatDictionary, long>> cases = {
      {{}, 0},
      {{{"text", "no type"}}, 0},
      {{{"messageBodyType", QuaroChatValue(8L)}, {"event", "e"}}, 0},
      {{{"messageBodyType", QuaroChatValue(9L)}}, 0},
      {{{"messageBodyType", QuaroChatValue(0L)}}, 0},
      {{{"messageBodyType", QuaroChatList{QuaroChatValue(1L)}}}, 0},  // wrong kind reads as 0
      {{{"messageBodyType", nullptr}}, 0},
      {{{"messageBodyType", QuaroChatValue(4294967297L)}, {"text", "t"}}, 0},  // 2^32 + 1 is no text body
      {{{"messageBodyType", "4294967302"}}, 0},                                 // nor 2^32 + 6 a file body
      {{{"messageBodyType", QuaroChatValue(-4294967295L)}}, 0},
      {{{"messageBodyType", QuaroChatValue(1L)}}, 1},
      {{{"messageBodyType", "1"}}, 1},  // a numeric text counts
      {{{"messageBodyType", 2.0}}, 2},
      {{{"messageBodyType", QuaroChatValue(3L)}}, 3},
      {{{"messageBodyType", int32_t{4}}}, 4},
      {{{"messageBodyType", QuaroChatValue(5L)}}, 5},
      {{{"messageBodyType", QuaroChatValue(6L)}}, 6},
      {{{"messageBodyType", " 7"}}, 7},
  };
  for (const auto& [dictionary, type] : cases) {
    const auto body = QuaroChatMessageUtil::bodyWithDictionary(dictionary);
    EXPECT_EQ(body ? static_cast<long>(body->type()) : 0, type) << type;
  }
}

TEST_F(MessageUtilTest, TextLocationAndCommandReadTheirKeys) {
  auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(
      QuaroChatMessageUtil::bodyWithDictionary({{"messageBodyType", "1"}, {"text", "hello"}}));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "hello");
  // A text of the wrong kind does not stop the body from being made; only its text is empty.
  auto bare = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(
      QuaroChatMessageUtil::bodyWithDictionary({{"messageBodyType", QuaroChatValue(1L)}, {"text", QuaroChatList{}}}));
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->text(), "");

  auto location = std::dynamic_pointer_cast<QuaroChatLocationMessageBody>(QuaroChatMessageUtil::bodyWithDictionary(
      {{"messageBodyType", QuaroChatValue(4L)}, {"latitude", "39.9"}, {"longitude", 116.3},
       {"address", QuaroChatValue(12L)}, {"buildingName", nullptr}}));
  ASSERT_NE(location, nullptr);
  EXPECT_DOUBLE_EQ(location->latitude(), 39.9);
  EXPECT_DOUBLE_EQ(location->longitude(), 116.3);
  EXPECT_EQ(location->address(), "12");  // a number reads as its decimal text
  EXPECT_EQ(location->buildingName(), "");

  auto cmd = std::dynamic_pointer_cast<QuaroChatCmdMessageBody>(
      QuaroChatMessageUtil::bodyWithDictionary({{"messageBodyType", QuaroChatValue(7L)}, {"action", "sync"}}));
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->action(), "sync");
}

TEST_F(MessageUtilTest, FileBodyTakesItsLengthAsNumberOrTextAndKeepsDownloadSucceeded) {
  // Text is read after leading blanks and up to the first character that is not part of the
  // number: " 12abc" gives 12 and "abc" gives 0. A list or null also gives 0.
  const std::vector<std::pair<QuaroChatValue, int64_t>> lengths = {
      {QuaroChatValue(500L), 500}, {"500", 500}, {" 12abc", 12}, {"abc", 0}, {QuaroChatList{}, 0}, {nullptr, 0}};
  for (const auto& [length, expected] : lengths) {
    // The dictionary asks for status 2, yet the file body keeps Succeeded. The image body below
    // does take its status from the same key.
    auto body = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(QuaroChatMessageUtil::bodyWithDictionary(
        {{"messageBodyType", QuaroChatValue(6L)}, {"localPath", file}, {"filename", "data.bin"},
         {"url", "https://f"}, {"secret", "s"}, {"length", length}, {"attachmentDownloadStatus", QuaroChatValue(2L)}}));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->fileLength(), expected);
    EXPECT_EQ(body->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
    EXPECT_EQ(body->displayName(), "data.bin");
    EXPECT_EQ(body->remotePath(), "https://f");
    EXPECT_EQ(body->secretKey(), "s");
  }
  auto absent = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(
      QuaroChatMessageUtil::bodyWithDictionary({{"messageBodyType", QuaroChatValue(6L)}, {"localPath", file}}));
  EXPECT_EQ(absent->fileLength(), 0);  // although the file was measured first
}

TEST_F(MessageUtilTest, ImageBodyReadsEveryKeyInOrder) {
  // 300 bytes, unlike the 500 of the main file, so the thumbnail length checked below shows which
  // file was measured.
  std::ofstream(dir.file("thumb")) << std::string(300, 't');
  auto image = QuaroChatMessageUtil::createImageBody(
      {{"filename", "p.png"}, {"localPath", file}, {"length", "777"}, {"url", "https://p"},
       {"attachmentDownloadStatus", QuaroChatValue(1L)},
       {"size", QuaroChatDictionary{{"width", QuaroChatValue(640L)}, {"height", "480"}}}, {"secret", "ps"},
       {"thumbFilename", "t.png"}, {"thumbLocalPath", dir.file("thumb")}, {"thumbUrl", "https://t"},
       {"thumbnailDownloadStatus", QuaroChatValue(1L)}, {"thumbSecret", "ts"},
       {"thumbSize", QuaroChatDictionary{{"thumbWidth", 64.0}, {"thumbHeight", 48.0}}}});
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->displayName(), "p.png");
  EXPECT_EQ(image->localPath(), file);
  EXPECT_EQ(image->fileLength(), 777);
  EXPECT_EQ(image->remotePath(), "https://p");
  EXPECT_EQ(image->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
  EXPECT_EQ(image->size().width, 640);
  EXPECT_EQ(image->size().height, 480);
  EXPECT_EQ(image->secretKey(), "ps");
  EXPECT_EQ(image->thumbnailDisplayName(), "t.png");
  EXPECT_EQ(image->thumbnailRemotePath(), "https://t");
  EXPECT_EQ(image->thumbnailSecretKey(), "ts");
  EXPECT_EQ(image->thumbnailFileLength(), 300);  // no length given: the thumbnail is measured
  EXPECT_EQ(image->thumbnailSize().width, 64);

  // A size of the wrong kind, and absent keys, read as zeros and empty texts.
  auto sparse = QuaroChatMessageUtil::createImageBody({{"size", "640x480"}});
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(sparse->size().width, 0);
  EXPECT_EQ(sparse->downloadStatus(), QuaroChatDownloadStatus::Downloading);
  // An empty dictionary gives no body at all, whereas a single key, even with a value of the wrong
  // kind, was enough above.
  EXPECT_EQ(QuaroChatMessageUtil::createImageBody({}), nullptr);
  // A status beyond 32 bits is no known status: 2^32 + 1 is not cut down to 1 (succeeded).
  auto huge = QuaroChatMessageUtil::createImageBody({{"attachmentDownloadStatus", QuaroChatValue(4294967297L)}});
  ASSERT_NE(huge, nullptr);
  EXPECT_NE(huge->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
}

TEST_F(MessageUtilTest, VideoAndVoiceBodiesOverwriteWhatTheirInitialisersSet) {
  // The given length of 900 replaces the 500 bytes the file really has, and the duration "15" is
  // read from text.
  auto video = QuaroChatMessageUtil::createVideoBody(
      {{"localPath", file}, {"duration", "15"}, {"length", QuaroChatValue(900L)},
       {"size", QuaroChatDictionary{{"width", 320.0}, {"height", 240.0}}}, {"thumbUrl", "https://vt"}});
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->duration(), 15);
  EXPECT_EQ(video->fileLength(), 900);
  EXPECT_EQ(video->thumbnailSize().width, 320);  // the video's size becomes the thumbnail's
  EXPECT_EQ(video->thumbnailLocalPath(), "");     // no "thumbLocalPath": empty
  EXPECT_EQ(video->thumbnailRemotePath(), "https://vt");

  // The fraction of a duration is dropped, not rounded: 3.9 becomes 3.
  auto voice = QuaroChatMessageUtil::createVoiceBody({{"localPath", file}, {"duration", 3.9}});
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->duration(), 3);
  EXPECT_EQ(voice->downloadStatus(), QuaroChatDownloadStatus::Downloading);  // 1 before, absent now 0
  EXPECT_EQ(voice->fileLength(), 0);                                      // measured 500 before
  EXPECT_EQ(QuaroChatMessageUtil::createVoiceBody({}), nullptr);
  EXPECT_EQ(QuaroChatMessageUtil::createVideoBody({}), nullptr);
}

}  // namespace
}  // namespace quaro
