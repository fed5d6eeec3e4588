// Reed-Solomon codes over GF(2^8) applied byte-wise across packets: from k equal-length data
// packets m parity packets, and from any k of the k + m packets the lost data packets. Three
// interchangeable variants write identical parity; the engine uses variant 3 (rs_mds.h), variants
// 1 (full-length code, errors-and-erasures decoder) and 2 (shortened code, erasure-only decoder)
// keep the same contract. The field tables are process-wide and built once (RsFecInitializer).
//
// Packet arguments: |packets| holds k + m pointers, the k data packets first, each at least
// |size| bytes; |erased| (decoders) holds k + m ints, non-zero meaning that packet is missing.
// A missing data packet's buffer is overwritten with the rebuilt bytes. All calls return 0 on
// success and -1 on failure (k + m above 254, more erasures than m), and run on one thread.
#pragma once

#include <cstdint>

namespace quaro::kvt {

// Symbols per full codeword.
inline constexpr int NN = 255;
// The logarithm of zero in the log tables.
inline constexpr int A0 = NN;
// The largest k + m any packet-level call accepts.
inline constexpr int kMaxRsPackets = 254;

// Whether |k| source and |m| repair packets make a code the packet-level calls accept.
inline bool IsValidRsShape(int k, int m) { return k >= 1 && m >= 0 && k + m <= kMaxRsPackets; }

// The primitive polynomial x^8 + x^4 + x^3 + x^2 + 1, lowest power first.
extern const int Pp[9];
// Alpha_to[i] = alpha^i (Alpha_to[255] = 0); Index_of[x] = log of x (Index_of[0] = 255).
extern int Alpha_to[256];
extern int Index_of[256];
// mul_table[a][b] = a times b in the field.
extern uint8_t mul_table[256][256];
// The generator polynomial of the last gen_poly call: log form and value form, m + 1 coefficients.
extern int Gg[256];
extern int Gga[256];

// Returns |x| modulo 255 for x >= 0.
inline int modnn(int x) {
  while (x >= NN) {
    x -= NN;
    x = (x >> 8) + (x & NN);
  }
  return x;
}

// Returns the multiplicative inverse of the non-zero symbol |x|.
inline uint8_t inverse(uint8_t x) {
  return x == 1 ? 1 : static_cast<uint8_t>(Alpha_to[NN - Index_of[x]]);
}

// Builds Alpha_to and Index_of.
void generate_gf();
// Builds mul_table from the log tables.
void init_mul_table();
// Builds the generator polynomial with the |m| roots alpha^1 .. alpha^m into Gg and Gga.
void gen_poly(int m);
// Builds the field tables.
void init_rs_dec();
void init_mds();
// Builds the field tables and the generator polynomial of |m| roots.
void init_rs(int m);

// Variant 1: writes the |m| parity symbols of the 255 - m symbols at |data| to |parity|.
void encode_rs(const uint8_t* data, uint8_t* parity, int m);
// Variant 1: corrects |codeword| given |count| erasure positions; returns the number of corrected
// symbols, 0 for a valid codeword, -1 when uncorrectable.
int eras_dec_rs(uint8_t* codeword, const int* erasure_positions, int count, int m);
int rs_packet_encode(uint8_t** packets, int size, int k, int m);
int rs_packet_decode(uint8_t** packets, int size, int k, int m, const int* erased);

// Variant 2: writes the |m| parity symbols of the |k| symbols at |buffer| to buffer[k..k+m-1].
void encode_rs2(uint8_t* buffer, int k, int m);
// Variant 2: fills |count| erasures of the 255-byte |buffer| (data at 0..k-1, parity at
// k..k+m-1); returns the erasure count, 0 for a valid buffer, -1 on a zero Forney denominator.
int eras_only_dec_rs2(uint8_t* buffer, const int* erasure_positions, int count, int k, int m);
int rs_packet_encode2(uint8_t** packets, int size, int k, int m);
int rs_packet_decode2(uint8_t** packets, int size, int k, int m, const int* erased);

// The tables' one-time construction, shared by every user of the codes.
class RsFecInitializer {
 public:
  // Returns the process-wide instance, building the field tables on the first call.
  static RsFecInitializer& Instance();

  RsFecInitializer(const RsFecInitializer&) = delete;
  RsFecInitializer& operator=(const RsFecInitializer&) = delete;

 private:
  RsFecInitializer() { init_rs_dec(); }
};

}  // namespace quaro::kvt
