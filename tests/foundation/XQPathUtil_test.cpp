// The static file helpers: path splitting, tests and sizes, recursive removal (which never
// follows a link out of the folder), copying, validation, partial reads, free names, folder trees.
#include "foundation/XQPathUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/RefuseModeChanges.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

namespace tenvik {
namespace {

// Binary mode writes the bytes unchanged. The unnamed stream is closed at the end of the
// statement, so the content can be read back on the next line.
void writeTestFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

using xqtest::readFile;

TEST(XQPathUtilTest, SplitsPathsAtEitherSeparator) {
  // The text holds one real backslash, and it comes after the slash, so the cut falls at the last
  // separator of either kind.
  EXPECT_EQ(XQPathUtil::lastPathComponent("a/b\\c.txt"), "c.txt");
  EXPECT_EQ(XQPathUtil::lastPathComponent("file"), "file");
  EXPECT_EQ(XQPathUtil::lastPathComponent("dir/"), "");
  EXPECT_EQ(XQPathUtil::filePath("a/b/c"), "a/b");
  EXPECT_EQ(XQPathUtil::filePath("c"), "");
  // The parent of a top-level entry is the empty text before its slash, the same answer as for
  // "c", which has no separator at all.
  EXPECT_EQ(XQPathUtil::filePath("/c"), "");
}

TEST(XQPathUtilTest, TestsAndSizesEntries) {
  xqtest::TempDir dir;
  writeTestFile(dir.file("f"), "12345");
  EXPECT_TRUE(XQPathUtil::isFileExist(dir.file("f")));
  // Existence holds for a folder as well as a file; isDirectory is what tells them apart.
  EXPECT_TRUE(XQPathUtil::isFileExist(dir.path().string()));
  EXPECT_FALSE(XQPathUtil::isFileExist(dir.file("missing")));
  EXPECT_TRUE(XQPathUtil::isDirectory(dir.path().string()));
  EXPECT_FALSE(XQPathUtil::isDirectory(dir.file("f")));
  EXPECT_EQ(XQPathUtil::fileSize(dir.file("f")), 5);
  // A folder, a missing entry and an empty path all give 0, so a size of 0 does not prove that an
  // empty file is there.
  EXPECT_EQ(XQPathUtil::fileSize(dir.path().string()), 0);
  EXPECT_EQ(XQPathUtil::fileSize(dir.file("missing")), 0);
  EXPECT_EQ(XQPathUtil::fileSize(""), 0);
}

TEST(XQPathUtilTest, RenameNeedsAnExistingSourceAndReplacesTheTarget) {
  xqtest::TempDir dir;
  EXPECT_FALSE(XQPathUtil::renameFile(dir.file("missing"), dir.file("x")));
  writeTestFile(dir.file("a"), "new");
  writeTestFile(dir.file("b"), "old");
  EXPECT_TRUE(XQPathUtil::renameFile(dir.file("a"), dir.file("b")));
  EXPECT_EQ(readFile(dir.file("b")), "new");
  EXPECT_FALSE(XQPathUtil::isFileExist(dir.file("a")));
}

TEST(XQPathUtilTest, RemovesAFolderTreeOrEmptiesIt) {
  xqtest::TempDir dir;
  const std::string root = dir.file("root");
  ASSERT_TRUE(XQPathUtil::makeDirectory(root + "/x/y"));
  writeTestFile(root + "/x/y/f", "1");
  writeTestFile(root + "/g", "2");
  // The second argument decides whether the folder itself goes: false empties it and leaves it in
  // place, true removes it with its content.
  EXPECT_TRUE(XQPathUtil::removeFile(root, false));
  EXPECT_TRUE(XQPathUtil::isDirectory(root));
  EXPECT_FALSE(XQPathUtil::isFileExist(root + "/x"));
  ASSERT_TRUE(XQPathUtil::makeDirectory(root + "/x/y"));
  EXPECT_TRUE(XQPathUtil::removeFile(root, true));
  EXPECT_FALSE(XQPathUtil::isFileExist(root));
  // The folder went with the call before, and removing something that is not there counts as
  // failure.
  EXPECT_FALSE(XQPathUtil::removeFile(root, true));
}

TEST(XQPathUtilTest, RecursiveRemoveDeletesLinksWithoutFollowingThem) {
  xqtest::TempDir dir;
  const std::string outside = dir.file("outside");
  ASSERT_TRUE(XQPathUtil::makeDirectory(outside));
  writeTestFile(outside + "/keep.txt", "precious");
  const std::string root = dir.file("root");
  ASSERT_TRUE(XQPathUtil::makeDirectory(root));
  // One link leads to a folder and one to a file. The folder link is the risky one: a removal that
  // descended through it would delete keep.txt outside root.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (root + "/filelink").c_str()), 0);
  EXPECT_TRUE(XQPathUtil::removeFile(root, true));
  EXPECT_FALSE(XQPathUtil::isFileExist(root));
  EXPECT_EQ(readFile(outside + "/keep.txt"), "precious");
}

TEST(XQPathUtilTest, CopiesWholeFilesAndRefusesMissingSources) {
  xqtest::TempDir dir;
  // 200000 bytes are filled with i * 31 cut to one byte. As 31 is odd, each run of 256 bytes holds
  // every byte value once, zero included, so a copy that stopped at a zero byte or altered some
  // values would show.
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 31);
  }
  writeTestFile(dir.file("src"), content);
  writeTestFile(dir.file("dst"), "longer old content that must vanish");
  EXPECT_TRUE(XQPathUtil::copyFile(dir.file("src"), dir.file("dst")));
  EXPECT_EQ(readFile(dir.file("dst")), content);
  // An empty source is a valid copy. The target still holds 200000 bytes from the copy above, and
  // all of them must go.
  writeTestFile(dir.file("empty"), "");
  EXPECT_TRUE(XQPathUtil::copyFile(dir.file("empty"), dir.file("dst")));
  EXPECT_EQ(readFile(dir.file("dst")), "");
  EXPECT_FALSE(XQPathUtil::copyFile(dir.file("missing"), dir.file("dst")));
  // The missing parent folders of a target are not made for it; the copy fails instead.
  EXPECT_FALSE(XQPathUtil::copyFile(dir.file("src"), dir.file("no/such/folder/dst")));
  EXPECT_FALSE(XQPathUtil::copyFile("", dir.file("dst")));
}

