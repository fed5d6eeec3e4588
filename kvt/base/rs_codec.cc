/*
 * Implements two forms of one Reed-Solomon code, taking one byte from each packet to form a
 * codeword and repeating that for each byte offset. The field tables come first, built once
 * through RsFecInitializer; gen_poly then fills the shared generator polynomial, which the
 * encoders read and which must match their m. Variant 1 works on the full 255 symbols and can also
 * locate unknown errors with Berlekamp-Massey. Variant 2 leaves out the zero symbols between data
 * and parity and repairs known positions. Both decoders compute syndromes and share ForneyValues
 * for the correction values.
 */
#include "kvt/base/rs_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quaro::kvt {

const int Pp[9] = {1, 0, 1, 1, 1, 0, 0, 0, 1};
int Alpha_to[256];
int Index_of[256];
uint8_t mul_table[256][256];
int Gg[256];
int Gga[256];

namespace {

// At least one data packet, no negative parity count, and at most 254 packets in all.
bool ValidRsShape(int k, int m) { return k >= 1 && m >= 0 && k + m <= kMaxRsPackets; }

// A plain lookup, so both factors must be in 0..255 and init_mul_table must have run.
uint8_t Mul(int a, int b) { return mul_table[a][b]; }

// alpha^(|log| * |power|) for a non-negative product.
uint8_t AlphaPow(int log, int power) { return static_cast<uint8_t>(Alpha_to[(log * power) % NN]); }

// Evaluates the polynomial |poly| (|degree| + 1 coefficients, lowest first) at |x|.
uint8_t Evaluate(const uint8_t* poly, int degree, uint8_t x) {
  uint8_t value = 0;
  for (int i = degree; i >= 0; --i) value = static_cast<uint8_t>(Mul(value, x) ^ poly[i]);
  return value;
}

// Forney's algorithm for a code whose first root is alpha^1: fills in the error value of every
// position of |positions| (|count| of them) with |locator| (|degree| + 1 coefficients) and the
// syndromes |syndromes| (s_1 .. s_m at indexes 0 .. m-1). Writes each value into |values|;
// returns false on a zero denominator.
bool ForneyValues(const uint8_t* syndromes, int m, const uint8_t* locator, int degree, const int* positions,
                  int count, uint8_t* values) {
  // Omega(x) = S(x) * Lambda(x) mod x^m.
  uint8_t omega[NN] = {};
  // Products of degree m and above are skipped, which is the reduction modulo x^m.
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j <= degree && i + j < m; ++j) omega[i + j] ^= Mul(syndromes[i], locator[j]);
  }
  for (int e = 0; e < count; ++e) {
    const int position = positions[e];
    // This is alpha^-position: position 3 reads Alpha_to[252]. The outer modulo turns position 0
    // into exponent 0, because Alpha_to[255] holds 0 and not 1.
    const uint8_t x_inverse = static_cast<uint8_t>(Alpha_to[(NN - position % NN) % NN]);
    const uint8_t numerator = Evaluate(omega, m - 1, x_inverse);
    // The formal derivative keeps the odd-power terms: Lambda'(x) = sum of lambda_(2i+1) x^(2i).
    uint8_t denominator = 0;
    uint8_t x_power = 1;
    const uint8_t x_squared = Mul(x_inverse, x_inverse);
    for (int i = 1; i <= degree; i += 2) {
      denominator ^= Mul(locator[i], x_power);
      x_power = Mul(x_power, x_squared);
    }
    // A position listed twice gives the locator a double root, where its derivative is zero.
    // inverse() has no answer for 0, so the check must come before the division.
    if (denominator == 0) return false;
    values[e] = Mul(numerator, inverse(denominator));
  }
  return true;
}

// Builds the erasure locator prod (1 + alpha^p x) over |positions| into |locator|; returns its degree.
int ErasureLocator(const int* positions, int count, uint8_t* locator) {
  // Clears 256 bytes whatever the count, so |locator| must have room for NN + 1.
  std::memset(locator, 0, NN + 1);
  locator[0] = 1;
  for (int e = 0; e < count; ++e) {
    const uint8_t root = static_cast<uint8_t>(Alpha_to[positions[e] % NN]);
    // Runs downwards so that locator[j - 1] still holds its value from before this factor.
    // Positions 0 and 1 have roots 1 and 2 and give 1 + 3x + 2x^2.
    for (int j = e + 1; j > 0; --j) locator[j] ^= Mul(locator[j - 1], root);
  }
  return count;
}

