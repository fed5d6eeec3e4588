/*
 * Expresses the Reed-Solomon code as a matrix, so that encoding and rebuilding both become sums of
 * whole packets times constants. gen_parity_matrix fills rows k to k + m - 1 of the record with
 * the parity coefficients. For decoding, init_mds_decode puts the rows of k surviving packets into
 * rows 0 to k - 1 and mds_gauss_jordan inverts them in place. The packet functions then apply the
 * rows through muladd, which uses AVX2 where the processor has it. The record must be set up for
 * the same k, m and losses as the packets it is applied to.
 */
#include "kvt/base/rs_mds.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "kvt/base/rs_codec.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quaro::kvt {

namespace {

uint8_t Mul(uint8_t a, uint8_t b) { return mul_table[a][b]; }

}  // namespace

// Writes m + 1 coefficients, lowest first, into the caller's |poly| and leaves the shared Gg and
// Gga alone, so this variant does not depend on gen_poly.
void parity_polynormail(int m, uint8_t* poly) {
  RsFecInitializer::Instance();
  std::memset(poly, 0, static_cast<size_t>(m) + 1);
  poly[0] = 1;
  for (int i = 1; i <= m; ++i) {
    const auto root = static_cast<uint8_t>(Alpha_to[i % NN]);
    for (int j = i; j > 0; --j) poly[j] = poly[j - 1] ^ Mul(poly[j], root);
    poly[0] = Mul(poly[0], root);
  }
}

#if defined(__x86_64__)
namespace {
// destination ^= factor * source, 32 bytes at a time: a product splits into the products of the
// low and the high nibble, each looked up in a 16-entry table with one byte shuffle.
__attribute__((target("avx2"))) int MulAddAvx2(uint8_t* destination, const uint8_t* source, uint8_t factor,
                                               int length) {
  // The aligned 128-bit loads below require this alignment.
  alignas(16) uint8_t low[16];
  alignas(16) uint8_t high[16];
  for (int i = 0; i < 16; ++i) {
    low[i] = mul_table[factor][i];
    // Multiplication distributes over XOR, so the product of 0xA7 is high[10] ^ low[7].
    high[i] = mul_table[factor][i << 4];
  }
  // The byte shuffle works within each 128-bit half, so both halves need their own copy of the
  // table.
  const __m256i low_table = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i high_table = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  int i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
    const __m256i lo = _mm256_shuffle_epi8(low_table, _mm256_and_si256(in, nibble));
    // The shift moves whole 64-bit words and drags in bits of the neighbouring byte; the mask
    // removes them.
    const __m256i hi = _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi64(in, 4), nibble));
    __m256i out = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination + i));
    out = _mm256_xor_si256(out, _mm256_xor_si256(lo, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), out);
  }
  // The count handled is a multiple of 32; the caller must finish the rest.
  return i;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
}  // namespace
#endif

void muladd(uint8_t* destination, const uint8_t* source, uint8_t factor, int length) {
  if (factor == 0 || length <= 0) return;
  int done = 0;
#if defined(__x86_64__)
  // With 100 bytes, the vector loop does 96 and the scalar loops below the last 4.
  if (length >= 64 && HasAvx2()) done = MulAddAvx2(destination, source, factor, length);
#endif
  if (factor == 1) {
    for (int i = done; i < length; ++i) destination[i] ^= source[i];
    return;
  }
  const uint8_t* products = mul_table[factor];
  for (int i = done; i < length; ++i) destination[i] ^= products[source[i]];
}

