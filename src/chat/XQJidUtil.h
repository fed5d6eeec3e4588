#pragma once
// The text forms of user addresses ("<appKey>_<user>@<domain>/<resource>") and their parsing
// into the chat protocol's JID; messaging reads senders and receivers with it.
#include <string>

#include "protocol/JID.h"

namespace tenvik {

class XQJidUtil {
 public:
  XQJidUtil() = delete;

  // "<appKey>_<userId>@<domain>".
  static std::string jidFromUserId(const std::string& userId, const std::string& appKey,
                                   const std::string& domain);
  // "<appKey>_<userId>@<domain>/<resource>".
  static std::string jidFromUserId(const std::string& userId, const std::string& appKey,
                                   const std::string& domain, const std::string& resource);
  // The user id inside |jid|: after the first occurrence of |appKey| and the "_" that follows
  // it (from the start when |appKey| does not occur), up to the next "@". Empty for an empty
  // |jid|; |jid| unchanged for an empty |appKey|.
  static std::string userIdFromjid(const std::string& jid, const std::string& appKey);
  // Parses the text form |jid|: resource after the first "/", domain after the first "@" (the
  // |domain| argument wins when not empty), name after |appKey| and its "_" (the JID's app key is
  // then |appKey|; without it the whole rest is the name). An empty name gives an empty JID.
  static protocol::JID jidFromFullString(const std::string& jid, const std::string& appKey,
                                         const std::string& domain);
};

}  // namespace tenvik
