#include "kvt/handshake/dangling_connection_common.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

TEST(DanglingConnectionCommonTest, ABackOffPeriodDoublesPerStepAndSaturatesInsteadOfWrapping) {
  // Client and server hellos both wait base << count before they are sent again; a wrapped,
  // negative wait would send them again at once, forever.
  const struct {
    int64_t base_us;
    uint32_t shift;
    Delta expected;
  } cases[] = {
      {10000, 0, Delta::FromMilliseconds(10)},
      {10000, 3, Delta::FromMilliseconds(80)},
      {1000, 53, Delta::FromMicroseconds(int64_t{1000} << 53)},
      {1000, 54, Delta::Infinite()},
      {1, 62, Delta::FromMicroseconds(int64_t{1} << 62)},
      {1, 63, Delta::Infinite()},
      {1, 127, Delta::Infinite()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dangling::ShiftedPeriod(Delta::FromMicroseconds(c.base_us), c.shift), c.expected)
        << c.base_us << " << " << c.shift;
  }
}

}  // namespace
}  // namespace quaro::kvt::test
