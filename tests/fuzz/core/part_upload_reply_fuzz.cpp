// The replies of the part-upload REST requests (start, part, list, completion) and the remote
// path made from a completion's uri: no input may crash them, a start reply is accepted only
// with a positive part size, and a list reply never yields a part the text does not hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/upload/XQUploadTask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string uuid;
  int64_t lower = 0;
  int64_t upper = 0;
  if (tenvik::XQUploadTask::ParseInitReply(text, uuid, lower, upper) && lower <= 0) std::abort();
  int number = 0;
  int64_t partSize = 0;
  tenvik::XQUploadTask::ParsePartReply(text, number, partSize);
  std::string uri;
  std::string secret;
  if (tenvik::XQUploadTask::ParseCompleteReply(text, uri, secret)) tenvik::XQUploadTask::RebuildRemotePath(uri);
  std::vector<tenvik::XQPartInfo> parts;
  tenvik::XQUploadTask::ParseUploadedParts(text, parts);
  if (parts.size() > size) std::abort();
  tenvik::XQUploadTask::RebuildRemotePath(text);
  return 0;
}
