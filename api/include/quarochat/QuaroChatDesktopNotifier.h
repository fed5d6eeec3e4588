#pragma once
// An optional adapter that shows the local notifications the service asks for on the Linux
// desktop, over the freedesktop notification service of the session bus. A host that wants it
// makes one and hands it to the local-notification manager as its delegate:
//
//   auto notifier = QuaroChatDesktopNotifier::create({.appName = "MyChat"});
//   if (notifier) client.localNotificationManager().value()->launchWithDelegate(notifier.value());
//
// Each notification is shown with its title as the summary, its subtitle (when there is one) and
// body as the body, and the downloaded icon as its image. Its default action is the tap: clicking
// the notification reports the click to the service through the push manager, when one is given,
// opens the notification's "open_url" when it is an http or https URL, and calls onTap. A notification with a cancel time is closed at that time; one shown again with
// the same identifier replaces the first. The adapter runs the desktop calls on a thread of its own
// and stops it when destroyed (also from inside onTap).
#include <functional>
#include <memory>
#include <string>

#include "quarochat/IQuaroChatLocalNotificationManager.h"
#include "quarochat/IQuaroChatPushManager.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat {

class QuaroChatDesktopNotifier : public QuaroChatLocalNotificationDelegate {
 public:
  struct Options {
    // The application name the notification service shows.
    std::string appName = "QuaroChat";
    // Called on the adapter's thread when a notification is clicked (its default action).
    std::function<void(const QuaroChatLocalNotification&)> onTap;
    // Called on the adapter's thread with the "ext" value (JSON text) of a silent description.
    std::function<void(const std::string& extJson)> onSilent;
    // Where clicks are reported to the service (held weakly); none when empty.
    std::weak_ptr<IQuaroChatPushManager> pushManager;
    // Opens the "open_url" of a clicked notification, on the adapter's thread; empty: the
    // desktop's default application for the URL. Only http and https URLs reach it: the URL comes
    // from the service, and another scheme could start any handler the desktop has.
    std::function<void(const std::string& url)> openUrl;
  };

  // An adapter connected to the session bus; an error naming the cause when there is no session
  // bus to reach.
  static QuaroChatResult<std::shared_ptr<QuaroChatDesktopNotifier>> create(Options options);

  // Whether a tap may open |url|: an http or https URL (scheme in any case) with a host and
  // without spaces or control characters.
  static bool isOpenableUrl(const std::string& url);

  ~QuaroChatDesktopNotifier() override;
  QuaroChatDesktopNotifier(const QuaroChatDesktopNotifier&) = delete;
  QuaroChatDesktopNotifier& operator=(const QuaroChatDesktopNotifier&) = delete;

  // ---- QuaroChatLocalNotificationDelegate ----
  void xqHandleNotificationContent(const QuaroChatLocalNotification& notification) override;
  void xqDidRecivePushSilentMessage(const std::string& extJson) override;

 private:
  class Impl;

  explicit QuaroChatDesktopNotifier(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> mImpl;
};

}  // namespace quarochat
