/*
 * Computes a 64-bit hash with a routine chosen by length: up to 16 bytes, 17 to 32, 33 to 64, or a
 * loop over 64-byte blocks. The short routines read from both ends of the input and let the reads
 * overlap, so they need no padding or tail loop. The constants, rotations and order of steps all
 * shape the result, so changing one changes the hash values.
 */
#include "transport/base/city_hash.h"

#include <cstring>
#include <utility>

namespace quaro::base {
namespace {

// Mixing primes of the algorithm.
constexpr uint64_t kK0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t kK1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t kK2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// Input words are read little-endian, whatever the host order.
uint64_t Load64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof(value));
  if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) value = __builtin_bswap64(value);
  return value;
}

uint64_t Load32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof(value));
  if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) value = __builtin_bswap32(value);
  return value;
}

uint64_t RotateRight(uint64_t value, int shift) {
  // Shift 0 is split off because shifting a 64-bit value left by 64 is undefined.
  return shift == 0 ? value : (value >> shift) | (value << (64 - shift));
}

// Folds the top 17 bits into the lowest 17, which multiplication alone cannot do since it carries
// only upward.
uint64_t ShiftMix(uint64_t value) { return value ^ (value >> 47); }

uint64_t Mix16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

uint64_t Mix16(uint64_t u, uint64_t v) { return Mix16(u, v, kMul); }

uint64_t HashUpTo16(const uint8_t* s, size_t len) {
  if (len >= 8) {
    const uint64_t mul = kK2 + len * 2;
    const uint64_t a = Load64(s) + kK2;
    // The last eight bytes: at length 12 they start at 4 and overlap the first word, at length 8
    // they are the same word.
    const uint64_t b = Load64(s + len - 8);
    const uint64_t c = RotateRight(b, 37) * mul + a;
    const uint64_t d = (RotateRight(a, 25) + b) * mul;
    return Mix16(c, d, mul);
  }
  if (len >= 4) {
    const uint64_t mul = kK2 + len * 2;
    const uint64_t a = Load32(s);
    return Mix16(len + (a << 3), Load32(s + len - 4), mul);
  }
  if (len > 0) {
    // The indexes 0, len / 2 and len - 1 reach each byte: 0, 0, 0 for length 1, then 0, 1, 1 for 2
    // and 0, 1, 2 for 3.
    const uint32_t y = static_cast<uint32_t>(s[0]) + (static_cast<uint32_t>(s[len >> 1]) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(s[len - 1]) << 2);
    return ShiftMix(y * kK2 ^ z * kK0) * kK2;
  }
  return kK2;
}

uint64_t Hash17To32(const uint8_t* s, size_t len) {
  const uint64_t mul = kK2 + len * 2;
  const uint64_t a = Load64(s) * kK1;
  const uint64_t b = Load64(s + 8);
  // Offsets 0, 8, len - 16 and len - 8 cover the input: at length 17 the last two are 1 and 9.
  const uint64_t c = Load64(s + len - 8) * mul;
  const uint64_t d = Load64(s + len - 16) * kK2;
  return Mix16(RotateRight(a + b, 43) + RotateRight(c, 30) + d, a + RotateRight(b + kK2, 18) + c,
               mul);
}

uint64_t Hash33To64(const uint8_t* s, size_t len) {
  const uint64_t mul = kK2 + len * 2;
  uint64_t a = Load64(s) * kK2;
  uint64_t b = Load64(s + 8);
  const uint64_t c = Load64(s + len - 24);
  const uint64_t d = Load64(s + len - 32);
  const uint64_t e = Load64(s + 16) * kK2;
  const uint64_t f = Load64(s + 24) * 9;
  const uint64_t g = Load64(s + len - 8);
  const uint64_t h = Load64(s + len - 16) * mul;
  const uint64_t u = RotateRight(a + g, 43) + (RotateRight(b, 30) + c) * 9;
  const uint64_t v = ((a + g) ^ d) + f + 1;
  // The swap brings the high bytes, which the multiplication mixes best, down to the low end;
  // unlike the one in Load64, it runs on hosts of either byte order.
  const uint64_t w = __builtin_bswap64((u + v) * mul) + h;
  const uint64_t x = RotateRight(e + f, 42) + c;
  const uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
  const uint64_t z = e + f + c;
  a = __builtin_bswap64((x + z) * mul + y) + b;
  b = ShiftMix((z + a) * mul + d + h) * mul;
  return b + x;
}

// Mixes 32 bytes (as four words) into a pair seeded with |a| and |b|.
std::pair<uint64_t, uint64_t> WeakHash32(const uint8_t* s, uint64_t a, uint64_t b) {
  const uint64_t w = Load64(s);
  const uint64_t x = Load64(s + 8);
  const uint64_t y = Load64(s + 16);
  const uint64_t z = Load64(s + 24);
  a += w;
  b = RotateRight(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += RotateRight(a, 44);
  return {a + z, b + c};
}

}  // namespace

uint64_t CityHash64(const void* data, size_t length) {
  const auto* s = static_cast<const uint8_t*>(data);
  size_t len = length;
  if (len <= 16) return HashUpTo16(s, len);
  if (len <= 32) return Hash17To32(s, len);
  if (len <= 64) return Hash33To64(s, len);

  // Longer inputs: keep 56 bytes of state, seeded from the last 64 bytes, and mix in 64-byte
  // blocks from the front.
  uint64_t x = Load64(s + len - 40);
  uint64_t y = Load64(s + len - 16) + Load64(s + len - 56);
  uint64_t z = Mix16(Load64(s + len - 48) + len, Load64(s + len - 24));
  std::pair<uint64_t, uint64_t> v = WeakHash32(s + len - 64, len, z);
  std::pair<uint64_t, uint64_t> w = WeakHash32(s + len - 32, y + kK1, x);
  // Must follow w, which is seeded with the former x.
  x = x * kK1 + Load64(s);

  // Rounds down to whole blocks and leaves the tail to the seeds: 65 and 128 both give 64, 129
  // gives 128. Since len is above 64 here, at least one block remains and the countdown reaches
  // zero exactly.
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = RotateRight(x + y + v.first + Load64(s + 8), 37) * kK1;
    y = RotateRight(y + v.second + Load64(s + 48), 42) * kK1;
    x ^= w.second;
    y += v.first + Load64(s + 40);
    z = RotateRight(z + w.first, 33) * kK1;
    // v must be replaced before w, as it needs the former w.first.
    v = WeakHash32(s, v.second * kK1, x + w.first);
    w = WeakHash32(s + 32, z + w.second, y + Load64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return Mix16(Mix16(v.first, w.first) + ShiftMix(y) * kK1 + z, Mix16(v.second, w.second) + x);
}

}  // namespace quaro::base
