// Log masking and URL decoding on arbitrary text: no input may crash them, masking never changes
// a line's length and only ever turns characters into '*'.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"

namespace {

void checkMasked(const std::string& line, const std::string& masked) {
  if (masked.size() != line.size()) std::abort();
  for (size_t i = 0; i < line.size(); ++i) {
    if (masked[i] != line[i] && masked[i] != '*') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  checkMasked(line, tenvik::XQLog::maskingMessage(line));
  for (const char* key : {"appkey", "app_key", "from", "domain", "uuid", "Other"}) {
    checkMasked(line, tenvik::XQLog::convertMessage(line, key, size % 7));
  }
  if (tenvik::XQStringUtil::urlDecode(line).size() > line.size()) std::abort();
  return 0;
}
