#pragma once
// One reader of one group message: the acknowledgement's id, the message (when it is known
// here), the reader, the acknowledgement content, the message's read count and the time of the
// acknowledgement. The chat manager makes them from received acknowledgements and from the
// reader lists of the REST server; the listeners receive them.
#include <cstdint>
#include <memory>
#include <string>

namespace tenvik {

class XQMessage;

class XQGroupReadAck {
 public:
  XQGroupReadAck() = default;
  XQGroupReadAck(std::string metaId, std::shared_ptr<XQMessage> message, std::string from, std::string content,
                 int count, int64_t timestamp)
      : mMetaId(std::move(metaId)),
        mMessage(std::move(message)),
        mFrom(std::move(from)),
        mContent(std::move(content)),
        mCount(count),
        mTimestamp(timestamp) {}

  std::string mMetaId;
  std::shared_ptr<XQMessage> mMessage;
  std::string mFrom;
  std::string mContent;
  int mCount = 0;
  int64_t mTimestamp = 0;
};

}  // namespace tenvik
