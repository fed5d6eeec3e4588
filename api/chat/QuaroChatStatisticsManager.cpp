/*
 * Answers statistics queries by passing them to the core statistics manager. Each query first goes
 * through coreManager(), which yields null unless the client is logged in and a manager is
 * available, and then checks its own arguments; a query stopped at either point gives nullopt or 0
 * without a search. A single record is copied field by field into a public value, while the count
 * and size searches return the core's number as it is.
 */
#include "api/chat/QuaroChatStatisticsManager.h"

#include "api/utils/QuaroChatStringUtil.h"
#include "src/store/XQMessageStatistics.h"

namespace quaro {

namespace qc = quarochat;

std::shared_ptr<tenvik::XQStatisticsManagerInterface> QuaroChatStatisticsManager::coreManager() const {
  // Both getters are tested before they are called, since calling an empty std::function throws.
  // The login question comes first, so the core is not asked for its manager while logged out.
  if (!mIsLoggedIn || !mIsLoggedIn() || !mCoreManager) return nullptr;
  return mCoreManager();
}

std::optional<qc::QuaroChatMessageStatistics> QuaroChatStatisticsManager::getMessageStatisticsById(
    const std::string& messageId) {
  const auto manager = coreManager();
  if (!manager || messageId.empty()) return std::nullopt;
  const std::shared_ptr<tenvik::XQMessageStatistics> record = manager->findMessageStatistics(messageId);
  if (!record) return std::nullopt;
  qc::QuaroChatMessageStatistics statistics;
  statistics.messageId = QuaroChatStringUtil::stdToNSString(record->msgId());
  statistics.from = QuaroChatStringUtil::stdToNSString(record->from());
  statistics.to = QuaroChatStringUtil::stdToNSString(record->to());
  statistics.type = record->msgType();
  statistics.chatType = record->chatType();
  statistics.direction = record->msgDirection();
  statistics.messageSize = static_cast<uint64_t>(record->msgSize());
  statistics.attachmentSize = static_cast<uint64_t>(record->attachmentSize());
  statistics.thumbnailSize = static_cast<uint64_t>(record->thumbnailSize());
  statistics.timestamp = static_cast<uint64_t>(record->timestamp());
  return statistics;
}

namespace {

// A selection value for the core: every value of 100 or more selects everything, so it goes on as
// 100 (a large value cut to the core's 32-bit field could otherwise turn into one kind).
int statisticsSelection(uint32_t value) { return value >= 100 ? 100 : static_cast<int>(value); }

}  // namespace

// The public selectors take the direction before the type; the core takes the type first.
int64_t QuaroChatStatisticsManager::getMessageCountWithStart(int64_t start, int64_t end,
                                                             qc::QuaroChatMessageStatisticsDirection direction,
                                                             uint32_t type) {
  const auto manager = coreManager();
  // Only a reversed range is refused; start equal to end still goes to the core.
  if (!manager || end < start) return 0;
  // Both selections are plain ints, so swapped arguments would still compile. Type 2 goes on as 2
  // and type 250 as 100.
  return manager->searchMsgStatisticsNumber(start, end, statisticsSelection(type),
                                            statisticsSelection(static_cast<uint32_t>(direction)));
}

int64_t QuaroChatStatisticsManager::getMessageStatisticsSizeWithStart(int64_t start, int64_t end,
                                                                      qc::QuaroChatMessageStatisticsDirection direction,
                                                                      uint32_t type) {
  const auto manager = coreManager();
  if (!manager || end < start) return 0;
  return manager->searchMsgStatisticsSize(start, end, statisticsSelection(type),
                                          statisticsSelection(static_cast<uint32_t>(direction)));
}

}  // namespace quaro
