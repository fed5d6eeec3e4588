/*
 * Checks where XQPathUtil puts its log, database, temporary, crash and download folders, and when
 * they appear on disk. The tests build the object on a temporary work folder, then compare the
 * returned path texts with the real file system. Default log and download folders are there as
 * soon as the object is built, while a database folder is made by the call that asks for its path.
 * Attachment folders hang below the download folder, and their mode depends on whether that folder
 * was defaulted or named by the host.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/XQPathUtil.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik {
namespace {

namespace fs = std::filesystem;

// Hash name of user "u" under app key "org#app": SHA-256 of "uapp" (Python's hashlib).
constexpr char kHashOfUapp[] = "246AA03571B4C35718FF498B8B85240BB3C391B4F1D5A81CAD28AD7E6C35E11E";

class XQPathUtilLayoutTest : public ::testing::Test {
 protected:
  // Must stay above work: members are initialised in declaration order, and work reads the path of
  // dir.
  xqtest::TempDir dir;
  const std::string work = dir.path().string();
};

TEST_F(XQPathUtilLayoutTest, DefaultsFoldersUnderWorkFolderAndMakesThem) {
  XQPathUtil layout(work, "", "");
  EXPECT_EQ(layout.logPath(), work + "/tenvikLog");
  EXPECT_EQ(layout.downloadPath(), work + "/appdata");
  EXPECT_TRUE(fs::is_directory(work + "/tenvikLog"));
  EXPECT_TRUE(fs::is_directory(work + "/appdata"));
}

TEST_F(XQPathUtilLayoutTest, FoldersGivenByOptionsAreKeptAndNotMade) {
  XQPathUtil layout(work, work + "/mylogs", work + "/mydownloads");
  EXPECT_EQ(layout.logPath(), work + "/mylogs");
  EXPECT_EQ(layout.downloadPath(), work + "/mydownloads");
  // Folders named by the host are only recorded. The default log folder must be missing as well,
  // since a given log path replaces it.
  EXPECT_FALSE(fs::exists(work + "/mylogs"));
  EXPECT_FALSE(fs::exists(work + "/mydownloads"));
  EXPECT_FALSE(fs::exists(work + "/tenvikLog"));
}

TEST_F(XQPathUtilLayoutTest, EmptyWorkPathIsCurrentFolder) {
  const fs::path before = fs::current_path();
  // "./" paths resolve against the current folder of the whole process, so the disk is looked at,
  // and the database path asked for, while standing in the temporary folder; the old folder is put
  // back before the checks.
  fs::current_path(dir.path());
  XQPathUtil layout("", "", "");
  const bool made = fs::is_directory("tenvikLog") && fs::is_directory("appdata");
  const std::string db = layout.dbPathForUser("alice");
  fs::current_path(before);
  EXPECT_EQ(layout.logPath(), "./tenvikLog");
  EXPECT_EQ(layout.downloadPath(), "./appdata");
  EXPECT_TRUE(made);
  EXPECT_EQ(db, "./tenvikDB/alice.db");
}

TEST_F(XQPathUtilLayoutTest, DatabasePathsAreMadeOnDemandAndComeBackWhenDeleted) {
  XQPathUtil layout(work, "", "");
  EXPECT_EQ(layout.dbPath(), work + "/tenvikDB");
  EXPECT_EQ(layout.dbPasswordPath(), work + "/tenvikDBPW");
  EXPECT_EQ(layout.dbTempPath(), work + "/tenvikTemp");
  EXPECT_EQ(layout.crashReportPath(), work + "/crash_dir");
  for (const char* folder : {"tenvikDB", "tenvikDBPW", "tenvikTemp", "crash_dir"}) {
    EXPECT_TRUE(fs::is_directory(dir.path() / folder)) << folder;
  }
  // The folder was already made once above, so a getter that only remembered having made it would
  // now return a path inside a missing folder.
  fs::remove_all(dir.path() / "tenvikDB");
  EXPECT_EQ(layout.dbPathForUser("alice"), work + "/tenvikDB/alice.db");
  EXPECT_TRUE(fs::is_directory(dir.path() / "tenvikDB"));
  EXPECT_EQ(layout.dbPasswordPathForUser("alice"), work + "/tenvikDBPW/alice.db");
}

TEST_F(XQPathUtilLayoutTest, PerUserDatabasesAreNamedByHash) {
  XQPathUtil layout(work, "", "");
  EXPECT_EQ(layout.dbPasswordPathForHashName("u", "org#app", nullptr),
            work + "/tenvikDBPW/" + kHashOfUapp + ".db");
  EXPECT_EQ(layout.dbPathForHashName("u", "org#app", nullptr, ""), work + "/tenvikDB/" + kHashOfUapp + ".db");
  // A non-empty last argument changes the hash name, so the same user and app key get a second
  // database; an empty one leaves the name equal to that of the password database.
  EXPECT_NE(layout.dbPathForHashName("u", "org#app", nullptr, "x"), layout.dbPathForHashName("u", "org#app", nullptr, ""));
}

TEST_F(XQPathUtilLayoutTest, TemporaryDatabaseHasNumericName) {
  XQPathUtil layout(work, "", "");
  const std::string path = layout.dbTempPathForUser("alice");
  const std::string prefix = work + "/tenvikTemp/";
  // rfind limited to position 0 can match only at the start, which makes this a prefix test; the
  // substr below relies on it.
  ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
  const std::string name = path.substr(prefix.size());
  ASSERT_GT(name.size(), 3u);
  EXPECT_EQ(name.substr(name.size() - 3), ".db");
  // The first character that is no digit must be the dot of ".db": in "123.db" that is index 3,
  // which is 6 - 3. The size check above ensures at least one digit.
  EXPECT_EQ(name.find_first_not_of("0123456789"), name.size() - 3) << name;
}

TEST_F(XQPathUtilLayoutTest, AttachmentFoldersAreMadePerUserAndConversation) {
  XQPathUtil layout(work, "", "");
  EXPECT_EQ(layout.userAttachmentsPathForConversation("alice", "conv1"), work + "/appdata/alice/conv1");
  EXPECT_TRUE(fs::is_directory(work + "/appdata/alice/conv1"));
  EXPECT_EQ(layout.userAttachmentsPathForCombine("combined"), work + "/appdata/combined");
  EXPECT_TRUE(fs::is_directory(work + "/appdata/combined"));
}

// Attachment folders under the default download folder (inside the work folder) are the user's
// alone; under a download folder the host named they take the usual mode, less the umask.
TEST_F(XQPathUtilLayoutTest, AttachmentFoldersArePrivateOnlyInsideTheWorkFolder) {
  // Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
  // so a missing folder fails the comparison too.
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  };
  // The umask belongs to the whole process: it is fixed at 022 so that the 0755 expected below
  // does not depend on who runs the tests, then put back.
  const mode_t umaskBefore = ::umask(022);
  XQPathUtil defaulted(work, "", "");
  defaulted.userAttachmentsPathForConversation("alice", "conv1");
  defaulted.userAttachmentsPathForCombine("combined");
  XQPathUtil named(work, "", work + "/host/downloads");
  named.userAttachmentsPathForConversation("alice", "conv1");
  named.userAttachmentsPathForCombine("combined");
  ::umask(umaskBefore);
  for (const char* folder : {"appdata", "appdata/alice", "appdata/alice/conv1", "appdata/combined"}) {
    EXPECT_EQ(modeOf(work + "/" + folder), 0700u) << folder;
  }
  EXPECT_EQ(defaulted.downloadFolderMode(), XQPathUtil::kPrivateFolderMode);
  for (const char* folder : {"host/downloads/alice", "host/downloads/alice/conv1", "host/downloads/combined"}) {
    EXPECT_EQ(modeOf(work + "/" + folder), 0755u) << folder;
  }
  EXPECT_EQ(named.downloadFolderMode(), XQPathUtil::kOpenFolderMode);
}

// A conversation id (or user name) from the server that is not one plain name gives no folder and
// makes nothing, inside the download folder or outside it.
TEST_F(XQPathUtilLayoutTest, AttachmentFolderOfAnIdThatIsNoPlainNameIsNeverMade) {
  // The extra level "inner" keeps both possible escapes within the temporary folder: as a
  // conversation, "../../x" would lead from inner/appdata/alice to inner/x, and as a user name
  // from inner/appdata to x beside inner.
  XQPathUtil layout(work + "/inner", "", "");
  // The embedded zero byte needs the explicit length 3; built from the bare literal, the string
  // would end after "a".
  const std::vector<std::string> ids = {"../../x", "..", ".", "", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    EXPECT_EQ(layout.userAttachmentsPathForConversation("alice", id), "") << id;
    EXPECT_EQ(layout.userAttachmentsPathForConversation(id, "conv"), "") << id;
  }
  EXPECT_FALSE(fs::exists(work + "/x"));
  EXPECT_FALSE(fs::exists(work + "/inner/x"));
  // "alice" is a plain name, yet her folder is missing too: a bad conversation id must be refused
  // before the user level is made.
  EXPECT_FALSE(fs::exists(work + "/inner/appdata/alice"));
  EXPECT_TRUE(XQPathUtil::isPlainName("conv1"));
  // Two dots within a longer name are harmless; it is the whole name ".." that is refused.
  EXPECT_TRUE(XQPathUtil::isPlainName("group..name"));
}

TEST_F(XQPathUtilLayoutTest, FolderThatCannotBeMadeGivesEmptyPathOrWorkFolder) {
  // The work "folder" is a regular file: nothing can be made below it.
  const std::string blocked = dir.file("blocked");
  std::ofstream(blocked) << "a file";
  test::TestLogCapture log;
  XQPathUtil layout(blocked, "", "");
  EXPECT_EQ(layout.dbPath(), "");
  EXPECT_EQ(layout.dbPathForUser("alice"), "");
  EXPECT_EQ(layout.dbPasswordPathForHashName("u", "org#app", nullptr), "");
  EXPECT_EQ(layout.dbTempPathForUser("alice"), "");
  // Failure shows differently per getter: the database paths come back empty, the crash path falls
  // back to the work folder, and the attachment path is returned in full, so a non-empty result
  // does not prove that the folder exists.
  EXPECT_EQ(layout.crashReportPath(), blocked);
  EXPECT_EQ(layout.userAttachmentsPathForConversation("alice", "c"), blocked + "/appdata/alice/c");
  EXPECT_NE(log.text().find("make directory failed: " + blocked + "/tenvikDB"), std::string::npos);
}

}  // namespace
}  // namespace tenvik
