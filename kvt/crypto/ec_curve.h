// Point arithmetic on the two curves the raw-point key exchanges use (NIST B-163 for TIDH,
// secp256r1 for MECC), over the library's EC groups: public points of a scalar, and shared points
// with full validation of the peer's point (coordinates in the field, on the curve, not the point
// at infinity, in the subgroup of the base point).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstddef>
#include <memory>

namespace quaro::kvt {

class EcCurve {
 public:
  struct BignumFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
  };
  using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

  // The process-wide curves; made on first use.
  static const EcCurve& B163();
  static const EcCurve& P256();

  EcCurve(const EcCurve&) = delete;
  EcCurve& operator=(const EcCurve&) = delete;

  // Returns a new zero number.
  static Bignum NewBignum() { return Bignum(BN_new()); }

  // The order of the base point and its bit length.
  const BIGNUM* order() const { return order_; }
  int order_bits() const { return BN_num_bits(order_); }

  // Writes the affine coordinates of |scalar| times the base point to |x| and |y|; false for a
  // zero scalar or on failure.
  bool PublicPoint(const BIGNUM* scalar, BIGNUM* x, BIGNUM* y) const;
  // Writes the affine coordinates of |scalar| times the peer's point (|peer_x|, |peer_y|) to |x|
  // and |y|; false when the peer's point fails validation or the product is the point at
  // infinity.
  bool SharedPoint(const BIGNUM* scalar, const BIGNUM* peer_x, const BIGNUM* peer_y, BIGNUM* x, BIGNUM* y) const;

 private:
  EcCurve(int nid, bool binary_field);

  EC_GROUP* group_ = nullptr;
  BIGNUM* order_ = nullptr;
  BIGNUM* prime_ = nullptr;  // the field prime (prime curves only)
  int degree_ = 0;
  bool binary_field_ = false;
  bool has_cofactor_ = false;
};

}  // namespace quaro::kvt
