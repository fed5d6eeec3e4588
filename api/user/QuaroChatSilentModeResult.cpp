// Filling, copying and archiving a silent-mode result.
#include "api/user/QuaroChatSilentModeResult.h"

namespace quaro {
namespace {

// encodeWithCoder and initWithCoder share these keys, so both sides stay in step. Changing a text
// here would keep results archived under the old one from being found.
constexpr char kRemindType[] = "remindType";
constexpr char kExpireTimestamp[] = "expireTimestamp";
constexpr char kStartTime[] = "silentModeStartTime";
constexpr char kEndTime[] = "silentModeEndTime";
constexpr char kConversationID[] = "conversationID";
constexpr char kConversationType[] = "conversationType";
constexpr char kRemindTypeEnabled[] = "isConversationRemindTypeEnabled";

// An unset time yields a null coder instead of an archived 0:00, and decodedTime turns a null
// coder back into an unset time.
std::shared_ptr<QuaroChatCoder> encodedTime(const std::shared_ptr<QuaroChatSilentModeTime>& time) {
  if (!time) return nullptr;
  auto coder = std::make_shared<QuaroChatCoder>();
  time->encodeWithCoder(*coder);
  return coder;
}

std::shared_ptr<QuaroChatSilentModeTime> decodedTime(const std::shared_ptr<QuaroChatCoder>& coder) {
  return coder ? QuaroChatSilentModeTime::initWithCoder(*coder) : nullptr;
}

}  // namespace

// A null item changes nothing. An interval end that the item lacks is not written either, so a
// result filled earlier keeps the time it had.
void QuaroChatSilentModeResult::dateWithCorePtr(const std::shared_ptr<tenvik::XQSilentModeItem>& item) {
  if (!item) return;
  setConversationID(item->conversationId);
  setConversationType(item->conversationType);
  setExpireTimestamp(static_cast<double>(item->expireTimestamp));
  // This call also sets the enabled flag, so the flag needs no line of its own here.
  setRemindType(changeToOCRemindType(item->remindType));
  if (item->silentModeStartTime) {
    setSilentModeStartTime(std::make_shared<QuaroChatSilentModeTime>(item->silentModeStartTime->hours,
                                                                     item->silentModeStartTime->minutes));
  }
  if (item->silentModeEndTime) {
    setSilentModeEndTime(std::make_shared<QuaroChatSilentModeTime>(item->silentModeEndTime->hours,
                                                                   item->silentModeEndTime->minutes));
  }
}

// Maps the core's value to the public scale and records in the flag whether it was a known one. AT
// gives 1 with the flag true; an unknown value gives 0 with the flag false. Since ALL gives 0 too,
// only the flag tells the two apart.
long QuaroChatSilentModeResult::changeToOCRemindType(int32_t coreType) {
  setIsConversationRemindTypeEnabled(true);
  switch (coreType) {
    case tenvik::XQPushConfigs::ALL:
      return 0;
    case tenvik::XQPushConfigs::AT:
      return 1;
    case tenvik::XQPushConfigs::NONE:
      return 2;
    default:
      setIsConversationRemindTypeEnabled(false);
      return 0;
  }
}

// The remind type is already on the public scale, so it is carried over with its flag and must not
// go through changeToOCRemindType, which expects a core value.
std::shared_ptr<QuaroChatSilentModeResult> QuaroChatSilentModeResult::copy() const {
  auto result = std::make_shared<QuaroChatSilentModeResult>();
  result->setExpireTimestamp(mExpireTimestamp);
  result->setRemindType(mRemindType);
  result->setSilentModeStartTime(mSilentModeStartTime);
  result->setSilentModeEndTime(mSilentModeEndTime);
  result->setConversationID(mConversationID);
  result->setConversationType(mConversationType);
  result->setIsConversationRemindTypeEnabled(mIsConversationRemindTypeEnabled);
  return result;
}

void QuaroChatSilentModeResult::encodeWithCoder(QuaroChatCoder& coder) const {
  // The narrowing loses nothing for the values 0 to 2 that changeToOCRemindType returns.
  coder.encodeInt32(static_cast<int32_t>(mRemindType), kRemindType);
  coder.encodeDouble(mExpireTimestamp, kExpireTimestamp);
  coder.encodeObject(encodedTime(mSilentModeStartTime), kStartTime);
  coder.encodeObject(encodedTime(mSilentModeEndTime), kEndTime);
  coder.encodeString(mConversationID, kConversationID);
  coder.encodeInt32(static_cast<int32_t>(mConversationType), kConversationType);
  coder.encodeBool(mIsConversationRemindTypeEnabled, kRemindTypeEnabled);
}

// Reads each key with the counterpart of the call that wrote it; a field added to one method needs
// its match in the other and in copy.
std::shared_ptr<QuaroChatSilentModeResult> QuaroChatSilentModeResult::initWithCoder(const QuaroChatCoder& coder) {
  auto result = std::make_shared<QuaroChatSilentModeResult>();
  result->setRemindType(coder.decodeInt32(kRemindType));
  result->setExpireTimestamp(coder.decodeDouble(kExpireTimestamp));
  result->setSilentModeStartTime(decodedTime(coder.decodeObject(kStartTime)));
  result->setSilentModeEndTime(decodedTime(coder.decodeObject(kEndTime)));
  // An archive without a conversation id gives an empty one.
  result->setConversationID(coder.decodeString(kConversationID).value_or(std::string()));
  result->setConversationType(coder.decodeInt32(kConversationType));
  // The flag comes from the archive because a remind type of 0 alone cannot show whether it was
  // set.
  result->setIsConversationRemindTypeEnabled(coder.decodeBool(kRemindTypeEnabled));
  return result;
}

}  // namespace quaro
