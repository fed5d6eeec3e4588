#pragma once
// The silent mode of the account or of one conversation as the server answers it, made from the
// core's silent-mode item and handed to the host by the public push manager.
#include <cstdint>
#include <memory>
#include <string>

#include "api/platform/QuaroChatCoder.h"
#include "api/user/QuaroChatSilentModeTime.h"
#include "src/message/XQPushConfigs.h"

namespace quaro {

class QuaroChatSilentModeResult {
 public:
  QuaroChatSilentModeResult() = default;

  // Fills the result from the core item |item| (nothing for a null item): conversation id and
  // type, expiry, remind type (with its enabled flag), and new times for those the item has.
  void dateWithCorePtr(const std::shared_ptr<tenvik::XQSilentModeItem>& item);
  // The API remind type of the core remind type |coreType|: 1, 2, 3 give 0, 1, 2 and mark the
  // remind type enabled; any other value (the server default 0 too) gives 0 and marks it not.
  long changeToOCRemindType(int32_t coreType);

  // A new result with the same seven values; the two time objects are shared, not copied.
  std::shared_ptr<QuaroChatSilentModeResult> copy() const;
  // Writes every value into |coder| in a fixed order; absent times are left out.
  void encodeWithCoder(QuaroChatCoder& coder) const;
  // A result read from |coder|; missing keys read as zero, false, empty or none.
  static std::shared_ptr<QuaroChatSilentModeResult> initWithCoder(const QuaroChatCoder& coder);

  double expireTimestamp() const { return mExpireTimestamp; }
  long remindType() const { return mRemindType; }
  std::shared_ptr<QuaroChatSilentModeTime> silentModeStartTime() const { return mSilentModeStartTime; }
  std::shared_ptr<QuaroChatSilentModeTime> silentModeEndTime() const { return mSilentModeEndTime; }
  const std::string& conversationID() const { return mConversationID; }
  long conversationType() const { return mConversationType; }
  bool isConversationRemindTypeEnabled() const { return mIsConversationRemindTypeEnabled; }

  void setExpireTimestamp(double value) { mExpireTimestamp = value; }
  void setRemindType(long value) { mRemindType = value; }
  void setSilentModeStartTime(std::shared_ptr<QuaroChatSilentModeTime> value) {
    mSilentModeStartTime = std::move(value);
  }
  void setSilentModeEndTime(std::shared_ptr<QuaroChatSilentModeTime> value) { mSilentModeEndTime = std::move(value); }
  void setConversationID(const std::string& value) { mConversationID = value; }
  void setConversationType(long value) { mConversationType = value; }
  void setIsConversationRemindTypeEnabled(bool value) { mIsConversationRemindTypeEnabled = value; }

 private:
  double mExpireTimestamp = 0;
  long mRemindType = 0;
  std::shared_ptr<QuaroChatSilentModeTime> mSilentModeStartTime;
  std::shared_ptr<QuaroChatSilentModeTime> mSilentModeEndTime;
  std::string mConversationID;
  long mConversationType = 0;
  bool mIsConversationRemindTypeEnabled = false;
};

}  // namespace quaro