// A copy that the disk cuts short is a failure, not a smaller file reported as copied.
TEST(XQPathUtilTest, ACopyTheDiskCutsShortFails) {
  // The disk holds 256 KiB and the source is 1 MiB, four times as much. The source lies in the
  // ordinary temporary folder, so it is the target that runs out of room.
  xqtest::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  xqtest::TempDir dir;
  writeTestFile(dir.file("src"), std::string(1024 * 1024, 'x'));
  EXPECT_FALSE(XQPathUtil::copyFile(dir.file("src"), disk.file("dst")));
}

TEST(XQPathUtilTest, ValidatesPresenceAndMinimumSize) {
  xqtest::TempDir dir;
  writeTestFile(dir.file("ten"), "0123456789");
  writeTestFile(dir.file("empty"), "");
  // A marker text: after the two successful calls it must be unchanged, which shows that error is
  // written on failure only.
  std::string error = "untouched";
  EXPECT_TRUE(XQPathUtil::validateFile(dir.file("ten"), error, 0));
  // The minimum is inclusive: a file of 10 bytes passes with 10 and fails with 11.
  EXPECT_TRUE(XQPathUtil::validateFile(dir.file("ten"), error, 10));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(XQPathUtil::validateFile(dir.file("ten"), error, 11));
  EXPECT_EQ(error, dir.file("ten") + " is too small");
  // A minimum of 0 does not let an empty file through; emptiness has its own message.
  EXPECT_FALSE(XQPathUtil::validateFile(dir.file("empty"), error, 0));
  EXPECT_EQ(error, dir.file("empty") + " is empty");
  EXPECT_FALSE(XQPathUtil::validateFile(dir.file("none"), error, 0));
  EXPECT_EQ(error, dir.file("none") + " not exist");
  // The message is the path followed by the reason, so an empty path leaves just " is empty". It
  // is reported as empty, not as missing.
  EXPECT_FALSE(XQPathUtil::validateFile("", error, 0));
  EXPECT_EQ(error, " is empty");
}

