// The gzip writer: each added file behind its header, the output checked with the real gzip.
#include "foundation/XQFileCompressor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "tests/support/RefuseModeChanges.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace tenvik {
namespace {

using xqtest::runCommand;
using xqtest::shellQuote;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string header(const std::string& path) {
  return "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n";
}

TEST(XQFileCompressorTest, PacksFilesBehindHeadersReadableByGzip) {
  xqtest::TempDir dir;
  std::string big(10241, 'b');  // two chunks: 10,240 bytes and 1
  big.back() = 'z';
  writeFile(dir.file("one.log"), "first line\nsecond line\n");
  writeFile(dir.file("empty.log"), "");
  writeFile(dir.file("big.log"), big);
  const std::string packed = dir.file("log.gz");
  {
    XQFileCompressor compressor;
    ASSERT_TRUE(compressor.createGZFile(packed));
    EXPECT_TRUE(compressor.addFileToGZ(dir.file("one.log")));
    EXPECT_TRUE(compressor.addFileToGZ(dir.file("empty.log")));
    EXPECT_FALSE(compressor.addFileToGZ(dir.file("missing.log")));
    EXPECT_TRUE(compressor.addFileToGZ(dir.file("big.log")));
    // The destructor closes the file, completing it.
  }
  EXPECT_EQ(runCommand("gzip -t " + shellQuote(packed)).exitCode, 0);
  const auto unpacked = runCommand("zcat " + shellQuote(packed));
  ASSERT_EQ(unpacked.exitCode, 0);
  EXPECT_EQ(unpacked.output, header(dir.file("one.log")) + "first line\nsecond line\n" +
                                 header(dir.file("empty.log")) + header(dir.file("big.log")) + big);
}

TEST(XQFileCompressorTest, RefusesLengthsAnIntCannotCountAndStaysUsable) {
  // Lengths past the largest int: one that the gzip library refuses, one that would wrap to 3.
  const unsigned long lengths[] = {static_cast<unsigned long>(INT_MAX) + 1, (1ul << 32) + 3};
  for (const unsigned long length : lengths) {
    SCOPED_TRACE(length);
    xqtest::TempDir dir;
    const std::string packed = dir.file("out.gz");
    {
      XQFileCompressor compressor;
      ASSERT_TRUE(compressor.createGZFile(packed));
      EXPECT_EQ(compressor.write("abc", length), 0);
      EXPECT_EQ(compressor.write("kept", 4), 4);
    }
    const auto unpacked = runCommand("zcat " + shellQuote(packed));
    ASSERT_EQ(unpacked.exitCode, 0);
    EXPECT_EQ(unpacked.output, "kept");
  }
}

TEST(XQFileCompressorTest, WritesNothingWithoutAnOpenFile) {
  xqtest::TempDir dir;
  writeFile(dir.file("a"), "x");
  writeFile(dir.file("empty"), "");
  XQFileCompressor compressor;
  EXPECT_EQ(compressor.write("abc", 3), 0);
  EXPECT_FALSE(compressor.addFileToGZ(dir.file("a")));
  EXPECT_TRUE(compressor.addFileToGZ(dir.file("empty")));
  EXPECT_FALSE(compressor.createGZFile(dir.file("no/such/folder/x.gz")));
  EXPECT_FALSE(compressor.addFileToGZ(dir.file("a")));
}

// The pack holds logs: it is its user's alone whatever the umask, and one packed again over an
// older pack that others could read is narrowed.
TEST(XQFileCompressorTest, PackIsPrivateWhateverTheUmask) {
  xqtest::TempDir dir;
  writeFile(dir.file("a.log"), "log line\n");
  writeFile(dir.file("old.gz"), "an older pack");
  ::chmod(dir.file("old.gz").c_str(), 0644);
  const mode_t umaskBefore = ::umask(0);
  for (const char* name : {"new.gz", "old.gz"}) {
    XQFileCompressor compressor;
    EXPECT_TRUE(compressor.createGZFile(dir.file(name))) << name;
    EXPECT_TRUE(compressor.addFileToGZ(dir.file("a.log"))) << name;
  }
  ::umask(umaskBefore);
  for (const char* name : {"new.gz", "old.gz"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
}

#if defined(__x86_64__)
// Where the mode cannot be changed, a pack is still written whole, new or over an older one (the
// child process exits 0 when both were made and hold what was packed).
TEST(XQFileCompressorTest, PackWrittenWhereModesCannotChange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  xqtest::TempDir dir;
  writeFile(dir.file("a.log"), "log line\n");
  writeFile(dir.file("old.gz"), "an older pack");
  EXPECT_EXIT(
      {
        if (!xqtest::refuseModeChanges()) ::_exit(3);
        bool made = true;
        bool whole = true;
        for (const char* name : {"new.gz", "old.gz"}) {
          {
            XQFileCompressor compressor;
            made = compressor.createGZFile(dir.file(name)) && compressor.addFileToGZ(dir.file("a.log")) && made;
          }
          const std::string unpacked = runCommand("zcat " + shellQuote(dir.file(name))).output;
          whole = unpacked == header(dir.file("a.log")) + "log line\n" && whole;
        }
        ::_exit(!made ? 1 : !whole ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace tenvik
