/*
 * Makes process-wide increasing message ids from one shared atomic and writes a message's two user
 * names into an already open JSON object.
 */
#include "src/message/XQMessagePrivate.h"

#include "foundation/XQConstants.h"
#include "foundation/XQTimeUtil.h"
#include "foundation/XQUtil.h"
#include "src/message/XQMessage.h"

namespace tenvik {

std::atomic<int64_t> XQMessagePrivate::sLastSequence{0};

std::string XQMessagePrivate::generateMessageId() {
  const int64_t now = XQTimeUtil::intTimestamp();
  const int64_t first = now * 1000;
  int64_t last = sLastSequence.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // With now = 5, first is 5000; if last is already 5999, next becomes 6000, borrowing from
    // millisecond 6. A failed exchange reloads last, so next is computed afresh.
    next = last < first ? first : last + 1;
  } while (!sLastSequence.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return XQTimeUtil::strTimestamp(next * 10 + XQUtil::getRandom(10));
}

void XQMessagePrivate::encode(XQJsonWriter& writer) {
  const std::string from = mMessage->from();
  const std::string to = mMessage->to();
  writer.Key(ATTR_FROM);
  writer.String(from.c_str(), static_cast<rapidjson::SizeType>(from.size()));
  writer.Key(ATTR_TO);
  writer.String(to.c_str(), static_cast<rapidjson::SizeType>(to.size()));
}

}  // namespace tenvik
