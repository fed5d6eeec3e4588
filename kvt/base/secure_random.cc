/*
 * Fills buffers with random bytes from the OpenSSL generator, and lets the system's random device
 * finish whatever that generator did not deliver.
 */
#include "kvt/base/secure_random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>

namespace quaro::kvt {

void SecureRandom::RandBytes(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    // RAND_bytes takes an int length, so larger requests go in INT_MAX pieces.
    const size_t chunk = std::min<size_t>(length - done, INT_MAX);
    if (RAND_bytes(out + done, static_cast<int>(chunk)) != 1) break;
    done += chunk;
  }
  if (done == length) return;
  std::random_device device;
  while (done < length) {
    const auto word = static_cast<uint32_t>(device());
    const size_t take = std::min<size_t>(length - done, sizeof(word));
    // The last word may be cut: 6 missing bytes take 4, then 2.
    std::memcpy(out + done, &word, take);
    done += take;
  }
}

}  // namespace quaro::kvt
