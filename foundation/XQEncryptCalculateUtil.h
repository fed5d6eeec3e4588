#pragma once
// Names and keys of a user's local databases: the SHA-256 hash name in their file names and the
// 16-byte key with which the local store opens a user's encrypted database.
#include <string>

namespace tenvik {

class XQEncryptUtils;

class XQEncryptCalculateUtil {
 public:
  XQEncryptCalculateUtil() = delete;

  static constexpr size_t kAESKeyLength = 16;

  // The 64 upper-case hex characters of SHA-256 over |user|, the application part of |appKey|
  // (after its last "#") and, when |extra| is not empty, "_" and |extra|. |crypto| is not used.
  static std::string getHashName(const std::string& user, const std::string& appKey,
                                 XQEncryptUtils* crypto, const std::string& extra);

  // Fills |key| (16 bytes) from the UUID text |deviceId| without its "-" (repeated from its start
  // when shorter than 16), each byte XOR-ed with the matching hex character of SHA-256 of |user|.
  // False, leaving |key| alone, when |key| is null or |deviceId| has nothing but "-".
  // |crypto| is not used.
  static bool getAESKey(const std::string& deviceId, const std::string& user, unsigned char* key,
                        XQEncryptUtils* crypto);
};

}  // namespace tenvik
