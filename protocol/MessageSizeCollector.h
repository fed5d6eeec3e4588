#pragma once
// Where the protocol client reports the encoded size of every tracked upload of a meta, keyed by
// the meta id. The core's message statistics collector implements it, so a sent message's
// statistics row carries the bytes it took on the wire.
#include <string>

namespace tenvik::protocol {

class MessageSizeCollector {
 public:
  virtual ~MessageSizeCollector() = default;
  // Records the size of `frame`, the encoded frame that carried the meta `msgId` (decimal text);
  // with `onlyKnown` only for an id the collector already has.
  virtual void setMsgSize(const std::string& msgId, const std::string& frame, bool onlyKnown) = 0;
};

}  // namespace tenvik::protocol
