// Redaction of reply and request texts for the SDK log: no input may crash it, a masked text
// never keeps a credential's value (a JSON member at any depth, or a form field, also one on a
// line of its own), and masking twice changes nothing more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/XQHttpLogRedactor.h"
#include "foundation/XQJsonReader.h"

namespace {

using tenvik::XQHttpLogRedactor;

// Whether every credential member of |value|, at any depth, holds the mask.
bool membersMasked(const rapidjson::Value& value) {
  if (value.IsObject()) {
    for (const auto& member : value.GetObject()) {
      if (XQHttpLogRedactor::isSensitiveName(tenvik::XQJsonReader::text(member.name))) {
        if (!member.value.IsString() || tenvik::XQJsonReader::text(member.value) != XQHttpLogRedactor::kMask) {
          return false;
        }
      } else if (!membersMasked(member.value)) {
        return false;
      }
    }
  } else if (value.IsArray()) {
    for (const auto& element : value.GetArray()) {
      if (!membersMasked(element)) return false;
    }
  }
  return true;
}

// Whether every "name=value" that starts a field or a line of a field of |text|, and whose name
// speaks of a credential, has the mask for the rest of its field.
bool fieldsMasked(const std::string& text) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(at, end - at);
    for (size_t line = 0; line < field.size();) {
      size_t lineEnd = field.find_first_of("\r\n", line);
      if (lineEnd == std::string::npos) lineEnd = field.size();
      const size_t equals = field.find('=', line);
      if (equals != std::string::npos && equals < lineEnd &&
          XQHttpLogRedactor::isSensitiveName(field.substr(line, equals - line))) {
        if (field.substr(equals + 1) != XQHttpLogRedactor::kMask) return false;
        break;
      }
      line = field.find_first_not_of("\r\n", lineEnd);
      if (line == std::string::npos) break;
    }
    if (end == text.size()) break;
    at = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string body = XQHttpLogRedactor::body(text);
  if (XQHttpLogRedactor::body(body) != body) std::abort();
  tenvik::XQJsonReader::Document document;
  if (tenvik::XQJsonReader::parse(body, document) ? !membersMasked(document.root()) : !fieldsMasked(body)) {
    std::abort();
  }
  const std::string url = XQHttpLogRedactor::url(text);
  if (XQHttpLogRedactor::url(url) != url) std::abort();
  XQHttpLogRedactor::headers({{text, text}});
  return 0;
}
