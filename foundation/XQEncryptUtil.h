#pragma once
// The platform crypto services of the core on OpenSSL 3: AES-CBC with PKCS#7 padding, secure
// random bytes, RSA public-key encryption (PKCS#1 v1.5) and Base64. XQEncryptUtilsImpl and the
// static operations of XQEncryptUtils run on it; it keeps no state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tenvik {

class XQEncryptUtil {
 public:
  XQEncryptUtil() = delete;

  // Cipher-type code of the symmetric operations: 1 selects a 32-byte key, any other a 16-byte key.
  static constexpr int kAES256 = 1;
  static constexpr size_t kBlockSize = 16;

  // Returns |length| bytes from OpenSSL's CSPRNG, or nothing when the source fails.
  static std::optional<std::string> generalKey(size_t length);

  // Encrypts |data| with AES-CBC/PKCS#7 under the first 16 (or, for |type| 1, 32) bytes of |key|
  // and the 16-byte |iv|; nothing when |iv| is not 16 bytes or |key| is too short.
  static std::optional<std::string> encryptWithData(std::string_view data, std::string_view key,
                                                    std::string_view iv, int type);

  // The reverse of encryptWithData for the same |key|, |iv| and |type|; nothing when |data| does
  // not decrypt to a plaintext whose padding checks out.
  static std::optional<std::string> decryptWithData(std::string_view data, std::string_view key,
                                                    std::string_view iv, int type);

  // RSA-encrypts |data| (PKCS#1 v1.5 padding, chunks of at most block size - 11 bytes, one block
  // each) with the public key in |publicKeyPem|: PEM "PUBLIC KEY" (SubjectPublicKeyInfo, also as
  // bare Base64). Nothing when the key cannot be read (a bare RSAPublicKey, with or without its
  // PEM label, is not read) or a chunk fails; empty data gives an empty result.
  static std::optional<std::string> encryptData(std::string_view data,
                                                std::string_view publicKeyPem);

  // Base64 (RFC 4648 standard alphabet, "=" padding) of |data|. With |wrapWidth| of 4 or more, a
  // CRLF follows every W-th character (W: the width rounded down to a multiple of 4) written by
  // the full three-byte groups, never the final padded group; a smaller width gives one line.
  static std::string base64Encode(std::string_view data, int wrapWidth);

  // Decodes standard padded Base64 |text|; nothing when it holds any character outside the
  // alphabet and its padding (line breaks included) or is not a whole number of groups.
  static std::optional<std::string> base64Decode(std::string_view text);

  // Decodes Base64 |text| skipping every character outside the alphabet, up to the first "=";
  // nothing when the characters left do not form whole bytes.
  static std::optional<std::string> base64DecodeLenient(std::string_view text);

  // Decodes Base64 |text| skipping every character outside the alphabet, "=" included; a single
  // character left after the last whole group is dropped.
  static std::string base64DecodeSkipping(std::string_view text);

 private:
  static std::optional<std::string> cryptWithOperation(bool encrypt, std::string_view data,
                                                       std::string_view key, std::string_view iv,
                                                       int type);
  static size_t keySize(int type) { return type == kAES256 ? 32 : 16; }
};

}  // namespace tenvik
