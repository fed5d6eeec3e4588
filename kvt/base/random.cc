/*
 * Builds the fixed-width helpers on top of the virtual RandBytes, so they work with each
 * generator, and implements the seeded generator's byte stream.
 */
#include "kvt/base/random.h"

#include <cstring>

#include "kvt/base/secure_random.h"

namespace quaro::kvt {

std::unique_ptr<Random> Random::Create() { return std::make_unique<SecureRandom>(); }

uint32_t Random::RandUint32() {
  uint32_t value = 0;
  RandBytes(&value, sizeof(value));
  return value;
}

uint64_t Random::RandUint64() {
  uint64_t value = 0;
  RandBytes(&value, sizeof(value));
  return value;
}

void SimpleRandom::RandBytes(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  const size_t words = length / 4;
  for (size_t i = 0; i < words; ++i) {
    const uint32_t word = RandUint32Internal();
    std::memcpy(out + 4 * i, &word, 4);
  }
  // A partial tail uses up a whole engine output: 6 bytes take two outputs, and the unused half of
  // the second is dropped.
  const size_t rest = length % 4;
  if (rest != 0) {
    const uint32_t word = RandUint32Internal();
    std::memcpy(out + 4 * words, &word, rest);
  }
}

}  // namespace quaro::kvt
