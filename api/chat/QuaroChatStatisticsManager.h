#pragma once
// The statistics manager behind IQuaroChatStatisticsManager: the read side of the message
// statistics that the core records. It keeps no state; on every call, on the caller's thread, it
// asks whether the client is logged in and reaches the core statistics manager through the
// getters the client gives it.
#include <functional>
#include <memory>

#include "quarochat/IQuaroChatStatisticsManager.h"
#include "src/store/XQStatisticsManagerInterface.h"

namespace quaro {

class QuaroChatStatisticsManager final : public quarochat::IQuaroChatStatisticsManager {
 public:
  // The core client's statistics manager, asked on each call; may answer null.
  using CoreManagerGetter = std::function<std::shared_ptr<tenvik::XQStatisticsManagerInterface>()>;

  // A manager reaching the core through |coreManager| while |isLoggedIn| says so.
  QuaroChatStatisticsManager(CoreManagerGetter coreManager, std::function<bool()> isLoggedIn)
      : mCoreManager(std::move(coreManager)), mIsLoggedIn(std::move(isLoggedIn)) {}
  QuaroChatStatisticsManager(const QuaroChatStatisticsManager&) = delete;
  QuaroChatStatisticsManager& operator=(const QuaroChatStatisticsManager&) = delete;

  std::optional<quarochat::QuaroChatMessageStatistics> getMessageStatisticsById(const std::string& messageId) override;
  int64_t getMessageCountWithStart(int64_t start, int64_t end, quarochat::QuaroChatMessageStatisticsDirection direction,
                                   uint32_t type) override;
  int64_t getMessageStatisticsSizeWithStart(int64_t start, int64_t end,
                                            quarochat::QuaroChatMessageStatisticsDirection direction,
                                            uint32_t type) override;

 private:
  // The core manager when the client is logged in and has one, else null.
  std::shared_ptr<tenvik::XQStatisticsManagerInterface> coreManager() const;

  CoreManagerGetter mCoreManager;
  std::function<bool()> mIsLoggedIn;
};

}  // namespace quaro
