// Cuts a byte string into k data pieces and m parity pieces, and rebuilds it from any k of them.
// The handshake protects long compressed certificate chains with these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quaro::kvt {

// Returns k data pieces of ceil(n / k) bytes (the last zero-padded) followed by |m| parity pieces
// for the n bytes of |data|; empty for an unsupported (|k|, |m|).
std::vector<std::string> RsFecEncode(const std::string& data, int k, int m);

// Rebuilds from |pieces| (piece index to bytes; indexes from k + m on are ignored) the (k + m)
// slots of the encoding, the k data slots first; the caller cuts the result to the encoded
// length. Empty when fewer than |k| pieces are given, when the given pieces differ in length,
// or when too many are missing.
std::string RsFecDecode(const std::map<uint8_t, std::string>& pieces, int k, int m);

}  // namespace quaro::kvt
