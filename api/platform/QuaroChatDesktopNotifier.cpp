// The desktop notification adapter over libnotify. Every libnotify call runs on the adapter's own
// thread, whose GLib main context is the thread default there, so the service's signals (the
// click, the close) are dispatched on it too. Calls from the library's threads are posted to that
// context; the adapter's state is touched only on its thread.
#include "quarochat/QuaroChatDesktopNotifier.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "api/utils/QuaroChatLog.h"
#include "foundation/XQUrlOrigin.h"

namespace quarochat {

namespace {

int64_t desktopNotifierNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A local file path as a file URI, each byte outside the unreserved set and "/" escaped.
std::string desktopNotifierFileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

// Opens |url| with the desktop's default application for it; a failure is only logged.
void desktopNotifierOpenWithDesktop(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    quaro::QuaroChatLog::log(std::string("notification URL not opened: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
  }
}

// Whether the notification service reads markup in a body (its "body-markup" capability).
bool desktopNotifierServerReadsMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (cap->data != nullptr && std::string(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// The body as the service shows it: the sender's texts are plain text, so a service that reads
// markup gets them escaped ("<", ">", "&" and quotes shown as written, no links or images).
std::string desktopNotifierBody(const QuaroChatLocalNotification& notification) {
  const std::string text =
      notification.subtitle.empty() ? notification.body : notification.subtitle + "\n" + notification.body;
  if (!desktopNotifierServerReadsMarkup()) return text;
  // The escaping reads UTF-8: what is not is made so first.
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  gchar* escaped = g_markup_escape_text(valid, -1);
  std::string out = escaped != nullptr ? escaped : "";
  g_free(escaped);
  g_free(valid);
  return out;
}

}  // namespace

class QuaroChatDesktopNotifier::Impl : public std::enable_shared_from_this<QuaroChatDesktopNotifier::Impl> {
 public:
  explicit Impl(Options options) : mOptions(std::move(options)) {
    mContext = g_main_context_new();
    mLoop = g_main_loop_new(mContext, FALSE);
  }

  ~Impl() {
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
  }

  // Starts the thread and waits until it reached the session bus; the cause when it could not.
  std::optional<std::string> start() {
    mThread = std::thread([self = shared_from_this()] { self->run(); });
    std::unique_lock<std::mutex> lock(mStartLock);
    mStarted.wait(lock, [&] { return mStartDone; });
    return mStartError;
  }

  // Ends the thread: joined, or let go when called on the thread itself (it then ends on its own,
  // keeping this object alive until it does).
  void stop() {
    post([](Impl& impl) {
      for (auto& [identifier, note] : impl.mShown) g_object_unref(note);
      impl.mShown.clear();
      g_main_loop_quit(impl.mLoop);
    });
    if (!mThread.joinable()) return;
    if (mThread.get_id() == std::this_thread::get_id()) {
      mThread.detach();
    } else {
      mThread.join();
    }
  }

  // Runs |task| on the adapter's thread.
  void post(std::function<void(Impl&)> task) {
    struct Posted {
      std::shared_ptr<Impl> impl;
      std::function<void(Impl&)> task;
    };
    std::lock_guard<std::recursive_mutex> lock(mPostLock);
    // Once the thread drained its context for the last time, nothing would run a task posted.
    if (mClosedForPosts) return;
    auto* posted = new Posted{shared_from_this(), std::move(task)};
    g_main_context_invoke_full(
        mContext, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Posted*>(data);
          p->task(*p->impl);
          return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<Posted*>(data); });
  }

  void show(const QuaroChatLocalNotification& notification) {
    const std::string body = desktopNotifierBody(notification);
    const std::string icon = notification.iconPath.empty() ? std::string() : desktopNotifierFileUri(notification.iconPath);
    const char* iconText = icon.empty() ? nullptr : icon.c_str();
    NotifyNotification* note = nullptr;
    if (auto found = mShown.find(notification.identifier); found != mShown.end()) {
      // The same identifier again replaces the notification shown.
      note = found->second;
      notify_notification_update(note, notification.title.c_str(), body.c_str(), iconText);
      notify_notification_clear_actions(note);
      notify_notification_clear_hints(note);
    } else {
      note = notify_notification_new(notification.title.c_str(), body.c_str(), iconText);
      g_signal_connect(note, "closed", G_CALLBACK(&Impl::onClosed), this);
      mShown.emplace(notification.identifier, note);
    }
    if (iconText != nullptr) notify_notification_set_hint_string(note, "image-path", iconText);
    if (notification.sound) notify_notification_set_hint_string(note, "sound-name", "message-new-instant");
    auto* tap = new TapData{weak_from_this(), notification};
    notify_notification_add_action(note, "default", "Open", &Impl::onAction, tap,
                                   [](gpointer data) { delete static_cast<TapData*>(data); });
    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) {
      quaro::QuaroChatLog::log(std::string("desktop notification not shown: ") + (error ? error->message : "unknown"));
      if (error) g_error_free(error);
      forget(notification.identifier);
      return;
    }
    if (notification.cancelTime) {
      const int64_t delay = *notification.cancelTime - desktopNotifierNowMs();
      scheduleClose(notification.identifier, delay > 0 ? static_cast<guint>(std::min<int64_t>(delay, G_MAXUINT)) : 0);
    }
  }

  void silent(const std::string& extJson) {
    if (mOptions.onSilent) mOptions.onSilent(extJson);
  }

 private:
  struct TapData {
    std::weak_ptr<Impl> impl;
    QuaroChatLocalNotification notification;
  };

  void run() {
    g_main_context_push_thread_default(mContext);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    std::optional<std::string> failure;
    if (bus == nullptr) {
      failure = std::string("no session bus: ") + (error ? error->message : "unknown");
      if (error) g_error_free(error);
    } else {
      // Losing the bus must not end the host's process (GLib's default for the session bus).
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
      if (!notify_is_initted() && !notify_init(mOptions.appName.c_str())) failure = "libnotify did not start";
    }
    {
      std::lock_guard<std::mutex> lock(mStartLock);
      mStartError = failure;
      mStartDone = true;
    }
    mStarted.notify_all();
    if (!failure) g_main_loop_run(mLoop);
    // Runs what is still queued, so nothing posted is left behind.
    {
      std::lock_guard<std::recursive_mutex> lock(mPostLock);
      mClosedForPosts = true;
    }
    while (g_main_context_iteration(mContext, FALSE)) {
    }
    for (auto& [identifier, note] : mShown) g_object_unref(note);
    mShown.clear();
    g_main_context_pop_thread_default(mContext);
  }

  void scheduleClose(const std::string& identifier, guint delayMs) {
    struct Closing {
      std::weak_ptr<Impl> impl;
      std::string identifier;
    };
    GSource* timer = g_timeout_source_new(delayMs);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* closing = static_cast<Closing*>(data);
          if (auto impl = closing->impl.lock()) impl->close(closing->identifier);
          return G_SOURCE_REMOVE;
        },
        new Closing{weak_from_this(), identifier}, [](gpointer data) { delete static_cast<Closing*>(data); });
    g_source_attach(timer, mContext);
    g_source_unref(timer);
  }