TEST(XQPathUtilTest, ReadsPartsOfAFileWithinItsSize) {
  xqtest::TempDir dir;
  std::string content;
  for (int i = 0; i < 100; ++i) {
    content += static_cast<char>('a' + i % 26);
  }
  writeTestFile(dir.file("f"), content);
  std::string buffer;
  // Starts at -1 so that the 0 checked after the failed read must have been set by the call.
  int64_t read = -1;
  {
    // A read past the end fails and leaves the stream failed, so later reads on it fail too.
    std::ifstream stream(dir.file("f"), std::ios::binary);
    // The range ends at 90 + 20 = 110, past the 100 bytes of the file; the 10 bytes that do exist
    // are not reported as a partial read.
    EXPECT_FALSE(XQPathUtil::readPartOfFile(stream, 90, 20, buffer, read));
    EXPECT_EQ(read, 0);
    EXPECT_FALSE(XQPathUtil::readPartOfFile(stream, 0, 100, buffer, read));
  }
  std::ifstream stream(dir.file("f"), std::ios::binary);
  EXPECT_TRUE(XQPathUtil::readPartOfFile(stream, 0, 100, buffer, read));
  EXPECT_EQ(read, 100);
  EXPECT_EQ(buffer, content);
  // The start counts from the beginning of the file, not from where the last read stopped: the
  // stream stands at 100 here and must go back to 40.
  EXPECT_TRUE(XQPathUtil::readPartOfFile(stream, 40, 10, buffer, read));
  EXPECT_EQ(buffer, content.substr(40, 10));
  EXPECT_FALSE(XQPathUtil::readPartOfFile(stream, 0, 101, buffer, read));
  // A length of zero is refused, not treated as a read that trivially succeeds.
  EXPECT_FALSE(XQPathUtil::readPartOfFile(stream, 0, 0, buffer, read));
  std::ifstream closed;
  EXPECT_FALSE(XQPathUtil::readPartOfFile(closed, 0, 1, buffer, read));
}

TEST(XQPathUtilTest, FindsTheFirstFreeNumberedName) {
  xqtest::TempDir dir;
  // The files are empty because only their names matter. With x.jpg, x(1).jpg and x(2).jpg taken,
  // the next free number is 3.
  for (const char* name : {"x.jpg", "x(1).jpg", "x(2).jpg", "plain"}) {
    writeTestFile(dir.file(name), "");
  }
  std::string path = dir.file("x.jpg");
  EXPECT_TRUE(XQPathUtil::existFileChangePath(path));
  EXPECT_EQ(path, dir.file("x(3).jpg"));
  path = dir.file("plain");
  EXPECT_TRUE(XQPathUtil::existFileChangePath(path));
  // Without an extension the number goes at the end; with one, as in x(3).jpg, it goes before the
  // dot.
  EXPECT_EQ(path, dir.file("plain(1)"));
  path = dir.file("free.jpg");
  // The result says whether the path was changed: false means that the name was free and was left
  // as it stood.
  EXPECT_FALSE(XQPathUtil::existFileChangePath(path));
  EXPECT_EQ(path, dir.file("free.jpg"));
}

// What the library makes for itself is its user's alone, whatever the host's umask: new files,
// files it writes again (narrowed, not widened), copies, and every folder level of makeDirectory;
// a folder tree takes the usual 0755 less the umask.
TEST(XQPathUtilTest, MadeFilesAndFoldersArePrivateWhateverTheUmask) {
  xqtest::TempDir dir;
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  };
  // A umask of 0 takes no bits away, so the narrow modes expected below can come only from what
  // the library asks for.
  const mode_t umaskBefore = ::umask(0);
  EXPECT_TRUE(XQPathUtil::preparePrivateFile(dir.file("new")));
  writeTestFile(dir.file("open"), "kept");
  ::chmod(dir.file("open").c_str(), 0644);
  EXPECT_TRUE(XQPathUtil::preparePrivateFile(dir.file("open")));
  writeTestFile(dir.file("read-only"), "");
  ::chmod(dir.file("read-only").c_str(), 0444);
  // The owner's write bit must not be added: 0444 keeps only what it shares with 0600, which is
  // 0400.
  EXPECT_TRUE(XQPathUtil::preparePrivateFile(dir.file("read-only")));
  EXPECT_TRUE(XQPathUtil::copyFile(dir.file("open"), dir.file("copy")));
  EXPECT_TRUE(XQPathUtil::makeDirectory(dir.file("a/b")));
  EXPECT_TRUE(XQPathUtil::makeDirTree(dir.file("c/d")));
  ::umask(umaskBefore);
  for (const char* file : {"new", "open", "copy"}) EXPECT_EQ(modeOf(dir.file(file)), 0600u) << file;
  for (const char* folder : {"a", "a/b"}) EXPECT_EQ(modeOf(dir.file(folder)), 0700u) << folder;
  for (const char* folder : {"c", "c/d"}) EXPECT_EQ(modeOf(dir.file(folder)), 0755u) << folder;
  EXPECT_EQ(modeOf(dir.file("read-only")), 0400u);  // narrowed, never widened
  EXPECT_EQ(xqtest::readFile(dir.file("open")), "kept");
  EXPECT_EQ(xqtest::readFile(dir.file("copy")), "kept");
  // The parent folder is missing and is not made on the way, so the file cannot be prepared.
  EXPECT_FALSE(XQPathUtil::preparePrivateFile(dir.file("missing/file")));
}

