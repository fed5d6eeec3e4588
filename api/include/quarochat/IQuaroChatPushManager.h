#pragma once
// The push manager: how pushes of the user's messages look (display style and name), the push
// options the server keeps, silent modes (do-not-disturb) of the account and of single
// conversations, the preferred notification language and the push template. Reached with
// QuaroChatClient::pushManager(); the client owns it. Each non-blocking form calls its
// completion exactly once on the callback executor, with an error when the library shut down or
// the manager is gone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatConversationType.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat {

class QuaroChatConversation;

enum class QuaroChatPushDisplayStyle : int32_t {
  SimpleBanner = 0,    // "You have a new message"
  MessageSummary = 1,  // the sender and the message text
};

// Which messages notify.
enum class QuaroChatPushRemindType : int32_t {
  All = 0,
  MentionOnly = 1,
  None = 2,
};

// What a silent-mode request sets.
enum class QuaroChatSilentModeParamType : int32_t {
  RemindType = 0,
  Duration = 1,
  Interval = 2,
};

// An hour and a minute of a daily silent interval.
struct QuaroChatSilentModeTime {
  int32_t hours = 0;
  int32_t minutes = 0;

  friend bool operator==(const QuaroChatSilentModeTime&, const QuaroChatSilentModeTime&) = default;
};

// One silent-mode request: the field that paramType names is sent. The server refuses durations
// above 10080 minutes and hours or minutes out of range (205).
struct QuaroChatSilentModeParam {
  QuaroChatSilentModeParamType paramType = QuaroChatSilentModeParamType::RemindType;
  int32_t silentModeDuration = 0;  // minutes (Duration)
  QuaroChatPushRemindType remindType = QuaroChatPushRemindType::All;  // (RemindType)
  std::optional<QuaroChatSilentModeTime> silentModeStartTime;         // (Interval)
  std::optional<QuaroChatSilentModeTime> silentModeEndTime;           // (Interval)
};

// The silent mode of the account or of one conversation as the server holds it.
struct QuaroChatSilentModeResult {
  double expireTimestamp = 0;  // ms since 1970 when a silent duration ends; 0: none
  QuaroChatPushRemindType remindType = QuaroChatPushRemindType::All;
  std::optional<QuaroChatSilentModeTime> silentModeStartTime;
  std::optional<QuaroChatSilentModeTime> silentModeEndTime;
  std::string conversationID;
  QuaroChatConversationType conversationType = QuaroChatConversationType::Chat;
  // Whether the conversation has a remind type of its own (else it follows the account's).
  bool isConversationRemindTypeEnabled = false;

  friend bool operator==(const QuaroChatSilentModeResult&, const QuaroChatSilentModeResult&) = default;
};

// The user's push settings as last read from the server.
struct QuaroChatPushOptions {
  std::string displayName;
  QuaroChatPushDisplayStyle displayStyle = QuaroChatPushDisplayStyle::SimpleBanner;
  std::vector<std::string> ignoredGroupIds;
  std::vector<std::string> ignoreUIds;

  friend bool operator==(const QuaroChatPushOptions&, const QuaroChatPushOptions&) = default;
};

// What a notification report tells the service about a notification.
enum class QuaroChatPushReportAction : int32_t {
  Arrive = 0,  // it reached the device
  Click = 1,   // the user tapped it
};

class IQuaroChatPushManager {
 public:
  using Completion = std::function<void(std::optional<QuaroChatError>)>;
  using TextCompletion = std::function<void(QuaroChatResult<std::string>)>;
  using OptionsCompletion = std::function<void(QuaroChatResult<QuaroChatPushOptions>)>;
  using SilentModeCompletion = std::function<void(QuaroChatResult<QuaroChatSilentModeResult>)>;
  using SilentModesCompletion =
      std::function<void(QuaroChatResult<std::map<std::string, QuaroChatSilentModeResult>>)>;

  virtual ~IQuaroChatPushManager() = default;

  // ---- Display and options (201 "Not login" while logged out) ----

  [[nodiscard]] virtual std::optional<QuaroChatError> updatePushDisplayStyle(QuaroChatPushDisplayStyle style) = 0;
  virtual void updatePushDisplayStyle(QuaroChatPushDisplayStyle style, Completion completion) = 0;
  // Sends nothing when |name| is the name the options already hold. The completion gets |name|.
  [[nodiscard]] virtual std::optional<QuaroChatError> updatePushDisplayName(const std::string& name) = 0;
  virtual void updatePushDisplayName(const std::string& name, TextCompletion completion) = 0;
  // Reads the options from the server and keeps them as pushOptions().
  virtual QuaroChatResult<QuaroChatPushOptions> getPushOptionsFromServerWithError() = 0;
  virtual void getPushNotificationOptionsFromServerWithCompletion(OptionsCompletion completion) = 0;
  // The options as last read (empty before the first read).
  virtual QuaroChatPushOptions pushOptions() = 0;

  // ---- Silent modes ----

  virtual void setSilentModeForAll(const QuaroChatSilentModeParam& param, SilentModeCompletion completion) = 0;
  virtual void getSilentModeForAllWithCompletion(SilentModeCompletion completion) = 0;
  virtual void setSilentModeForConversation(const std::string& conversationId, QuaroChatConversationType type,
                                            const QuaroChatSilentModeParam& param,
                                            SilentModeCompletion completion) = 0;
  virtual void getSilentModeForConversation(const std::string& conversationId, QuaroChatConversationType type,
                                            SilentModeCompletion completion) = 0;
  // The conversation follows the account's remind type again.
  virtual void clearRemindTypeForConversation(const std::string& conversationId, QuaroChatConversationType type,
                                              SilentModeCompletion completion) = 0;
  // The silent modes of a list of 1 to 20 conversations, by conversation id. A list that is empty
  // or holds more than 20 entries (a conversation listed twice counts twice) fails at once, on
  // the caller's thread, with 205 "Illegal argument"; null entries and conversations without an
  // id are skipped.
  virtual void getSilentModeForConversations(
      const std::vector<std::shared_ptr<QuaroChatConversation>>& conversations,
      SilentModesCompletion completion) = 0;
  // Refreshes the silent modes of every conversation the library holds.
  virtual void syncSilentModeConversationsFromServerCompletion(Completion completion) = 0;

  // ---- Language and template ----

  virtual void setPreferredNotificationLanguage(const std::string& languageCode, Completion completion) = 0;
  virtual void getPreferredNotificationLanguageCompletion(TextCompletion completion) = 0;
  virtual void setPushTemplate(const std::string& templateName, Completion completion) = 0;
  virtual void getPushTemplate(TextCompletion completion) = 0;

  // ---- Notification reports ----

  // Tells the service that a notification arrived or was tapped. |notificationJson| is the
  // notification's payload (JSON text): when it holds a "TPush" object, that object's fields are
  // reported, else the whole payload under "report". Needs no login and has no completion: the
  // reports go out one after another in the order given, and a failure (an action other than the
  // two named ones included) only reaches the log.
  virtual void reportNotification(const std::string& notificationJson, QuaroChatPushReportAction action) = 0;
};

}  // namespace quarochat
