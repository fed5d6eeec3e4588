#include "kvt/base/rs_mds.h"

#include <algorithm>
#include <cstring>
#include <map>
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

// The parity rows of the (k, m) code in the coordinates where parity byte t sits at codeword
// position t and data byte l at position m + l. With the Lagrange basis L_j of the points
// alpha^1 .. alpha^m, the parity polynomial takes at alpha^j the value s_j = sum over l of
// d_l alpha^((m + l) j), so P[t][l] = sum over j of L_j[t] alpha^((m + l) j).
std::vector<uint8_t> BuildParityRows(int k, int m) {
  std::vector<uint8_t> g(m + 1);
  parity_polynormail(m, g.data());
  // lagrange[j * m + t]: coefficient t of L_(j+1).
  std::vector<uint8_t> lagrange(static_cast<size_t>(m) * m);
  std::vector<uint8_t> quotient(m);
  for (int j = 1; j <= m; ++j) {
    const auto point = static_cast<uint8_t>(Alpha_to[j % NN]);
    // Q(x) = g(x) / (x + point), by synthetic division.
    quotient[m - 1] = g[m];
    for (int i = m - 1; i > 0; --i) quotient[i - 1] = g[i] ^ Mul(point, quotient[i]);
    uint8_t value = 0;
    for (int i = m - 1; i >= 0; --i) value = Mul(value, point) ^ quotient[i];
    const uint8_t scale = inverse(value);
    for (int t = 0; t < m; ++t) lagrange[static_cast<size_t>(j - 1) * m + t] = Mul(quotient[t], scale);
  }
  std::vector<uint8_t> rows(static_cast<size_t>(m) * k);
  std::vector<uint8_t> powers(m);
  for (int l = 0; l < k; ++l) {
    for (int j = 0; j < m; ++j) powers[j] = static_cast<uint8_t>(Alpha_to[((m + l) * (j + 1)) % NN]);
    for (int t = 0; t < m; ++t) {
      uint8_t sum = 0;
      for (int j = 0; j < m; ++j) sum ^= Mul(lagrange[static_cast<size_t>(j) * m + t], powers[j]);
      rows[static_cast<size_t>(t) * k + l] = sum;
    }
  }
  return rows;
}

// Inverts the n x n |matrix| in place by Gauss-Jordan elimination; false when it is singular.
bool Invert(std::vector<uint8_t>& matrix, int n) {
  std::vector<uint8_t> result(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i) result[static_cast<size_t>(i) * n + i] = 1;
  auto row = [n](std::vector<uint8_t>& m, int r) { return m.data() + static_cast<size_t>(r) * n; };
  for (int column = 0; column < n; ++column) {
    int pivot = column;
    while (pivot < n && row(matrix, pivot)[column] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != column) {
      std::swap_ranges(row(matrix, pivot), row(matrix, pivot) + n, row(matrix, column));
      std::swap_ranges(row(result, pivot), row(result, pivot) + n, row(result, column));
    }
    const uint8_t scale = inverse(row(matrix, column)[column]);
    for (int c = 0; c < n; ++c) {
      row(matrix, column)[c] = Mul(row(matrix, column)[c], scale);
      row(result, column)[c] = Mul(row(result, column)[c], scale);
    }
    for (int r = 0; r < n; ++r) {
      const uint8_t factor = row(matrix, r)[column];
      if (r == column || factor == 0) continue;
      muladd(row(matrix, r), row(matrix, column), factor, n);
      muladd(row(result, r), row(result, column), factor, n);
    }
  }
  matrix.swap(result);
  return true;
}

}  // namespace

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

const uint8_t* MdsParityRows(int k, int m) {
  if (!IsValidRsShape(k, m) || m < 1) return nullptr;
  thread_local std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
  auto [it, added] = cache.try_emplace({k, m});
  if (added) it->second = BuildParityRows(k, m);
  return it->second.data();
}

