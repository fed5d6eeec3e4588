// Pieces the AESG encrypter and decrypter share: keying a transport-library cipher from raw
// bytes, building the per-packet nonce, and the AES-ECB header-protection mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/utils/crypto/symmetric.h"
#include "transport/utils/crypto/symmetric_key.h"

namespace quaro::kvt::aes_gcm_support {

// Cipher selectors of the transport library.
inline constexpr int kAes128Ecb = 2;
inline constexpr int kAes128Gcm = 3;

// Makes a key of |bytes| and a cipher |cipher_id| keyed with it into |key| and |cipher|; false,
// both left untouched, when the bytes are refused as a key or do not fit the cipher.
bool MakeKeyedCipher(std::string_view bytes, int cipher_id,
                     std::shared_ptr<utils::crypto::internal::SymmetricKey>* key,
                     std::shared_ptr<utils::crypto::internal::Symmetric>* cipher);

// Writes the 12-byte nonce of |packet_number|: the first 4 bytes of |iv|, then the packet number
// as 8 little-endian bytes.
void WriteNonce(const uint8_t* iv, uint64_t packet_number, uint8_t* nonce);

// Writes the |tag_length|-byte AES-128-GCM tag of an empty plaintext under the 16-byte |key|,
// the 12-byte |nonce| and |aad| to |tag| (the library's cipher takes no empty input); false on
// failure.
bool EmptyPlaintextTag(const uint8_t* key, const uint8_t* nonce, std::string_view aad, uint8_t* tag,
                       size_t tag_length);

// Returns the AES encryption of the 16-byte |sample| under |cipher| (AES-128-ECB); empty for a
// missing cipher or another sample length.
std::string HeaderProtectionMask(utils::crypto::internal::Symmetric* cipher, std::string_view sample);

}  // namespace quaro::kvt::aes_gcm_support
