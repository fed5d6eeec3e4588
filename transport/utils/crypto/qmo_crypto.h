// The flat qmo_ crypto function layer: key pairs, RSA, ECDH, elliptic-curve key forms, symmetric
// keys and ciphers, digests, HMAC and key derivation over opaque handles. The kvt crypto adapters
// and any host code call it; every function accepts null handles and answers 0, false or null.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmo_asymm_key_pair_s qmo_asymm_key_pair_t;
typedef struct qmo_asymmetric_s qmo_asymmetric_t;
typedef struct qmo_symmetric_key_s qmo_symmetric_key_t;
typedef struct qmo_symmetric_s qmo_symmetric_t;
typedef struct qmo_digest_s qmo_digest_t;

// Cipher selector: 3 is AES-128-GCM, 11 AES-256-GCM, 7 and 15 AES-XTS (see qmo_calculate_key_length).
typedef int qmo_symmetric_cipher_t;
// Digest selector: 1 MD5, 2 SHA-1, 3 SHA-256, 4 SHA-224, 5 SHA-384, 6 SHA-512.
typedef int qmo_digest_alg_t;

// Key pairs.
// Generates an RSA pair of |bits| bits; null when generation fails.
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_rsa(size_t bits);
// Generates an EC pair on the curve for |bits| (256 P-256, 384 P-384, 512..528 P-521, else P-256).
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_ecdsa(size_t bits);
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_ecdh(size_t bits);
// Makes a pair of that algorithm holding no key, for a later import.
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_rsa_empty(void);
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_ecdsa_empty(void);
qmo_asymm_key_pair_t* qmo_asymm_key_pair_create_ecdh_empty(void);
// Releases |pair|.
void qmo_asymm_key_pair_destroy(qmo_asymm_key_pair_t* pair);
// The library key (an EVP_PKEY*) holding the public or private key of |pair|; null when absent.
void* qmo_asymm_key_pair_get_public(qmo_asymm_key_pair_t* pair);
void* qmo_asymm_key_pair_get_private(qmo_asymm_key_pair_t* pair);
// Key length of |pair| in bits.
size_t qmo_asymm_key_pair_get_key_length(qmo_asymm_key_pair_t* pair);
// Imports the Base64 SubjectPublicKeyInfo |text| of |length| bytes as the public key of |pair|; 1 on success.
int qmo_asymm_key_pair_import_public(qmo_asymm_key_pair_t* pair, const char* text, size_t length);
// Length of the Base64 SubjectPublicKeyInfo text of |pair| (0 when nothing can be exported).
size_t qmo_asymm_key_pair_get_public_key_size(qmo_asymm_key_pair_t* pair);
// Copies that text and a zero byte into |dest|, at most |capacity| bytes; returns the bytes copied.
size_t qmo_asymm_key_pair_export_public(qmo_asymm_key_pair_t* pair, char* dest, size_t capacity);

// Asymmetric operations.
// RSA operation with |padding| 1 (PKCS #1 v1.5) or anything else (no padding).
qmo_asymmetric_t* qmo_asymmetric_create_rsa(int padding);
// Always null: there is no ECDSA operation.
qmo_asymmetric_t* qmo_asymmetric_create_ecdsa(int padding);
qmo_asymmetric_t* qmo_asymmetric_create_ecdh(void);
void qmo_asymmetric_destroy(qmo_asymmetric_t* op);
// RSA-encrypts (with the public key of |pair|) or decrypts (private key) |input| into |output|
// of |capacity| bytes; returns the bytes written, 0 on failure.
size_t qmo_asymmetric_encrypt(qmo_asymmetric_t* op, qmo_asymm_key_pair_t* pair, const uint8_t* input,
                              size_t input_length, uint8_t* output, size_t capacity);
size_t qmo_asymmetric_decrypt(qmo_asymmetric_t* op, qmo_asymm_key_pair_t* pair, const uint8_t* input,
                              size_t input_length, uint8_t* output, size_t capacity);
// Writes the ECDH secret of |own| and |peer| (the X coordinate, cut to |capacity|); returns its bytes.
size_t qmo_asymmetric_share_secret(qmo_asymmetric_t* op, qmo_asymm_key_pair_t* own, qmo_asymm_key_pair_t* peer,
                                   uint8_t* output, size_t capacity);

// Elliptic-curve public key forms: Base64 SubjectPublicKeyInfo text and the raw X9.62 point.
// Size of the raw point of the Base64 key |der| of |length| bytes; 0 when it does not convert.
size_t qmo_ecc_public_key_ansi_size(const char* der, size_t length);
// Copies the raw point and a zero byte into |dest|, at most |capacity| bytes; returns the bytes
// copied, 0 when the conversion fails.
size_t qmo_ecc_public_key_der_to_ansi(const char* der, size_t length, uint8_t* dest, size_t capacity);
// Length of the Base64 key text of the raw point |ansi| of |length| bytes; 0 when it does not convert.
size_t qmo_ecc_public_key_der_size(const uint8_t* ansi, size_t length);
// Copies the Base64 key text and a zero byte into |dest|, at most |capacity| bytes; returns the
// bytes copied, 0 when the conversion fails.
size_t qmo_ecc_public_key_ansi_to_der(const uint8_t* ansi, size_t length, char* dest, size_t capacity);

