#pragma once
// The plan of one upload in parts: the resume record, the parts the server already holds, the
// part size and count, which parts are done, and one slot per running part with its own open
// stream on the file. The upload task makes it empty once, fills it for each upload and clears
// it at the upload's end.
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/store/XQUploadInfo.h"

namespace tenvik {

// One part the server already holds.
struct XQPartInfo {
  int partNumber = 0;     // from 1
  int64_t partSize = 0;   // bytes
};

// The slot of one running part. The supervisor and the part task share busy, progress, result
// and finished under the slot's mutex; the part number and size are written by the part task
// alone, and the stream is used by one part task at a time.
class XQPartUploadTaskContext {
 public:
  explicit XQPartUploadTaskContext(int contextNumber) : contextNumber(contextNumber) {}
  XQPartUploadTaskContext(const XQPartUploadTaskContext&) = delete;
  XQPartUploadTaskContext& operator=(const XQPartUploadTaskContext&) = delete;

  const int contextNumber;  // 1 to the thread number of the plan
  std::mutex mutex;
  int busy = 0;  // 1 while a part task holds the slot
  std::ifstream stream;
  int partNumber = 0;
  int64_t partSize = 0;
  int progress = 0;    // percent of the part in hand sent so far
  int64_t result = 0;  // 0 success, else a status or -1
  int finished = 0;    // 1 once the part task has ended
};

// The plan of the current upload; its counts, cursor and part states are used by the
// supervisor's thread only.
class XQUploadTaskContext {
 public:
  XQUploadTaskContext() = default;
  XQUploadTaskContext(const XQUploadTaskContext&) = delete;
  XQUploadTaskContext& operator=(const XQUploadTaskContext&) = delete;

  std::shared_ptr<XQUploadInfo> uploadInfo;
  std::vector<XQPartInfo> uploadedParts;
  std::string filePath;
  int64_t fileSize = 0;
  int64_t partSize = 0;
  int uploadedPartCount = 0;  // parts on the server: those reported plus those finished here
  int totalPartNumber = 0;
  int lastProgress = 0;       // the last percentage reported
  int64_t finalPartSize = 0;
  int nextPartCursor = 0;     // 1-based start of the search for the next part to send
  int threadNumber = 0;       // min(total part number, 4)
  std::vector<int> partStates;  // index part number - 1; 1 once the part is on the server
  std::vector<std::unique_ptr<XQPartUploadTaskContext>> partContexts;
};

}  // namespace tenvik
