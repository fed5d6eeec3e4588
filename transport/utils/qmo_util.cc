/*
 * Offers Base64 over the OpenSSL EVP coders, random bytes, and two clocks that scale one shared
 * nanosecond reading. The lengths are checked against int before the casts, because the library
 * calls take int counts.
 */
#include "transport/utils/qmo_util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <ctime>

namespace {

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

extern "C" {

int qmo_base64_encode(const uint8_t* bytes, size_t length, char* output, size_t capacity) {
  if (output == nullptr || (bytes == nullptr && length > 0)) return 0;
  if (length > static_cast<size_t>(INT_MAX) / 4 * 3) return 0;  // the text would overflow int
  // Each started group of 3 bytes gives 4 characters, plus the zero: 4 bytes need 4 * 2 + 1 = 9,
  // and the call returns 8.
  const size_t needed = 4 * ((length + 2) / 3) + 1;
  if (capacity < needed) return 0;
  return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(output), bytes,
                         static_cast<int>(length));
}

int qmo_base64_decode(const char* text, size_t length, uint8_t* output) {
  if (text == nullptr || output == nullptr || length == 0 || length > INT_MAX) return 0;
  EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
  if (context == nullptr) return 0;
  EVP_DecodeInit(context);
  int written = 0;
  int result = EVP_DecodeUpdate(context, output, &written,
                                reinterpret_cast<const unsigned char*>(text),
                                static_cast<int>(length));
  int total = 0;
  // Only -1 is an error: EVP_DecodeUpdate returns 0 when padding ended the data. For example,
  // "TQ==" decodes to one byte.
  if (result != -1 && written > 0) {
    int tail = 0;
    if (EVP_DecodeFinal(context, output + written, &tail) != -1) total = written + tail;
  }
  EVP_ENCODE_CTX_free(context);
  return total;
}

int qmo_sec_random(uint8_t* buffer, size_t length) {
  if (buffer == nullptr || length > INT_MAX) return 0;
  return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 1 : 0;
}

// Division drops the remainder: 1,999,999 ns reads as 1 ms here and as 1,999 in
// qmo_current_time_us.
int64_t qmo_current_time(void) { return MonotonicNanoseconds() / 1000000; }

int64_t qmo_current_time_us(void) { return MonotonicNanoseconds() / 1000; }

}  // extern "C"
