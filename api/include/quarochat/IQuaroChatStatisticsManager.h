#pragma once
// The statistics manager: what a host can read of the message statistics that the library
// records while statistics are switched on in the options (QuaroChatOptions::setEnableStatistics):
// one message's record, and the number and total size of the messages of a time range. Reached
// with QuaroChatClient::statisticsManager(); the client owns it. Every call blocks for a store
// query; logged out, with statistics off or for nothing found the answer is empty or 0.
#include <cstdint>
#include <optional>
#include <string>

#include "quarochat/QuaroChatMessageStatistics.h"

namespace quarochat {

// Which messages a count or size takes.
enum class QuaroChatMessageStatisticsDirection : uint32_t {
  Sent = 0,
  Received = 1,
  Both = 100,
};

// The body type that selects every type.
inline constexpr uint32_t kQuaroChatMessageStatisticsAnyType = 100;

class IQuaroChatStatisticsManager {
 public:
  virtual ~IQuaroChatStatisticsManager() = default;

  // The record of the message |messageId|; none for an empty id or when there is none.
  virtual std::optional<QuaroChatMessageStatistics> getMessageStatisticsById(const std::string& messageId) = 0;
  // The number of messages whose server time lies strictly between |start| and |end| (ms; a
  // negative start counts as 0, an end below 1 as now), of |direction| and body type |type|
  // (kQuaroChatMessageStatisticsAnyType, or any value of 100 or more, for every type); 0 when
  // the end is before the start.
  virtual int64_t getMessageCountWithStart(int64_t start, int64_t end, QuaroChatMessageStatisticsDirection direction,
                                           uint32_t type) = 0;
  // The total size in bytes (message, attachment and thumbnail) of the same selection.
  virtual int64_t getMessageStatisticsSizeWithStart(int64_t start, int64_t end,
                                                    QuaroChatMessageStatisticsDirection direction, uint32_t type) = 0;
};

}  // namespace quarochat
