/*
 * Pins down what message bodies report about themselves: their kind and codec class, the text
 * getContent() derives, their defaults, and the fields that attachment bodies fill from files on
 * disk. The first tests work purely in memory, with a table of factories covering the kinds. The
 * FileBodyTest cases write files of known, differing sizes into a temporary folder, so a reported
 * length shows which file was measured. Together they show where images and videos part ways over
 * thumbnails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <typeinfo>

#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCmdMessageBodyPrivate.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCombineMessageBodyPrivate.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQCustomMessageBodyPrivate.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQFileMessageBodyPrivate.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQImageMessageBodyPrivate.h"
#include "src/message/XQLocationMessageBody.h"
#include "src/message/XQLocationMessageBodyPrivate.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQTextMessageBodyPrivate.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVideoMessageBodyPrivate.h"
#include "src/message/XQVoiceMessageBody.h"
#include "src/message/XQVoiceMessageBodyPrivate.h"
#include "tests/support/TempDir.h"

namespace tenvik {
namespace {

namespace fs = std::filesystem;
using Kind = XQMessageBody::XQMessageBodyType;

// Every kind made empty, with the kind it reports and the codec class it must own.
struct BodyKindCase {
  const char* name;
  // A factory rather than a ready body, because the test needs two separate bodies of the same
  // kind to compare.
  std::function<std::unique_ptr<XQMessageBody>()> make;
  Kind kind;
  // Kept as a reference because type_info cannot be copied; the objects typeid refers to last
  // until the program ends.
  const std::type_info& codec;
};

// The codec test covers just the kinds listed here, so a new kind needs its own row. Each lambda's
// pointer to the concrete body converts to the base pointer that make returns.
const BodyKindCase kBodyKinds[] = {
    {"text", [] { return std::make_unique<XQTextMessageBody>(""); }, XQMessageBody::TEXT,
     typeid(XQTextMessageBodyPrivate)},
    {"image", [] { return std::make_unique<XQImageMessageBody>(); }, XQMessageBody::IMAGE,
     typeid(XQImageMessageBodyPrivate)},
    {"video", [] { return std::make_unique<XQVideoMessageBody>(); }, XQMessageBody::VIDEO,
     typeid(XQVideoMessageBodyPrivate)},
    {"location", [] { return std::make_unique<XQLocationMessageBody>(); }, XQMessageBody::LOCATION,
     typeid(XQLocationMessageBodyPrivate)},
    {"voice", [] { return std::make_unique<XQVoiceMessageBody>(); }, XQMessageBody::VOICE,
     typeid(XQVoiceMessageBodyPrivate)},
    {"file", [] { return std::make_unique<XQFileMessageBody>(); }, XQMessageBody::FILE,
     typeid(XQFileMessageBodyPrivate)},
    {"command", [] { return std::make_unique<XQCmdMessageBody>(); }, XQMessageBody::COMMAND,
     typeid(XQCmdMessageBodyPrivate)},
    {"custom", [] { return std::make_unique<XQCustomMessageBody>(); }, XQMessageBody::CUSTOM,
     typeid(XQCustomMessageBodyPrivate)},
    {"combine", [] { return std::make_unique<XQCombineMessageBody>(); }, XQMessageBody::COMBINE,
     typeid(XQCombineMessageBodyPrivate)},
};

TEST(XQMessageBodyTest, EveryKindOwnsOneCodecOfItsOwnKindAndStartsUnedited) {
  for (const BodyKindCase& c : kBodyKinds) {
    SCOPED_TRACE(c.name);
    auto body = c.make();
    auto other = c.make();
    EXPECT_EQ(body->type(), c.kind);
    const XQMessageBodyPrivate& codec = body->codec();
    // codec() returns the same base type for every kind, but typeid on the reference gives the
    // class of the actual object, so a codec of the wrong kind is caught.
    EXPECT_EQ(typeid(codec), c.codec);
    // Different addresses show that two bodies of one kind do not share a codec.
    EXPECT_NE(&body->codec(), &other->codec());
    EXPECT_EQ(body->operatorId(), "");
    EXPECT_EQ(body->operationTime(), 0u);
    EXPECT_EQ(body->operationCount(), 0u);
  }
}

// Where two parts make up the text they are joined by a carriage return and line feed, and the
// separator is left out when one part is missing: "Tower" alone stays "Tower", while "Main St 1"
// and "Tower" become two lines. A command gives no text even with an action and parameters set,
// and a file gives its display name, not its remote path.
TEST(XQMessageBodyTest, ContentTextFollowsTheKind) {
  XQTextMessageBody text("hello");
  XQCmdMessageBody cmd("refresh");
  cmd.setParams(XQCmdMessageBody::Params{{"k", "v"}});
  XQCustomMessageBody custom("gift");
  XQFileMessageBody file;
  file.setDisplayName("a.pdf");
  file.setRemotePath("https://host/a.pdf");
  XQLocationMessageBody unnamed;
  XQLocationMessageBody buildingOnly(1, 2, "", "Tower");
  XQLocationMessageBody both(1, 2, "Main St 1", "Tower");
  XQCombineMessageBody titleOnly;
  titleOnly.setTitle("Chat");
  XQCombineMessageBody titled;
  titled.setTitle("Chat");
  titled.setSummary("a: hi");

  EXPECT_EQ(text.getContent(), "hello");
  EXPECT_EQ(cmd.getContent(), "");
  EXPECT_EQ(custom.getContent(), "gift");
  EXPECT_EQ(file.getContent(), "a.pdf");
  EXPECT_EQ(unnamed.getContent(), "");
  EXPECT_EQ(buildingOnly.getContent(), "Tower");
  EXPECT_EQ(both.getContent(), "Main St 1\r\nTower");
  EXPECT_EQ(titleOnly.getContent(), "Chat");
  EXPECT_EQ(titled.getContent(), "Chat\r\na: hi");
}

TEST(XQMessageBodyTest, DefaultsOfTheKinds) {
  XQLocationMessageBody location;
  // -999 lies outside the range of real coordinates (90 degrees either way for latitude, 180 for
  // longitude), so an unset location cannot pass for a real place, as 0, 0 could.
  EXPECT_EQ(location.latitude(), -999.0);
  EXPECT_EQ(location.longitude(), -999.0);
  XQCombineMessageBody combine;
  EXPECT_EQ(combine.nestedLevel(), 1);
  XQVideoMessageBody video;
  EXPECT_EQ(video.thumbnailFileLength(), 0);
  // A body made without a file starts as PENDING; one built from a local path starts as SUCCEEDED,
  // as the file tests below show.
  EXPECT_EQ(video.thumbnailDownloadStatus(), XQFileMessageBody::PENDING);
  EXPECT_EQ(video.downloadStatus(), XQFileMessageBody::PENDING);
  XQImageMessageBody image;
  EXPECT_EQ(image.thumbnailDownloadStatus(), XQFileMessageBody::PENDING);
}

TEST(XQMessageBodyTest, TextBodyHandsOutCopiesOfItsLists) {
  XQTextMessageBody text("hi");
  text.setTargetLanguages({"fr", "de", "fr"});
  text.setTranslations({{"fr", "salut"}});
  // This and the next line change only the returned temporaries. To change the body, a caller has
  // to pass a whole new list to the setter.
  text.targetLanguages().push_back("es");
  text.getTranslations()["de"] = "hallo";
  // Neither sorted nor stripped of repeats: the second "fr" is still there.
  EXPECT_EQ(text.targetLanguages(), (std::vector<std::string>{"fr", "de", "fr"}));
  EXPECT_EQ(text.getTranslations().size(), 1u);
}

TEST(XQMessageBodyTest, CommandParametersKeepOrderAndRepeatsAndAreReplacedWhole) {
  XQCmdMessageBody cmd("sync");
  cmd.setParams(XQCmdMessageBody::Params{{"b", "1"}, {"a", "2"}, {"b", "3"}});
  // A vector of pairs instead of a map, since a map would sort the keys and merge the two "b"
  // entries before the comparison.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& pair : cmd.params()) seen.push_back(pair);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"a", "2"}, {"b", "3"}}));
  cmd.setParams(XQCmdMessageBody::Params{{"z", "9"}});
  // One entry, not four: setParams() drops the earlier list instead of adding to it.
  EXPECT_EQ(cmd.params().size(), 1u);
}

// Bodies made from files in a fresh temporary folder.
class FileBodyTest : public testing::Test {
 protected:
  // Creates a file of exactly the given number of bytes, replacing one of the same name, and
  // returns its full path. The stream is a temporary that closes at the end of its statement, so
  // the whole size is on disk before a body measures it.
  std::string makeFile(const std::string& name, size_t bytes) {
    fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    return path.string();
  }

  // A folder of its own for every test, so tests running in parallel processes never share files.
  xqtest::TempDir dir_;
};

TEST_F(FileBodyTest, FileBodyFromAFileTakesItsNameLengthAndPath) {
  std::string path = makeFile("report.pdf", 1234);
  XQFileMessageBody body(path, XQMessageBody::FILE);
  EXPECT_EQ(body.displayName(), "report.pdf");
  EXPECT_EQ(body.localPath(), path);
  EXPECT_EQ(body.fileLength(), 1234);
  EXPECT_EQ(body.downloadStatus(), XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(body.remotePath(), "");
  EXPECT_EQ(body.getContent(), "report.pdf");

  // This file is never created. Its length falls back to 0 without an error, yet the status is
  // still SUCCEEDED, so that status does not prove the file exists.
  XQFileMessageBody missing(dir_.file("gone.bin"), XQMessageBody::FILE);
  EXPECT_EQ(missing.fileLength(), 0);
  EXPECT_EQ(missing.downloadStatus(), XQFileMessageBody::SUCCEEDED);

  XQVoiceMessageBody voice(makeFile("note.amr", 77), 12);
  EXPECT_EQ(voice.type(), XQMessageBody::VOICE);
  EXPECT_EQ(voice.fileLength(), 77);
  EXPECT_EQ(voice.duration(), 12);
}

TEST_F(FileBodyTest, ImageWithoutThumbnailServesAsItsOwnThumbnail) {
  std::string picture = makeFile("cat.jpg", 5000);
  // With no thumbnail path, the thumbnail fields are filled from the picture itself, including its
  // length of 5000.
  XQImageMessageBody image(picture, "");
  EXPECT_EQ(image.thumbnailLocalPath(), picture);
  EXPECT_EQ(image.thumbnailDisplayName(), "cat.jpg");
  EXPECT_EQ(image.thumbnailFileLength(), 5000);
  EXPECT_EQ(image.thumbnailDownloadStatus(), XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(image.fileLength(), 5000);
}

TEST_F(FileBodyTest, ImageTakesThumbnailFieldsFromTheThumbnailFile) {
  std::string picture = makeFile("cat.jpg", 5000);
  std::string thumb = makeFile("cat_thumb.jpg", 300);
  // The sizes differ on purpose: 300 must come from the thumbnail file and 5000 from the picture,
  // so a mix-up of the two shows.
  XQImageMessageBody image(picture, thumb);
  EXPECT_EQ(image.displayName(), "cat.jpg");
  EXPECT_EQ(image.fileLength(), 5000);
  EXPECT_EQ(image.thumbnailLocalPath(), thumb);
  EXPECT_EQ(image.thumbnailDisplayName(), "cat_thumb.jpg");
  EXPECT_EQ(image.thumbnailFileLength(), 300);
}

TEST_F(FileBodyTest, ImageWithTwoEmptyPathsHasNoThumbnail) {
  // The picture stands in for the missing thumbnail, but here it has no path either, so the path
  // stays empty and the length 0. Both statuses are still SUCCEEDED, unlike the PENDING of an
  // image made with no arguments.
  XQImageMessageBody image("", "");
  EXPECT_EQ(image.thumbnailLocalPath(), "");
  EXPECT_EQ(image.thumbnailFileLength(), 0);
  EXPECT_EQ(image.thumbnailDownloadStatus(), XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(image.downloadStatus(), XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(image.fileLength(), 0);
}

// For images, setThumbnailDownloadStatus() does more than store the status: on SUCCEEDED it also
// reads the size of the file at the thumbnail path if the length is still 0. The path therefore
// has to be set before the status.
TEST_F(FileBodyTest, ArrivedThumbnailIsMeasuredOnlyWhenItsLengthIsUnknown) {
  std::string thumb = makeFile("t.jpg", 321);
  XQImageMessageBody image;
  image.setThumbnailLocalPath(thumb);
  // A failed download must not trigger the measuring, even though the file is there.
  image.setThumbnailDownloadStatus(XQFileMessageBody::FAILED);
  EXPECT_EQ(image.thumbnailFileLength(), 0);
  image.setThumbnailDownloadStatus(XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(image.thumbnailFileLength(), 321);
  // 5 is deliberately not the real size of 321, so it shows that a length already known is kept.
  image.setThumbnailFileLength(5);
  image.setThumbnailDownloadStatus(XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(image.thumbnailFileLength(), 5);

  // The same steps on a video leave the length at 0, so its caller has to set the thumbnail length
  // itself.
  XQVideoMessageBody video;
  video.setThumbnailLocalPath(thumb);
  video.setThumbnailDownloadStatus(XQFileMessageBody::SUCCEEDED);
  EXPECT_EQ(video.thumbnailFileLength(), 0);
}

TEST_F(FileBodyTest, VideoNeitherMeasuresNorReplacesItsThumbnail) {
  std::string movie = makeFile("clip.mp4", 9000);
  // Unlike an image, a video with no thumbnail path does not fall back to its own file: the path
  // stays empty and the length 0, while the movie itself is measured at 9000.
  XQVideoMessageBody video(movie, "");
  EXPECT_EQ(video.fileLength(), 9000);
  EXPECT_EQ(video.thumbnailLocalPath(), "");
  EXPECT_EQ(video.thumbnailFileLength(), 0);
  EXPECT_EQ(video.thumbnailDownloadStatus(), XQFileMessageBody::SUCCEEDED);
}

}  // namespace
}  // namespace tenvik
