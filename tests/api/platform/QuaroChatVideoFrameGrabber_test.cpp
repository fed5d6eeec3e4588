// The library's own frame grabber on videos made here: the still at one second (past a key frame,
// or the last frame of a shorter video) turned upright by the track's rotation, written as a JPEG
// file, and no file for what is not a video; video bodies use it until the host replaces it.
#include "api/platform/QuaroChatVideoFrameGrabber.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/utils/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatVideoMessageBody.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestVideo.h"

namespace quaro {
namespace {

using quarochat::QuaroChatSize;
using quarochat::QuaroChatVideoMessageBody;
using xqtest::TestRgb;

constexpr TestRgb kRed{220, 20, 20};
constexpr TestRgb kGreen{20, 220, 20};
constexpr TestRgb kBlue{20, 20, 220};
// Lossy video and JPEG coding move a flat colour by less than this per channel.
constexpr int kColourTolerance = 48;

// The colour at |x|, |y| of |image| is |expected| within kColourTolerance.
::testing::AssertionResult colourNear(const QuaroChatImage& image, int x, int y, TestRgb expected) {
  const size_t at = (static_cast<size_t>(y) * image.width + x) * 4;
  for (int channel = 0; channel < 3; ++channel) {
    if (std::abs(image.rgba[at + channel] - expected[channel]) > kColourTolerance) {
      return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(image.rgba[at]) << ","
                                           << int(image.rgba[at + 1]) << "," << int(image.rgba[at + 2]);
    }
  }
  return ::testing::AssertionSuccess();
}

struct StillCase {
  const char* name;
  xqtest::TestVideoSpec video;
  int width;  // of the still
  int height;
  TestRgb top;  // the colours at the middle of the still's top and bottom rows
  TestRgb bottom;
};

class FrameGrabberTest : public ::testing::TestWithParam<StillCase> {
 protected:
  xqtest::TempDir dir;
};

TEST_P(FrameGrabberTest, WritesTheUprightStillAtOneSecondAsJpeg) {
  const StillCase& still = GetParam();
  const std::string video = dir.file("clip.mp4");
  ASSERT_TRUE(xqtest::writeTestVideo(video, still.video));
  const std::string jpeg = dir.file("thumb.jpg");
  QuaroChatSize size;
  ASSERT_TRUE(QuaroChatVideoFrameGrabber::grabFrame(video, jpeg, size));
  EXPECT_EQ(size.width, still.width);
  EXPECT_EQ(size.height, still.height);
  const std::string bytes = xqtest::readFile(jpeg);
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(std::filesystem::status(jpeg).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto image = QuaroChatImageUtil::imageWithData(bytes);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width, still.width);
  ASSERT_EQ(image->height, still.height);
  EXPECT_TRUE(colourNear(*image, image->width / 2, 2, still.top));
  EXPECT_TRUE(colourNear(*image, image->width / 2, image->height - 3, still.bottom));
}

xqtest::TestVideoSpec twoSecondsTurning(int rotation) {
  // Red until one second, then green on top and blue below.
  xqtest::TestVideoSpec spec;
  spec.rotationDegrees = rotation;
  spec.colour = [](int index, int, int y) { return index < 10 ? kRed : (y < 24 ? kGreen : kBlue); };
  return spec;
}

xqtest::TestVideoSpec halfASecond() {
  xqtest::TestVideoSpec spec;
  spec.frames = 5;
  spec.colour = [](int index, int, int) { return index < 4 ? kRed : kBlue; };
  return spec;
}

xqtest::TestVideoSpec portrait() {
  // Recorded sideways: green on the left, blue on the right; shown turned a quarter clockwise.
  xqtest::TestVideoSpec spec;
  spec.rotationDegrees = 90;
  spec.colour = [](int, int x, int) { return x < 32 ? kGreen : kBlue; };
  return spec;
}

INSTANTIATE_TEST_SUITE_P(
    Videos, FrameGrabberTest,
    ::testing::Values(StillCase{"AtOneSecondPastAKeyFrame", twoSecondsTurning(0), 64, 48, kGreen, kBlue},
                      StillCase{"UpsideDown", twoSecondsTurning(180), 64, 48, kBlue, kGreen},
                      StillCase{"LastFrameOfAShorterVideo", halfASecond(), 64, 48, kBlue, kBlue},
                      StillCase{"PortraitTurnedUpright", portrait(), 48, 64, kGreen, kBlue}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameGrabberFailureTest, WritesNothingWithoutAVideo) {
  xqtest::TempDir dir;
  const std::string text = dir.file("notes.mp4");
  std::ofstream(text) << std::string(4096, 'x');
  // A playlist or list is no video, even when the file it names is one: nothing it names is read.
  ASSERT_TRUE(xqtest::writeTestVideo(dir.file("clip.mp4"), twoSecondsTurning(0)));
  const std::string hls = dir.file("list.m3u8");
  std::ofstream(hls) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nclip.mp4\n#EXT-X-ENDLIST\n";
  const std::string concatenation = dir.file("list.mp4");
  std::ofstream(concatenation) << "ffconcat version 1.0\nfile clip.mp4\n";
  for (const std::string& path : {text, hls, concatenation, dir.file("missing.mp4"), std::string()}) {
    SCOPED_TRACE(path);
    QuaroChatSize size{7, 9};
    EXPECT_FALSE(QuaroChatVideoFrameGrabber::grabFrame(path, dir.file("thumb.jpg"), size));
    EXPECT_FALSE(std::filesystem::exists(dir.file("thumb.jpg")));
    EXPECT_EQ(size.width, 7);
  }
}

TEST(FrameGrabberFailureTest, AStillThatCannotBeWrittenStillGivesItsSize) {
  xqtest::TempDir dir;
  const std::string video = dir.file("clip.mp4");
  ASSERT_TRUE(xqtest::writeTestVideo(video, portrait()));
  const std::string jpeg = dir.file("missing/thumb.jpg");
  QuaroChatSize size;
  ASSERT_TRUE(QuaroChatVideoFrameGrabber::grabFrame(video, jpeg, size));
  EXPECT_EQ(size.width, 48);
  EXPECT_EQ(size.height, 64);
  EXPECT_FALSE(std::filesystem::exists(jpeg));
}

TEST(VideoBodyGrabberTest, ABufferFolderThatCannotBeMadeLeavesOnlyTheThumbnailFileMissing) {
  xqtest::TempDir dir;
  const std::string video = dir.file("clip.mp4");
  ASSERT_TRUE(xqtest::writeTestVideo(video, twoSecondsTurning(0)));
  // The buffer folder's name is taken by a file, so no thumbnail file can be written under it.
  std::filesystem::create_directory(dir.file("work"));
  std::ofstream(dir.file("work/chatbuffer")) << "not a folder";
  QuaroChatStringUtil::setWorkPath(dir.file("work"));
  auto body = QuaroChatVideoMessageBody::initWithLocalPath(video, "clip.mp4");
  QuaroChatStringUtil::setWorkPath("");
  EXPECT_FALSE(std::filesystem::exists(body->thumbnailLocalPath()));
  EXPECT_EQ(body->thumbnailSize().width, 64);
  EXPECT_EQ(body->thumbnailSize().height, 48);
}

TEST(VideoBodyGrabberTest, UsesTheLibraryGrabberUntilTheHostReplacesIt) {
  xqtest::TempDir dir;
  QuaroChatStringUtil::setWorkPath(dir.path().string());
  const std::string video = dir.file("clip.mp4");
  ASSERT_TRUE(xqtest::writeTestVideo(video, twoSecondsTurning(0)));
  auto body = QuaroChatVideoMessageBody::initWithLocalPath(video, "clip.mp4");
  EXPECT_TRUE(std::filesystem::exists(body->thumbnailLocalPath()));
  EXPECT_EQ(body->thumbnailSize().width, 64);
  EXPECT_EQ(body->thumbnailSize().height, 48);

  QuaroChatVideoMessageBody::setFrameGrabber(nullptr);
  EXPECT_FALSE(std::filesystem::exists(QuaroChatVideoMessageBody::initWithLocalPath(video, "")->thumbnailLocalPath()));
  QuaroChatVideoMessageBody::setFrameGrabber(QuaroChatVideoMessageBody::defaultFrameGrabber());
  EXPECT_TRUE(std::filesystem::exists(QuaroChatVideoMessageBody::initWithLocalPath(video, "")->thumbnailLocalPath()));
  QuaroChatStringUtil::setWorkPath("");
}

}  // namespace
}  // namespace quaro