#if defined(__x86_64__)
// Where the mode cannot be changed, a file is still copied whole, to a new target or over one that
// others could read (the child process exits 0 when both copies were made and are whole).
TEST(XQPathUtilTest, CopiesWholeWhereModesCannotChange) {
  // In this style gtest starts the test program anew for the child, which runs this test from the
  // top, so it makes its own folder and files before it reaches the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  xqtest::TempDir dir;
  const std::string content(100000, 'c');
  writeTestFile(dir.file("src"), content);
  writeTestFile(dir.file("open"), "older content");
  ::chmod(dir.file("open").c_str(), 0644);
  // Mode changes are refused in the child alone, so later tests are not affected. Its exit code
  // names the step that failed: 3 for the refusal itself, 1 for a copy reported as failed, 2 for
  // content that differs.
  EXPECT_EXIT(
      {
        if (!xqtest::refuseModeChanges()) ::_exit(3);
        bool copied = true;
        bool whole = true;
        for (const char* target : {"new", "open"}) {
          // The call stands before "&& copied" so that the second target is still tried after a
          // first failure; the other way round, it would be skipped.
          copied = XQPathUtil::copyFile(dir.file("src"), dir.file(target)) && copied;
          whole = xqtest::readFile(dir.file(target)) == content && whole;
        }
        ::_exit(!copied ? 1 : !whole ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

TEST(XQPathUtilTest, MakesFolderTreesWithAllMissingLevels) {
  xqtest::TempDir dir;
  const std::string deep = dir.file("a/b/c");
  // 027 takes write from the group and everything from others, so 0755 becomes 0750; a tree made
  // with a fixed mode would differ.
  const mode_t umaskBefore = ::umask(027);
  EXPECT_TRUE(XQPathUtil::makeDirTree(deep));
  ::umask(umaskBefore);
  EXPECT_TRUE(XQPathUtil::isDirectory(deep));
  struct stat info;
  ASSERT_EQ(::stat(deep.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);  // 0755 less the umask
  EXPECT_TRUE(XQPathUtil::makeDirTree(deep));  // already there
  // A tree is made from an absolute path only; a relative or empty one is refused.
  EXPECT_FALSE(XQPathUtil::makeDirTree("relative"));
  EXPECT_FALSE(XQPathUtil::makeDirTree(""));
  EXPECT_TRUE(XQPathUtil::makeDirectory(dir.file("p/q/r")));
  writeTestFile(dir.file("file"), "");
  // A regular file stands where a parent folder is needed, so nothing can be made below it.
  EXPECT_FALSE(XQPathUtil::makeDirectory(dir.file("file/sub")));
}

TEST(XQPathUtilTest, MakesATreeWhoseTopLevelIsRightUnderTheRoot) {
  // The parent of "/top" is the empty text before its "/": the root, which always exists.
  if (::access("/", W_OK) != 0) GTEST_SKIP() << "the root folder is not writable here";
  // The process id keeps test runs going on at the same time from sharing one folder.
  const std::string top = "/xq_dir_tree_" + std::to_string(::getpid());
  // This tree lies outside any TempDir, so it needs its own clean-up. The object exists before the
  // tree is made, so its destructor also removes a tree that was only partly made.
  struct Removal {
    std::string path;
    ~Removal() { std::filesystem::remove_all(path); }
  } removal{top};
  EXPECT_TRUE(XQPathUtil::makeDirTree(top + "/a/b"));
  EXPECT_TRUE(XQPathUtil::isDirectory(top + "/a/b"));
}

}  // namespace
}  // namespace tenvik
