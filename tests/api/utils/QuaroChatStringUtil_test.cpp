#include "api/utils/QuaroChatStringUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/TempDir.h"

namespace quaro {

using namespace quarochat;
namespace {

// Whether |text| is |prefix| followed by at least |minDigits| decimal digits and nothing else.
bool prefixAndDigits(const std::string& text, const std::string& prefix, size_t minDigits) {
  if (text.compare(0, prefix.size(), prefix) != 0 || text.size() < prefix.size() + minDigits) return false;
  return text.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// Whether |text| is lower-case hex in the 8-4-4-4-12 layout.
bool isUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::string("0123456789abcdef").find(text[i]) == std::string::npos) return false;
  }
  return true;
}

TEST(QuaroChatStringUtilTest, InvalidUtf8BecomesTheEmptyString) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xc3", false},                 // cut short
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong "/"
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // past U+10FFFF
      {"a\xff", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(QuaroChatStringUtil::isValidUtf8(text), valid) << text;
    EXPECT_EQ(QuaroChatStringUtil::stdToNSString(text), valid ? text : "") << text;
  }
  EXPECT_EQ(QuaroChatStringUtil::toStdString(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(QuaroChatStringUtil::toStdString(QuaroChatValue(nullptr)), "");
  EXPECT_EQ(QuaroChatStringUtil::toStdString(QuaroChatValue("v")), "v");
}

TEST(QuaroChatStringUtilTest, AppKeyHasExactlyOneHash) {
  for (const auto& [text, isKey] : std::vector<std::pair<std::string, bool>>{
           {"org#app", true}, {"org#", true}, {"#", true}, {"orgapp", false}, {"a#b#c", false}, {"", false}}) {
    EXPECT_EQ(QuaroChatStringUtil::isAppkey(text), isKey) << text;
  }
}

TEST(QuaroChatStringUtilTest, TrimsAsciiAndUnicodeWhiteSpace) {
  for (const auto& [text, trimmed] : std::vector<std::pair<std::string, std::string>>{
           {"  name \r\n", "name"},
           {"\xc2\xa0name\xe3\x80\x80", "name"},  // no-break space, ideographic space
           {"\xe2\x80\xa8 a b \xe2\x80\x83", "a b"},
           {" \t\n", ""},
           {"x", "x"},
           {"\xc2", "\xc2"}}) {
    EXPECT_EQ(QuaroChatStringUtil::trimWhiteSpace(text), trimmed) << text;
  }
}

TEST(QuaroChatStringUtilTest, BufferPathsLiveUnderTheWorkFolder) {
  xqtest::TempDir dir;
  QuaroChatStringUtil::setWorkPath(dir.file("work"));
  const std::string buffer = QuaroChatStringUtil::dataBufferPath();
  EXPECT_EQ(buffer, dir.file("work") + "/chatbuffer");
  EXPECT_TRUE(std::filesystem::is_directory(buffer));
  const std::string file = QuaroChatStringUtil::cacheFilePath(false);
  const std::string thumb = QuaroChatStringUtil::cacheFilePath(true);
  EXPECT_TRUE(prefixAndDigits(file, buffer + "/", 13)) << file;
  EXPECT_TRUE(prefixAndDigits(thumb, buffer + "/thumb_", 13)) << thumb;
  EXPECT_FALSE(std::filesystem::exists(file));
  // Paths asked for in a quick row never repeat, so no body's file replaces another's.
  std::set<std::string> paths;
  for (int i = 0; i < 200; ++i) paths.insert(QuaroChatStringUtil::cacheFilePath(i % 2 == 0));
  EXPECT_EQ(paths.size(), 200u);
  QuaroChatStringUtil::setWorkPath("");
}

TEST(QuaroChatStringUtilTest, StoredPathsAreReRootedIntoTheCurrentFolders) {
  xqtest::TempDir dir;
  QuaroChatStringUtil::setWorkPath(dir.file("SorvaneSDK"));
  const std::string support = QuaroChatStringUtil::applicationSupportPath();
  const std::string home = QuaroChatStringUtil::homePath();
  // Files that exist where they were stored, whatever folders their paths name.
  for (const char* existing : {"Library/Caches/f", ".cache/f", "old-data/SorvaneSDK/f"}) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(existing)).parent_path());
    std::ofstream(dir.file(existing)).put('x');
  }
  for (const auto& [stored, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {dir.file("SorvaneSDK") + "/appdata/x", dir.file("SorvaneSDK") + "/appdata/x"},
           // The default work folder of an earlier data folder: under today's.
           {"/old/A/SorvaneSDK/B/SorvaneSDK/appdata/f", support + "/SorvaneSDK/appdata/f"},
           // The applications' folders of an earlier home folder: under today's, from the last.
           {"/old/home/.local/share/app/f", home + "/.local/share/app/f"},
           {"/old/home/.cache/app/.local/share/f", home + "/.local/share/f"},
           // Ordinary paths, and a phone's folders, which nothing here ever wrote: unchanged.
           {"/old/home/Library/Caches/f", "/old/home/Library/Caches/f"},
           {"/old/OtherSDK/appdata/f", "/old/OtherSDK/appdata/f"},
           {"/tmp/elsewhere/f", "/tmp/elsewhere/f"},
           // Existing files stay where they are.
           {dir.file("Library/Caches/f"), dir.file("Library/Caches/f")},
           {dir.file(".cache/f"), dir.file(".cache/f")},
           {dir.file("old-data/SorvaneSDK/f"), dir.file("old-data/SorvaneSDK/f")}}) {
    EXPECT_EQ(QuaroChatStringUtil::resetLocalPath(stored), expected) << stored;
  }
  QuaroChatStringUtil::setWorkPath("");
}

TEST(QuaroChatStringUtilTest, RandomUuidsHaveTheStandardLayoutAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string uuid = QuaroChatStringUtil::generateRandomUuid();
    EXPECT_TRUE(isUuidText(uuid)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace quaro
