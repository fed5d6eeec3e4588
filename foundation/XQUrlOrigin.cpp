/*
 * Lets libcurl split a URL and keeps three of its parts in lower case, so that origins compare as
 * plain text.
 */
#include "foundation/XQUrlOrigin.h"

#include <cctype>
#include <utility>

#include <curl/curl.h>

namespace tenvik {

XQUrlOrigin XQUrlOrigin::of(const std::string& url) {
  XQUrlOrigin origin;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    const std::pair<CURLUPart, std::string*> parts[] = {
        {CURLUPART_SCHEME, &origin.scheme}, {CURLUPART_HOST, &origin.host}, {CURLUPART_PORT, &origin.port}};
    for (const auto& [part, target] : parts) {
      char* value = nullptr;
      // CURLU_DEFAULT_PORT supplies the scheme's own port when the URL names none, such as 443 for
      // https; a part that cannot be read stays empty.
      if (curl_url_get(parsed, part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) continue;
      for (const char* c = value; *c != '\0'; ++c) {
        target->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
      }
      curl_free(value);
    }
  }
  curl_url_cleanup(parsed);
  // Clearing the host too makes valid() false, so a partial origin equals no other.
  if (origin.scheme.empty() || origin.port.empty()) origin = XQUrlOrigin();
  return origin;
}

}  // namespace tenvik
