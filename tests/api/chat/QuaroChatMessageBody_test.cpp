/*
 * Checks that each public chat message body is a thin view over a shared core body: what is
 * written through one side must be readable from the other. Bodies are made either by their own
 * factories or by wrapping a core body through QuaroChatCoreAccess, which also lets a test reach
 * the core object behind a body. The work path and the video frame grabber are static settings
 * shared by the whole process, so tests that set them must put them back. The last three tests
 * compare collections as text, to tell an absent collection from one that is present but empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatCmdMessageBody.h"
#include "quarochat/QuaroChatCombineMessageBody.h"
#include "quarochat/QuaroChatCustomMessageBody.h"
#include "quarochat/QuaroChatFileMessageBody.h"
#include "quarochat/QuaroChatImageMessageBody.h"
#include "quarochat/QuaroChatLocationMessageBody.h"
#include "quarochat/QuaroChatTextMessageBody.h"
#include "quarochat/QuaroChatVideoMessageBody.h"
#include "quarochat/QuaroChatVoiceMessageBody.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQLocationMessageBody.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/support/TempDir.h"

namespace quaro {

using namespace quarochat;
namespace {

namespace fs = std::filesystem;

// Gives every test its own work folder, so the data buffer folder is a fresh one.
class BodyTest : public ::testing::Test {
 protected:
  // The path has to be set before a body is made from bytes, because the tests expect such files
  // in the "chatbuffer" folder directly below it.
  void SetUp() override { QuaroChatStringUtil::setWorkPath(dir.path().string()); }
  void TearDown() override {
    // The work path outlives the test object, and BodyBeforeStartTest stops at once unless it
    // reads "". TearDown runs before the members are destroyed, so the setting is cleared while
    // the folder still exists.
    QuaroChatStringUtil::setWorkPath("");
    // A test may install a lambda that captures its locals by reference. Those locals are gone by
    // now, so a grabber left in place would write through dangling references when a later test
    // makes a video body.
    QuaroChatVideoMessageBody::setFrameGrabber(QuaroChatVideoMessageBody::defaultFrameGrabber());
  }

  // Creates a file of exactly the given number of bytes and returns its full path. The stream is a
  // temporary that is destroyed at the end of its statement, so the content is flushed and closed
  // before a body measures the file.
  std::string writeFile(const std::string& name, size_t bytes) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    return path;
  }
  // Lists the names in the data buffer folder. A folder that does not exist yet gives an empty
  // list, since iterating over it would throw, and the names are sorted because directory
  // iteration has no fixed order.
  std::vector<std::string> bufferFiles() const {
    std::vector<std::string> names;
    const fs::path buffer = dir.path() / "chatbuffer";
    if (!fs::exists(buffer)) return names;
    for (const auto& entry : fs::directory_iterator(buffer)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Googletest builds a new fixture object for each test, so this folder exists before SetUp and
  // is not shared between tests.
  xqtest::TempDir dir;
};

TEST_F(BodyTest, EveryKindReportsItsPublicTypeAndHandsOutItsOwnCoreBody) {
  // Pairs one body of each kind with the number its public type must have. Zero belongs to the
  // plain base body, the one kind here that has no core body at all.
  const std::vector<std::pair<std::shared_ptr<QuaroChatMessageBody>, long>> cases = {
      {std::make_shared<QuaroChatMessageBody>(), 0},
      {QuaroChatTextMessageBody::initWithText("t"), 1},
      {QuaroChatImageMessageBody::initWithLocalPath("", ""), 2},
      {QuaroChatVideoMessageBody::initWithLocalPath("", ""), 3},
      {QuaroChatLocationMessageBody::initWithLatitude(1, 2, ""), 4},
      {QuaroChatVoiceMessageBody::initWithLocalPath("", ""), 5},
      {QuaroChatFileMessageBody::initWithLocalPath("", ""), 6},
      {QuaroChatCmdMessageBody::initWithAction("a"), 7},
      {QuaroChatCustomMessageBody::initWithEvent("e", {}), 8},
      {QuaroChatCombineMessageBody::initWithTitle("", "", "", {}), 9},
  };
  for (const auto& [body, type] : cases) {
    EXPECT_EQ(static_cast<long>(body->type()), type);
    if (type == 0) {
      EXPECT_EQ(QuaroChatCoreAccess::getCoreBody(*body), nullptr);
    } else {
      // The assertion ends the test on a null core body, because the next line dereferences it.
      ASSERT_NE(QuaroChatCoreAccess::getCoreBody(*body), nullptr) << type;
      // Core types are numbered one lower than public ones, as the public side uses 0 for the base
      // body. A text body is 1 here and 0 in the core, a combine body 9 and 8. A kind inserted on
      // one side only would break this offset.
      EXPECT_EQ(QuaroChatCoreAccess::getCoreBody(*body)->type() + 1, type);
    }
  }
}

TEST_F(BodyTest, TextBodyRoundTripsThroughItsCoreBody) {
  auto core = std::make_shared<tenvik::XQTextMessageBody>("hello");
  // An entry is left out on reading when its language code or its text is empty, so of these four
  // only "de" and "es" come back.
  core->setTranslations({{"de", "hallo"}, {"", "x"}, {"fr", ""}, {"es", "hola"}});
  core->setOperatorId("editor");
  core->setOperationCount(3);
  core->setOperationTime(99);
  auto body = QuaroChatCoreAccess::initWithCoreBodyPtr(core);
  // Compares the pointers, not the contents: the wrapper must hold this very object, or the later
  // writes to the core would not show through the body.
  EXPECT_EQ(QuaroChatCoreAccess::getCoreBody(*body), core);
  EXPECT_EQ(body->text(), "hello");
  EXPECT_EQ(body->translations(), (std::map<std::string, std::string>{{"de", "hallo"}, {"es", "hola"}}));
  EXPECT_EQ(body->operatorId(), "editor");
  EXPECT_EQ(body->operatorCount(), 3u);
  EXPECT_EQ(body->operationTime(), 99u);

  // Empty codes are dropped before the list is stored, so {"en", "", "fr"} reaches the core body
  // as {"en", "fr"}.
  body->setTargetLanguages({"en", "", "fr"});
  EXPECT_EQ(core->targetLanguages(), (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(body->targetLanguages(), (std::vector<std::string>{"en", "fr"}));
  // Setting an empty list means "none set": it reads back as nullopt and not as an empty vector.
  body->setTargetLanguages({});
  EXPECT_EQ(body->targetLanguages(), std::nullopt);

  // Text that is not UTF-8 never reaches the host as a broken string.
  core->setText("\xff\xfe");
  EXPECT_EQ(body->text(), "");
  EXPECT_EQ(QuaroChatTextMessageBody::initWithText("")->translations(), std::nullopt);
}

TEST_F(BodyTest, BodiesWithoutCoreBodyAnswerDefaultsAndIgnoreWrites) {
  // The null pointer is typed on purpose, since its type is what decides which kind of body comes
  // back. The result is a usable body with nothing behind it.
  auto text = QuaroChatCoreAccess::initWithCoreBodyPtr(std::shared_ptr<tenvik::XQTextMessageBody>());
  // With no core body there is nowhere to store the value, so the write must be dropped without
  // dereferencing null.
  text->setTargetLanguages({"en"});
  EXPECT_EQ(text->text(), "");
  EXPECT_EQ(text->operatorId(), "");
  EXPECT_EQ(text->operatorCount(), 0u);
  auto image = QuaroChatCoreAccess::initWithCoreBodyPtr(std::shared_ptr<tenvik::XQImageMessageBody>());
  image->setThumbnailDownloadStatus(QuaroChatDownloadStatus::Succeeded);
  image->setDisplayName("x");
  EXPECT_EQ(image->displayName(), "");
  EXPECT_EQ(image->thumbnailFileLength(), 0);
  auto cmd = QuaroChatCoreAccess::initWithCoreBodyPtr(std::shared_ptr<tenvik::XQCmdMessageBody>());
  cmd->setIsDeliverOnlineOnly(true);
  EXPECT_FALSE(cmd->isDeliverOnlineOnly());
  auto combine = QuaroChatCoreAccess::initWithCoreBodyPtr(std::shared_ptr<tenvik::XQCombineMessageBody>());
  combine->setMessageIdList({"a"});
  // The id list is a plain vector and not an optional, so here a missing core body looks the same
  // as an empty list.
  EXPECT_TRUE(combine->messageIdList().empty());
  EXPECT_EQ(combine->title(), "");
  // Only the text body answers edit information, whatever another core body holds.
  auto file = QuaroChatFileMessageBody::initWithLocalPath("", "");
  QuaroChatCoreAccess::getCoreBody(*file)->setOperatorId("someone");
  EXPECT_EQ(file->operatorId(), "");
}

// Replaces a file-kind body's core body with |core| through |set| and checks that the inherited
// file properties and the kind's own ones both read the new core body.
template <typename Body, typename Core, typename Set>
void expectFileKindFollowsNewCore(const std::shared_ptr<Body>& body, const std::shared_ptr<Core>& core, Set set) {
  // Set before the swap, so that reading this address through the body afterwards can only come
  // from the new core body.
  core->setRemotePath("https://files/new");
  set(*body, core);
  // The general accessor and the file accessor must both return the new object. If a swap updated
  // one and not the other, inherited properties and the kind's own ones would work on different
  // core bodies.
  EXPECT_EQ(QuaroChatCoreAccess::getCoreBody(*body), core);
  EXPECT_EQ(QuaroChatCoreAccess::fileCoreBody(*body), core);
  EXPECT_EQ(body->remotePath(), "https://files/new");
  // Reading proves only half of the swap. This write goes in through the body and is looked up in
  // the core object, so a setter still bound to the old core body would fail here.
  body->setFileLength(77);
  EXPECT_EQ(core->fileLength(), 77);
}

TEST_F(BodyTest, ReplacedCoreBodyIsTheOneEveryPropertyReadsAndWrites) {
  auto text = QuaroChatTextMessageBody::initWithText("old");
  auto textCore = std::make_shared<tenvik::XQTextMessageBody>("new");
  QuaroChatCoreAccess::setCoreBody(*text, textCore);
  EXPECT_EQ(QuaroChatCoreAccess::coreBody(*text), textCore);
  EXPECT_EQ(text->text(), "new");

  auto cmd = QuaroChatCmdMessageBody::initWithAction("old");
  QuaroChatCoreAccess::setCoreBody(*cmd, std::make_shared<tenvik::XQCmdMessageBody>("new"));
  EXPECT_EQ(cmd->action(), "new");
  auto custom = QuaroChatCustomMessageBody::initWithEvent("old", {});
  QuaroChatCoreAccess::setCoreBody(*custom, std::make_shared<tenvik::XQCustomMessageBody>("new"));
  EXPECT_EQ(custom->event(), "new");
  auto location = QuaroChatLocationMessageBody::initWithLatitude(1, 2, "");
  auto locationCore = std::make_shared<tenvik::XQLocationMessageBody>();
  // 48.5 has an exact binary form, which is why the exact comparison below holds for a floating
  // point value.
  locationCore->setLatitude(48.5);
  QuaroChatCoreAccess::setCoreBody(*location, locationCore);
  EXPECT_EQ(location->latitude(), 48.5);

  // The file kinds: through their own form and through the file body's form alike.
  const auto own = [](auto& body, const auto& core) { QuaroChatCoreAccess::setCoreBody(body, core); };
  // The fixed parameter types drop what the compiler knows about the kind: an image body arrives
  // as a plain file body, so the file overload is chosen and has to find the real kind at run
  // time. The generic lambda above keeps the static type and reaches the overload for that kind.
  const auto asFile = [](QuaroChatFileMessageBody& body, const std::shared_ptr<tenvik::XQFileMessageBody>& core) {
    QuaroChatCoreAccess::setCoreBody(body, core);
  };
  expectFileKindFollowsNewCore(QuaroChatFileMessageBody::initWithLocalPath("", ""),
                               std::make_shared<tenvik::XQFileMessageBody>(), own);
  // Runs each swap twice, once per form. Every kind also gets a value that only its own core class
  // holds, such as a duration or a thumbnail address, to show that its specific properties moved
  // along with the inherited file ones.
  for (bool viaFileForm : {false, true}) {
    // A failure inside the shared helper would point at the template alone; this adds which of the
    // two forms was running.
    SCOPED_TRACE(viaFileForm ? "file form" : "own form");
    auto image = QuaroChatImageMessageBody::initWithLocalPath("", "");
    auto imageCore = std::make_shared<tenvik::XQImageMessageBody>();
    imageCore->setThumbnailRemotePath("https://thumbs/new");
    viaFileForm ? expectFileKindFollowsNewCore(image, imageCore, asFile) : expectFileKindFollowsNewCore(image, imageCore, own);
    EXPECT_EQ(image->thumbnailRemotePath(), "https://thumbs/new");
    auto video = QuaroChatVideoMessageBody::initWithLocalPath("", "");
    auto videoCore = std::make_shared<tenvik::XQVideoMessageBody>();
    videoCore->setDuration(12);
    viaFileForm ? expectFileKindFollowsNewCore(video, videoCore, asFile) : expectFileKindFollowsNewCore(video, videoCore, own);
    EXPECT_EQ(video->duration(), 12);
    auto voice = QuaroChatVoiceMessageBody::initWithLocalPath("", "");
    auto voiceCore = std::make_shared<tenvik::XQVoiceMessageBody>();
    voiceCore->setDuration(7);
    viaFileForm ? expectFileKindFollowsNewCore(voice, voiceCore, asFile) : expectFileKindFollowsNewCore(voice, voiceCore, own);
    EXPECT_EQ(voice->duration(), 7);
    auto combine = QuaroChatCombineMessageBody::initWithTitle("old", "", "", {});
    auto combineCore = std::make_shared<tenvik::XQCombineMessageBody>();
    combineCore->setTitle("new");
    viaFileForm ? expectFileKindFollowsNewCore(combine, combineCore, asFile)
                : expectFileKindFollowsNewCore(combine, combineCore, own);
    EXPECT_EQ(combine->title(), "new");
  }

  // A core body of another kind given through the file form leaves an image body without one,
  // never half of one; null does the same for any kind.
  auto image = QuaroChatImageMessageBody::initWithLocalPath("", "");
  QuaroChatCoreAccess::setCoreBody(static_cast<QuaroChatFileMessageBody&>(*image),
                                   std::make_shared<tenvik::XQFileMessageBody>());
  EXPECT_EQ(QuaroChatCoreAccess::getCoreBody(*image), nullptr);
  EXPECT_EQ(QuaroChatCoreAccess::fileCoreBody(*image), nullptr);
  QuaroChatCoreAccess::setCoreBody(*text, nullptr);
  EXPECT_EQ(text->text(), "");
}

TEST_F(BodyTest, FileBodyFromLocalFileMeasuresItAndKeepsOnlyTheGivenDisplayName) {
  const std::string path = writeFile("doc.pdf", 500);
  // An empty display name stays empty. It is not filled in from the path, so "doc.pdf" must not
  // appear.
  auto body = QuaroChatFileMessageBody::initWithLocalPath(path, "");
  EXPECT_EQ(body->displayName(), "");
  EXPECT_EQ(body->fileLength(), 500);
  EXPECT_EQ(body->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
  EXPECT_EQ(body->remotePath(), "");
  EXPECT_EQ(body->localPath(), path);

  // A path with no file behind it is not an error: the length is 0, the given name is kept and the
  // status is the same as for an existing file.
  auto missing = QuaroChatFileMessageBody::initWithLocalPath(dir.file("none"), "shown.txt");
  EXPECT_EQ(missing->fileLength(), 0);
  EXPECT_EQ(missing->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
  EXPECT_EQ(missing->displayName(), "shown.txt");

  body->setRemotePath("https://files/1");
  body->setSecretKey("s3");
  body->setFileLength(7);
  body->setDownloadStatus(QuaroChatDownloadStatus::Failed);
  // The setters above went through the public body, so reading the core body shows that each value
  // was passed on and that the public status was translated to the core's own enum.
  const auto& core = QuaroChatCoreAccess::fileCoreBody(*body);
  EXPECT_EQ(core->remotePath(), "https://files/1");
  EXPECT_EQ(core->secretKey(), "s3");
  EXPECT_EQ(core->fileLength(), 7);
  EXPECT_EQ(core->downloadStatus(), tenvik::XQFileMessageBody::FAILED);
}

TEST_F(BodyTest, FileBodyFromBytesWritesIntoTheDataBufferWithTheNamesExtension) {
  // The extension comes from the last path component alone. Cutting at the last dot of the whole
  // string would turn "album.2024/notes" into ".2024/notes" and carry a folder separator into the
  // file name. ".hidden" gives no suffix, because a leading dot does not start an extension.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // display name, bytes, expected file name suffix ("" for the bare number)
      {"photo.JPG", "jpeg", ".JPG"},
      {"notes", "plain", ""},
      {"../../escape/evil.sh", "x", ".sh"},
      {".hidden", "y", ""},
      // Only the last path component has an extension: a dot in a folder name gives none.
      {"album.2024/notes", "z", ""},
      {"v1.0/../../../outside", "w", ""},
  };
  for (const auto& [name, bytes, suffix] : cases) {
    auto body = QuaroChatFileMessageBody::initWithData(bytes, name);
    const fs::path path(body->localPath());
    // The folder parts of the display name must have no say in where the file goes:
    // "../../escape/evil.sh" contributes ".sh" and nothing more.
    EXPECT_EQ(path.parent_path(), dir.path() / "chatbuffer") << name;
    EXPECT_EQ(path.extension().string(), suffix) << name;
    EXPECT_EQ(body->fileLength(), static_cast<int64_t>(bytes.size())) << name;
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << name;
  }
  // No bytes means no file: the path is empty and the length 0, yet the status is still Succeeded.
  auto empty = QuaroChatFileMessageBody::initWithData("", "a.txt");
  EXPECT_EQ(empty->localPath(), "");
  EXPECT_EQ(empty->fileLength(), 0);
  EXPECT_EQ(empty->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
}

// Before the client has started there is no work folder: bytes handed to a body must not land
// in "/chatbuffer" at the file-system root (which the test user, root in CI, could create). The
// body then carries no file, as one made from no bytes does. (A folder left there by another
// program is not ours to remove, so its absence is checked only when it was absent at the start.)
TEST(BodyBeforeStartTest, BodiesFromBytesWriteNothingAtTheFileSystemRoot) {
  // This is a plain TEST without the fixture, so the folder only holds the sample video and is not
  // installed as the work path.
  xqtest::TempDir dir;
  const std::string video = dir.file("clip.mp4");
  std::ofstream(video) << "frames";
  // The rest means nothing if a work path is set, so the test stops here in that case. This
  // depends on the fixture clearing the path after each of its tests.
  ASSERT_EQ(QuaroChatStringUtil::workPath(), "");
  const bool rootFolderBefore = fs::exists("/chatbuffer");
  // The "video file" case has a real video to grab from, but without a work folder there is no
  // place for the picture, so the grabber must not be called at all.
  bool grabberAsked = false;
  QuaroChatVideoMessageBody::setFrameGrabber([&](const std::string&, const std::string& jpegPath, QuaroChatSize&) {
    grabberAsked = true;
    std::ofstream(jpegPath) << "jpeg";
    return true;
  });
  // Each factory returns a different body type. Wrapping them in functions that return the common
  // file body lets one loop run them, and makes each body only when its turn comes.
  const std::vector<std::pair<std::string, std::function<std::shared_ptr<QuaroChatFileMessageBody>()>>> cases = {
      {"file", [] { return QuaroChatFileMessageBody::initWithData("bytes", "photo.JPG"); }},
      {"image", [] { return QuaroChatImageMessageBody::initWithData("bytes", "photo.JPG"); }},
      {"image+thumb", [] { return QuaroChatImageMessageBody::initWithDataAndThumbnailData("bytes", "thumb"); }},
      {"video", [] { return QuaroChatVideoMessageBody::initWithData("bytes", "clip.mp4"); }},
      {"video file", [&] { return QuaroChatVideoMessageBody::initWithLocalPath(video, "clip.mp4"); }},
  };
  for (const auto& [what, make] : cases) {
    auto body = make();
    EXPECT_TRUE(rootFolderBefore || !fs::exists("/chatbuffer")) << what;
    // A body made from a path keeps that path, as the file already belongs to the host. The bodies
    // made from bytes have none to show.
    EXPECT_EQ(body->localPath(), what == "video file" ? video : "") << what;
    // The casts recover the kinds that have a thumbnail, whose path must be empty as well and not
    // name a file below the root.
    if (auto image = std::dynamic_pointer_cast<QuaroChatImageMessageBody>(body)) {
      EXPECT_EQ(image->thumbnailLocalPath(), "") << what;
    }
    if (auto clip = std::dynamic_pointer_cast<QuaroChatVideoMessageBody>(body)) {
      EXPECT_EQ(clip->thumbnailLocalPath(), "") << what;
    }
  }
  EXPECT_FALSE(grabberAsked);
  // There is no TearDown here, and the lambda refers to a local flag, so the default grabber has
  // to be restored by hand before the function returns.
  QuaroChatVideoMessageBody::setFrameGrabber(QuaroChatVideoMessageBody::defaultFrameGrabber());
  // With an error code the removal reports a failure instead of throwing, so clean-up cannot hide
  // the result of the checks.
  std::error_code ignored;
  if (!rootFolderBefore) fs::remove_all("/chatbuffer", ignored);  // made only by a failing run
}

TEST_F(BodyTest, LocalPathIsReRootedOnceThenServedFromTheCache) {
  const std::string stale = "/old/data/SorvaneSDK/appdata/u/c/a.jpg";
  auto core = std::make_shared<tenvik::XQFileMessageBody>(tenvik::XQMessageBody::FILE);
  core->setLocalPath(stale);
  auto body = QuaroChatCoreAccess::initWithCoreBodyPtr(core);
  // The leading "/old/data" gives way to the current support folder, and everything from the SDK
  // folder onward is kept as it was.
  const std::string moved = QuaroChatStringUtil::applicationSupportPath() + "/SorvaneSDK/appdata/u/c/a.jpg";
  EXPECT_EQ(core->localPath(), moved);  // re-rooted when wrapped
  EXPECT_EQ(body->localPath(), moved);
  core->setLocalPath("/elsewhere");
  EXPECT_EQ(body->localPath(), moved);  // the cache wins once filled
  body->setLocalPath(moved);
  EXPECT_EQ(core->localPath(), "/elsewhere");  // equal to the cache: untouched
  body->setLocalPath(dir.file("new"));
  EXPECT_EQ(core->localPath(), dir.file("new"));
}

// A file name on Linux need not be UTF-8: such a stored path reads "", yet wrapping the body or
// reading its paths must leave the file where the core body has it.
TEST_F(BodyTest, StoredPathsThatAreNotUtf8StayInTheCoreBody) {
  // The byte e9 would need continuation bytes after it, but a dot follows, so the name is not
  // valid UTF-8. A hex escape takes in every hex digit that follows it: the "." here and the "m"
  // on the next line end it, and a letter from a to f in that place would change the byte.
  const std::string path = writeFile("caf\xe9.bin", 5);
  const std::string thumbnail = writeFile("th\xfcmb.jpg", 3);
  auto file = std::make_shared<tenvik::XQFileMessageBody>(tenvik::XQMessageBody::FILE);
  auto image = std::make_shared<tenvik::XQImageMessageBody>();
  auto video = std::make_shared<tenvik::XQVideoMessageBody>();
  file->setLocalPath(path);
  image->setLocalPath(path);
  video->setLocalPath(path);
  image->setThumbnailLocalPath(thumbnail);
  video->setThumbnailLocalPath(thumbnail);

  auto fileBody = QuaroChatCoreAccess::initWithCoreBodyPtr(file);
  auto imageBody = QuaroChatCoreAccess::initWithCoreBodyPtr(image);
  auto videoBody = QuaroChatCoreAccess::initWithCoreBodyPtr(video);
  // The casts give the list a single element type, as the three smart pointers point to different
  // classes. The loop then reads the path through the inherited file property.
  for (QuaroChatFileMessageBody* body : {static_cast<QuaroChatFileMessageBody*>(fileBody.get()),
                                         static_cast<QuaroChatFileMessageBody*>(imageBody.get()),
                                         static_cast<QuaroChatFileMessageBody*>(videoBody.get())}) {
    EXPECT_EQ(body->localPath(), "");
  }
  EXPECT_EQ(imageBody->thumbnailLocalPath(), "");
  EXPECT_EQ(videoBody->thumbnailLocalPath(), "");
  // The reads above returned "", and that value must not be written back. If it were, the core
  // body would lose the only link to the file.
  EXPECT_EQ(file->localPath(), path);
  EXPECT_EQ(image->localPath(), path);
  EXPECT_EQ(video->localPath(), path);
  EXPECT_EQ(image->thumbnailLocalPath(), thumbnail);
  EXPECT_EQ(video->thumbnailLocalPath(), thumbnail);

  // A body made from such a path keeps it through its first read, as sending does.
  auto made = QuaroChatFileMessageBody::initWithLocalPath(path, "notes.bin");
  EXPECT_EQ(made->localPath(), "");
  EXPECT_EQ(QuaroChatCoreAccess::fileCoreBody(*made)->localPath(), path);
  // The 5 bytes could only be measured by opening the path with its original bytes, not with the
  // empty string that the host sees.
  EXPECT_EQ(QuaroChatCoreAccess::fileCoreBody(*made)->fileLength(), 5);

  // A host that read such a path as "" can still clear it.
  made->setLocalPath("");
  // A write equal to the cached path is normally skipped, as the re-rooting test shows. Here "" is
  // already what the body reads while the core body still holds a path, so the write has to get
  // through anyway.
  fileBody->setLocalPath("");
  imageBody->setThumbnailLocalPath("");
  videoBody->setThumbnailLocalPath("");
  EXPECT_EQ(QuaroChatCoreAccess::fileCoreBody(*made)->localPath(), "");
  EXPECT_EQ(file->localPath(), "");
  EXPECT_EQ(image->thumbnailLocalPath(), "");
  EXPECT_EQ(video->thumbnailLocalPath(), "");
}

TEST_F(BodyTest, ImageBodyStartsPendingAndClampsItsCompressionRatio) {
  // Nothing exists at this path, so the length is 0. Unlike file and voice bodies, an image body
  // starts as Pending, for the picture and the thumbnail alike.
  auto body = QuaroChatImageMessageBody::initWithLocalPath(dir.file("p.png"), "");
  EXPECT_EQ(body->downloadStatus(), QuaroChatDownloadStatus::Pending);
  EXPECT_EQ(body->thumbnailDownloadStatus(), QuaroChatDownloadStatus::Pending);
  EXPECT_EQ(body->fileLength(), 0);
  EXPECT_EQ(body->size().width, 0);
  EXPECT_EQ(body->displayName(), "");
  EXPECT_EQ(QuaroChatImageMessageBody::initWithLocalPath("", "shown.png")->displayName(), "shown.png");
  // Each pair is the value set and the value read back. 0.3 and 1.0 are kept, 1.5 is cut to 1.0,
  // while 0 and -1 fall back to 0.6 and not to a lower bound. Both spellings of the property
  // follow this rule.
  for (const auto& [set, read] : std::vector<std::pair<double, double>>{
           {0.3, 0.3}, {1.5, 1.0}, {0, 0.6}, {-1, 0.6}, {1.0, 1.0}}) {
    body->setCompressionRatio(set);
    EXPECT_DOUBLE_EQ(body->compressionRatio(), read) << set;
    body->setCompressRatio(set);
    EXPECT_DOUBLE_EQ(body->compressRatio(), read) << set;
  }
}

TEST_F(BodyTest, ImageBodyRoundTripsThumbnailAndSizes) {
  auto core = std::make_shared<tenvik::XQImageMessageBody>();
  auto body = QuaroChatCoreAccess::initWithCoreBodyPtr(core);
  body->setSize({640, 480});
  body->setThumbnailSize({64, 48});
  body->setThumbnailDisplayName("t.jpg");
  body->setThumbnailRemotePath("https://t");
  body->setThumbnailSecretKey("ts");
  EXPECT_EQ(core->size().width, 640);
  EXPECT_EQ(core->thumbnailSize().height, 48);
  EXPECT_EQ(core->thumbnailDisplayName(), "t.jpg");
  // A second wrapper around the same core body sees the values, which shows that they are stored
  // in the core and not in the first wrapper.
  auto again = QuaroChatCoreAccess::initWithCoreBodyPtr(core);
  EXPECT_EQ(again->thumbnailRemotePath(), "https://t");
  EXPECT_EQ(again->thumbnailSecretKey(), "ts");
  EXPECT_EQ(again->size().height, 480);

  // A thumbnail that just arrived is measured unless its length is known.
  body->setThumbnailLocalPath(writeFile("thumb", 500));
  body->setThumbnailDownloadStatus(QuaroChatDownloadStatus::Succeeded);
  EXPECT_EQ(body->thumbnailFileLength(), 500);
  // The file still has 500 bytes, so the 7 that survives a second Succeeded shows that a known
  // length is not measured again.
  body->setThumbnailFileLength(7);
  body->setThumbnailDownloadStatus(QuaroChatDownloadStatus::Succeeded);
  EXPECT_EQ(body->thumbnailFileLength(), 7);
}

TEST_F(BodyTest, ImageBodyFromBytesWritesPictureAndThumbnailFiles) {
  auto both = QuaroChatImageMessageBody::initWithDataAndThumbnailData("picture", "thumb");
  // One file for the picture and one for the thumbnail; had both been given the same name, only
  // one would be found.
  EXPECT_EQ(bufferFiles().size(), 2u);
  // Searching backwards from position 0 can match at the start or not at all, so a result of 0
  // means the name begins with "thumb_".
  EXPECT_EQ(fs::path(both->thumbnailLocalPath()).filename().string().rfind("thumb_", 0), 0u);
  EXPECT_TRUE(fs::exists(both->localPath()));
  EXPECT_TRUE(fs::exists(both->thumbnailLocalPath()));

  auto only = QuaroChatImageMessageBody::initWithData("picture2");
  EXPECT_TRUE(fs::exists(only->localPath()));
  // A thumbnail path is therefore no proof of a thumbnail: callers have to check that the file
  // exists.
  EXPECT_FALSE(fs::exists(only->thumbnailLocalPath()));  // named all the same
  EXPECT_EQ(fs::path(only->thumbnailLocalPath()).parent_path(), dir.path() / "chatbuffer");
}

TEST_F(BodyTest, VideoBodyGrabsItsThumbnailThroughTheInstalledGrabber) {
  const std::string video = writeFile("clip.mp4", 100);
  std::string grabbedFrom;
  // Stands in for a real grabber and shows what one has to do: write a picture to the path it is
  // given, report the frame size through the reference and return true.
  QuaroChatVideoMessageBody::setFrameGrabber(
      [&](const std::string& videoPath, const std::string& jpegPath, QuaroChatSize& size) {
        grabbedFrom = videoPath;
        std::ofstream(jpegPath) << std::string(321, 'j');
        size = {360, 640};
        return true;
      });
  auto body = QuaroChatVideoMessageBody::initWithLocalPath(video, "clip.mp4");
  EXPECT_EQ(grabbedFrom, video);
  EXPECT_TRUE(fs::exists(body->thumbnailLocalPath()));
  EXPECT_EQ(body->thumbnailSize().width, 360);
  EXPECT_EQ(body->thumbnailSize().height, 640);
  // The callback has no way to hand back a length, so 321 must have been measured from the file it
  // wrote.
  EXPECT_EQ(QuaroChatCoreAccess::coreBody(*body)->thumbnailFileLength(), 321);
  EXPECT_EQ(body->duration(), 0);
  EXPECT_EQ(body->downloadStatus(), QuaroChatDownloadStatus::Pending);
  EXPECT_EQ(body->displayName(), "clip.mp4");

  // Without a frame (no grabber, empty path) the thumbnail path still names a buffer file.
  QuaroChatVideoMessageBody::setFrameGrabber(nullptr);
  // The first round has a real video but nothing to grab with, the second has no video either.
  // Both must give a path in the buffer folder with no file there and a size of zero.
  for (const std::string& path : {video, std::string()}) {
    auto plain = QuaroChatVideoMessageBody::initWithLocalPath(path, "");
    EXPECT_FALSE(fs::exists(plain->thumbnailLocalPath()));
    EXPECT_EQ(fs::path(plain->thumbnailLocalPath()).parent_path(), dir.path() / "chatbuffer");
    EXPECT_EQ(plain->thumbnailSize().width, 0);
  }
  // A missing file counts as 0 bytes and does not raise an error.
  EXPECT_EQ(QuaroChatVideoMessageBody::fileSizeAtPath(dir.file("none")), 0u);
  EXPECT_EQ(QuaroChatVideoMessageBody::fileSizeAtPath(video), 100u);
}

TEST_F(BodyTest, VideoAndVoiceBodiesRoundTripThroughTheirCoreBodies) {
  auto videoCore = std::make_shared<tenvik::XQVideoMessageBody>();
  auto video = QuaroChatCoreAccess::initWithCoreBodyPtr(videoCore);
  video->setDuration(12);
  // The names differ between the two sides: a video's public thumbnail size is kept as the core
  // body's plain size, and the thumbnail file size below becomes the core's thumbnail file length.
  video->setThumbnailSize({3, 4});
  video->setThumbnailRemotePath("https://v");
  video->setThumbnailDownloadStatus(QuaroChatDownloadStatus::Failed);
  video->setThumbnailFileSize(42);
  EXPECT_EQ(videoCore->duration(), 12);
  EXPECT_EQ(videoCore->size().width, 3);
  EXPECT_EQ(videoCore->thumbnailRemotePath(), "https://v");
  EXPECT_EQ(videoCore->thumbnailDownloadStatus(), tenvik::XQFileMessageBody::FAILED);
  EXPECT_EQ(videoCore->thumbnailFileLength(), 42);

  auto voice = QuaroChatVoiceMessageBody::initWithLocalPath(dir.file("none.amr"), "");
  EXPECT_EQ(voice->fileLength(), 0);
  EXPECT_EQ(voice->downloadStatus(), QuaroChatDownloadStatus::Succeeded);
  EXPECT_EQ(voice->duration(), 0);
  EXPECT_EQ(voice->displayName(), "");
  voice->setDuration(9);
  // Wraps the voice body's core body again, so the 9 can only come from the shared core object.
  EXPECT_EQ(QuaroChatCoreAccess::initWithCoreBodyPtr(QuaroChatCoreAccess::coreBody(*voice))->duration(), 9);
}

TEST_F(BodyTest, LocationCommandCustomAndCombineBodiesRoundTrip) {
  auto location = QuaroChatLocationMessageBody::initWithLatitude(39.9, 116.3, "");
  EXPECT_EQ(location->address(), "");
  EXPECT_EQ(location->buildingName(), "");
  location->setBuildingName("Tower");
  auto locationAgain = QuaroChatCoreAccess::initWithCoreBodyPtr(QuaroChatCoreAccess::coreBody(*location));
  EXPECT_DOUBLE_EQ(locationAgain->latitude(), 39.9);
  EXPECT_DOUBLE_EQ(locationAgain->longitude(), 116.3);
  EXPECT_EQ(locationAgain->buildingName(), "Tower");

  auto cmd = QuaroChatCmdMessageBody::initWithAction("refresh");
  EXPECT_EQ(cmd->params(), std::nullopt);
  EXPECT_FALSE(cmd->isDeliverOnlineOnly());
  // The core body keeps one flat list of pairs. The empty dictionary leaves no trace and the pair
  // with an empty value is kept, so three pairs are stored. Reading makes one dictionary per pair,
  // so the first dictionary comes back as two: the grouping does not survive a round trip.
  cmd->setParams({{{"a", "1"}, {"b", "2"}}, {}, {{"c", ""}}});
  EXPECT_EQ(QuaroChatCoreAccess::coreBody(*cmd)->params().copy(),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"c", ""}}));
  EXPECT_EQ(cmd->params(), (QuaroChatCmdMessageBody::Params{{{"a", "1"}}, {{"b", "2"}}, {{"c", ""}}}));
  cmd->setIsDeliverOnlineOnly(true);
  EXPECT_TRUE(QuaroChatCoreAccess::coreBody(*cmd)->isDeliverOnlineOnly());
  cmd->setParams({});
  EXPECT_EQ(cmd->params(), std::nullopt);

  auto custom = QuaroChatCustomMessageBody::initWithEvent("gift", {{"k1", "v1"}, {"k2", "v2"}, {"k3", "v3"}});
  // The next line dereferences the optional, so the test must stop here if it is empty.
  ASSERT_TRUE(custom->customExt());
  EXPECT_EQ(custom->customExt()->size(), 3u);
  EXPECT_EQ(custom->ext(), custom->customExt());
  // The core list may hold a key twice, but the public map cannot. The later pair wins, so "k"
  // reads "later".
  QuaroChatCoreAccess::coreBody(*custom)->setExts({{"k", "first"}, {"k", "later"}});
  EXPECT_EQ(custom->customExt(), (QuaroChatCustomMessageBody::Ext{{"k", "later"}}));
  EXPECT_EQ(QuaroChatCustomMessageBody::initWithEvent("e", {})->customExt(), std::nullopt);

  // Empty ids are dropped, so {"A", "", "B"} is kept as {"A", "B"}.
  auto combine = QuaroChatCombineMessageBody::initWithTitle("", "", "", {"A", "", "B"});
  EXPECT_EQ(combine->messageIdList(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(combine->title(), "");
  // The compatible text has two getters, text() and compatibleText(), and both must return what is
  // set here.
  combine->setCompatibleText("plain");
  EXPECT_EQ(combine->text(), "plain");
  auto combineAgain = QuaroChatCoreAccess::initWithCoreBodyPtr(QuaroChatCoreAccess::coreBody(*combine));
  EXPECT_EQ(combineAgain->compatibleText(), "plain");
  EXPECT_EQ(QuaroChatCoreAccess::coreBody(*combineAgain)->nestedLevel(), 1);
}


// One table per body class: "nil" where a collection is not there, its size where it is empty.
struct PresenceRow {
  const char* name;
  // Held as a std::string so that comparing it with the expected literal compares characters; two
  // char pointers would be compared by address.
  std::string read;
  const char* expected;  // "nil" or the size
};

TEST_F(BodyTest, TextBodyCollectionsTellNoneFromEmpty) {
  using quarochat::test::presenceText;
  auto plain = QuaroChatTextMessageBody::initWithText("t");
  auto onlyEmpty = QuaroChatTextMessageBody::initWithText("t");
  // Writing to the core body directly goes around the filter in the public setter, so a lone empty
  // code is really stored. The public getter then leaves it out, and the result is a list that is
  // present with size 0.
  QuaroChatCoreAccess::coreBody(*onlyEmpty)->setTargetLanguages({""});
  QuaroChatCoreAccess::coreBody(*onlyEmpty)->setTranslations({{"", "x"}, {"fr", ""}});
  auto cleared = QuaroChatTextMessageBody::initWithText("t");
  cleared->setTargetLanguages({"en"});
  // The same kind of input through the public setter is filtered before it is stored. Nothing is
  // left, so the earlier "en" is cleared and the list reads as absent, not as empty.
  cleared->setTargetLanguages({"", ""});
  auto detached = QuaroChatCoreAccess::initWithCoreBodyPtr(std::shared_ptr<tenvik::XQTextMessageBody>());
  const PresenceRow rows[] = {
      {"targetLanguages, none set", presenceText(plain->targetLanguages()), "nil"},
      {"targetLanguages, set to only empty codes", presenceText(cleared->targetLanguages()), "nil"},
      {"targetLanguages, only empty codes stored", presenceText(onlyEmpty->targetLanguages()), "0"},
      {"targetLanguages, no core body", presenceText(detached->targetLanguages()), "nil"},
      {"translations, none", presenceText(plain->translations()), "nil"},
      {"translations, only entries left out", presenceText(onlyEmpty->translations()), "0"},
      {"translations, no core body", presenceText(detached->translations()), "nil"},
  };
  for (const PresenceRow& row : rows) EXPECT_EQ(row.read, row.expected) << row.name;
}

TEST_F(BodyTest, CommandBodyParamsTellNoneFromEmpty) {
  using quarochat::test::presenceText;
  auto fresh = QuaroChatCmdMessageBody::initWithAction("a");
  auto cleared = QuaroChatCmdMessageBody::initWithAction("a");
  cleared->setParams({{{"k", "v"}}});
  cleared->setParams({});
  auto emptyPairs = QuaroChatCmdMessageBody::initWithAction("a");
  // Two dictionaries without pairs add nothing to the flat list in the core body, so this reads
  // the same as parameters that were never set.
  emptyPairs->setParams({{}, {}});
  auto set = QuaroChatCmdMessageBody::initWithAction("a");
  // One dictionary goes in, but the expected size is 2, because each pair is read back as a
  // dictionary of its own.
  set->setParams({{{"k", "v"}, {"l", "w"}}});
  auto detached = QuaroChatCoreAccess::initWithCoreBodyPtr(std::shared_ptr<tenvik::XQCmdMessageBody>());
  const PresenceRow rows[] = {
      {"new body", presenceText(fresh->params()), "nil"},
      {"cleared", presenceText(cleared->params()), "nil"},
      {"set to dictionaries without pairs", presenceText(emptyPairs->params()), "nil"},
      {"two pairs", presenceText(set->params()), "2"},
      {"no core body", presenceText(detached->params()), "nil"},
  };
  for (const PresenceRow& row : rows) EXPECT_EQ(row.read, row.expected) << row.name;
}

TEST_F(BodyTest, CustomBodyPairsTellNoneFromEmpty) {
  using quarochat::test::presenceText;
  auto fresh = QuaroChatCustomMessageBody::initWithEvent("e", {});
  auto cleared = QuaroChatCustomMessageBody::initWithEvent("e", {{"k", "v"}});
  cleared->setCustomExt({});
  // A pair with an empty value still counts, unlike a translation with an empty text, which is
  // left out on reading.
  auto set = QuaroChatCustomMessageBody::initWithEvent("e", {{"k", ""}});
  auto detached = QuaroChatCoreAccess::initWithCoreBodyPtr(std::shared_ptr<tenvik::XQCustomMessageBody>());
  const PresenceRow rows[] = {
      {"customExt, made without pairs", presenceText(fresh->customExt()), "nil"},
      {"ext, made without pairs", presenceText(fresh->ext()), "nil"},
      {"customExt, cleared", presenceText(cleared->customExt()), "nil"},
      {"customExt, one pair with an empty value", presenceText(set->customExt()), "1"},
      {"customExt, no core body", presenceText(detached->customExt()), "nil"},
  };
  for (const PresenceRow& row : rows) EXPECT_EQ(row.read, row.expected) << row.name;
}

}  // namespace
}  // namespace quaro
