/*
 * Keeps one symmetric session key and encrypts and decrypts text with it by two routes. The
 * symmetricEncrypt and symmetricDecrypt pair works through cipher_ and holds lock_ for the whole
 * call, while the GCM pair copies the key under the lock and then drives OpenSSL directly without
 * it. initSymmetricEncrypt has to run first, because type_ decides whether a call encrypts, passes
 * its input through or gives nothing. encryptByRSAPublicKey wraps the key held at that moment, so
 * a later init makes an earlier wrapped key stale.
 */
#include "src/session/XQCryptoAdapter.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "foundation/XQEncryptUtil.h"
#include "foundation/XQLog.h"

namespace tenvik {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer borrows the string's own buffer, so it is valid only while that string lives and is
// not changed.
const unsigned char* bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

XQCryptoAdapter::XQCryptoAdapter() : cipher_(XQEncryptUtils::createInstance()) {}

// cipher_ is still alive in the destructor body, so its context can be ended and the key wiped
// before the members go.
XQCryptoAdapter::~XQCryptoAdapter() { unInitSymmetricEncrypt(); }

// Each copy of the key wipes itself, so a snapshot leaves no key bytes behind on any return path
// of the GCM methods.
XQCryptoAdapter::KeyState::~KeyState() { OPENSSL_cleanse(key.data(), key.size()); }

// Only type 3 copies the key, since the GCM methods are its only users. The lock is released on
// return, so long encryptions run side by side and do not hold up a new key.
XQCryptoAdapter::KeyState XQCryptoAdapter::snapshot() const {
  std::lock_guard guard(lock_);
  KeyState state;
  state.type = type_;
  if (type_ == 3) state.key = key_;
  return state;
}

// type_ is set before the key exists. If key generation fails at type 3, the GCM methods then find
// a key that is not 32 bytes long and return empty text instead of passing the plain text through.
bool XQCryptoAdapter::initSymmetricEncrypt(int encryptType) {
  std::lock_guard guard(lock_);
  unInitLocked();
  type_ = encryptType;
  if (encryptType < 1 || encryptType > 3) return true;
  keyLength_ = encryptType == 1 ? 16 : 32;
  std::unique_ptr<unsigned char[]> key;
  if (!XQEncryptUtils::generateSymmetricKey(key, static_cast<size_t>(keyLength_))) {
    keyLength_ = 0;
    return false;
  }
  key_.assign(reinterpret_cast<char*>(key.get()), static_cast<size_t>(keyLength_));
  // unique_ptr only frees its buffer, so the second copy of the key is wiped by hand.
  OPENSSL_cleanse(key.get(), static_cast<size_t>(keyLength_));
  switch (encryptType) {
    case 1: return cipher_->initAES128cbc(bytes(key_), key_.size());
    case 2: return cipher_->initAES256cbc(bytes(key_), key_.size());
    // Type 3 hands its key to cipher_ as well, but symmetricGCMEncrypt and symmetricGCMDecrypt
    // work from key_ alone.
    default: return cipher_->initAES128gcm(bytes(key_), key_.size());
  }
}

bool XQCryptoAdapter::unInitSymmetricEncrypt() {
  std::lock_guard guard(lock_);
  return unInitLocked();
}

// The caller must hold lock_. The mutex is not recursive, so initSymmetricEncrypt has to use this
// instead of the public method. type_ must still name the old type here, because it selects which
// cipher is ended.
bool XQCryptoAdapter::unInitLocked() {
  bool result = true;
  switch (type_) {
    case 1: result = cipher_->unInitAES128cbc(); break;
    case 2: result = cipher_->unInitAES256cbc(); break;
    case 3: result = cipher_->unInitAES128gcm(); break;
    default: break;
  }
  // Wiping comes before clear(), which only sets the length to zero and would leave the key bytes
  // in the buffer.
  OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
  keyLength_ = 0;
  type_ = 0;
  return result;
}

std::string XQCryptoAdapter::symmetricEncrypt(const std::string& plain) {
  std::lock_guard guard(lock_);
  if (type_ <= 0) return {};
  std::unique_ptr<unsigned char[]> out;
  size_t length = 0;
  if (!cipher_->symmetricEncrypt(bytes(plain), plain.size(), out, length)) return {};
  return XQEncryptUtils::b64Encode(out.get(), length, 0);
}

std::string XQCryptoAdapter::symmetricDecrypt(const std::string& cipher) {
  std::lock_guard guard(lock_);
  // Without a type the text is taken as never encrypted and handed back, whereas symmetricEncrypt
  // gives empty text in that state.
  if (type_ < 1) return cipher;
  std::unique_ptr<unsigned char[]> decoded;
  size_t decodedLength = 0;
  std::unique_ptr<unsigned char[]> plain;
  size_t plainLength = 0;
  if (!XQEncryptUtils::b64Decode(cipher, decoded, decodedLength) ||
      !cipher_->symmetricDecrypt(decoded.get(), decodedLength, plain, plainLength)) {
    XQLog::error() << "symmetricDecrypt fail: ";
    return {};
  }
  XQLog::debug() << "symmetricDecrypt OK: " << static_cast<long long>(plainLength);
  // The length is passed explicitly because the plain bytes may contain zeros, at which a C string
  // would end.
  return std::string(reinterpret_cast<char*>(plain.get()), plainLength);
}

// Each character uses two random bytes, the first choosing the class and the second the character.
// The bytes 4 and 27 give 4 % 3 = 1 and 27 % 26 = 1, so 'B'; 9 and 17 give class 0 and 17 % 9 = 8,
// so '8'.
std::string XQCryptoAdapter::makeIv() {
  // Upper-case letters, lower-case letters and the digits 0 to 8, as the server expects.
  unsigned char random[2 * kIvLength];
  if (RAND_bytes(random, sizeof random) != 1) return {};
  std::string iv(kIvLength, '\0');
  for (size_t i = 0; i < kIvLength; ++i) {
    const unsigned draw = random[2 * i + 1];
    switch (random[2 * i] % 3) {
      case 1: iv[i] = static_cast<char>('A' + draw % 26); break;
      case 2: iv[i] = static_cast<char>('a' + draw % 26); break;
      default: iv[i] = static_cast<char>('0' + draw % 9); break;
    }
  }
  return iv;
}

std::string XQCryptoAdapter::symmetricGCMEncrypt(const std::string& plain, std::string& tag,
                                                 std::string& iv) {
  const KeyState state = snapshot();
  if (state.type != 3) return plain;
  const std::string& key = state.key;
  if (key.size() != 32) return {};  // no key was made for this type
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::string freshIv = makeIv();
  if (!context || freshIv.empty()) return {};
  // The caller's iv is written only once a context and a fresh IV exist. Reusing an IV under the
  // same key would break GCM, so one is drawn for every call.
  iv = freshIv;
  // Encrypted and Base64-encoded a slice at a time: a large payload is not held a third time as
  // raw cipher bytes. A slice is a multiple of 3 bytes, so the slices' texts join without padding.
  constexpr size_t kSliceBytes = 3 * 16 * 1024;
  std::string text;
  // Base64 turns each started group of 3 bytes into 4 characters: 5 bytes give (5 + 2) / 3 * 4 =
  // 8.
  text.reserve((plain.size() + 2) / 3 * 4);
  std::string slice(std::min(kSliceBytes, plain.size()), '\0');
  int length = 0;
  int finished = 0;
  int result = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
               EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                                   static_cast<int>(iv.size()), nullptr) == 1 &&
               EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
               EVP_EncryptUpdate(context.get(), nullptr, &length,
                                 reinterpret_cast<const unsigned char*>(kGcmAad),
                                 static_cast<int>(kGcmAadLength)) == 1;
  // A full slice is 49152 bytes and becomes 65536 characters. A plain text of 100000 bytes runs as
  // 49152, 49152 and 1696, and only the last slice may need padding.
  for (size_t at = 0; result == 1 && at < plain.size(); at += kSliceBytes) {
    const size_t count = std::min(kSliceBytes, plain.size() - at);
    // GCM is a stream mode: every byte put in comes out at once.
    result = EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(slice.data()), &length,
                               bytes(plain) + at, static_cast<int>(count)) == 1 &&
             static_cast<size_t>(length) == count;
    if (result == 1) text += XQEncryptUtil::base64Encode(std::string_view(slice.data(), count), 0);
  }
  // For GCM this step yields no more cipher bytes but completes the tag, so the tag can be read
  // only after it.
  if (result) result = EVP_EncryptFinal_ex(context.get(), nullptr, &finished);
  unsigned char tagBytes[kTagLength] = {0};
  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tagBytes);
  tag.assign(reinterpret_cast<char*>(tagBytes), kTagLength);
  if (result != 1) {
    XQLog::error() << "symmetricGCMEncrypt fail: " << result;
    return {};
  }
  XQLog::debug() << "symmetricGCMEncrypt OK: " << static_cast<long long>(text.size());
  return text;
}

