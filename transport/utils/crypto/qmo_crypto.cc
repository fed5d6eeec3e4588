// The flat qmo_ crypto functions: argument checks and handle plumbing over the internal objects.
#include "transport/utils/crypto/qmo_crypto.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "transport/utils/crypto/asymmetric.h"
#include "transport/utils/crypto/digest.h"
#include "transport/utils/crypto/key_derivation.h"
#include "transport/utils/crypto/symmetric.h"
#include "transport/utils/crypto/symmetric_key.h"

using quaro::utils::crypto::internal::AsymmetricKeyPair;
using quaro::utils::crypto::internal::Digest;
using quaro::utils::crypto::internal::Encryptor;
using quaro::utils::crypto::internal::SharedSecret;
using quaro::utils::crypto::internal::Symmetric;
using quaro::utils::crypto::internal::SymmetricKey;
namespace internal = quaro::utils::crypto::internal;

// Keeps the algorithm next to the pair because the creators below share this one handle type.
struct qmo_asymm_key_pair_s {
  int32_t algorithm;
  std::shared_ptr<AsymmetricKeyPair> pair;
};
// The two fields together tell what the handle can do: RSA with an encryptor encrypts and
// decrypts, ECDH with a null encryptor derives shared secrets. The functions below check both.
struct qmo_asymmetric_s {
  int32_t algorithm;
  std::shared_ptr<Encryptor> encryptor;
};
// Ciphers are given this shared pointer rather than the raw key, so destroying the key handle
// drops one reference and leaves any other holder's key alive.
struct qmo_symmetric_key_s {
  std::shared_ptr<SymmetricKey> key;
};
struct qmo_symmetric_s {
  std::shared_ptr<Symmetric> cipher;
};
struct qmo_digest_s {
  std::shared_ptr<Digest> digest;
};

namespace {

// Copies |content| and, room permitting, one terminating zero byte into |dest|. A capacity that
// cannot hold the content itself is a failure (0), never a silently shortened copy.
size_t CopyWithZero(const std::string& content, void* dest, size_t capacity) {
  // For 65 bytes of content, a capacity of 64 gives 0, 65 gives 65 without a zero byte, and 66
  // gives 66 with one. The return value therefore counts the zero whenever it was written.
  if (content.empty() || dest == nullptr || capacity < content.size()) return 0;
  std::memcpy(dest, content.data(), content.size());
  if (capacity == content.size()) return content.size();
  static_cast<char*>(dest)[content.size()] = '\0';
  return content.size() + 1;
}

// Turns a failed creation into a null handle, so callers have a single thing to test.
qmo_asymm_key_pair_t* NewPair(int algorithm, std::shared_ptr<AsymmetricKeyPair> pair) {
  if (!pair) return nullptr;
  return new qmo_asymm_key_pair_t{algorithm, std::move(pair)};
}

// Copies nothing; the view is valid only while the caller's buffer is.
std::string_view View(const void* data, size_t length) { return {static_cast<const char*>(data), length}; }

}  // namespace

