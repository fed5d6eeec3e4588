#pragma once
// The core's one crypto interface for its local uses: a per-object AES-CBC key for buffers and
// Base64 texts, Base64, random key bytes, RSA public-key encryption and SHA-256 hex digests.
// The session's cipher adapter, the local store and the session manager each own one object.
#include <cstddef>
#include <memory>
#include <string>

namespace tenvik {

// Hash kind of calculateDataHash; the digest is SHA-256 whatever the value.
enum XQHashType : int { XQHashTypeSHA256 = 1 };

// An AES encryptor object that some platforms hand out; none is provided here.
class XQAESEncryptor;

class XQEncryptUtils {
 public:
  XQEncryptUtils() = default;
  XQEncryptUtils(const XQEncryptUtils&) = delete;
  XQEncryptUtils& operator=(const XQEncryptUtils&) = delete;
  virtual ~XQEncryptUtils() = default;

  // Makes a new object with no key and the AES-128 cipher type; the caller owns it.
  static std::unique_ptr<XQEncryptUtils> createInstance();

  // Keeps a copy of |key| (|length| bytes, at least 16 used) and selects AES-128; true.
  virtual bool initAES128cbc(const unsigned char* key, size_t length) = 0;
  // Drops the key (the cipher type stays); true.
  virtual bool unInitAES128cbc() = 0;
  // Keeps a copy of |key| (|length| bytes, at least 32 used) and selects AES-256; true.
  virtual bool initAES256cbc(const unsigned char* key, size_t length) = 0;
  // Drops the key (the cipher type stays); true.
  virtual bool unInitAES256cbc() = 0;
  // Same as initAES128cbc with |key| and |length|: the object then encrypts with AES-128-CBC.
  virtual bool initAES128gcm(const unsigned char* key, size_t length) = 0;
  // Drops the key (the cipher type stays); true.
  virtual bool unInitAES128gcm() = 0;

  // Encrypts |length| bytes at |data| with the key, the cipher type and the fixed initialisation
  // vector into a new |out| of |outLength| bytes; false (outs untouched) without a usable key.
  virtual bool symmetricEncrypt(const unsigned char* data, size_t length,
                                std::unique_ptr<unsigned char[]>& out, size_t& outLength) = 0;
  // Reverses symmetricEncrypt of |length| bytes at |data| into |out| and |outLength|; false
  // (outs untouched) when the data does not decrypt with padding that checks out.
  virtual bool symmetricDecrypt(const unsigned char* data, size_t length,
                                std::unique_ptr<unsigned char[]>& out, size_t& outLength) = 0;

  // Base64 (wrapped at |wrapWidth|) of |text| encrypted with the current key; empty for an empty
  // |text| or when encryption fails.
  virtual std::string aesEncrypt(const std::string& text, int wrapWidth) = 0;
  // As aesEncrypt(text, wrapWidth) after initAES128gcm with |key| of |keyLength| bytes, which
  // stays the object's key; empty for an empty |text|.
  virtual std::string aesEncrypt(const std::string& text, const unsigned char* key,
                                 size_t keyLength, int wrapWidth) = 0;
  // Plaintext of Base64 |text| after initAES128gcm with |key| of |keyLength| bytes (which stays
  // the object's key); empty when |text| is empty or does not decode and decrypt. |wrapWidth| is
  // not used.
  virtual std::string aesDecrypt(const std::string& text, const unsigned char* key,
                                 size_t keyLength, int wrapWidth) = 0;

  // No implementation provides an encryptor: null.
  virtual XQAESEncryptor* getAESEncryptor() { return nullptr; }

  // Base64 of |length| bytes at |data|, a CRLF after every W-th character of the full three-byte
  // groups (W: |wrapWidth| rounded down to a multiple of 4) when |wrapWidth| >= 4.
  static std::string b64Encode(const unsigned char* data, size_t length, int wrapWidth);
  // Decodes standard Base64 |text| into a new |out| of |outLength| bytes; a text with any
  // character outside the alphabet and its padding gives no buffer, length 0 and false.
  static bool b64Decode(const std::string& text, std::unique_ptr<unsigned char[]>& out,
                        size_t& outLength);
  // Fills a new |out| with |length| bytes from the CSPRNG; false, with no buffer, on failure.
  static bool generateSymmetricKey(std::unique_ptr<unsigned char[]>& out, size_t length);
  // Same as generateSymmetricKey(|out|, |length|); a 256-bit key takes 32.
  static bool generateSymmetricKey256(std::unique_ptr<unsigned char[]>& out, size_t length);
  // RSA-encrypts |length| bytes at |data| under the PEM public key |pem| (|pemLength| bytes) into
  // a new |out| of |outLength| bytes; false (outs untouched) when the key or a block fails.
  static bool encryptByRSAPublicKey(const unsigned char* data, size_t length,
                                    const unsigned char* pem, size_t pemLength,
                                    std::unique_ptr<unsigned char[]>& out, size_t& outLength);
  // Writes to |out| the SHA-256 of |length| bytes at |data| as 64 upper-case hexadecimal
  // characters; |type| is ignored. True when |out| is not empty.
  static bool calculateDataHash(const unsigned char* data, size_t length, XQHashType type,
                                std::string& out);
  // calculateDataHash of the bytes of |data|; empty on failure.
  static std::string calculateDataHash(const std::string& data);
};

}  // namespace tenvik
