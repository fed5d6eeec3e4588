// Archiving of a silent-mode time.
#include "api/user/QuaroChatSilentModeTime.h"

namespace quaro {

void QuaroChatSilentModeTime::encodeWithCoder(QuaroChatCoder& coder) const {
  // The keys must match those initWithCoder reads, since a missing key reads as 0 there.
  coder.encodeInt32(mHours, "hours");
  coder.encodeInt32(mMinutes, "minutes");
}

std::shared_ptr<QuaroChatSilentModeTime> QuaroChatSilentModeTime::initWithCoder(const QuaroChatCoder& coder) {
  // Nothing is range-checked, so an hour of 25 comes back as 25.
  return std::make_shared<QuaroChatSilentModeTime>(coder.decodeInt32("hours"), coder.decodeInt32("minutes"));
}

}  // namespace quaro
