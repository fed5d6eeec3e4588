/*
 * Pins the hash name and the 16-byte database key to digests and keys worked out outside the
 * library, so a change that alters either one for the same input fails here. Each test calls the
 * static functions directly and shares no state with the others. Key bytes are compared as hex
 * text, which keeps a mismatch readable.
 */
#include "foundation/XQEncryptCalculateUtil.h"

#include <gtest/gtest.h>

#include <array>

#include "foundation/XQEncryptUtils.h"

namespace tenvik {
namespace {

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

TEST(XQEncryptCalculateUtilTest, HashNameJoinsUserApplicationAndExtra) {
  // Expected digests: Python's hashlib.sha256 of the joined text, upper-cased.
  const std::string uappX = "5D046AE255D9DA7570F3BCC1FD45FD31FA2520FC877303A53947DDC6FB14FDB7";
  const std::string uapp = "246AA03571B4C35718FF498B8B85240BB3C391B4F1D5A81CAD28AD7E6C35E11E";
  EXPECT_EQ(XQEncryptCalculateUtil::getHashName("u", "org#app", nullptr, "x"), uappX);
  // What counts is the text after the last '#': "org#app" and "app" share one digest, and
  // "a#org#app" also joins as "app".
  EXPECT_EQ(XQEncryptCalculateUtil::getHashName("u", "app", nullptr, "x"), uappX);
  EXPECT_EQ(XQEncryptCalculateUtil::getHashName("u", "a#org#app", nullptr, ""), uapp);
  // Nothing separates the joined parts, so user "uapp" without an application hashes like user "u"
  // with "app".
  EXPECT_EQ(XQEncryptCalculateUtil::getHashName("uapp", "", nullptr, ""),
            XQEncryptUtils::calculateDataHash("uapp"));
}

TEST(XQEncryptCalculateUtilTest, DatabaseKeyMixesDeviceIdWithUserHash) {
  // Expected keys: computed with Python (identifier bytes XOR the upper-case SHA-256 hex of the
  // user, byte by byte).
  struct Case {
    // Dashes are skipped: "ab-c" is used as "abcabc..." until 16 bytes are filled.
    const char* deviceId;
    const char* user;
    const char* key;
  } cases[] = {
      {"12345678-9abc-def0-1234-56789abcdef0", "alice", "0370770c050074010e27522654552776"},
      {"ab-c", "bob", "595321575154255a2522265122542720"},  // repeated from its start
  };
  for (const Case& c : cases) {
    std::array<unsigned char, 16> key{};
    EXPECT_TRUE(XQEncryptCalculateUtil::getAESKey(c.deviceId, c.user, key.data(), nullptr));
    EXPECT_EQ(hex(key.data(), key.size()), c.key) << c.deviceId;
  }
}

TEST(XQEncryptCalculateUtilTest, DatabaseKeyRefusesIdentifierWithoutCharactersOrNullBuffer) {
  std::array<unsigned char, 16> key{};
  EXPECT_FALSE(XQEncryptCalculateUtil::getAESKey("----", "alice", key.data(), nullptr));
  EXPECT_FALSE(XQEncryptCalculateUtil::getAESKey("", "alice", key.data(), nullptr));
  EXPECT_FALSE(XQEncryptCalculateUtil::getAESKey("abcd", "alice", nullptr, nullptr));
  // A refused call must leave the caller's buffer as it was.
  EXPECT_EQ(hex(key.data(), key.size()), std::string(32, '0'));
}

}  // namespace
}  // namespace tenvik
