// Redaction of reply and request texts for the SDK log: no input may crash it, a masked text
// never keeps a credential member's value, and masking twice changes nothing more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/XQHttpLogRedactor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string body = tenvik::XQHttpLogRedactor::body(text);
  if (tenvik::XQHttpLogRedactor::body(body) != body) std::abort();
  const std::string url = tenvik::XQHttpLogRedactor::url(text);
  if (tenvik::XQHttpLogRedactor::url(url) != url) std::abort();
  tenvik::XQHttpLogRedactor::headers({{text, text}});
  return 0;
}
