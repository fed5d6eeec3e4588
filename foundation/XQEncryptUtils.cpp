/*
 * Adapts callers that work with pointers, lengths and owned arrays to the string-based operations
 * of XQEncryptUtil. Inputs are wrapped as views without copying, and results are copied into a new
 * array that the caller owns. Hashing is the exception: it calls OpenSSL directly, and the string
 * form runs through the pointer form.
 */
#include "foundation/XQEncryptUtils.h"

#include <openssl/evp.h>

#include <cstring>
#include <optional>

#include "foundation/XQEncryptUtil.h"
#include "foundation/XQEncryptUtilsImpl.h"

namespace tenvik {
namespace {

std::string_view view(const unsigned char* data, size_t length) {
  // With a length of 0 the pointer is not used, so it may be null.
  return length == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), length);
}

// Hands a byte string to the caller as a new array.
void handOut(const std::string& bytes, std::unique_ptr<unsigned char[]>& out, size_t& outLength) {
  // An empty result still gives a non-null array, of length zero.
  out = std::make_unique<unsigned char[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(out.get(), bytes.data(), bytes.size());
  outLength = bytes.size();
}

}  // namespace

std::unique_ptr<XQEncryptUtils> XQEncryptUtils::createInstance() {
  return std::make_unique<XQEncryptUtilsImpl>();
}

std::string XQEncryptUtils::b64Encode(const unsigned char* data, size_t length, int wrapWidth) {
  return XQEncryptUtil::base64Encode(view(data, length), wrapWidth);
}

bool XQEncryptUtils::b64Decode(const std::string& text, std::unique_ptr<unsigned char[]>& out,
                               size_t& outLength) {
  const std::optional<std::string> bytes = XQEncryptUtil::base64Decode(text);
  if (!bytes) {
    // A failed decode clears both outputs, whereas the key and RSA calls below leave theirs
    // untouched when they fail.
    out.reset();
    outLength = 0;
    return false;
  }
  handOut(*bytes, out, outLength);
  return true;
}

bool XQEncryptUtils::generateSymmetricKey(std::unique_ptr<unsigned char[]>& out, size_t length) {
  std::optional<std::string> bytes = XQEncryptUtil::generalKey(length);
  if (!bytes) return false;
  size_t ignored = 0;
  handOut(*bytes, out, ignored);
  // The caller now has its own copy of the key, so this temporary one is wiped before its memory
  // is released.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return true;
}

bool XQEncryptUtils::generateSymmetricKey256(std::unique_ptr<unsigned char[]>& out, size_t length) {
  // The length passed in decides the key size, not the name: 32 must be given for a 256-bit key.
  return generateSymmetricKey(out, length);
}

bool XQEncryptUtils::encryptByRSAPublicKey(const unsigned char* data, size_t length,
                                           const unsigned char* pem, size_t pemLength,
                                           std::unique_ptr<unsigned char[]>& out,
                                           size_t& outLength) {
  const std::optional<std::string> sealed =
      XQEncryptUtil::encryptData(view(data, length), view(pem, pemLength));
  if (!sealed) return false;
  handOut(*sealed, out, outLength);
  return true;
}

bool XQEncryptUtils::calculateDataHash(const unsigned char* data, size_t length, XQHashType /*type*/,
                                       std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The type argument has no effect; the digest is SHA-256 for each value. Empty input is hashed
  // as empty text, so null data with length 0 works.
  if (EVP_Digest(length ? data : reinterpret_cast<const unsigned char*>(""), length, digest,
                 &digestLength, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(digestLength * 2);
  for (unsigned int i = 0; i < digestLength; ++i) {
    // The high half of the byte comes first, so 0xAF gives "AF"; 32 digest bytes make 64
    // characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  out = std::move(hex);
  return !out.empty();
}

std::string XQEncryptUtils::calculateDataHash(const std::string& data) {
  // Stays empty if hashing fails, as the result of the call is not passed on.
  std::string hex;
  calculateDataHash(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    XQHashTypeSHA256, hex);
  return hex;
}

}  // namespace tenvik