// Syndromes s_j = c(alpha^j), j = 1..m, of the 255-symbol |codeword|; returns whether any is non-zero.
bool Syndromes(const uint8_t* codeword, int m, uint8_t* syndromes) {
  bool any = false;
  for (int j = 1; j <= m; ++j) {
    uint8_t sum = 0;
    for (int i = 0; i < NN; ++i) {
      // Zero symbols are skipped because they have no logarithm: their table entry 255 would count
      // as alpha^0 after the modulo.
      if (codeword[i] != 0) sum ^= static_cast<uint8_t>(Alpha_to[(Index_of[codeword[i]] + i * j) % NN]);
    }
    syndromes[j - 1] = sum;
    any = any || sum != 0;
  }
  return any;
}

}  // namespace

void generate_gf() {
  int mask = 1;
  // The entry is summed up by XOR in the loop below, so it must start at zero for a repeated call
  // to give the same tables.
  Alpha_to[8] = 0;
  for (int i = 0; i < 8; ++i) {
    Alpha_to[i] = mask;
    Index_of[mask] = i;
    if (Pp[i] != 0) Alpha_to[8] ^= mask;
    mask <<= 1;
  }
  Index_of[Alpha_to[8]] = 8;
  for (int i = 9; i < NN; ++i) {
    const int previous = Alpha_to[i - 1];
    // Doubling multiplies by alpha. When bit 7 was set, the result spills into bit 8; the XOR with
    // 256 drops that bit and alpha^8 = 29 takes its place. For example, alpha^11 = 232 doubles to
    // 464 and reduces to 205.
    Alpha_to[i] = previous >= 128 ? ((previous << 1) ^ Alpha_to[8] ^ 256) : previous << 1;
    Index_of[Alpha_to[i]] = i;
  }
  // Zero has no logarithm, so it gets the out-of-range mark A0, which users of the log form must
  // test before adding exponents.
  Index_of[0] = A0;
  Alpha_to[NN] = 0;
}

void init_mul_table() {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      mul_table[a][b] =
          (a == 0 || b == 0) ? 0 : static_cast<uint8_t>(Alpha_to[modnn(Index_of[a] + Index_of[b])]);
    }
  }
}

// Overwrites the process-wide Gg and Gga, so a later call with another m changes what the encoders
// produce. For m = 2 the result is x^2 + 6x + 8, with Gga starting 8, 6, 1.
void gen_poly(int m) {
  // g(x) = (x + alpha)(x + alpha^2)...(x + alpha^m), built in value form.
  std::fill(std::begin(Gga), std::end(Gga), 0);
  Gga[0] = Alpha_to[1];
  Gga[1] = 1;
  for (int i = 2; i <= m; ++i) {
    const int root = Alpha_to[i % NN];
    Gga[i] = 1;
    // Goes from high to low because each coefficient needs the old value of the one below it;
    // Gga[0] has none below and follows last.
    for (int j = i - 1; j > 0; --j) Gga[j] = Gga[j - 1] ^ Mul(Gga[j], root);
    Gga[0] = Mul(Gga[0], root);
  }
  for (int i = 0; i <= std::max(m, 0); ++i) Gg[i] = Index_of[Gga[i]];
}

void init_rs_dec() {
  // The order matters: the product table is computed from the logarithms.
  generate_gf();
  init_mul_table();
}

void init_mds() { init_rs_dec(); }

void init_rs(int m) {
  init_rs_dec();
  gen_poly(m);
}

RsFecInitializer& RsFecInitializer::Instance() {
  static RsFecInitializer instance;
  return instance;
}

// Divides by the generator polynomial with a shift register, highest data symbol first; the
// remainder left in |parity| is the result. It needs m of at least 1 and a preceding gen_poly(m).
void encode_rs(const uint8_t* data, uint8_t* parity, int m) {
  std::memset(parity, 0, m);
  for (int i = NN - m - 1; i >= 0; --i) {
    const int feedback = Index_of[data[i] ^ parity[m - 1]];
    if (feedback != A0) {
      for (int j = m - 1; j > 0; --j) {
        parity[j] = static_cast<uint8_t>(parity[j - 1] ^ (Gg[j] == A0 ? 0 : Alpha_to[modnn(Gg[j] + feedback)]));
      }
      parity[0] = static_cast<uint8_t>(Alpha_to[modnn(Gg[0] + feedback)]);
    } else {
      // Zero feedback adds no multiple of the generator, so the register just shifts.
      for (int j = m - 1; j > 0; --j) parity[j] = parity[j - 1];
      parity[0] = 0;
    }
  }
}