// Expects k and m to be set in the record and leaves the matrix unwritten for a shape it rejects.
// With m = 1 the row is 2, 4, 8 and so on, so three data bytes give the parity 2 d0 + 4 d1 + 8 d2.
void gen_parity_matrix(_msd_code* code) {
  const int k = code->k;
  const int m = code->m;
  if (!IsValidRsShape(k, m) || m < 1) return;
  std::array<uint8_t, 256> g{};
  parity_polynormail(m, g.data());
  // lagrange[(j - 1) * m + t]: coefficient t of the Lagrange basis polynomial L_j of the point
  // alpha^j among alpha^1 .. alpha^m.
  std::vector<uint8_t> lagrange(static_cast<size_t>(m) * m);
  std::array<uint8_t, 256> quotient{};
  for (int j = 1; j <= m; ++j) {
    const auto point = static_cast<uint8_t>(Alpha_to[j % NN]);
    // Q(x) = g(x) / (x + point), by synthetic division.
    quotient[m - 1] = g[m];
    // The division leaves no remainder, because the point is a root of g.
    for (int i = m - 1; i > 0; --i) quotient[i - 1] = g[i] ^ Mul(point, quotient[i]);
    uint8_t value = 0;
    // Evaluates Q at the point, which is the product of its differences from the other roots.
    // These are distinct for m up to 253, so the value is non-zero and can be inverted.
    for (int i = m - 1; i >= 0; --i) value = Mul(value, point) ^ quotient[i];
    const uint8_t scale = inverse(value);
    for (int t = 0; t < m; ++t) lagrange[static_cast<size_t>(j - 1) * m + t] = Mul(quotient[t], scale);
  }
  // The parity polynomial takes at alpha^j the value sum over l of d_l alpha^((m + l) j), so
  // P[t][l] = sum over j of L_j[t] alpha^((m + l) j): one row operation per (j, t) over the powers
  // of the data positions' locators.
  for (int t = 0; t < m; ++t) std::memset(code->matrix[k + t].data(), 0, static_cast<size_t>(k));
  std::array<uint8_t, 256> powers{};
  for (int j = 1; j <= m; ++j) {
    // Tracks (m + l) * j modulo 255 by addition. Both terms are below 255, so one subtraction is
    // enough to bring the sum back into range.
    int exponent = (m * j) % NN;
    for (int l = 0; l < k; ++l) {
      powers[l] = static_cast<uint8_t>(Alpha_to[exponent]);
      exponent += j;
      if (exponent >= NN) exponent -= NN;
    }
    for (int t = 0; t < m; ++t) {
      muladd(code->matrix[k + t].data(), powers.data(), lagrange[static_cast<size_t>(j - 1) * m + t], k);
    }
  }
}

int init_mds_encode(_msd_code* code, int k, int m) {
  code->k = k;
  code->m = m;
  gen_parity_matrix(code);
  return 0;
}

// Takes the first k surviving packets as the equations to solve. With k = 3, m = 2 and packet 1
// lost, these are packets 0, 2 and 3, with flags 0, 0, 1 marking which rows came from parity.
int init_mds_decode(_msd_code* code, int k, int m, const int* erased) {
  code->k = k;
  code->m = m;
  gen_parity_matrix(code);
  std::array<int, 256> flags{};
  int taken = 0;
  for (int p = 0; p < k + m && taken < k; ++p) {
    if (erased[p] != 0) continue;
    auto& row = code->matrix[taken];
    if (p < k) {
      std::memset(row.data(), 0, static_cast<size_t>(k));
      row[p] = 1;
      flags[taken] = 0;
    } else {
      // Source and target never coincide, since taken is below k and p is not.
      std::memcpy(row.data(), code->matrix[p].data(), static_cast<size_t>(k));
      flags[taken] = 1;
    }
    code->index[taken] = p;
    ++taken;
  }
  if (taken < k) return -1;
  return mds_gauss_jordan(code, flags.data());
}

