// What a stream cache tells its writer: the bytes waiting in its sending queue changed.
#pragma once

#include <cstdint>

namespace quaro::kvt {

class StreamCacheVisitor {
 public:
  virtual ~StreamCacheVisitor() = default;
  // The queued bytes changed by |delta| since the last report.
  virtual void OnQueueingBytesUpdated(int64_t delta) = 0;
};

}  // namespace quaro::kvt
