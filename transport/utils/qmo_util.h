// The qmo_ layer's Base64, secure random source and monotonic clock: flat exported functions that
// the crypto primitives, the automatic fallback and every clock of the transport library call.
// Null pointers and missing arguments give 0; nothing here logs or keeps state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the Base64 text of the |length| bytes at |bytes| and a terminating zero into |output|;
// returns the characters written (without the zero), 0 when |capacity| is below
// 4 * ceil(length / 3) + 1.
int qmo_base64_encode(const uint8_t* bytes, size_t length, char* output, size_t capacity);

// Decodes the |length| Base64 characters at |text| into |output|, which must have room for 3
// bytes per 4 characters (rounded up); returns the bytes written, 0 when decoding fails or
// yields nothing.
int qmo_base64_decode(const char* text, size_t length, uint8_t* output);

// Fills the |length| bytes at |buffer| from the secure random source; 1 on success, else 0.
int qmo_sec_random(uint8_t* buffer, size_t length);

// The monotonic clock in milliseconds, from an unspecified starting point.
int64_t qmo_current_time(void);

// The monotonic clock in microseconds, from an unspecified starting point.
int64_t qmo_current_time_us(void);

#ifdef __cplusplus
}  // extern "C"
#endif
