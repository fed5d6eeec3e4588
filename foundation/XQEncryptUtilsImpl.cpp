/*
 * Holds one AES key, its cipher type and a fixed initialisation vector, and encrypts or decrypts
 * buffers and Base64 texts with them. Every init method ends in setKey and every unInit method in
 * dropKey; both directions meet in crypt, which hands the state to XQEncryptUtil. A key must be
 * set before symmetricEncrypt, symmetricDecrypt or the aesEncrypt that takes no key.
 */
#include "foundation/XQEncryptUtilsImpl.h"

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/XQEncryptUtil.h"

namespace tenvik {
namespace {

// The fixed initialisation vector: 16 printable bytes shared by every object.
constexpr char kFixedIv[] = "tvk-local-iv-016";
// sizeof counts the closing NUL, so 17 - 1 = 16 must match the block size; a literal of another
// length stops the build.
static_assert(sizeof(kFixedIv) - 1 == XQEncryptUtil::kBlockSize);

// The bytes are overwritten before the string is released, since freeing memory does not clear it.
// An absent key is left as it is.
void wipe(std::optional<std::string>& key) {
  if (key) OPENSSL_cleanse(key->data(), key->size());
  key.reset();
}

}  // namespace

XQEncryptUtilsImpl::XQEncryptUtilsImpl() : mIv(kFixedIv, XQEncryptUtil::kBlockSize) {}

XQEncryptUtilsImpl::~XQEncryptUtilsImpl() { wipe(mKey); }

// Replaces whatever key was set before, so the last init wins whichever method made it. With
// |length| 0 the pointer is not read and an empty key is stored, which crypt still counts as
// present.
bool XQEncryptUtilsImpl::setKey(const unsigned char* key, size_t length, int cipherType) {
  std::lock_guard lock(mMutex);
  wipe(mKey);
  mKey.emplace(length ? reinterpret_cast<const char*>(key) : "", length);
  mCipherType = cipherType;
  return true;
}

bool XQEncryptUtilsImpl::dropKey() {
  std::lock_guard lock(mMutex);
  wipe(mKey);
  return true;
}

bool XQEncryptUtilsImpl::initAES128cbc(const unsigned char* key, size_t length) {
  return setKey(key, length, kCipherAES128);
}
bool XQEncryptUtilsImpl::unInitAES128cbc() { return dropKey(); }
bool XQEncryptUtilsImpl::initAES256cbc(const unsigned char* key, size_t length) {
  return setKey(key, length, kCipherAES256);
}
bool XQEncryptUtilsImpl::unInitAES256cbc() { return dropKey(); }
bool XQEncryptUtilsImpl::initAES128gcm(const unsigned char* key, size_t length) {
  return setKey(key, length, kCipherAES128);
}
bool XQEncryptUtilsImpl::unInitAES128gcm() { return dropKey(); }

// The key, vector and cipher type are read under one lock, so a concurrent init cannot pair a new
// key with an old cipher type. The outs are written only after success.
bool XQEncryptUtilsImpl::crypt(bool encrypt, const unsigned char* data, size_t length,
                               std::unique_ptr<unsigned char[]>& out, size_t& outLength) {
  std::lock_guard lock(mMutex);
  if (!mKey) return false;
  const std::string_view input =
      length ? std::string_view(reinterpret_cast<const char*>(data), length) : std::string_view();
  const std::optional<std::string> result =
      encrypt ? XQEncryptUtil::encryptWithData(input, *mKey, mIv, mCipherType)
              : XQEncryptUtil::decryptWithData(input, *mKey, mIv, mCipherType);
  if (!result) return false;
  out = std::make_unique<unsigned char[]>(result->size());
  if (!result->empty()) std::memcpy(out.get(), result->data(), result->size());
  outLength = result->size();
  return true;
}

bool XQEncryptUtilsImpl::symmetricEncrypt(const unsigned char* data, size_t length,
                                          std::unique_ptr<unsigned char[]>& out,
                                          size_t& outLength) {
  return crypt(true, data, length, out, outLength);
}

bool XQEncryptUtilsImpl::symmetricDecrypt(const unsigned char* data, size_t length,
                                          std::unique_ptr<unsigned char[]>& out,
                                          size_t& outLength) {
  return crypt(false, data, length, out, outLength);
}

std::string XQEncryptUtilsImpl::aesEncrypt(const std::string& text, int wrapWidth) {
  if (text.empty()) return {};
  std::unique_ptr<unsigned char[]> sealed;
  size_t sealedLength = 0;
  if (!symmetricEncrypt(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sealed,
                        sealedLength)) {
    return {};
  }
  return b64Encode(sealed.get(), sealedLength, wrapWidth);
}

std::string XQEncryptUtilsImpl::aesEncrypt(const std::string& text, const unsigned char* key,
                                           size_t keyLength, int wrapWidth) {
  // Returns before the key is set, so an empty text leaves the object's earlier key in place.
  if (text.empty()) return {};
  // One hold across setting the key and using it, so another thread's init cannot slip between.
  std::lock_guard lock(mMutex);
  // This call and the next lock mMutex again on the same thread, which works only because the
  // mutex is recursive.
  initAES128gcm(key, keyLength);
  return aesEncrypt(text, wrapWidth);
}

std::string XQEncryptUtilsImpl::aesDecrypt(const std::string& text, const unsigned char* key,
                                           size_t keyLength, int /*wrapWidth*/) {
  if (text.empty()) return {};
  // The text may be wrapped (aesEncrypt with a wrap width writes CRLF line breaks); the breaks
  // are dropped so that every text aesEncrypt writes reads back.
  std::string unwrapped;
  unwrapped.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') unwrapped.push_back(c);
  }
  std::unique_ptr<unsigned char[]> sealed;
  size_t sealedLength = 0;
  // The result is not checked: a failed decode leaves length 0, and the new key is still set
  // before decryption is tried.
  b64Decode(unwrapped, sealed, sealedLength);
  std::lock_guard lock(mMutex);
  initAES128gcm(key, keyLength);
  std::unique_ptr<unsigned char[]> plain;
  size_t plainLength = 0;
  if (!symmetricDecrypt(sealed.get(), sealedLength, plain, plainLength)) return {};
  std::string result(reinterpret_cast<const char*>(plain.get()), plainLength);
  // |result| already has its own copy, so this buffer is overwritten before it is freed.
  OPENSSL_cleanse(plain.get(), plainLength);
  return result;
}

}  // namespace tenvik
