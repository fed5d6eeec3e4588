#pragma once
// An hour and a minute of a daily silent-mode interval, as the public push manager takes and
// returns it. Any values are accepted here; the core checks them when it builds its request.
#include <cstdint>
#include <memory>

#include "api/platform/QuaroChatCoder.h"

namespace quaro {

class QuaroChatSilentModeTime {
 public:
  QuaroChatSilentModeTime() = default;
  // A time of |hours| and |minutes|.
  QuaroChatSilentModeTime(int32_t hours, int32_t minutes) : mHours(hours), mMinutes(minutes) {}

  int32_t hours() const { return mHours; }
  int32_t minutes() const { return mMinutes; }
  void setHours(int32_t hours) { mHours = hours; }
  void setMinutes(int32_t minutes) { mMinutes = minutes; }

  // A new time with the same hours and minutes.
  std::shared_ptr<QuaroChatSilentModeTime> copy() const {
    return std::make_shared<QuaroChatSilentModeTime>(mHours, mMinutes);
  }
  // Writes "hours" and then "minutes" into |coder|.
  void encodeWithCoder(QuaroChatCoder& coder) const;
  // A time read from |coder| ("hours", "minutes"; a missing key reads 0).
  static std::shared_ptr<QuaroChatSilentModeTime> initWithCoder(const QuaroChatCoder& coder);

 private:
  int32_t mHours = 0;
  int32_t mMinutes = 0;
};

}  // namespace quaro
