#include "api/QuaroChatStatisticsManager.h"

#include "api/QuaroChatLoginState.h"

namespace quaro {

std::shared_ptr<tenvik::XQStatisticsManagerInterface> QuaroChatStatisticsManager::coreManager() const {
  if (!QuaroChatLoginState::isLoggedIn() || !mCoreManager) return nullptr;
  return mCoreManager();
}

std::shared_ptr<QuaroChatMessageStatistics> QuaroChatStatisticsManager::getMessageStatisticsById(
    const std::string& messageId) {
  const auto manager = coreManager();
  if (!manager || messageId.empty()) return nullptr;
  std::shared_ptr<tenvik::XQMessageStatistics> record = manager->findMessageStatistics(messageId);
  return record ? QuaroChatMessageStatistics::initWithCorePtr(std::move(record)) : nullptr;
}

namespace {

// A selection value for the core's 32-bit field. Every value of 100 or more selects everything, so
// it goes on as 100: a large value cut to 32 bits could otherwise turn into one kind or direction.
int selection(unsigned long value) { return value >= 100 ? 100 : static_cast<int>(value); }

}  // namespace

// The public selectors take the direction before the type; the core takes the type first.
int64_t QuaroChatStatisticsManager::getMessageCountWithStart(int64_t start, int64_t end, unsigned long direction,
                                                             unsigned long type) {
  const auto manager = coreManager();
  if (!manager || end < start) return 0;
  return manager->searchMsgStatisticsNumber(start, end, selection(type), selection(direction));
}

int64_t QuaroChatStatisticsManager::getMessageStatisticsSizeWithStart(int64_t start, int64_t end,
                                                                      unsigned long direction, unsigned long type) {
  const auto manager = coreManager();
  if (!manager || end < start) return 0;
  return manager->searchMsgStatisticsSize(start, end, selection(type), selection(direction));
}

}  // namespace quaro
