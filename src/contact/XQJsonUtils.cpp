// Readers of the contact service's JSON error replies.
#include "src/contact/XQJsonUtils.h"

#include "foundation/XQJsonReader.h"

namespace tenvik {

// A parse failure is not reported separately, so callers treat a malformed reply like one without
// an exception.
std::string XQJsonUtils::getErrorException(const std::string& response) {
  XQJsonReader::Document document;
  std::string exception;
  if (XQJsonReader::parse(response, document)) XQJsonReader::getString(document.root(), "exception", exception);
  return exception;
}

// Tests presence alone, not the member's type or content; the root is looked at only after parsing
// succeeded.
bool XQJsonUtils::hasMember(const std::string& response, const char* key) {
  XQJsonReader::Document document;
  return XQJsonReader::parse(response, document) && XQJsonReader::member(document.root(), key);
}

}  // namespace tenvik