// Corrects in place and can repair e unknown errors besides the erasures while 2e + count stays
// within m. The codeword is changed only after all correction values are known, so a -1 return
// leaves it as it was.
int eras_dec_rs(uint8_t* codeword, const int* erasure_positions, int count, int m) {
  if (count < 0 || count > m || m < 0 || m >= NN) return -1;
  uint8_t syndromes[NN] = {};
  if (!Syndromes(codeword, m, syndromes)) return 0;

  // Berlekamp-Massey, started from the erasure locator.
  uint8_t lambda[NN + 1];
  // Starting from the erasure locator makes the known positions roots from the outset. The loop
  // then spends the remaining m - count syndromes on unknown errors: m = 4 with 2 erasures leaves
  // two rounds, enough for one error.
  ErasureLocator(erasure_positions, count, lambda);
  uint8_t b[NN + 1];
  std::memcpy(b, lambda, sizeof(b));
  int length = count;
  for (int r = count + 1; r <= m; ++r) {
    uint8_t discrepancy = 0;
    for (int i = 0; i < r; ++i) discrepancy ^= Mul(lambda[i], syndromes[r - i - 1]);
    if (discrepancy == 0) {
      // Multiplies b by x, keeping it aligned with the next syndrome.
      std::memmove(b + 1, b, NN);
      b[0] = 0;
      continue;
    }
    // The new locator is built apart because the branch below still needs the old lambda to refill
    // b.
    uint8_t next[NN + 1];
    next[0] = lambda[0];
    for (int i = 1; i <= NN; ++i) next[i] = lambda[i] ^ Mul(discrepancy, b[i - 1]);
    if (2 * length <= r + count - 1) {
      length = r + count - length;
      const uint8_t scale = inverse(discrepancy);
      // b takes the old locator without a shift, since the update above reads b[i - 1] and so
      // supplies the factor x itself.
      for (int i = 0; i <= NN; ++i) b[i] = Mul(lambda[i], scale);
    } else {
      std::memmove(b + 1, b, NN);
      b[0] = 0;
    }
    std::memcpy(lambda, next, sizeof(lambda));
  }
  int degree = 0;
  for (int i = 0; i <= m && i <= NN; ++i) {
    if (lambda[i] != 0) degree = i;
  }

  // Chien search: a root at alpha^i is an error at position 255 - i.
  int positions[NN];
  int roots = 0;
  for (int i = 1; i <= NN && roots < NN; ++i) {
    // The last step, i = 255, tests alpha^0 and stands for position 0.
    if (Evaluate(lambda, degree, static_cast<uint8_t>(Alpha_to[i % NN])) == 0) positions[roots++] = NN - i;
  }
  // Fewer roots than the degree means the locator does not describe a set of distinct positions,
  // so there are more errors than the parity can resolve.
  if (roots != degree) return -1;

  uint8_t values[NN];
  if (!ForneyValues(syndromes, m, lambda, degree, positions, roots, values)) return -1;
  for (int e = 0; e < roots; ++e) codeword[positions[e]] ^= values[e];
  return roots;
}

int rs_packet_encode(uint8_t** packets, int size, int k, int m) {
  if (!ValidRsShape(k, m)) return -1;
  if (m == 0) return 0;
  RsFecInitializer::Instance();
  gen_poly(m);
  // Shared by all columns: the symbols between k and 255 - m stay zero throughout. With k = 3 and
  // m = 2, data is at 0..2 and parity at 253 and 254.
  uint8_t codeword[NN] = {};
  for (int b = 0; b < size; ++b) {
    for (int i = 0; i < k; ++i) codeword[i] = packets[i][b];
    // Parity sits directly below the data in the polynomial division. Exponents wrap at 255, so
    // placing it at the top of the codeword, just before position 0, gives the same roots.
    encode_rs(codeword, codeword + NN - m, m);
    for (int t = 0; t < m; ++t) packets[k + t][b] = codeword[NN - m + t];
  }
  return 0;
}

