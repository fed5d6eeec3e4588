#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kvt/base/random.h"
#include "kvt/base/secure_random.h"

namespace quaro::kvt::test {
namespace {

TEST(RandomTest, SameSeedGivesSameBytes) {
  SimpleRandom a(42);
  SimpleRandom b(42);
  std::vector<uint8_t> bytes_a(37);
  std::vector<uint8_t> bytes_b(37);
  a.RandBytes(bytes_a.data(), bytes_a.size());
  b.RandBytes(bytes_b.data(), bytes_b.size());
  EXPECT_EQ(bytes_a, bytes_b);
}

TEST(RandomTest, BytesAreTheEngineOutputsInMemoryOrder) {
  std::mt19937 reference(7);
  const uint32_t first = reference();
  const uint32_t second = reference();
  const uint32_t third = reference();
  SimpleRandom random(7);
  uint8_t bytes[6] = {};
  random.RandBytes(bytes, sizeof(bytes));  // one whole output, then the low 2 bytes of the next
  uint8_t expected[6];
  std::memcpy(expected, &first, 4);
  std::memcpy(expected + 4, &second, 2);
  EXPECT_EQ(std::memcmp(bytes, expected, 6), 0);
  EXPECT_EQ(random.RandUint32(), third);
}

TEST(RandomTest, U64HoldsFirstOutputInLowHalf) {
  std::mt19937 reference(9);
  const uint64_t low = reference();
  const uint64_t high = reference();
  SimpleRandom random(9);
  EXPECT_EQ(random.RandUint64(), (high << 32) | low);
}

TEST(RandomTest, CreatedGeneratorsAreSeededDifferently) {
  auto a = Random::Create();
  auto b = Random::Create();
  // Two 64-bit draws colliding by chance is vanishingly unlikely.
  EXPECT_NE(a->RandUint64(), b->RandUint64());
}

TEST(RandomTest, CreatedGeneratorDrawsFromTheSecureSourceNotASeededEngine) {
  // Key material and nonces come from here: a 32-bit seed would make them guessable.
  auto created = Random::Create();
  EXPECT_NE(dynamic_cast<SecureRandom*>(created.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SimpleRandom*>(created.get()), nullptr);
}

}  // namespace
}  // namespace quaro::kvt::test
