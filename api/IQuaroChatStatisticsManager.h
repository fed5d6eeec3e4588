#pragma once
// What the host can read of the message statistics that the library records while statistics
// are switched on in the options: one message's record, and the number and total size of the
// messages in a time range. Every call blocks for a store query; nothing is reported as an error.
#include <cstdint>
#include <memory>
#include <string>

#include "api/QuaroChatMessageStatistics.h"

namespace quaro {

class IQuaroChatStatisticsManager {
 public:
  virtual ~IQuaroChatStatisticsManager() = default;

  // The record of the message |messageId|, or null (no login, empty id, statistics off, none).
  virtual std::shared_ptr<QuaroChatMessageStatistics> getMessageStatisticsById(const std::string& messageId) = 0;
  // The number of messages whose server time lies strictly between |start| and |end| (ms; a
  // negative start counts as 0, an end below 1 as now), of |direction| (0 sent, 1 received, 100 or
  // more both) and body |type| (a core body type, 100 or more any); 0 when the end is before the
  // start or nobody is logged in.
  virtual int64_t getMessageCountWithStart(int64_t start, int64_t end, unsigned long direction,
                                           unsigned long type) = 0;
  // The total size in bytes of the same selection.
  virtual int64_t getMessageStatisticsSizeWithStart(int64_t start, int64_t end, unsigned long direction,
                                                    unsigned long type) = 0;
};

}  // namespace quaro