int rs_packet_decode(uint8_t** packets, int size, int k, int m, const int* erased) {
  if (!ValidRsShape(k, m)) return -1;
  RsFecInitializer::Instance();
  int positions[NN];
  int count = 0;
  for (int i = 0; i < k; ++i) {
    if (erased[i] != 0) positions[count++] = i;
  }
  // With no data packet missing the call succeeds at once; lost parity packets are not rebuilt.
  if (count == 0) return 0;
  for (int t = 0; t < m; ++t) {
    if (erased[k + t] != 0) positions[count++] = NN - m + t;
  }
  if (count > m) return -1;
  gen_poly(m);
  for (int b = 0; b < size; ++b) {
    // Cleared for each column because the decoder corrects it in place. Missing packets' buffers
    // are read as well, so they must be readable, but their content does not matter: the
    // correction is the difference from the true byte.
    uint8_t codeword[NN] = {};
    for (int i = 0; i < k; ++i) codeword[i] = packets[i][b];
    for (int t = 0; t < m; ++t) codeword[NN - m + t] = packets[k + t][b];
    eras_dec_rs(codeword, positions, count, m);
    for (int i = 0; i < k; ++i) {
      if (erased[i] != 0) packets[i][b] = codeword[i];
    }
  }
  return 0;
}

// The same division as encode_rs, started at symbol k - 1. The zero symbols above it would leave
// the register at zero, so skipping them gives identical parity.
void encode_rs2(uint8_t* buffer, int k, int m) {
  uint8_t* parity = buffer + k;
  std::memset(parity, 0, m);
  for (int i = k - 1; i >= 0; --i) {
    const uint8_t feedback = buffer[i] ^ parity[m - 1];
    for (int j = m - 1; j > 0; --j) parity[j] = parity[j - 1] ^ mul_table[feedback][Gga[j]];
    parity[0] = mul_table[feedback][Gga[0]];
  }
}

// The erasures are taken as the full list of bad positions, so no root search is needed; a wrong
// symbol elsewhere is not detected.
int eras_only_dec_rs2(uint8_t* buffer, const int* erasure_positions, int count, int k, int m) {
  if (count < 0 || count > m || !ValidRsShape(k, m)) return -1;
  // Parity k + t sits at position 255 - m + t of the full-length codeword; data stays in place.
  auto full_position = [k, m](int position) { return position < k ? position : NN - m + (position - k); };
  uint8_t syndromes[NN] = {};
  bool any = false;
  for (int j = 1; j <= m; ++j) {
    uint8_t sum = 0;
    for (int p = 0; p < k + m; ++p) {
      if (buffer[p] != 0) sum ^= Mul(buffer[p], AlphaPow(full_position(p), j));
    }
    syndromes[j - 1] = sum;
    any = any || sum != 0;
  }
  if (!any) return 0;
  int positions[NN] = {};
  for (int e = 0; e < count; ++e) positions[e] = full_position(erasure_positions[e]);
  uint8_t locator[NN + 1];
  const int degree = ErasureLocator(positions, count, locator);
  uint8_t values[NN];
  if (!ForneyValues(syndromes, m, locator, degree, positions, count, values)) return -1;
  for (int e = 0; e < count; ++e) buffer[positions[e]] ^= values[e];
  return count;
}

int rs_packet_encode2(uint8_t** packets, int size, int k, int m) {
  if (!ValidRsShape(k, m)) return -1;
  if (m == 0) return 0;
  RsFecInitializer::Instance();
  gen_poly(m);
  uint8_t buffer[NN] = {};
  for (int b = 0; b < size; ++b) {
    for (int i = 0; i < k; ++i) buffer[i] = packets[i][b];
    encode_rs2(buffer, k, m);
    for (int t = 0; t < m; ++t) packets[k + t][b] = buffer[k + t];
  }
  return 0;
}

int rs_packet_decode2(uint8_t** packets, int size, int k, int m, const int* erased) {
  if (!ValidRsShape(k, m)) return -1;
  RsFecInitializer::Instance();
  int positions[NN];
  int count = 0;
  for (int i = 0; i < k; ++i) {
    if (erased[i] != 0) positions[count++] = i;
  }
  if (count == 0) return 0;
  for (int t = 0; t < m; ++t) {
    // Positions here are packet indexes; eras_only_dec_rs2 maps parity to its place in the full
    // codeword.
    if (erased[k + t] != 0) positions[count++] = k + t;
  }
  if (count > m) return -1;
  for (int b = 0; b < size; ++b) {
    uint8_t buffer[NN] = {};
    for (int p = 0; p < k + m; ++p) buffer[p] = packets[p][b];
    eras_only_dec_rs2(buffer, positions, count, k, m);
    for (int i = 0; i < k; ++i) {
      if (erased[i] != 0) packets[i][b] = buffer[i];
    }
  }
  return 0;
}

}  // namespace quaro::kvt