  void close(const std::string& identifier) {
    auto found = mShown.find(identifier);
    if (found == mShown.end()) return;  // already closed: nothing to remove
    GError* error = nullptr;
    if (!notify_notification_close(found->second, &error)) {
      quaro::QuaroChatLog::log(std::string("desktop notification not closed: ") + (error ? error->message : "unknown"));
      if (error) g_error_free(error);
    }
    forget(identifier);
  }

  void forget(const std::string& identifier) {
    auto found = mShown.find(identifier);
    if (found == mShown.end()) return;
    g_signal_handlers_disconnect_by_data(found->second, this);
    g_object_unref(found->second);
    mShown.erase(found);
  }

  static void onClosed(NotifyNotification* note, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    for (auto& [identifier, shown] : impl->mShown) {
      if (shown == note) {
        impl->forget(std::string(identifier));
        return;
      }
    }
  }

  static void onAction(NotifyNotification*, char* action, gpointer data) {
    auto* tap = static_cast<TapData*>(data);
    auto impl = tap->impl.lock();
    if (!impl || action == nullptr || std::string(action) != "default") return;
    const QuaroChatLocalNotification notification = tap->notification;
    if (auto pushManager = impl->mOptions.pushManager.lock()) {
      pushManager->reportNotification(notification.reportJson, QuaroChatPushReportAction::Click);
    }
    if (!notification.openUrl.empty()) {
      if (!isOpenableUrl(notification.openUrl)) {
        quaro::QuaroChatLog::log("notification URL not opened: only http and https URLs are");
      } else if (impl->mOptions.openUrl) {
        impl->mOptions.openUrl(notification.openUrl);
      } else {
        desktopNotifierOpenWithDesktop(notification.openUrl);
      }
    }
    if (impl->mOptions.onTap) impl->mOptions.onTap(notification);
  }

  Options mOptions;
  GMainContext* mContext = nullptr;
  GMainLoop* mLoop = nullptr;
  std::thread mThread;
  std::mutex mStartLock;
  std::condition_variable mStarted;
  bool mStartDone = false;
  std::optional<std::string> mStartError;
  std::recursive_mutex mPostLock;
  bool mClosedForPosts = false;
  // The notifications shown and not closed yet, by identifier (adapter thread only).
  std::map<std::string, NotifyNotification*> mShown;
};

QuaroChatResult<std::shared_ptr<QuaroChatDesktopNotifier>> QuaroChatDesktopNotifier::create(Options options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  if (auto failure = impl->start()) {
    impl->stop();
    return QuaroChatError(QuaroChatErrorCode::OperationUnsupported, "Desktop notifications unavailable: " + *failure);
  }
  return std::shared_ptr<QuaroChatDesktopNotifier>(new QuaroChatDesktopNotifier(std::move(impl)));
}

QuaroChatDesktopNotifier::QuaroChatDesktopNotifier(std::shared_ptr<Impl> impl) : mImpl(std::move(impl)) {}

bool QuaroChatDesktopNotifier::isOpenableUrl(const std::string& url) {
  // The scheme and host as the URL parser reads them (lower case; no host, no URL).
  const tenvik::XQUrlOrigin origin = tenvik::XQUrlOrigin::of(url);
  if (!origin.valid() || (origin.scheme != "http" && origin.scheme != "https")) return false;
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

QuaroChatDesktopNotifier::~QuaroChatDesktopNotifier() { mImpl->stop(); }

void QuaroChatDesktopNotifier::xqHandleNotificationContent(const QuaroChatLocalNotification& notification) {
  mImpl->post([notification](Impl& impl) { impl.show(notification); });
}

void QuaroChatDesktopNotifier::xqDidRecivePushSilentMessage(const std::string& extJson) {
  mImpl->post([extJson](Impl& impl) { impl.silent(extJson); });
}

}  // namespace quarochat