std::string XQCryptoAdapter::symmetricGCMDecrypt(const std::string& cipher,
                                                 const std::string& tag, const std::string& iv) {
  const KeyState state = snapshot();
  if (state.type != 3) return cipher;
  const std::string& key = state.key;
  if (key.size() != 32) return {};  // no key was made for this type
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context) return {};
  // The decoded cipher is decrypted in place: a large frame is not held a third time. Only a
  // whole tag is checked: GCM would accept a prefix of the tag, and a tag of a few bytes is
  // forged by trying.
  std::optional<std::string> decoded;
  // An empty IV or a tag of any length but 16 leaves decoded unset, and the cipher is not started.
  if (!iv.empty() && tag.size() == kTagLength) decoded = XQEncryptUtil::base64Decode(cipher);
  if (!decoded) {
    XQLog::error() << "symmetricDecrypt fail: " << 0;
    return {};
  }
  std::string& out = *decoded;
  // The OpenSSL control call takes a non-const pointer, so the tag is passed as a copy.
  std::string expectedTag = tag;
  int length = 0;
  int result =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(kGcmAad),
                        static_cast<int>(kGcmAadLength)) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                        reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                          static_cast<int>(expectedTag.size()), expectedTag.data()) == 1;
  // The tag is compared here. Until this succeeds, out holds unverified bytes, which must not be
  // returned or acted on.
  if (result) result = EVP_DecryptFinal_ex(context.get(), nullptr, &length);
  if (result != 1) {
    XQLog::error() << "symmetricDecrypt fail: " << result;
    return {};
  }
  // out is a reference, so returning it without the move would copy the whole payload.
  return std::move(out);
}

std::string XQCryptoAdapter::encryptByRSAPublicKey(const std::string& publicKey) {
  std::lock_guard guard(lock_);
  // keyLength_ is 0 both before a key is made and after key generation failed, so an empty key is
  // not wrapped. The lock stays held so that key_ cannot change during the call.
  if (keyLength_ <= 0 || publicKey.empty()) return {};
  std::unique_ptr<unsigned char[]> sealed;
  size_t length = 0;
  if (!XQEncryptUtils::encryptByRSAPublicKey(bytes(key_), key_.size(), bytes(publicKey),
                                             publicKey.size(), sealed, length)) {
    return {};
  }
  return XQEncryptUtils::b64Encode(sealed.get(), length, 0);
}

}  // namespace tenvik
