/*
 * Multiplies points on two fixed curves and refuses peer points that could not be honest public
 * values. Each curve object loads its group, order and field limits once, and the multiplications
 * then only read them. A public point is a scalar times the base point; a shared point is a scalar
 * times the peer's point, after the checks have passed.
 */
#include "kvt/crypto/ec_curve.h"

#include <openssl/obj_mac.h>

namespace quaro::kvt {

namespace {

struct PointFree {
  // The clearing variant wipes the coordinates, which for a shared point are secret.
  void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

struct ContextFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Context = std::unique_ptr<BN_CTX, ContextFree>;

}  // namespace

const EcCurve& EcCurve::B163() {
  // The curve is made once, under the language's thread-safe static initialisation, and is never
  // deleted, so references stay valid until the process ends.
  static const EcCurve* curve = new EcCurve(NID_sect163r2, true);
  return *curve;
}

const EcCurve& EcCurve::P256() {
  static const EcCurve* curve = new EcCurve(NID_X9_62_prime256v1, false);
  return *curve;
}

EcCurve::EcCurve(int nid, bool binary_field) : binary_field_(binary_field) {
  group_ = EC_GROUP_new_by_curve_name(nid);
  if (group_ == nullptr) return;
  // The group keeps ownership of the order it returns, so the curve holds its own duplicate.
  order_ = BN_dup(EC_GROUP_get0_order(group_));
  const BIGNUM* cofactor = EC_GROUP_get0_cofactor(group_);
  // B-163 has cofactor 2 and P-256 has 1, so only B-163 needs the subgroup check in SharedPoint.
  has_cofactor_ = cofactor != nullptr && !BN_is_one(cofactor);
  degree_ = EC_GROUP_get_degree(group_);
  // Binary-field coordinates are limited by bit length through |degree_|, so a prime is fetched
  // only for prime curves. It stays null on failure, and SharedPoint then refuses every peer.
  if (!binary_field_) {
    prime_ = BN_new();
    if (prime_ != nullptr && EC_GROUP_get_curve(group_, prime_, nullptr, nullptr, nullptr) != 1) {
      BN_free(prime_);
      prime_ = nullptr;
    }
  }
}

bool EcCurve::PublicPoint(const BIGNUM* scalar, BIGNUM* x, BIGNUM* y) const {
  if (group_ == nullptr || scalar == nullptr || BN_is_zero(scalar)) return false;
  Context context(BN_CTX_new());
  Point point(EC_POINT_new(group_));
  if (!context || !point || EC_POINT_mul(group_, point.get(), scalar, nullptr, nullptr, context.get()) != 1 ||
      EC_POINT_is_at_infinity(group_, point.get())) {
    return false;
  }
  return EC_POINT_get_affine_coordinates(group_, point.get(), x, y, context.get()) == 1;
}

bool EcCurve::SharedPoint(const BIGNUM* scalar, const BIGNUM* peer_x, const BIGNUM* peer_y, BIGNUM* x,
                          BIGNUM* y) const {
  if (group_ == nullptr || order_ == nullptr || scalar == nullptr || BN_is_zero(scalar)) return false;
  // Coordinates must be field elements as written: no reduction of larger numbers.
  if (binary_field_) {
    // Elements of the B-163 field are polynomials of at most 163 bits, so bit length alone decides
    // whether a coordinate fits.
    if (BN_num_bits(peer_x) > degree_ || BN_num_bits(peer_y) > degree_) return false;
  } else if (prime_ == nullptr || BN_cmp(peer_x, prime_) >= 0 || BN_cmp(peer_y, prime_) >= 0) {
    return false;
  }
  // The limits above do not catch negative numbers: bit length ignores the sign, and a negative
  // number compares below the prime.
  if (BN_is_negative(peer_x) || BN_is_negative(peer_y)) return false;
  Context context(BN_CTX_new());
  Point peer(EC_POINT_new(group_));
  Point shared(EC_POINT_new(group_));
  if (!context || !peer || !shared) return false;
  if (EC_POINT_set_affine_coordinates(group_, peer.get(), peer_x, peer_y, context.get()) != 1 ||
      EC_POINT_is_on_curve(group_, peer.get(), context.get()) != 1 || EC_POINT_is_at_infinity(group_, peer.get())) {
    return false;
  }
  if (has_cofactor_) {
    // A point outside the base point's subgroup would leak the private key's residue.
    Point check(EC_POINT_new(group_));
    // The order times a point of the base point's subgroup is infinity. On B-163 a point outside
    // it leaves a point of order 2 instead and is refused.
    if (!check || EC_POINT_mul(group_, check.get(), nullptr, peer.get(), order_, context.get()) != 1 ||
        !EC_POINT_is_at_infinity(group_, check.get())) {
      return false;
    }
  }
  if (EC_POINT_mul(group_, shared.get(), nullptr, peer.get(), scalar, context.get()) != 1 ||
      EC_POINT_is_at_infinity(group_, shared.get())) {
    return false;
  }
  return EC_POINT_get_affine_coordinates(group_, shared.get(), x, y, context.get()) == 1;
}

}  // namespace quaro::kvt
