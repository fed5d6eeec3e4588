/*
 * Joins app key, user id, domain and resource into an address by plain concatenation, without
 * escaping, and takes such text apart again by searching for the app key, the "@" and the "/",
 * answering text that holds no name with an empty result rather than an error.
 */
#include "src/chat/XQJidUtil.h"

namespace tenvik {

std::string XQJidUtil::jidFromUserId(const std::string& userId, const std::string& appKey,
                                     const std::string& domain) {
  return appKey + "_" + userId + "@" + domain;
}

std::string XQJidUtil::jidFromUserId(const std::string& userId, const std::string& appKey,
                                     const std::string& domain, const std::string& resource) {
  return jidFromUserId(userId, appKey, domain) + "/" + resource;
}

std::string XQJidUtil::userIdFromjid(const std::string& jid, const std::string& appKey) {
  if (jid.empty()) return {};
  if (appKey.empty()) return jid;
  // With the app key "org#app", the text "org#app_bob@host" gives found 0 and start 0 + 7 + 1 = 8,
  // so the result is "bob".
  const size_t found = jid.find(appKey);
  // Skips the app key and the "_" of the text form.
  const size_t start = found == std::string::npos ? 0 : found + appKey.size() + 1;
  // Text that ends right at the app key puts start one past its length, where substr would throw.
  if (start >= jid.size()) return {};
  const size_t at = jid.find('@', start);
  return jid.substr(start, at == std::string::npos ? std::string::npos : at - start);
}

protocol::JID XQJidUtil::jidFromFullString(const std::string& jid, const std::string& appKey,
                                           const std::string& domain) {
  if (jid.empty()) return protocol::JID(std::string());
  std::string rest = jid;
  std::string resource;
  // The resource is cut off first, so that an "@" inside it is not taken for the start of the
  // domain.
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    resource = rest.substr(slash + 1);
    rest.resize(slash);
  }
  std::string jidDomain = domain;
  if (const size_t at = rest.find('@'); at != std::string::npos) {
    if (jidDomain.empty()) jidDomain = rest.substr(at + 1);
    // The text's own domain leaves the name part even when the argument has won.
    rest.resize(at);
  }
  std::string name;
  std::string jidAppKey;
  if (appKey.empty()) {
    // Without an app key the text form has no prefix to skip but a bare "_" separator.
    name = !rest.empty() && rest[0] == '_' ? rest.substr(1) : rest;
  } else if (const size_t found = rest.find(appKey); found != std::string::npos) {
    const size_t start = found + appKey.size() + 1;
    name = start < rest.size() ? rest.substr(start) : std::string();
    jidAppKey = appKey;
  } else {
    name = rest;
  }
  if (name.empty()) return protocol::JID(std::string());
  return protocol::JID(name, jidAppKey, jidDomain, resource);
}

}  // namespace tenvik
