// Variant 3 of the packet-level Reed-Solomon codes (see rs_codec.h): a systematic generator
// matrix (the MDS code) whose parity rows each encode or decode call builds in its own work
// record; a decode inverts the k x k matrix of the k packets it keeps by Gauss-Jordan
// elimination, where the unit rows of the data packets it kept need no work. The engine's FEC
// scheme and RsFecEncode / RsFecDecode use it, on the event-loop thread.
#pragma once

#include <array>
#include <cstdint>

namespace quaro::kvt {

// The work record of one variant-3 encode or decode; each call builds its own.
struct _msd_code {
  int32_t k = 0;
  int32_t m = 0;
  // Rows 0..k-1: the decoding matrix and, after inversion, its inverse; rows k..k+m-1: the parity
  // rows P[t] (columns 0..k-1).
  std::array<std::array<uint8_t, 256>, 256> matrix;
  // For each decoding row, the index of the packet it came from.
  std::array<int32_t, 256> index;
};

// Writes the m + 1 coefficients (lowest first) of g(x) = (x + alpha)...(x + alpha^m) to |poly|.
void parity_polynormail(int m, uint8_t* poly);

// Sets destination[i] ^= factor * source[i] for i < |length|.
void muladd(uint8_t* destination, const uint8_t* source, uint8_t factor, int length);

// Writes the parity rows of |code|'s (k, m) code into its rows k..k+m-1: parity byte t = sum
// over l of P[t][l] times data byte l. Nothing is written for an unsupported shape (k < 1,
// m < 1 or k + m above 254).
void gen_parity_matrix(_msd_code* code);
// Sets |code| up for encoding the (|k|, |m|) code; returns 0.
int init_mds_encode(_msd_code* code, int k, int m);
// Sets |code| up for decoding: the first k packets not |erased| (k + m flags) become the decoding
// rows (a data packet's unit row, a parity packet's parity row), which are then inverted; -1 when
// fewer than k packets are left or the matrix is singular.
int init_mds_decode(_msd_code* code, int k, int m, const int* erased);
// Inverts |code|'s k x k decoding matrix in place; |flags| marks the parity rows (the unit rows
// need neither scaling nor elimination). -1 when no pivot is found in a column.
int mds_gauss_jordan(_msd_code* code, int* flags);
// Fills the m parity packets of |packets| (k data packets, then m parity packets, |size| bytes).
void encode_mds_packet(const _msd_code* code, uint8_t** packets, int size);
// Rebuilds each |erased| data packet of |packets| from the packets |code| was set up with.
void eras_only_dec_mds_packet(const _msd_code* code, uint8_t** packets, int size, const int* erased);
// The same two for one symbol per packet: |symbols| holds k data symbols, then m parity symbols.
void encode_mds(const _msd_code* code, uint8_t* symbols);
void eras_only_dec_mds(const _msd_code* code, uint8_t* symbols, const int* erased);

// Fills the |m| parity packets from the |k| data packets of |size| bytes at |packets|.
int rs_packet_encode3(uint8_t** packets, int size, int k, int m);

// Rebuilds the erased data packets from any |k| of the packets at |packets|; 0 when no data
// packet is erased, -1 when more than |m| packets are erased (so also for a lost data packet of a
// code without parity: nothing can be rebuilt).
int rs_packet_decode3(uint8_t** packets, int size, int k, int m, const int* erased);

}  // namespace quaro::kvt
