/*
 * Keeps each key as one OpenSSL EVP_PKEY behind an owning pointer and builds RSA encryption, ECDH
 * and the EC point conversions on it. A key enters a pair by generation or by import of Base64 DER
 * text; in both cases the shared base class drops the old key before the RSA or EC leaf supplies
 * or checks the new one. The performers share ownership of their pairs and ask for the public or
 * private half at each call, so a changed pair takes effect with the next operation. Library
 * failures come back as null, false, 0 or an empty result.
 */
#include "transport/utils/crypto/asymmetric.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

namespace quaro::utils::crypto::internal {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Standard Base64 with padding and no line breaks.
std::string Base64Encode(const std::vector<uint8_t>& bytes) {
  // EVP_EncodeBlock counts in int and its output is a third longer than its input, so half of
  // INT_MAX keeps both lengths in range.
  if (bytes.empty() || bytes.size() > INT_MAX / 2) return {};
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock appends: 91
  // bytes need 4 * 31 + 1 = 125. The resize below then cuts the text to 124.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

std::vector<uint8_t> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX / 2) return {};
  // Room for three bytes per four characters begun, with three to spare: 124 characters get 96
  // bytes. The final resize trims this to what was really decoded.
  std::vector<uint8_t> bytes(3 * ((text.size() + 3) / 4) + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (ctx == nullptr) return {};
  EVP_DecodeInit(ctx);
  int n = 0;
  int tail = 0;
  // EVP_DecodeUpdate returns 0 once it has seen the end of the data and 1 when more may follow, so
  // only -1 is a failure. The output of DecodeFinal goes behind the |n| bytes already written.
  const bool ok = EVP_DecodeUpdate(ctx, bytes.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size())) != -1 &&
                  EVP_DecodeFinal(ctx, bytes.data() + n, &tail) != -1;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) return {};
  bytes.resize(static_cast<size_t>(n + tail));
  return bytes;
}

PkeyPtr ParsePublicKeyText(std::string_view text) {
  const std::vector<uint8_t> der = Base64Decode(text);
  if (der.empty()) return nullptr;
  // d2i_PUBKEY advances the pointer it is given, so it works on this separate variable.
  const unsigned char* p = der.data();
  // The key is read from the start; bytes after it are not looked at.
  return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

std::string PublicKeyText(EVP_PKEY* key) {
  if (key == nullptr) return {};
  unsigned char* der = nullptr;
  // Given a null |der|, i2d_PUBKEY allocates the buffer itself; it has to be released with
  // OPENSSL_free once copied.
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  std::vector<uint8_t> bytes(der, der + n);
  OPENSSL_free(der);
  return Base64Encode(bytes);
}

// The curve of an EC key, by the requested key length in bytes; any other length gives P-256.
// Never destroyed: a connection thread may still make a key while the process exits.
const std::map<size_t, const char*>& nid_map = *new const std::map<size_t, const char*>{
    {32, SN_X9_62_prime256v1}, {48, SN_secp384r1}, {64, SN_secp521r1}, {65, SN_secp521r1}, {66, SN_secp521r1}};

// A length missing from the map, 0 included, falls back to P-256 instead of failing.
const char* CurveForKeyBytes(size_t bytes) {
  const auto it = nid_map.find(bytes);
  return it != nid_map.end() ? it->second : SN_X9_62_prime256v1;
}

// Shared state of both leaves: the owned library key and whether it holds the private half.
class AsymmetricKeyPairGeneric : public AsymmetricKeyPair {
 public:
  explicit AsymmetricKeyPairGeneric(size_t bits) : key_length_bits_(bits) {}

  // Public and private half live in the same library key. The returned pointer is borrowed: it
  // goes stale when the pair is generated again, imported into or destroyed.
  EVP_PKEY* PublicKey() const override { return key_.get(); }
  EVP_PKEY* PrivateKey() const override { return has_private_ ? key_.get() : nullptr; }
  size_t KeyLengthBits() const override { return key_length_bits_; }

  bool ImportPublicKey(std::string_view text) override {
    // The old key goes before the text is parsed, so a failed import cannot leave the former key
    // in use.
    DoCleanup();
    PkeyPtr key = ParsePublicKeyText(text);
    return key && DoImportKey(std::move(key));
  }

  std::string ExportPublicKey() const override { return DoExportKey(); }

  // Replaces any key by a freshly generated one; false when the library fails.
  bool Generate() {
    DoCleanup();
    PkeyPtr key = DoGenerate();
    if (!key) return false;
    key_ = std::move(key);
    // Set only by generation. An imported pair therefore has a key but still answers null from
    // PrivateKey.
    has_private_ = true;
    return true;
  }

 protected:
  // Takes |key| as the imported public key when it is of this pair's family.
  virtual bool DoImportKey(PkeyPtr key) = 0;
  virtual PkeyPtr DoGenerate() = 0;

  // The public key in the DER text form; empty without a key.
  std::string DoExportKey() const { return PublicKeyText(key_.get()); }

  // Key and flag are reset together so that PrivateKey never refers to a half that is gone. The
  // bit length stays, because DoGenerate reads it right after this call.
  void DoCleanup() {
    key_.reset();
    has_private_ = false;
  }

  size_t key_length_bits_;
  PkeyPtr key_;
  bool has_private_ = false;
};

class RsaKeyPir final : public AsymmetricKeyPairGeneric {
 public:
  using AsymmetricKeyPairGeneric::AsymmetricKeyPairGeneric;

 protected:
  bool DoImportKey(PkeyPtr key) override {
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
    // The length comes from the key itself and replaces the old one: an empty pair goes from 0 to
    // 2048 when it takes a 2048-bit key.
    key_length_bits_ = static_cast<size_t>(EVP_PKEY_get_bits(key.get()));
    key_ = std::move(key);
    return true;
  }

  PkeyPtr DoGenerate() override {
    // OpenSSL takes the bit count as an int; a larger value would change in the cast below.
    if (key_length_bits_ > INT_MAX) return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    // |key| stays null until the last step succeeds, so the early return has no key to free.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(key_length_bits_)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
      return nullptr;
    }
    return PkeyPtr(key);
  }
};

