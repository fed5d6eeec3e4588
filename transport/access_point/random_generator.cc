/*
 * Seeds one shared generator on its first use and draws bounded uniform numbers from it.
 */
#include "transport/access_point/random_generator.h"

#include "transport/utils/qmo_util.h"

namespace quaro::transport {

std::mt19937_64& getRndGenerator() {
  static std::mt19937_64 generator = [] {
    std::random_device device;
    const uint64_t high = device();
    const uint64_t low = device();
    return std::mt19937_64((high << 32) + static_cast<uint64_t>(qmo_current_time()) + low);
  }();
  return generator;
}

uint64_t getUniformRandomNum(uint64_t low, uint64_t high) {
  // The distribution needs low <= high; a draw from 5 to 5 or from 5 to 3 gives 5 and leaves the
  // generator untouched.
  if (high <= low) return low;
  std::uniform_int_distribution<uint64_t> distribution(low, high);
  return distribution(getRndGenerator());
}

}  // namespace quaro::transport
