// Base64 of the transport library (RFC 4648 section 4: standard alphabet, "=" padding, no line
// breaks). The decoder is lenient: it skips foreign characters and stops at the first "=".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quaro::encoding {

// The padded Base64 text of |text|'s bytes (empty for an empty input).
std::string Base64Encode(const std::string& text);
// The padded Base64 text of the |length| bytes at |data|.
std::string Base64Encode(const void* data, size_t length);

// The bytes of the |length| Base64 characters at |data|: characters outside the alphabet are
// skipped, the first "=" ends the input, and a trailing group of 2 or 3 characters yields 1 or
// 2 bytes (a single leftover character yields nothing). Never fails.
std::vector<uint8_t> Base64Decode(const char* data, size_t length);

// True when the |length| characters at |data| form well-formed padded Base64: a non-zero
// multiple of 4 characters from the alphabet, with at most two "=" only at the very end.
bool IsBase64Format(const char* data, size_t length);

}  // namespace quaro::encoding