class EccKeyPir final : public AsymmetricKeyPairGeneric {
 public:
  using AsymmetricKeyPairGeneric::AsymmetricKeyPairGeneric;

 protected:
  bool DoImportKey(PkeyPtr key) override {
    // ECDH and ECDSA keys have the same OpenSSL type, so either is accepted here; an RSA key is
    // refused and the pair stays empty.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
    // Bits are rounded up to whole bytes: 256 gives 32 and 384 gives 48, which multiply back
    // exactly. 521 gives 66, which would come back as 528, hence the special case below.
    const size_t order_bytes = (static_cast<size_t>(EVP_PKEY_get_bits(key.get())) + 7) / 8;
    key_length_bits_ = (order_bytes >= 64 && order_bytes <= 66) ? 521 : 8 * order_bytes;
    key_ = std::move(key);
    return true;
  }

  // The division drops spare bits: 521 / 8 is 65, which nid_map sends to P-521 just like 64 and
  // 66.
  PkeyPtr DoGenerate() override { return PkeyPtr(EVP_EC_gen(CurveForKeyBytes(key_length_bits_ / 8))); }
};

class RsaPerformer final : public Encryptor {
 public:
  // Raw RSA needs input exactly as long as the modulus, 256 bytes for a 2048-bit key, while PKCS
  // #1 v1.5 takes at most 245 there because its padding uses 11.
  explicit RsaPerformer(int padding) : padding_(padding == 1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING) {}

  size_t Encrypt(const uint8_t* input, size_t input_length, uint8_t* output, size_t capacity) override {
    return Run(true, input, input_length, output, capacity);
  }
  size_t Decrypt(const uint8_t* input, size_t input_length, uint8_t* output, size_t capacity) override {
    return Run(false, input, input_length, output, capacity);
  }
  void SetKey(std::shared_ptr<AsymmetricKeyPair> pair) override { pair_ = std::move(pair); }

 private:
  size_t Run(bool encrypt, const uint8_t* input, size_t input_length, uint8_t* output, size_t capacity) {
    if (!pair_ || input == nullptr || input_length == 0 || output == nullptr || capacity == 0) return 0;
    // The direction picks the half, so a pair holding an imported key can encrypt but gets 0 from
    // Decrypt.
    EVP_PKEY* key = encrypt ? pair_->PublicKey() : pair_->PrivateKey();
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return 0;
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding_) != 1) return 0;
    // Goes in as the room in |output| and comes back as the number of bytes written.
    size_t length = capacity;
    const int result = encrypt ? EVP_PKEY_encrypt(ctx.get(), output, &length, input, input_length)
                               : EVP_PKEY_decrypt(ctx.get(), output, &length, input, input_length);
    // OpenSSL reports failure as 0 or a negative value; both become 0.
    return result < 1 ? 0 : length;
  }

  std::shared_ptr<AsymmetricKeyPair> pair_;
  int padding_;
};

class EcdhPerformer final : public SharedSecret {
 public:
  EcdhPerformer(std::shared_ptr<AsymmetricKeyPair> own, std::shared_ptr<AsymmetricKeyPair> peer)
      : own_(std::move(own)), peer_(std::move(peer)) {}