#if defined(__x86_64__)
namespace {
// destination ^= factor * source, 32 bytes at a time: a product splits into the products of the
// low and the high nibble, each looked up in a 16-entry table with one byte shuffle.
__attribute__((target("avx2"))) int MulAddAvx2(uint8_t* destination, const uint8_t* source, uint8_t factor,
                                               int length) {
  alignas(16) uint8_t low[16];
  alignas(16) uint8_t high[16];
  for (int i = 0; i < 16; ++i) {
    low[i] = mul_table[factor][i];
    high[i] = mul_table[factor][i << 4];
  }
  const __m256i low_table = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i high_table = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  int i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
    const __m256i lo = _mm256_shuffle_epi8(low_table, _mm256_and_si256(in, nibble));
    const __m256i hi = _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi64(in, 4), nibble));
    __m256i out = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination + i));
    out = _mm256_xor_si256(out, _mm256_xor_si256(lo, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), out);
  }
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
  if (length >= 64 && HasAvx2()) done = MulAddAvx2(destination, source, factor, length);
#endif
  if (factor == 1) {
    for (int i = done; i < length; ++i) destination[i] ^= source[i];
    return;
  }
  const uint8_t* products = mul_table[factor];
  for (int i = done; i < length; ++i) destination[i] ^= products[source[i]];
}

int rs_packet_encode3(uint8_t** packets, int size, int k, int m) {
  if (!IsValidRsShape(k, m)) return -1;
  if (m == 0) return 0;
  const uint8_t* rows = MdsParityRows(k, m);
  for (int t = 0; t < m; ++t) {
    uint8_t* parity = packets[k + t];
    std::memset(parity, 0, static_cast<size_t>(size));
    for (int l = 0; l < k; ++l) muladd(parity, packets[l], rows[static_cast<size_t>(t) * k + l], size);
  }
  return 0;
}

int rs_packet_decode3(uint8_t** packets, int size, int k, int m, const int* erased) {
  if (!IsValidRsShape(k, m)) return -1;
  std::vector<int> lost_data;
  for (int l = 0; l < k; ++l) {
    if (erased[l] != 0) lost_data.push_back(l);
  }
  if (lost_data.empty()) return 0;
  std::vector<int> parity_used;
  int lost_parity = 0;
  for (int t = 0; t < m; ++t) {
    if (erased[k + t] != 0) {
      ++lost_parity;
    } else if (parity_used.size() < lost_data.size()) {
      parity_used.push_back(t);
    }
  }
  if (static_cast<int>(lost_data.size()) + lost_parity > m) return -1;

  // Each used parity packet, less the known data's share, is a combination of the lost data
  // packets only: solve that e x e system.
  const uint8_t* rows = MdsParityRows(k, m);
  const int e = static_cast<int>(lost_data.size());
  std::vector<uint8_t> system(static_cast<size_t>(e) * e);
  for (int i = 0; i < e; ++i) {
    for (int j = 0; j < e; ++j) {
      system[static_cast<size_t>(i) * e + j] = rows[static_cast<size_t>(parity_used[i]) * k + lost_data[j]];
    }
  }
  // Any square submatrix of a systematic MDS code's parity rows is invertible.
  if (!Invert(system, e)) return -1;

  const auto bytes = static_cast<size_t>(size);
  std::vector<uint8_t> residues(static_cast<size_t>(e) * bytes);
  for (int i = 0; i < e; ++i) {
    uint8_t* residue = residues.data() + static_cast<size_t>(i) * bytes;
    const int t = parity_used[i];
    std::memcpy(residue, packets[k + t], bytes);
    for (int l = 0; l < k; ++l) {
      if (erased[l] == 0) muladd(residue, packets[l], rows[static_cast<size_t>(t) * k + l], size);
    }
  }
  for (int j = 0; j < e; ++j) {
    uint8_t* lost = packets[lost_data[j]];
    std::memset(lost, 0, bytes);
    for (int i = 0; i < e; ++i) {
      muladd(lost, residues.data() + static_cast<size_t>(i) * bytes, system[static_cast<size_t>(j) * e + i], size);
    }
  }
  return 0;
}

}  // namespace quaro::kvt
