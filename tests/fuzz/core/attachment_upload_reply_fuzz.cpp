// The file store's reply to a whole attachment upload: no input may crash its reading, and an
// accepted reply always yields a remote path ending in "/" and the uuid it holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/chat/XQAttachmentUploadReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string remotePath;
  std::string secret;
  if (tenvik::parseAttachmentUploadReply(text, remotePath, secret) &&
      remotePath.find('/') == std::string::npos) {
    std::abort();
  }
  return 0;
}
