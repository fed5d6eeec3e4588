/*
 * Tests random draws, call ids, IPv4 recognition, host lookup and zip creation. The zip tests
 * share a fixture whose temporary folder holds both the inputs and the archives, and they judge
 * results from outside: the unzip tool for names and contents, file size for an empty archive,
 * stat for permissions. Failure cases capture the log and look for the matching message. The umask
 * test alters process-wide state, and the last test does its work in a child process.
 */
#include "foundation/XQUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/RefuseModeChanges.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik {
namespace {

using xqtest::runCommand;
using xqtest::shellQuote;

TEST(XQUtilTest, RandomDrawStaysInRange) {
  for (const int n : {1, 2, 7, 1000}) {
    for (int i = 0; i < 50; ++i) {
      const int r = XQUtil::getRandom(n);
      EXPECT_GE(r, 0);
      EXPECT_LT(r, n);
    }
  }
  EXPECT_EQ(XQUtil::getRandom(0), 0);
  EXPECT_EQ(XQUtil::getRandom(-3), 0);
}

TEST(XQUtilTest, CallIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // One list per thread, sized before any thread starts, so threads append without a lock and no
  // list moves.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(XQUtil::getCallUUID());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> counters;
  for (const auto& list : ids) {
    for (const std::string& id : list) {
      const size_t dash = id.find('-');
      ASSERT_NE(dash, std::string::npos) << id;
      EXPECT_GT(std::stoll(id.substr(0, dash)), 0);
      // Just the part after the dash must be unique, 4 * 500 = 2000 values; the number before it
      // may repeat.
      counters.insert(id.substr(dash + 1));
    }
  }
  EXPECT_EQ(counters.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(XQUtilTest, RecognisesWholeDottedIPv4Only) {
  // Leading zeros pass up to three digits a part (001), while four digits (0004) fail below even
  // though the value fits.
  for (const char* good : {"0.0.0.0", "255.255.255.255", "010.001.1.1", "192.168.1.20"}) {
    EXPECT_TRUE(XQUtil::isIP(good)) << good;
  }
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.", " 1.2.3.4", "1.2.3.4:80", "::1",
                          "1.2.3.0004", "a.b.c.d", ""}) {
    EXPECT_FALSE(XQUtil::isIP(bad)) << bad;
  }
}

TEST(XQUtilTest, ResolvesNumericHostsAndRefusesUnknownOnes) {
  EXPECT_EQ(XQUtil::parseDns("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(XQUtil::parseDns("::1"), std::vector<std::string>{"::1"});
  const auto local = XQUtil::parseDns("localhost");
  EXPECT_FALSE(local.empty());
  for (const std::string& address : local) EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
  test::TestLogCapture log;
  // The .invalid domain is reserved for names that do not exist.
  EXPECT_TRUE(XQUtil::parseDns("no-such-host.invalid").empty());
  EXPECT_NE(log.text().find("Failed to get address info: "), std::string::npos);
}

class XQUtilZipTest : public ::testing::Test {
 protected:
  std::string write(const std::string& relative, const std::string& content) {
    const std::string path = dir.file(relative);
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is used. A subfolder named in relative must already exist.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  xqtest::TempDir dir;
};

TEST_F(XQUtilZipTest, ArchiveHoldsEachFileUnderItsBaseNameAndPassesUnzipTest) {
  std::filesystem::create_directory(dir.path() / "sub");
  const std::string a = write("a.txt", std::string(10000, 'a'));
  const std::string b = write("sub/b.log", "second file\n");
  const std::string zip = dir.file("out.zip");
  write("out.zip", "an older file that is replaced");
  ASSERT_TRUE(XQUtil::createZip(zip, {a, b}));
  EXPECT_EQ(runCommand("unzip -tq " + shellQuote(zip) + " >/dev/null").exitCode, 0);
  EXPECT_EQ(runCommand("unzip -Z1 " + shellQuote(zip)).output, "a.txt\nb.log\n");
  EXPECT_EQ(runCommand("unzip -p " + shellQuote(zip) + " b.log").output, "second file\n");
}

TEST_F(XQUtilZipTest, SameBaseNameReplacesEarlierEntry) {
  std::filesystem::create_directory(dir.path() / "one");
  std::filesystem::create_directory(dir.path() / "two");
  const std::string zip = dir.file("out.zip");
  // Braced lists are evaluated left to right, so "second" is the later entry and wins.
  ASSERT_TRUE(XQUtil::createZip(zip, {write("one/c.txt", "first"), write("two/c.txt", "second")}));
  EXPECT_EQ(runCommand("unzip -Z1 " + shellQuote(zip)).output, "c.txt\n");
  EXPECT_EQ(runCommand("unzip -p " + shellQuote(zip) + " c.txt").output, "second");
}

TEST_F(XQUtilZipTest, EmptyListWritesEmptyArchive) {
  const std::string zip = dir.file("empty.zip");
  ASSERT_TRUE(XQUtil::createZip(zip, {}));
  // unzip reports an empty archive with status 1 ("zipfile is empty"), not as a damaged one.
  EXPECT_EQ(runCommand("unzip -tq " + shellQuote(zip) + " >/dev/null 2>&1").exitCode, 1);
  // A zip without entries consists of just its 22-byte end record.
  EXPECT_EQ(std::filesystem::file_size(zip), 22u);
}

TEST_F(XQUtilZipTest, MissingFileOrUnwritableArchiveFailsWithErrorLine) {
  test::TestLogCapture log;
  const std::string a = write("a.txt", "a");
  EXPECT_FALSE(XQUtil::createZip(dir.file("x.zip"), {a, dir.file("missing.txt")}));
  // One missing input fails the whole archive, even though a.txt was fine, and leaves no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.zip")));
  EXPECT_NE(log.text().find("Failed to"), std::string::npos);
  // The archive is written only when it is closed: a failure there is a failure too.
  EXPECT_FALSE(XQUtil::createZip(dir.file("no/such/folder/x.zip"), {a}));
  EXPECT_NE(log.text().find("Failed to write zip file:"), std::string::npos);
  EXPECT_FALSE(XQUtil::createZip(dir.path().string(), {a}));  // a folder is no archive
  EXPECT_NE(log.text().find("Failed to create zip file: "), std::string::npos);
}

// The archive is its user's alone, whatever the umask.
TEST_F(XQUtilZipTest, ArchiveIsPrivateWhateverTheUmask) {
  const std::string a = write("a.txt", "a");
  // With umask 0 nothing is masked off, so 0600 has to come from createZip. The umask belongs to
  // the whole process, so it is restored before the assertions, which could return early.
  const mode_t umaskBefore = ::umask(0);
  const bool written = XQUtil::createZip(dir.file("x.zip"), {a});
  const bool empty = XQUtil::createZip(dir.file("empty.zip"), {});
  ::umask(umaskBefore);
  ASSERT_TRUE(written);
  ASSERT_TRUE(empty);
  for (const char* name : {"x.zip", "empty.zip"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
}

#if defined(__x86_64__)
// Where the mode cannot be changed, an archive written whole is still reported written (the
// child process exits 0 when createZip said true and the archive lies there in full).
TEST_F(XQUtilZipTest, ArchiveWrittenWholeIsReportedWrittenWhereModesCannotChange) {
  // The threadsafe style runs the binary again and repeats this test from its start in the child,
  // so the fixture set-up and the write of a.txt happen there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string a = write("a.txt", std::string(5000, 'a'));
  const std::string zip = dir.file("x.zip");
  // Exit codes: 3 when mode changes could not be refused, 1 when createZip returned false, 2 when
  // an archive is not whole, 0 for success. _exit skips destructors, so the child removes its
  // folder itself.
  EXPECT_EXIT(
      {
        if (!xqtest::refuseModeChanges()) ::_exit(3);
        const bool reported = XQUtil::createZip(zip, {a}) && XQUtil::createZip(dir.file("empty.zip"), {});
        std::error_code error;
        const bool whole = runCommand("unzip -p " + shellQuote(zip) + " a.txt").output == std::string(5000, 'a') &&
                           std::filesystem::file_size(dir.file("empty.zip"), error) == 22u;
        std::filesystem::remove_all(dir.path(), error);
        ::_exit(!reported ? 1 : !whole ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace tenvik
