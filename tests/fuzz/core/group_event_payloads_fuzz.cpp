// Payloads of group events: arbitrary bytes as the JSON text of an uploaded shared file. Nothing
// may crash, and a record is made only with an id, a name, an owner and a creation time.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/XQGroupManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<tenvik::XQMucSharedFile> file = tenvik::XQGroupManager::sharedFileFromJsonString(text);
  if (file && (file->mFileId.empty() || file->mFileName.empty() || file->mFileOwner.empty() || file->mCreateTime == 0)) {
    std::abort();
  }
  return 0;
}
