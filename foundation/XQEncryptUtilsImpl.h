#pragma once
// The implementation of XQEncryptUtils on the platform crypto (XQEncryptUtil): one AES key and
// cipher type per object, every operation under the object's recursive mutex so that one object
// may be shared by threads.
#include <mutex>
#include <optional>
#include <string>

#include "foundation/XQEncryptUtils.h"

namespace tenvik {
namespace test {
class XQEncryptUtilsImplPeer;
}

class XQEncryptUtilsImpl : public XQEncryptUtils {
 public:
  // Cipher types: 0 AES with a 128-bit key, 1 AES with a 256-bit key.
  static constexpr int kCipherAES128 = 0;
  static constexpr int kCipherAES256 = 1;

  XQEncryptUtilsImpl();
  ~XQEncryptUtilsImpl() override;

  bool initAES128cbc(const unsigned char* key, size_t length) override;
  bool unInitAES128cbc() override;
  bool initAES256cbc(const unsigned char* key, size_t length) override;
  bool unInitAES256cbc() override;
  bool initAES128gcm(const unsigned char* key, size_t length) override;
  bool unInitAES128gcm() override;
  bool symmetricEncrypt(const unsigned char* data, size_t length,
                        std::unique_ptr<unsigned char[]>& out, size_t& outLength) override;
  bool symmetricDecrypt(const unsigned char* data, size_t length,
                        std::unique_ptr<unsigned char[]>& out, size_t& outLength) override;
  std::string aesEncrypt(const std::string& text, int wrapWidth) override;
  std::string aesEncrypt(const std::string& text, const unsigned char* key, size_t keyLength,
                         int wrapWidth) override;
  std::string aesDecrypt(const std::string& text, const unsigned char* key, size_t keyLength,
                         int wrapWidth) override;

 private:
  friend class test::XQEncryptUtilsImplPeer;

  bool setKey(const unsigned char* key, size_t length, int cipherType);
  bool dropKey();
  bool crypt(bool encrypt, const unsigned char* data, size_t length,
             std::unique_ptr<unsigned char[]>& out, size_t& outLength);

  std::recursive_mutex mMutex;
  int mCipherType = kCipherAES128;
  // Fixed for every object and operation: stored values written with it must stay readable.
  const std::string mIv;
  std::optional<std::string> mKey;
};

}  // namespace tenvik
