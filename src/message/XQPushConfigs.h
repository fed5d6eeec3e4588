#pragma once
// The value records of the push settings: the user's push display settings as the server keeps
// them (XQPushConfigs), one silent-mode request (XQSilentModeParam), an hour and minute of a
// silent-mode interval (XQSilentModeTime) and a silent-mode result (XQSilentModeItem). The push
// manager reads and writes them; conversations keep the remind-type scale. They take no lock and
// do no I/O: one thread fills a record, afterwards it is only read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQMap.h"

namespace tenvik {

class XQPushConfigs {
 public:
  // An integer style code the server defines; stored and sent unchanged (the API passes 0 or 1).
  using XQPushDisplayStyle = int;

  // When pushes are held back.
  enum XQPushNoDisturbStatus : int {
    NO_DISTURB_ALL_DAY = 0,   // the whole day (the server's hours 0 to 24)
    NO_DISTURB_HOURS = 1,     // between the start hour and the end hour
    NO_DISTURB_OFF = 2,       // never (default)
  };

  // Which messages of the user or of one conversation notify.
  enum XQPushRemindType : int32_t {
    DEFAULT = 0,  // none of its own: a conversation follows the user-level setting ("DEFAULT")
    ALL = 1,      // every message ("ALL")
    AT = 2,       // only messages that mention the user ("AT")
    NONE = 3,     // nothing ("NONE")
  };

  XQPushConfigs() = default;
  virtual ~XQPushConfigs() = default;

  // Reads the reply to the user's push-configuration request, |text|: a new record with the
  // settings of the first element of "entities" (the defaults when there is none), or null when
  // |text| is empty or not a JSON object.
  static std::shared_ptr<XQPushConfigs> pushConfigsFromString(const std::string& text);

  // The settings to send when the configuration is updated, in their server keys: the display
  // name (when set), the style (when not negative), the no-disturb switch and, while it is on,
  // the hours (when both lie in 0 to 24 and differ). Ignored users and groups are not included.
  XQMap<std::string, XQAttributeValue> toParametersWithoutIgnoredGroupIds() const;

  void setDisplayName(const std::string& name) { mDisplayName = name; }
  std::string getDisplayName() const { return mDisplayName; }
  void setDisplayStyle(XQPushDisplayStyle style) { mDisplayStyle = style; }
  XQPushDisplayStyle getDisplayStyle() const { return mDisplayStyle; }
  void setDisplayStatus(XQPushNoDisturbStatus status) { mDisplayStatus = status; }
  XQPushNoDisturbStatus getDisplayStatus() const { return mDisplayStatus; }
  void setNoDisturbingStartHour(int hour) { mNoDisturbingStartHour = hour; }
  int getNoDisturbingStartHour() const { return mNoDisturbingStartHour; }
  void setNoDisturbingEndHour(int hour) { mNoDisturbingEndHour = hour; }
  int getNoDisturbingEndHour() const { return mNoDisturbingEndHour; }
  void setIgnoreUIds(const std::vector<std::string>& ids) { mIgnoreUIds = ids; }
  std::vector<std::string> getIgnoreUIds() const { return mIgnoreUIds; }
  void setIgnoredGroupIds(const std::vector<std::string>& ids) { mIgnoredGroupIds = ids; }
  std::vector<std::string> getIgnoredGroupIds() const { return mIgnoredGroupIds; }

 private:
  std::string mDisplayName;
  XQPushDisplayStyle mDisplayStyle = 0;
  XQPushNoDisturbStatus mDisplayStatus = NO_DISTURB_OFF;
  int mNoDisturbingStartHour = -1;
  int mNoDisturbingEndHour = -1;
  std::vector<std::string> mIgnoreUIds;
  std::vector<std::string> mIgnoredGroupIds;
};

// An hour and a minute of a daily silent-mode interval.
class XQSilentModeTime {
 public:
  XQSilentModeTime() = default;
  XQSilentModeTime(int hours, int minutes) : hours(hours), minutes(minutes) {}
  virtual ~XQSilentModeTime() = default;

  // Whether |value| is a usable hour (|isHour|: 0 to 24) or minute (0 to 60); negative fails.
  static bool timeDataIegal(bool isHour, int value);

  int hours = 0;
  int minutes = 0;
};

// One silent-mode request; the caller fills the field that |paramType| names.
class XQSilentModeParam {
 public:
  // Which setting a request carries.
  enum XQSilentModeParamType : int {
    REMIND_TYPE = 0,
    DURATION = 1,
    INTERVAL = 2,
  };

  XQSilentModeParam() = default;
  virtual ~XQSilentModeParam() = default;

  int paramType = REMIND_TYPE;
  int silentModeDuration = 0;  // minutes of silence (DURATION)
  XQPushConfigs::XQPushRemindType remindType = XQPushConfigs::DEFAULT;  // (REMIND_TYPE)
  std::shared_ptr<XQSilentModeTime> silentModeStartTime;  // start of the daily interval (INTERVAL)
  std::shared_ptr<XQSilentModeTime> silentModeEndTime;    // end of the daily interval (INTERVAL)
};

// The silent mode of the user or of one conversation as the server answers it.
class XQSilentModeItem {
 public:
  // Clears every field and then sets the defaults of resultDefaultData().
  XQSilentModeItem();
  virtual ~XQSilentModeItem() = default;

  // Sets the expiry and the remind type to 0 and both times to new times of 0:00; leaves the
  // conversation id and type alone.
  void resultDefaultData();

  int64_t expireTimestamp = 0;  // the server's "ignoreDuration"
  XQPushConfigs::XQPushRemindType remindType = XQPushConfigs::DEFAULT;
  std::shared_ptr<XQSilentModeTime> silentModeStartTime;
  std::shared_ptr<XQSilentModeTime> silentModeEndTime;
  std::string conversationId;  // the user's own name for a user-level result
  int conversationType = 0;    // XQConversationType; the producer always sets it
};

}  // namespace tenvik
