/*
 * Derives the names and keys of user databases from text, both through XQEncryptUtils' SHA-256 hex
 * digest, so the same inputs give the same result on every start.
 */
#include "foundation/XQEncryptCalculateUtil.h"

#include "foundation/XQEncryptUtils.h"

namespace tenvik {

std::string XQEncryptCalculateUtil::getHashName(const std::string& user, const std::string& appKey,
                                                XQEncryptUtils* /*crypto*/,
                                                const std::string& extra) {
  // An app key reads "organisation#application"; only the application names the files.
  const size_t hash = appKey.rfind('#');
  // User "bob", key "acme#chat" and extra "x" hash "bobchat_x"; an app key without "#" is used
  // whole.
  std::string joined = user + (hash == std::string::npos ? appKey : appKey.substr(hash + 1));
  if (!extra.empty()) joined += "_" + extra;
  return XQEncryptUtils::calculateDataHash(joined);
}

bool XQEncryptCalculateUtil::getAESKey(const std::string& deviceId, const std::string& user,
                                       unsigned char* key, XQEncryptUtils* /*crypto*/) {
  std::string id;
  id.reserve(deviceId.size());
  for (const char c : deviceId) {
    if (c != '-') id.push_back(c);
  }
  if (key == nullptr || id.empty()) return false;
  const std::string digest = XQEncryptUtils::calculateDataHash(user);
  for (size_t i = 0; i < kAESKeyLength; ++i) {
    // The modulo wraps a short id: with 10 characters, byte 10 uses id[0] again. With 32, only the
    // first 16 count.
    key[i] = static_cast<unsigned char>(id[i % id.size()] ^ digest[i]);
  }
  return true;
}

}  // namespace tenvik
