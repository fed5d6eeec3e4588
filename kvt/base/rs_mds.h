// Variant 3 of the packet-level Reed-Solomon codes (see rs_codec.h): a systematic generator
// matrix whose parity rows are built once per (k, m) and cached, so that encoding is k x m row
// operations and decoding solves only for the lost data packets. The engine's FEC scheme and
// RsFecEncode / RsFecDecode use it. Event-loop thread only (the cache is per thread).
#pragma once

#include <cstdint>

namespace quaro::kvt {

// Writes the m + 1 coefficients (lowest first) of g(x) = (x + alpha)...(x + alpha^m) to |poly|.
void parity_polynormail(int m, uint8_t* poly);

// Returns the parity rows of the (k, m) code: m rows of k bytes, parity byte t = sum over l of
// rows[t * k + l] times data byte l. Built on the first call for (|k|, |m|), then cached; null for
// an unsupported shape (k < 1, m < 1 or k + m above 254).
const uint8_t* MdsParityRows(int k, int m);

// Sets destination[i] ^= factor * source[i] for i < |length|.
void muladd(uint8_t* destination, const uint8_t* source, uint8_t factor, int length);

// Fills the |m| parity packets from the |k| data packets of |size| bytes at |packets|.
int rs_packet_encode3(uint8_t** packets, int size, int k, int m);

// Rebuilds the erased data packets from any |k| of the packets at |packets|; 0 when no data
// packet is erased, -1 when more than |m| packets are erased.
int rs_packet_decode3(uint8_t** packets, int size, int k, int m, const int* erased);

}  // namespace quaro::kvt
