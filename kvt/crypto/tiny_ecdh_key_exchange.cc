/*
 * Makes key pairs and shared secrets on the B-163 curve. Both New overloads end in the one taking
 * bytes, which clamps the private key, computes the public point and stores both in little-endian
 * form. CalculateSharedKeySync later reads the clamped key back and multiplies the peer's point by
 * it. A failure at any step gives null, false or an empty buffer instead of a partial result.
 */
#include "kvt/crypto/tiny_ecdh_key_exchange.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/ec_curve.h"
#include "kvt/crypto/pure_content_shared_key.h"

namespace quaro::kvt {

namespace {

// A coordinate on this curve has 163 bits and needs 21 bytes, so the upper three of the 24 are
// zero.
constexpr size_t kCoordinateSize = 24;

EcCurve::Bignum FromLittleEndian(const uint8_t* bytes, size_t length) {
  return EcCurve::Bignum(BN_lebin2bn(bytes, static_cast<int>(length), nullptr));
}

// BN_bn2lebinpad fills the unused high bytes with zeros and returns -1 if the number does not fit,
// so comparing with the full size catches both that and other errors.
bool ToLittleEndian(const BIGNUM* number, uint8_t* out) {
  return BN_bn2lebinpad(number, out, static_cast<int>(kCoordinateSize)) == static_cast<int>(kCoordinateSize);
}

}  // namespace

SensitiveBuffer TinyEcdhKeyExchange::NewPrivateKey(Random* /*random*/) {
  SensitiveBuffer key(kPrivateKeySize);
  // On failure the result is an empty buffer, which New(Random*) turns into null, so a key that
  // was not filled is not used.
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) return SensitiveBuffer();
  return key;
}

std::unique_ptr<TinyEcdhKeyExchange> TinyEcdhKeyExchange::New(Random* random) {
  SensitiveBuffer key = NewPrivateKey(random);
  if (key.empty()) return nullptr;
  return New(key.view());
}

std::unique_ptr<TinyEcdhKeyExchange> TinyEcdhKeyExchange::New(std::string_view private_key) {
  if (private_key.size() != kPrivateKeySize) return nullptr;
  const EcCurve& curve = EcCurve::B163();
  EcCurve::Bignum scalar = FromLittleEndian(reinterpret_cast<const uint8_t*>(private_key.data()), kPrivateKeySize);
  if (!scalar) return nullptr;
  // Keep the key below the order: clear every bit from the order's top bit upward.
  const int keep_bits = curve.order_bits() - 1;
  // BN_mask_bits reports an error for a number already shorter than the mask, so it is called only
  // when there is something to cut. With a 163-bit order 162 bits are kept, which leaves the key
  // below 2^162 and thereby below the order.
  if (BN_num_bits(scalar.get()) > keep_bits && BN_mask_bits(scalar.get(), keep_bits) != 1) return nullptr;
  if (BN_num_bits(scalar.get()) < kMinPrivateKeyBits) return nullptr;
  std::unique_ptr<TinyEcdhKeyExchange> exchange(new TinyEcdhKeyExchange());
  EcCurve::Bignum x = EcCurve::NewBignum();
  EcCurve::Bignum y = EcCurve::NewBignum();
  // The clamped scalar is stored, not the bytes passed in, so private_key() may differ from the
  // argument. The public value is x followed by y.
  if (!x || !y || !curve.PublicPoint(scalar.get(), x.get(), y.get()) ||
      !ToLittleEndian(scalar.get(), exchange->private_key_.data()) ||
      !ToLittleEndian(x.get(), exchange->public_value_.data()) ||
      !ToLittleEndian(y.get(), exchange->public_value_.data() + kCoordinateSize)) {
    return nullptr;
  }
  return exchange;
}

TinyEcdhKeyExchange::~TinyEcdhKeyExchange() { OPENSSL_cleanse(private_key_.data(), private_key_.size()); }

KvtTag TinyEcdhKeyExchange::type() const { return kTIDH; }

bool TinyEcdhKeyExchange::CalculateSharedKeySync(std::string_view peer_public_value,
                                                 std::unique_ptr<const SharedKeyInterface>* shared_key) const {
  if (shared_key == nullptr || peer_public_value.size() != kPublicValueSize) return false;
  const auto* peer = reinterpret_cast<const uint8_t*>(peer_public_value.data());
  EcCurve::Bignum peer_x = FromLittleEndian(peer, kCoordinateSize);
  EcCurve::Bignum peer_y = FromLittleEndian(peer + kCoordinateSize, kCoordinateSize);
  EcCurve::Bignum scalar = FromLittleEndian(private_key_.data(), kPrivateKeySize);
  EcCurve::Bignum x = EcCurve::NewBignum();
  EcCurve::Bignum y = EcCurve::NewBignum();
  if (!peer_x || !peer_y || !scalar || !x || !y) return false;
  // SharedPoint vets the peer's point before a secret is derived from it; a refusal leaves
  // |*shared_key| untouched.
  if (!EcCurve::B163().SharedPoint(scalar.get(), peer_x.get(), peer_y.get(), x.get(), y.get())) return false;
  std::vector<uint8_t> secret(kPublicValueSize);
  if (!ToLittleEndian(x.get(), secret.data()) || !ToLittleEndian(y.get(), secret.data() + kCoordinateSize)) {
    // The buffer may already hold the x coordinate of the secret, so it is wiped before being
    // released.
    OPENSSL_cleanse(secret.data(), secret.size());
    return false;
  }
  *shared_key = CreatePureContentSharedKey(std::move(secret));
  return true;
}

}  // namespace quaro::kvt
