/*
 * Checks that Base64 encoding, decoding and the strict format check agree on the standard vectors,
 * then where they differ. The decoder is lenient: it skips foreign characters and stops at
 * padding, while the format check rejects such text.
 */
#include "transport/encoding/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quaro::encoding {
namespace {

// Copies by range rather than through a C string, so a decoded zero byte would not cut the result
// short.
std::string Decoded(const char* text) {
  const std::vector<uint8_t> bytes = Base64Decode(text, std::strlen(text));
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64Test, MatchesRfc4648Vectors) {
  // Expected values: RFC 4648 section 10 test vectors.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(std::string(plain)), encoded);
    EXPECT_EQ(Decoded(encoded), plain);
    // The empty text decodes to nothing but does not count as Base64, hence the test on the first
    // character.
    EXPECT_EQ(IsBase64Format(encoded, std::strlen(encoded)), *plain != '\0') << encoded;
  }
  // The bits 111110 111111 1111(00) index 62, 63 and 60, which covers the two non-alphanumeric
  // characters.
  const uint8_t bytes[] = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(bytes, 2), "+/8=");
}

TEST(Base64Test, DecoderSkipsForeignCharactersAndStopsAtPadding) {
  EXPECT_EQ(Decoded("YW Jj"), "abc");
  EXPECT_EQ(Decoded("YW\r\nJj"), "abc");
  EXPECT_EQ(Decoded("YWI=YWJj"), "ab");
  // One character carries six bits, too few for a byte.
  EXPECT_EQ(Decoded("Y"), "");
  EXPECT_TRUE(Base64Decode(nullptr, 4).empty());
}

TEST(Base64Test, FormatCheckRejectsMisplacedPaddingAndForeignCharacters) {
  const std::pair<const char*, bool> cases[] = {
      {"abc", false}, {"ab=c1234", false}, {"abcd", true},   {"ab==", true},
      {"abc=", true}, {"a===", false},     {"ab=c", false},  {"ab c", false},
      {"abcd!bcd", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(IsBase64Format(text, std::strlen(text)), ok) << text;
}

}  // namespace
}  // namespace quaro::encoding
