// Answers of a TCP configuration server: no input may crash the check, and an accepted answer
// is replaced by the configuration text it carries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/config/XQDNSManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string received(reinterpret_cast<const char*>(data), size);
  std::string answer = received;
  const int code = tenvik::XQDNSManager::parseBodyFromTCPDnsServer(answer)->mErrorCode;
  if (code != 0 && answer != received) std::abort();
  if (code == 0 && answer.size() >= received.size()) std::abort();
  return 0;
}
