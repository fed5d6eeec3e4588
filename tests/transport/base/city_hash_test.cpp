#include "transport/base/city_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quaro::base {
namespace {

// The byte stream of CityHash's published test: two mixing accumulators seeded 9 and 777.
std::vector<uint8_t> PublishedTestData() {
  constexpr uint64_t kK0 = 0xc3a5c85c97cb3127ULL;
  std::vector<uint8_t> data(1 << 20);
  uint64_t a = 9;
  uint64_t b = 777;
  for (size_t i = 0; i < data.size(); ++i) {
    a += b;
    b += a;
    a = (a ^ (a >> 41)) * kK0;
    b = (b ^ (b >> 41)) * kK0 + i;
    data[i] = static_cast<uint8_t>(b >> 37);
  }
  return data;
}

TEST(CityHashTest, MatchesPublishedTestTable) {
  // Expected values: CityHash 1.1's published test table, row i hashing i bytes at offset i * i.
  // The rows cover each length class (0-16, 17-32, 33-64, and one or more 64-byte blocks).
  static constexpr struct {
    size_t length;
    uint64_t hash;
  } kRows[] = {
      {0, 0x9ae16a3b2f90404fULL},   {1, 0x541150e87f415e96ULL},   {3, 0xef923a7a1af78eabULL},
      {4, 0x11df592596f41d88ULL},   {8, 0xa0f10149a0e538d6ULL},   {16, 0x03ead5f21d344056ULL},
      {17, 0x6abbfde37ee03b5bULL},  {32, 0x0782fa1b08b475e7ULL},  {33, 0xc5dc19b876d37a80ULL},
      {44, 0x159f4d9e0307b111ULL},  {64, 0xe88419922b87176fULL},  {65, 0x105191e0ec8f7f60ULL},
      {100, 0x6369163565814de6ULL}, {129, 0x8aa77f52d7868eb9ULL}, {180, 0xe0e6fc0b1628af1dULL},
  };
  const std::vector<uint8_t> data = PublishedTestData();
  for (const auto& row : kRows) {
    EXPECT_EQ(CityHash64(data.data() + row.length * row.length, row.length), row.hash)
        << "length " << row.length;
  }
}

TEST(CityHashTest, MatchesPublishedStringExample) {
  // Expected value: the example in the documentation of a CityHash 1.1.1 binding.
  EXPECT_EQ(CityHash64("sentences", 9), 0xCB7939E391E7901EULL);
}

}  // namespace
}  // namespace quaro::base
