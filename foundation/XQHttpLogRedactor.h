#pragma once
// Hides credentials in the texts that the REST layer writes to the SDK log (the curl line of a
// failed request and the "Rest Error" lines): authorization headers, and every header, JSON
// member, form field or URL query field whose name speaks of a token, password or secret.
#include <map>
#include <string>

namespace tenvik {

class XQHttpLogRedactor {
 public:
  // The text that stands in for a hidden value.
  static constexpr const char* kMask = "***";

  // Whether a header, member or field named |name| carries a credential (case-insensitive).
  static bool isSensitiveName(const std::string& name);
  // |value| of the header |name|, or the mask when the header carries a credential.
  static std::string headerValue(const std::string& name, const std::string& value);
  // |headers| as one compact JSON object for the log, credentials masked.
  static std::string headers(const std::map<std::string, std::string>& headers);
  // |body| with the credential values masked: a JSON text keeps its shape (members at any
  // depth); any other text is masked as form fields ("a=1&b=2"), whatever characters it holds.
  // Masking a masked text changes nothing.
  static std::string body(const std::string& body);
  // |url| with the values of credential query fields masked.
  static std::string url(const std::string& url);
};

}  // namespace tenvik