// Inverts the k by k matrix in place, so that row j ends up giving data packet j from the chosen
// packets. For k = 2 and m = 1 with packet 0 lost, p = 2 d0 + 4 d1 turns into d0 = p / 2 + 2 d1 in
// field arithmetic.
int mds_gauss_jordan(_msd_code* code, int* flags) {
  const int k = code->k;
  auto& a = code->matrix;
  for (int j = 0; j < k; ++j) {
    int r = j;
    while (r < k && a[r][j] == 0) ++r;
    if (r == k) return -1;
    if (r != j) {
      std::swap_ranges(a[r].begin(), a[r].begin() + k, a[j].begin());
      // A row swap permutes the columns of the inverse. Swapping index along with it keeps column
      // i tied to packet index[i], and flags must follow its row.
      std::swap(code->index[r], code->index[j]);
      std::swap(flags[r], flags[j]);
    }
    if (flags[j] != 0) {
      // In place: the pivot's place takes the inverse's entry.
      const uint8_t f = inverse(a[j][j]);
      // Scaling the row afterwards turns this 1 into f, the inverse's entry.
      a[j][j] = 1;
      for (int c = 0; c < k; ++c) a[j][c] = Mul(a[j][c], f);
    }
    for (int l = 0; l < k; ++l) {
      // Rows from data packets hold a single 1 and are zero outside their own pivot column, so
      // there is nothing to eliminate in them.
      if (l == j || flags[l] == 0) continue;
      const uint8_t c = a[l][j];
      // Cleared before the row operation, which then leaves c times the pivot's inverse entry
      // here.
      a[l][j] = 0;
      muladd(a[l].data(), a[j].data(), c, k);
    }
  }
  return 0;
}

void encode_mds_packet(const _msd_code* code, uint8_t** packets, int size) {
  const int k = code->k;
  for (int t = 0; t < code->m; ++t) {
    uint8_t* parity = packets[k + t];
    // muladd accumulates, so the parity must start from zero.
    std::memset(parity, 0, static_cast<size_t>(size));
    for (int l = 0; l < k; ++l) muladd(parity, packets[l], code->matrix[k + t][l], size);
  }
}

void eras_only_dec_mds_packet(const _msd_code* code, uint8_t** packets, int size, const int* erased) {
  for (int j = 0; j < code->k; ++j) {
    if (erased[j] == 0) continue;
    std::memset(packets[j], 0, static_cast<size_t>(size));
    // Column i belongs to packet index[i], not to packet i. The sources are all survivors, so
    // clearing and rebuilding one lost packet cannot disturb the next.
    for (int i = 0; i < code->k; ++i) muladd(packets[j], packets[code->index[i]], code->matrix[j][i], size);
  }
}

void encode_mds(const _msd_code* code, uint8_t* symbols) {
  const int k = code->k;
  for (int t = 0; t < code->m; ++t) {
    uint8_t sum = 0;
    for (int l = 0; l < k; ++l) sum ^= Mul(code->matrix[k + t][l], symbols[l]);
    symbols[k + t] = sum;
  }
}

void eras_only_dec_mds(const _msd_code* code, uint8_t* symbols, const int* erased) {
  std::array<uint8_t, 256> kept{};
  // Collects the surviving symbols in the matrix's column order.
  for (int i = 0; i < code->k; ++i) kept[i] = symbols[code->index[i]];
  for (int j = 0; j < code->k; ++j) {
    if (erased[j] == 0) continue;
    uint8_t sum = 0;
    for (int i = 0; i < code->k; ++i) sum ^= Mul(code->matrix[j][i], kept[i]);
    symbols[j] = sum;
  }
}

int rs_packet_encode3(uint8_t** packets, int size, int k, int m) {
  if (!IsValidRsShape(k, m)) return -1;
  if (m == 0) return 0;
  // The record is 64 KiB: on the heap, and left unset where the call does not write it.
  std::unique_ptr<_msd_code> code(new _msd_code);
  init_mds_encode(code.get(), k, m);
  encode_mds_packet(code.get(), packets, size);
  return 0;
}

int rs_packet_decode3(uint8_t** packets, int size, int k, int m, const int* erased) {
  if (!IsValidRsShape(k, m)) return -1;
  int lost_data = 0;
  int lost = 0;
  for (int p = 0; p < k + m; ++p) {
    if (erased[p] == 0) continue;
    ++lost;
    if (p < k) ++lost_data;
  }
  // Checked first: when just parity is missing there is nothing to rebuild, and the matrix work is
  // skipped.
  if (lost_data == 0) return 0;
  // More than m losses leave fewer than k packets, too few equations for k unknowns.
  if (lost > m) return -1;
  std::unique_ptr<_msd_code> code(new _msd_code);
  if (init_mds_decode(code.get(), k, m, erased) != 0) return -1;
  eras_only_dec_mds_packet(code.get(), packets, size, erased);
  return 0;
}

}  // namespace quaro::kvt
