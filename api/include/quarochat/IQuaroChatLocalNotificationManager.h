#pragma once
// Local notifications asked for by the service: a command message with the action
// "xq_custom_notification" describes a notification (title, body, icon, sound, badge, the tap
// action, when to remove it); the manager turns it into a QuaroChatLocalNotification value and
// hands it to the host's delegate, which shows it however the host shows notifications (an
// adapter over the desktop notification service is one way). Reached with
// QuaroChatClient::localNotificationManager(); the client owns it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarochat/IQuaroChatPushManager.h"
#include "quarochat/QuaroChatExecutor.h"

namespace quarochat {

// One notification to show.
struct QuaroChatLocalNotification {
  std::string identifier;  // the description's "id", else a fresh UUID
  std::string title;
  std::string subtitle;
  std::string body;  // the content; with the big-text style the big text follows on a new line
  // A PNG file of the downloaded icon, when the description named one that could be fetched
  // (HTTPS only, size-capped) and decoded; empty otherwise.
  std::string iconPath;
  bool sound = false;
  bool vibrate = false;
  std::optional<int64_t> badgeAdd;  // add to the application's badge number
  std::optional<int64_t> badgeSet;  // then set it to this
  std::optional<int64_t> cancelTime;  // ms since 1970: remove the notification then
  std::string openUrl;                // opened when the notification is tapped (the default action)
  std::string operationJson;          // the description's "operation" object, as JSON text
  std::string extJson;                // its "ext" value, as JSON text
  std::string reportJson;             // the message's "report" value, as JSON text
  // Its user information, as JSON text: "xqtype" "xq_custom_localpush" with the "report",
  // "operation" and "ext" values present; what handleXQNotification takes for it.
  std::string userInfoJson;

  friend bool operator==(const QuaroChatLocalNotification&, const QuaroChatLocalNotification&) = default;
};

// Receives what the service asks to show; does nothing by default.
class QuaroChatLocalNotificationDelegate {
 public:
  virtual ~QuaroChatLocalNotificationDelegate() = default;
  // A notification to show now.
  virtual void xqHandleNotificationContent(const QuaroChatLocalNotification& notification) { (void)notification; }
  // A silent description: nothing to show, only its "ext" value (JSON text).
  virtual void xqDidRecivePushSilentMessage(const std::string& extJson) { (void)extJson; }
  // A notification the host reported shown (|tapped| false) or tapped, with its user information
  // (JSON text).
  virtual void xqGetNotificationMessage(const std::string& userInfoJson, bool tapped) {
    (void)userInfoJson;
    (void)tapped;
  }
};

class IQuaroChatLocalNotificationManager {
 public:
  virtual ~IQuaroChatLocalNotificationManager() = default;
  // Starts handing notifications to |delegate| (held weakly), through |executor| or the callback
  // executor; a second call replaces the delegate.
  virtual void launchWithDelegate(const std::weak_ptr<QuaroChatLocalNotificationDelegate>& delegate,
                                  QuaroChatExecutor executor = {}) = 0;
  // The host showed (|action| Arrive) or the user tapped (Click) a notification whose user
  // information is |userInfoJson| (JSON text): a |remote| push's payload, or a local
  // notification's userInfoJson. A notification shown first connects the client again while it
  // is logged in and not connected, as applicationDidReceiveRemoteNotification does. The
  // delegate hears it; a tap on one of the service's (a push with "TPush", a local one of the
  // library's) is reported to the service. Opening the tapped notification's URL is the host's
  // (the "operation" of its user information names it).
  virtual void handleXQNotification(const std::string& userInfoJson, QuaroChatPushReportAction action,
                                    bool remote) = 0;
};

}  // namespace quarochat
