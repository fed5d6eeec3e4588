/*
 * Checks the base64, random and clock helpers at their limits: output capacity, empty, null and
 * malformed input, and the order of successive clock readings.
 */
#include "transport/utils/qmo_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(QmoBase64Test, EncodeChecksCapacityAndTerminates) {
  char out[8];
  std::memset(out, 'z', sizeof(out));
  // The capacity includes the terminator: 3 bytes become 4 characters plus a NUL, so 5 fits and 4
  // is refused.
  EXPECT_EQ(qmo_base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, out, 5), 4);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(qmo_base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, out, 4), 0);
  // Empty input also returns 0, as a refusal does, but the terminator is still written.
  EXPECT_EQ(qmo_base64_encode(reinterpret_cast<const uint8_t*>(""), 0, out, 1), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(qmo_base64_encode(nullptr, 3, out, 8), 0);
}

TEST(QmoBase64Test, DecodeReturnsBytesOrZero) {
  uint8_t out[16] = {};
  EXPECT_EQ(qmo_base64_decode("Zm9vYmFy", 8, out), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "foobar");
  // One padding character means the last group holds 2 bytes, not 3.
  EXPECT_EQ(qmo_base64_decode("Zm8=", 4, out), 2);
  EXPECT_EQ(qmo_base64_decode("====", 4, out), 0);
  EXPECT_EQ(qmo_base64_decode("!!!!", 4, out), 0);
  EXPECT_EQ(qmo_base64_decode(nullptr, 4, out), 0);
}

TEST(QmoUtilTest, RandomFillsAndClocksNeverGoBack) {
  uint8_t a[32] = {}, b[32] = {};
  EXPECT_EQ(qmo_sec_random(a, sizeof(a)), 1);
  EXPECT_EQ(qmo_sec_random(b, sizeof(b)), 1);
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  EXPECT_EQ(qmo_sec_random(nullptr, 4), 0);
  const int64_t ms = qmo_current_time();
  const int64_t us = qmo_current_time_us();
  EXPECT_GE(qmo_current_time(), ms);
  EXPECT_GE(qmo_current_time_us(), us);
  // ms is read first, so it can't be later than us; the extra 1 allows for rounding between the
  // units.
  EXPECT_LE(ms, us / 1000 + 1);
}

}  // namespace
