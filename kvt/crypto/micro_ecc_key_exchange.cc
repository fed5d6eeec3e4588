/*
 * Converts between fixed-width big-endian bytes and OpenSSL big numbers around the curve
 * arithmetic of EcCurve. A new key goes through the same byte-based New as a supplied one, so both
 * pass the same checks and get their public value there. A finished exchange is not changed again;
 * each calculation rebuilds its numbers from the stored bytes.
 */
#include "kvt/crypto/micro_ecc_key_exchange.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/ec_curve.h"
#include "kvt/crypto/pure_content_shared_key.h"

namespace quaro::kvt {

namespace {

constexpr size_t kCoordinateSize = 32;

EcCurve::Bignum FromBigEndian(const uint8_t* bytes, size_t length) {
  return EcCurve::Bignum(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
}

// Pads with leading zeros to the full width: the number 5 becomes 31 zero bytes and then 05.
// Without the padding a small coordinate would come out short and shift the bytes after it. A
// number that does not fit makes the call return -1, hence the comparison.
bool ToBigEndian(const BIGNUM* number, uint8_t* out) {
  return BN_bn2binpad(number, out, static_cast<int>(kCoordinateSize)) == static_cast<int>(kCoordinateSize);
}

}  // namespace

SensitiveBuffer MicroEccKeyExchange::NewPrivateKey(Random* /*random*/) {
  const EcCurve& curve = EcCurve::P256();
  EcCurve::Bignum scalar = EcCurve::NewBignum();
  if (!scalar || curve.order() == nullptr) return SensitiveBuffer();
  // The random range starts at 0 and ends below the order, so only zero has to be drawn again.
  do {
    if (BN_priv_rand_range(scalar.get(), curve.order()) != 1) return SensitiveBuffer();
  } while (BN_is_zero(scalar.get()));
  SensitiveBuffer key(kPrivateKeySize);
  if (!ToBigEndian(scalar.get(), key.data())) return SensitiveBuffer();
  return key;
}

std::unique_ptr<MicroEccKeyExchange> MicroEccKeyExchange::New(Random* random) {
  SensitiveBuffer key = NewPrivateKey(random);
  if (key.empty()) return nullptr;
  return New(key.view());
}

std::unique_ptr<MicroEccKeyExchange> MicroEccKeyExchange::New(std::string_view private_key) {
  if (private_key.size() != kPrivateKeySize) {
    KVT_LOG(1) << "size not match";
    return nullptr;
  }
  const EcCurve& curve = EcCurve::P256();
  EcCurve::Bignum scalar = FromBigEndian(reinterpret_cast<const uint8_t*>(private_key.data()), kPrivateKeySize);
  EcCurve::Bignum x = EcCurve::NewBignum();
  EcCurve::Bignum y = EcCurve::NewBignum();
  std::unique_ptr<MicroEccKeyExchange> exchange(new MicroEccKeyExchange());
  // The null checks must come first, since the later calls use these numbers. Only the upper bound
  // is compared here; a zero key is left for PublicPoint to refuse. Writing x at offset 0 and y at
  // offset 32 fills the 64-byte public value, and a failure halfway discards the whole exchange.
  if (!scalar || !x || !y || curve.order() == nullptr || BN_cmp(scalar.get(), curve.order()) >= 0 ||
      !curve.PublicPoint(scalar.get(), x.get(), y.get()) || !ToBigEndian(x.get(), exchange->public_value_.data()) ||
      !ToBigEndian(y.get(), exchange->public_value_.data() + kCoordinateSize)) {
    KVT_LOG(1) << "uECC_compute_public_key fail";
    return nullptr;
  }
  std::copy(private_key.begin(), private_key.end(), exchange->private_key_.begin());
  return exchange;
}

// A plain fill of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
MicroEccKeyExchange::~MicroEccKeyExchange() { OPENSSL_cleanse(private_key_.data(), private_key_.size()); }

KvtTag MicroEccKeyExchange::type() const { return kMECC; }

bool MicroEccKeyExchange::CalculateSharedKeySync(std::string_view peer_public_value,
                                                 std::unique_ptr<const SharedKeyInterface>* shared_key) const {
  // The exact length makes both reads below stay in bounds: bytes 0 to 31 are x, bytes 32 to 63
  // are y.
  if (shared_key == nullptr || peer_public_value.size() != kPublicValueSize) return false;
  const auto* peer = reinterpret_cast<const uint8_t*>(peer_public_value.data());
  EcCurve::Bignum peer_x = FromBigEndian(peer, kCoordinateSize);
  EcCurve::Bignum peer_y = FromBigEndian(peer + kCoordinateSize, kCoordinateSize);
  EcCurve::Bignum scalar = FromBigEndian(private_key_.data(), kPrivateKeySize);
  EcCurve::Bignum x = EcCurve::NewBignum();
  EcCurve::Bignum y = EcCurve::NewBignum();
  if (!peer_x || !peer_y || !scalar || !x || !y) return false;
  // The peer's coordinates are not checked in this method, so SharedPoint has to refuse a point
  // off the curve; multiplying such a point by the private key could reveal parts of the key.
  if (!EcCurve::P256().SharedPoint(scalar.get(), peer_x.get(), peer_y.get(), x.get(), y.get())) return false;
  // Only x becomes the secret and y is dropped. The caller's pointer is set after the last check,
  // so a failed call leaves it as it was.
  std::vector<uint8_t> secret(kSharedSecretSize);
  if (!ToBigEndian(x.get(), secret.data())) return false;
  *shared_key = CreatePureContentSharedKey(std::move(secret));
  return true;
}

}  // namespace quaro::kvt
