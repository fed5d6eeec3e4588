#pragma once
// The public statistics manager: the read side of the message statistics that the core records.
// It keeps no state; it asks the shared client's login state and reaches the core statistics
// manager through the getter the client gives it, on every call and on the caller's thread.
#include <functional>
#include <memory>

#include "api/IQuaroChatStatisticsManager.h"
#include "src/store/XQStatisticsManagerInterface.h"

namespace quaro {

class QuaroChatStatisticsManager : public IQuaroChatStatisticsManager {
 public:
  // The core client's statistics manager, asked on each call; may answer null.
  using CoreManagerGetter = std::function<std::shared_ptr<tenvik::XQStatisticsManagerInterface>()>;

  // A manager reaching the core through |coreManager|.
  explicit QuaroChatStatisticsManager(CoreManagerGetter coreManager) : mCoreManager(std::move(coreManager)) {}
  QuaroChatStatisticsManager(const QuaroChatStatisticsManager&) = delete;
  QuaroChatStatisticsManager& operator=(const QuaroChatStatisticsManager&) = delete;

  std::shared_ptr<QuaroChatMessageStatistics> getMessageStatisticsById(const std::string& messageId) override;
  int64_t getMessageCountWithStart(int64_t start, int64_t end, unsigned long direction, unsigned long type) override;
  int64_t getMessageStatisticsSizeWithStart(int64_t start, int64_t end, unsigned long direction,
                                            unsigned long type) override;

 private:
  // The core manager when the shared client is logged in and the client has one, else null.
  std::shared_ptr<tenvik::XQStatisticsManagerInterface> coreManager() const;

  CoreManagerGetter mCoreManager;
};

}  // namespace quaro