  size_t GenerateSecret(uint8_t* output, size_t capacity) override {
    if (!own_ || !peer_ || output == nullptr || capacity == 0) return 0;
    EVP_PKEY* mine = own_->PrivateKey();
    EVP_PKEY* theirs = peer_->PublicKey();
    if (mine == nullptr || theirs == nullptr || EVP_PKEY_get_base_id(mine) != EVP_PKEY_EC ||
        EVP_PKEY_get_base_id(theirs) != EVP_PKEY_EC) {
      return 0;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine, nullptr));
    size_t length = 0;
    // Deriving into a null buffer just asks for the size, for example 32 bytes on P-256 or 66 on
    // P-521. Keys on different curves already fail when the peer is set.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length == 0) {
      return 0;
    }
    // Derive in full, then hand out as much as the caller has room for.
    std::vector<uint8_t> secret(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) return 0;
    // With a 32-byte secret, a capacity of 16 yields the first 16 bytes and a capacity of 64
    // yields 32.
    const size_t n = std::min(length, capacity);
    std::copy_n(secret.data(), n, output);
    // Wipes the full secret from the heap after the copy; OPENSSL_cleanse is not optimized away as
    // a plain memset could be.
    OPENSSL_cleanse(secret.data(), secret.size());
    return n;
  }

 private:
  std::shared_ptr<AsymmetricKeyPair> own_;
  std::shared_ptr<AsymmetricKeyPair> peer_;
};

std::shared_ptr<AsymmetricKeyPairGeneric> MakePair(int algorithm, size_t bits) {
  switch (algorithm) {
    case kAlgorithmRsa:
      return std::make_shared<RsaKeyPir>(bits);
    case kAlgorithmEcdh:
    case kAlgorithmEcdsa:
      return std::make_shared<EccKeyPir>(bits);
    default:
      return nullptr;
  }
}

}  // namespace

std::shared_ptr<AsymmetricKeyPair> AsymmetricKeyPair::Create(int algorithm, size_t bits) {
  auto pair = MakePair(algorithm, bits);
  // Generate belongs to the generic class, not to the public interface, which is why MakePair
  // returns the more specific type.
  if (!pair || !pair->Generate()) return nullptr;
  return pair;
}

// The length of 0 stands until an import sets it from the key.
std::shared_ptr<AsymmetricKeyPair> AsymmetricKeyPair::CreateEmpty(int algorithm) { return MakePair(algorithm, 0); }

std::shared_ptr<Encryptor> Encryptor::CreateRsa(int padding) { return std::make_shared<RsaPerformer>(padding); }

std::shared_ptr<SharedSecret> SharedSecret::Create(int algorithm, std::shared_ptr<AsymmetricKeyPair> own,
                                                   std::shared_ptr<AsymmetricKeyPair> peer) {
  // Only the algorithm is checked here. A missing pair or a key of the wrong kind shows up later,
  // as 0 from GenerateSecret.
  if (algorithm != kAlgorithmEcdh) return nullptr;
  return std::make_shared<EcdhPerformer>(std::move(own), std::move(peer));
}

std::string ECCPublicKeyDerToAsn(std::string_view der_text) {
  if (der_text.empty()) return {};
  PkeyPtr key = ParsePublicKeyText(der_text);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return {};
  // Without this, a key whose text holds a compressed point could be exported compressed too.
  // Uncompressed, a P-256 point is 65 bytes: the byte 04 and two coordinates of 32.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    return {};
  }
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1 ||
      length == 0) {
    return {};
  }
  std::string point(length, '\0');
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), length, &length) != 1) {
    return {};
  }
  point.resize(length);
  return point;
}

std::string ECCPublicKeyAsnToDer(std::string_view ansi) {
  // Must precede the width calculation, where a size of 0 would wrap around to a huge value.
  if (ansi.empty()) return {};
  // Bit width of one coordinate of an uncompressed point of this length.
  const size_t coordinate_bits = ((4 * ansi.size() - 4) / 8) * 8;
  // 65 bytes give 256 bits, 97 give 384 and 133 give 528, which selects P-521. Anything below 65
  // bytes stops here, such as a compressed P-256 point of 33 bytes, which gives 128.
  if (coordinate_bits < 256) return {};
  const char* curve = coordinate_bits < 384 ? SN_X9_62_prime256v1
                      : coordinate_bits < 512 ? SN_secp384r1
                                              : SN_secp521r1;
  // The parameters point at the caller's bytes without copying them, so |ansi| must stay valid
  // until EVP_PKEY_fromdata returns. A size of 0 for the curve name makes OpenSSL measure the
  // string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(ansi.data()), ansi.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The import also validates the length guess: bytes that do not decode to a point on the chosen
  // curve fail here.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return {};
  }
  PkeyPtr owned(key);
  return PublicKeyText(owned.get());
}

}  // namespace quaro::utils::crypto::internal