// Symmetric keys.
// Key of random bytes of the key length of |cipher|; null for a selector without a key length.
qmo_symmetric_key_t* qmo_symmetric_key_create(qmo_symmetric_cipher_t cipher);
qmo_symmetric_key_t* qmo_symmetric_key_create_empty(void);
// Releases |key|; the key bytes are wiped when the last holder lets go.
void qmo_symmetric_key_destroy(qmo_symmetric_key_t* key);
// Copies |length| bytes (at most 64, a multiple of 8) into |key|; 1 on success.
int qmo_symmetric_key_import(qmo_symmetric_key_t* key, const uint8_t* bytes, size_t length);
// Copies the key bytes into |dest|, at most |capacity|; returns the count.
size_t qmo_symmetric_key_export(qmo_symmetric_key_t* key, uint8_t* dest, size_t capacity);
// The 64-byte key buffer of |key|.
const uint8_t* qmo_symmetric_key_get(qmo_symmetric_key_t* key);
int qmo_symmetric_key_is_valid(qmo_symmetric_key_t* key);
size_t qmo_symmetric_key_get_length(qmo_symmetric_key_t* key);

// Symmetric ciphers.
// Cipher of selector |cipher|, keyed with |key| when not null; null for a selector without a cipher
// or a key it refuses.
qmo_symmetric_t* qmo_symmetric_create(qmo_symmetric_cipher_t cipher, qmo_symmetric_key_t* key);
void qmo_symmetric_destroy(qmo_symmetric_t* cipher);
// Gives |cipher| the key |key|; 1 on success.
int qmo_symmetric_set_key(qmo_symmetric_t* cipher, qmo_symmetric_key_t* key);
// One whole encryption or decryption of |input| into |output| (room for the input plus one block in
// padded modes, the input length otherwise); GCM takes |aad| and writes or checks |tag|.
// Returns the bytes written, 0 on any failure.
size_t qmo_symmetric_encrypt(qmo_symmetric_t* cipher, const uint8_t* input, size_t input_length, const uint8_t* iv,
                             size_t iv_length, const uint8_t* aad, size_t aad_length, uint8_t* output,
                             size_t capacity, uint8_t* tag, size_t tag_length);
size_t qmo_symmetric_decrypt(qmo_symmetric_t* cipher, const uint8_t* input, size_t input_length, const uint8_t* iv,
                             size_t iv_length, const uint8_t* aad, size_t aad_length, uint8_t* output,
                             size_t capacity, uint8_t* tag, size_t tag_length);

// Digests.
// Plain digest of selector |alg|; null for an unknown selector.
qmo_digest_t* qmo_digest_create(qmo_digest_alg_t alg);
// HMAC of selector |alg| under |key| of |key_length| bytes (may be 0, not null).
qmo_digest_t* qmo_digest_create_hmac(qmo_digest_alg_t alg, const uint8_t* key, size_t key_length);
void qmo_digest_destroy(qmo_digest_t* digest);
// Feeds |length| bytes of |data|.
void qmo_digest_update(qmo_digest_t* digest, const uint8_t* data, size_t length);
// Writes the digest (qmo_digest_get_digest_size bytes) to |output|.
void qmo_digest_final(qmo_digest_t* digest, uint8_t* output);
// Starts a new computation with the same selector and key.
void qmo_digest_reset(qmo_digest_t* digest);
size_t qmo_digest_get_digest_size(qmo_digest_t* digest);
size_t qmo_digest_get_block_size(qmo_digest_t* digest);

// Key derivation and lengths.
// Derives the key and IV of |cipher| from |password| and an optional 8-byte |salt| by the classic
// bytes-to-key chain of |alg| over |count| rounds; |key| and |iv| may be null. 1 on success.
int qmo_key_derivation_pbkdf1(qmo_symmetric_cipher_t cipher, qmo_digest_alg_t alg, const uint8_t* password,
                              size_t password_length, const uint8_t* salt, size_t count, uint8_t* key,
                              uint8_t* iv);
// PBKDF2-HMAC of |alg| into |output| of |output_length| bytes; 1 on success.
int qmo_key_derivation_pbkdf2(qmo_digest_alg_t alg, const uint8_t* password, size_t password_length,
                              const uint8_t* salt, size_t salt_length, size_t iterations, uint8_t* output,
                              size_t output_length);
// Key and IV lengths of |cipher| in bytes; 0 for a selector not in the tables.
size_t qmo_calculate_key_length(qmo_symmetric_cipher_t cipher);
size_t qmo_calculate_iv_length(qmo_symmetric_cipher_t cipher);

// Fills |buffer| of |length| bytes with random bytes (used to wipe secrets); 1 on success.
int qmo_sec_fill(void* buffer, size_t length);
// 1: cryptography is compiled in.
int qmo_crypto_enabled(void);

#ifdef __cplusplus
}
#endif
