#pragma once
// One silent-mode request of the public push manager: which setting it carries (remind type,
// duration or daily interval) and that setting's value. The push manager turns it into the
// core's request; the values are checked there.
#include <cstdint>
#include <memory>

#include "api/user/QuaroChatSilentModeTime.h"

namespace quaro {

class QuaroChatSilentModeParam {
 public:
  // Which setting a request carries.
  enum QuaroChatSilentModeParamType : long {
    QuaroChatSilentModeParamTypeRemindType = 0,
    QuaroChatSilentModeParamTypeDuration = 1,
    QuaroChatSilentModeParamTypeInterval = 2,
  };
  // Which messages notify, on the conversation scale.
  enum QuaroChatPushRemindType : long {
    QuaroChatPushRemindTypeAll = 0,
    QuaroChatPushRemindTypeMentionOnly = 1,
    QuaroChatPushRemindTypeNone = 2,
  };

  // A request carrying the setting |paramType|.
  explicit QuaroChatSilentModeParam(long paramType) : mParamType(paramType) {}

  long paramType() const { return mParamType; }

  int32_t silentModeDuration = 0;  // minutes of silence (duration)
  long remindType = QuaroChatPushRemindTypeAll;  // 0 all, 1 mentions only, 2 none (remind type)
  std::shared_ptr<QuaroChatSilentModeTime> silentModeStartTime;  // start of the daily interval
  std::shared_ptr<QuaroChatSilentModeTime> silentModeEndTime;    // end of the daily interval

 private:
  long mParamType;
};

}  // namespace quaro