extern "C" {

qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_rsa(size_t bits) {
  return NewPair(internal::kAlgorithmRsa, AsymmetricKeyPair::Create(internal::kAlgorithmRsa, bits));
}
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_ecdsa(size_t bits) {
  return NewPair(internal::kAlgorithmEcdsa, AsymmetricKeyPair::Create(internal::kAlgorithmEcdsa, bits));
}
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_ecdh(size_t bits) {
  return NewPair(internal::kAlgorithmEcdh, AsymmetricKeyPair::Create(internal::kAlgorithmEcdh, bits));
}
// The three _empty creators generate no key and take no size; such a handle can then be given to
// qmo_asymm_key_pair_import_public.
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_rsa_empty(void) {
  return NewPair(internal::kAlgorithmRsa, AsymmetricKeyPair::CreateEmpty(internal::kAlgorithmRsa));
}
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_ecdsa_empty(void) {
  return NewPair(internal::kAlgorithmEcdsa, AsymmetricKeyPair::CreateEmpty(internal::kAlgorithmEcdsa));
}
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_ecdh_empty(void) {
  return NewPair(internal::kAlgorithmEcdh, AsymmetricKeyPair::CreateEmpty(internal::kAlgorithmEcdh));
}
void qmo_asymm_key_pair_destroy(qmo_asymm_key_pair_t* pair) { delete pair; }

void* qmo_asymm_key_pair_get_public(qmo_asymm_key_pair_t* pair) {
  return pair && pair->pair ? pair->pair->PublicKey() : nullptr;
}
void* qmo_asymm_key_pair_get_private(qmo_asymm_key_pair_t* pair) {
  return pair && pair->pair ? pair->pair->PrivateKey() : nullptr;
}
// Counted in bits, unlike qmo_symmetric_key_get_length, which sizes a byte copy.
size_t qmo_asymm_key_pair_get_key_length(qmo_asymm_key_pair_t* pair) {
  return pair && pair->pair ? pair->pair->KeyLengthBits() : 0;
}
int qmo_asymm_key_pair_import_public(qmo_asymm_key_pair_t* pair, const char* text, size_t length) {
  if (!pair || !pair->pair || text == nullptr || length == 0) return 0;
  return pair->pair->ImportPublicKey(View(text, length)) ? 1 : 0;
}
// Exports the key to measure it and leaves out the zero byte. A caller that wants terminated text
// must add one to this size.
size_t qmo_asymm_key_pair_get_public_key_size(qmo_asymm_key_pair_t* pair) {
  return pair && pair->pair ? pair->pair->ExportPublicKey().size() : 0;
}
size_t qmo_asymm_key_pair_export_public(qmo_asymm_key_pair_t* pair, char* dest, size_t capacity) {
  if (!pair || !pair->pair) return 0;
  // The result is one more than the reported size when the terminating zero fits, and 0 when the
  // key itself does not.
  return CopyWithZero(pair->pair->ExportPublicKey(), dest, capacity);
}

qmo_asymmetric_t* qmo_asymmetric_create_rsa(int padding) {
  // The handle is made even if CreateRsa returns nothing for |padding|; encrypt and decrypt then
  // answer 0 because the encryptor is empty.
  return new qmo_asymmetric_t{internal::kAlgorithmRsa, Encryptor::CreateRsa(padding)};
}
// No handle exists for ECDSA. The null result can still be passed to the functions below, which
// answer 0 for it.
qmo_asymmetric_t* qmo_asymmetric_create_ecdsa(int) { return nullptr; }
qmo_asymmetric_t* qmo_asymmetric_create_ecdh(void) { return new qmo_asymmetric_t{internal::kAlgorithmEcdh, nullptr}; }
void qmo_asymmetric_destroy(qmo_asymmetric_t* op) { delete op; }

size_t qmo_asymmetric_encrypt(qmo_asymmetric_t* op, qmo_asymm_key_pair_t* pair, const uint8_t* input,
                              size_t input_length, uint8_t* output, size_t capacity) {
  if (!op || op->algorithm != internal::kAlgorithmRsa || !op->encryptor || !pair || !pair->pair) return 0;
  // The key is set on every call, so one |op| can serve different pairs in turn. Setting it and
  // encrypting are two steps with no lock here, so calls on the same |op| must not overlap.
  op->encryptor->SetKey(pair->pair);
  return op->encryptor->Encrypt(input, input_length, output, capacity);
}
size_t qmo_asymmetric_decrypt(qmo_asymmetric_t* op, qmo_asymm_key_pair_t* pair, const uint8_t* input,
                              size_t input_length, uint8_t* output, size_t capacity) {
  if (!op || op->algorithm != internal::kAlgorithmRsa || !op->encryptor || !pair || !pair->pair) return 0;
  op->encryptor->SetKey(pair->pair);
  return op->encryptor->Decrypt(input, input_length, output, capacity);
}
size_t qmo_asymmetric_share_secret(qmo_asymmetric_t* op, qmo_asymm_key_pair_t* own, qmo_asymm_key_pair_t* peer,
                                   uint8_t* output, size_t capacity) {
  // An ECDH handle has no encryptor, so a set one is refused together with the wrong algorithm.
  // Both pairs must be present.
  if (!op || op->algorithm != internal::kAlgorithmEcdh || op->encryptor || !own || !own->pair || !peer ||
      !peer->pair) {
    return 0;
  }
  // A new secret object is made for each call, so nothing about either pair stays in |op|. The
  // order is own pair first, then the peer's.
  auto secret = SharedSecret::Create(op->algorithm, own->pair, peer->pair);
  return secret ? secret->GenerateSecret(output, capacity) : 0;
}

size_t qmo_ecc_public_key_ansi_size(const char* der, size_t length) {
  if (der == nullptr || length == 0) return 0;
  // Runs the whole conversion for its length, which is 0 when the conversion yields nothing. The
  // zero byte that the copying function may add is not counted.
  return internal::ECCPublicKeyDerToAsn(View(der, length)).size();
}
size_t qmo_ecc_public_key_der_to_ansi(const char* der, size_t length, uint8_t* dest, size_t capacity) {
  if (der == nullptr || length == 0 || dest == nullptr || capacity == 0) return 0;
  // The output is binary, yet a zero byte follows it when there is room. With a capacity of
  // exactly the reported size the result is the bare length; with more room it is one higher.
  return CopyWithZero(internal::ECCPublicKeyDerToAsn(View(der, length)), dest, capacity);
}
size_t qmo_ecc_public_key_der_size(const uint8_t* ansi, size_t length) {
  if (ansi == nullptr || length == 0) return 0;
  return internal::ECCPublicKeyAsnToDer(View(ansi, length)).size();
}
size_t qmo_ecc_public_key_ansi_to_der(const uint8_t* ansi, size_t length, char* dest, size_t capacity) {
  if (ansi == nullptr || length == 0 || dest == nullptr || capacity == 0) return 0;
  // The reverse direction, with the same rule for the zero byte and the returned count.
  return CopyWithZero(internal::ECCPublicKeyAsnToDer(View(ansi, length)), dest, capacity);
}

qmo_symmetric_key_t* qmo_symmetric_key_create(qmo_symmetric_cipher_t cipher) {
  auto key = SymmetricKey::Create(cipher);
  return key ? new qmo_symmetric_key_t{std::move(key)} : nullptr;
}
qmo_symmetric_key_t* qmo_symmetric_key_create_empty(void) {
  // Makes a key object that holds no imported bytes yet; qmo_symmetric_key_import fills it, and
  // qmo_symmetric_key_is_valid tells whether it is usable.
  return new qmo_symmetric_key_t{std::make_shared<SymmetricKey>()};
}
void qmo_symmetric_key_destroy(qmo_symmetric_key_t* key) { delete key; }
int qmo_symmetric_key_import(qmo_symmetric_key_t* key, const uint8_t* bytes, size_t length) {
  if (!key || !key->key || bytes == nullptr || length == 0) return 0;
  return key->key->Import(bytes, length) ? 1 : 0;
}
size_t qmo_symmetric_key_export(qmo_symmetric_key_t* key, uint8_t* dest, size_t capacity) {
  // A key cut at the capacity is no key: refuse rather than hand out part of it.
  if (!key || !key->key || dest == nullptr || capacity < key->key->KeyLength()) return 0;
  std::memcpy(dest, key->key->Get(), key->key->KeyLength());
  // The exact key length: unlike the text exports, no zero byte is added or counted.
  return key->key->KeyLength();
}
// Hands out the key object's own pointer, not a copy, so it must not be used after the key is
// destroyed or imported again.
const uint8_t* qmo_symmetric_key_get(qmo_symmetric_key_t* key) { return key && key->key ? key->key->Get() : nullptr; }
int qmo_symmetric_key_is_valid(qmo_symmetric_key_t* key) { return key && key->key && key->key->IsValid() ? 1 : 0; }
size_t qmo_symmetric_key_get_length(qmo_symmetric_key_t* key) { return key && key->key ? key->key->KeyLength() : 0; }

qmo_symmetric_t* qmo_symmetric_create(qmo_symmetric_cipher_t cipher, qmo_symmetric_key_t* key) {
  // A key handle without a key object cannot key the cipher.
  if (key != nullptr && !key->key) return nullptr;
  // A null |key| handle is passed on as an empty pointer, which leaves the decision to
  // Symmetric::Create; a key can also be given through qmo_symmetric_set_key.
  auto symmetric = Symmetric::Create(cipher, key ? key->key : nullptr);
  return symmetric ? new qmo_symmetric_t{std::move(symmetric)} : nullptr;
}
void qmo_symmetric_destroy(qmo_symmetric_t* cipher) { delete cipher; }
int qmo_symmetric_set_key(qmo_symmetric_t* cipher, qmo_symmetric_key_t* key) {
  if (!cipher || !cipher->cipher || !key || !key->key) return 0;
  return cipher->cipher->SetKey(key->key) ? 1 : 0;
}
size_t qmo_symmetric_encrypt(qmo_symmetric_t* cipher, const uint8_t* input, size_t input_length, const uint8_t* iv,
                             size_t iv_length, const uint8_t* aad, size_t aad_length, uint8_t* output,
                             size_t capacity, uint8_t* tag, size_t tag_length) {
  // A zero |tag_length| with a null |tag| is allowed, for modes without a tag. The other buffers
  // are passed on to the cipher object unchecked here.
  if (!cipher || !cipher->cipher || (tag_length != 0 && tag == nullptr)) return 0;
  return cipher->cipher->Encrypt(input, input_length, iv, iv_length, aad, aad_length, output, capacity, tag,
                                 tag_length);
}
size_t qmo_symmetric_decrypt(qmo_symmetric_t* cipher, const uint8_t* input, size_t input_length, const uint8_t* iv,
                             size_t iv_length, const uint8_t* aad, size_t aad_length, uint8_t* output,
                             size_t capacity, uint8_t* tag, size_t tag_length) {
  // The same tag rule as for encryption. Here the tag is the one to check against, and its pointer
  // is non-const only because both directions share the parameter list.
  if (!cipher || !cipher->cipher || (tag_length != 0 && tag == nullptr)) return 0;
  return cipher->cipher->Decrypt(input, input_length, iv, iv_length, aad, aad_length, output, capacity, tag,
                                 tag_length);
}

qmo_digest_t* qmo_digest_create(qmo_digest_alg_t alg) {
  auto digest = Digest::Create(alg, false, nullptr, 0);
  return digest ? new qmo_digest_t{std::move(digest)} : nullptr;
}
qmo_digest_t* qmo_digest_create_hmac(qmo_digest_alg_t alg, const uint8_t* key, size_t key_length) {
  // A null |key| gives a null handle even when |key_length| is 0; an HMAC with an empty key needs
  // a non-null pointer.
  auto digest = Digest::Create(alg, true, key, key_length);
  return digest ? new qmo_digest_t{std::move(digest)} : nullptr;
}
void qmo_digest_destroy(qmo_digest_t* digest) { delete digest; }
void qmo_digest_update(qmo_digest_t* digest, const uint8_t* data, size_t length) {
  // Data that arrives after qmo_digest_final is dropped until qmo_digest_reset is called.
  if (digest && digest->digest) digest->digest->Update(data, length);
}
void qmo_digest_final(qmo_digest_t* digest, uint8_t* output) {
  // No capacity is passed, so |output| must hold qmo_digest_get_digest_size bytes, for example 32
  // for selector 3.
  if (digest && digest->digest) digest->digest->Final(output);
}
void qmo_digest_reset(qmo_digest_t* digest) {
  // Keeps the selector and, for an HMAC, the key, so one handle can process many messages.
  if (digest && digest->digest) digest->digest->Reset();
}
size_t qmo_digest_get_digest_size(qmo_digest_t* digest) {
  return digest && digest->digest ? digest->digest->DigestLength() : 0;
}
size_t qmo_digest_get_block_size(qmo_digest_t* digest) {
  // The hash function's input block, not its result: selector 6 has 128 here and a digest of 64
  // bytes.
  return digest && digest->digest ? digest->digest->BlockSize() : 0;
}

int qmo_key_derivation_pbkdf1(qmo_symmetric_cipher_t cipher, qmo_digest_alg_t alg, const uint8_t* password,
                              size_t password_length, const uint8_t* salt, size_t count, uint8_t* key, uint8_t* iv) {
  // |key| and |iv| come without capacities, so they must be sized with the two qmo_calculate_
  // functions below: 32 and 16 bytes for selector 9.
  return internal::KeyDerivationPBKDF1(cipher, alg, password, password_length, salt, count, key, iv) ? 1 : 0;
}
int qmo_key_derivation_pbkdf2(qmo_digest_alg_t alg, const uint8_t* password, size_t password_length,
                              const uint8_t* salt, size_t salt_length, size_t iterations, uint8_t* output,
                              size_t output_length) {
  // Checked here because KeyDerivationPBKDF2 does not test the output buffer itself.
  if (output == nullptr || output_length == 0) return 0;
  return internal::KeyDerivationPBKDF2(alg, password, password_length, salt, salt_length, iterations, output,
                                       output_length)
             ? 1
             : 0;
}
size_t qmo_calculate_key_length(qmo_symmetric_cipher_t cipher) { return internal::KeyLengthOf(cipher).value_or(0); }
// 0 stands both for a selector that is not in the table and for one that takes no IV, such as 0,
// so it does not prove that the selector is unknown.
size_t qmo_calculate_iv_length(qmo_symmetric_cipher_t cipher) { return internal::IvLengthOf(cipher).value_or(0); }

int qmo_sec_fill(void* buffer, size_t length) {
  // RAND_bytes takes an int, so a longer buffer is refused rather than filled in part.
  if (buffer == nullptr || length == 0 || length > INT_MAX) return 0;
  const int result = RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length));
  // Touch the buffer through a volatile access so the fill of a dying object is not dropped as a dead store.
  volatile unsigned char* first = static_cast<volatile unsigned char*>(buffer);
  *first = *first;
  // The library's own result is passed through. OpenSSL reports success as 1 and may report
  // failure as 0 or -1, so callers must compare with 1 and not just test for non-zero.
  return result;
}
int qmo_crypto_enabled(void) { return 1; }

}  // extern "C"
