// The desktop notification adapter against a real session bus that the test starts
// (dbus-daemon) and a small notification service on it that records the Notify calls, closes on
// request and can send a click: a command message from the loopback chat service reaches the bus
// as a notification, a click reaches onTap and is reported to the service, and the notification
// is closed at its cancel time; an icon goes as the image, and the same identifier replaces.
#include "quarochat/QuaroChat.h"
#include "quarochat/QuaroChatDesktopNotifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keyvalue.pb.h"
#include "messagebody.pb.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/api/utils/LoopbackClientOptions.h"
#include "tests/api/utils/NotificationCommand.h"

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;

// A session bus of the test's own, on a socket in a scratch folder.
class ScratchSessionBus {
 public:
  // The daemon prints its address and then its process id on standard output, and the two reads
  // rely on that order. If it cannot start, the address stays empty or the id stays 0, and
  // started() reports false.
  explicit ScratchSessionBus(const std::string& folder) {
    const std::string command = "dbus-daemon --session --fork --nosyslog --address=unix:path=" + folder +
                                "/bus --print-address=1 --print-pid=1 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[512];
    if (fgets(line, sizeof(line), out) != nullptr) mAddress = trimmed(line);
    if (fgets(line, sizeof(line), out) != nullptr) mPid = std::atoi(trimmed(line).c_str());
    // The daemon forks into the background, so closing the pipe waits only for the launching
    // command and not for the bus itself.
    pclose(out);
  }
  ~ScratchSessionBus() {
    // The check matters because kill() with process id 0 would signal the test's whole process
    // group.
    if (mPid > 0) kill(mPid, SIGTERM);
  }
  bool started() const { return !mAddress.empty() && mPid > 0; }
  const std::string& address() const { return mAddress; }

 private:
  // fgets keeps the line ending, which would otherwise become part of the address.
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  std::string mAddress;
  int mPid = 0;
};

// The argument types must agree with the format strings in onCall(). GDBus checks incoming calls
// against this description, so a change to Notify here needs the same change where its parameters
// are unpacked.
constexpr char kNotificationsXml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// The notification service: owns org.freedesktop.Notifications on the bus and records each call.
class RecordingNotificationService {
 public:
  // One recorded Notify call. The id is the one the service answered with, and only hints whose
  // value is a string are kept.
  struct Notify {
    uint32_t id = 0;
    uint32_t replacesId = 0;
    std::string appIcon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> stringHints;
  };

  // Starts the service thread and blocks until it has finished its setup, whether or not that
  // worked. The caller therefore has to check owned() before relying on the service.
  explicit RecordingNotificationService(const std::string& address) {
    mThread = std::thread([this, address] { run(address); });
    std::unique_lock<std::mutex> lock(mMutex);
    // The condition is tested before waiting, so a thread that became ready first is not missed.
    mChanged.wait(lock, [&] { return mReady; });
  }
  ~RecordingNotificationService() {
    // The loop is asked to quit from within its own context. The thread then closes the connection
    // and frees the loop and context itself, and so has to be joined before the members go away.
    g_main_context_invoke(mContext, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, mLoop);
    mThread.join();
  }
  // Needs no lock after construction: the thread writes the flag before it sets mReady under the
  // mutex, and the constructor waits for that.
  bool owned() const { return mOwned; }

  // The count is the total since the service started, not the number of new calls. The wait ends
  // with false after 15 seconds.
  bool waitForNotifies(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, 15s, [&] { return mNotifies.size() >= count; });
  }
  // Closed ids are kept, so a notification that was closed before this call is found at once.
  bool waitForClosed(uint32_t id) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, 15s, [&] { return std::find(mClosed.begin(), mClosed.end(), id) != mClosed.end(); });
  }
  std::vector<Notify> notifies() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNotifies;
  }
  // What the service says it can do from now on.
  void setCapabilities(std::vector<std::string> capabilities) {
    // onCall() copies the list under the same mutex, so a request sees either the old list or the
    // new one, never a mixture.
    std::lock_guard<std::mutex> lock(mMutex);
    mCapabilities = std::move(capabilities);
  }
  // The user clicks notification |id|.
  void click(uint32_t id) {
    // The signal goes out without a named receiver, as a broadcast. Its second value must match
    // the key of an action offered in the Notify call, here "default".
    g_dbus_connection_emit_signal(mConnection, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    // Emitting only queues the message, while flushing waits until it has been written to the bus.
    g_dbus_connection_flush_sync(mConnection, nullptr, nullptr);
  }

 private:
  void run(const std::string& address) {
    mContext = g_main_context_new();
    mLoop = g_main_loop_new(mContext, FALSE);
    // GDBus delivers the calls for a registered object to the context that was the thread's
    // default at registration. This therefore has to come before the registration, or onCall()
    // would not run in this thread's loop.
    g_main_context_push_thread_default(mContext);
    mConnection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    if (mConnection != nullptr && node != nullptr) {
      static const GDBusInterfaceVTable vtable = {&RecordingNotificationService::onCall, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that finds the name
      // also finds the object behind it.
      g_dbus_connection_register_object(mConnection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          mConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        mOwned = answer == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    {
      // Set even when the connection or the name failed. Otherwise the constructor would wait
      // forever and no test could report the failure.
      std::lock_guard<std::mutex> lock(mMutex);
      mReady = true;
    }
    mChanged.notify_all();
    g_main_loop_run(mLoop);
    // Reached only after the destructor has quit the loop. The connection is closed while its
    // context still exists, and the context is released last.
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (mConnection != nullptr) {
      g_dbus_connection_close_sync(mConnection, nullptr, nullptr);
      g_object_unref(mConnection);
    }
    g_main_context_pop_thread_default(mContext);
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
  }

  // Runs on the service thread for each method call and shares its records with the test thread
  // through mMutex. Each branch must answer the invocation exactly once, or the caller is left
  // waiting until its timeout.
  static void onCall(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<RecordingNotificationService*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      std::vector<std::string> held;
      {
        std::lock_guard<std::mutex> lock(self->mMutex);
        held = self->mCapabilities;
      }
      std::vector<const gchar*> caps;
      // These pointers refer to the strings in the local copy, which has to outlive the building
      // of the reply. Pointing into mCapabilities instead would break if the test replaced the
      // list meanwhile.
      for (const auto& cap : held) caps.push_back(cap.c_str());
      // The string array format reads up to a null pointer, so the list must end with one.
      caps.push_back(nullptr);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps.data()));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "test", "1", "1.2"));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        // The id is recorded and waiters are woken before the reply goes out, so waitForClosed()
        // can return before the caller has its answer.
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mClosed.push_back(id);
      }
      self->mChanged.notify_all();
      g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "NotificationClosed",
                                    g_variant_new("(uu)", id, 3u), nullptr);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
      Notify call;
      const gchar* appName = nullptr;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      gint32 timeout = 0;
      // The ampersand forms borrow text that belongs to the parameters, which is why it is copied
      // into strings below and not freed. The two iterators are owned here and have to be freed.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &appName, &call.replacesId, &icon, &summary, &body, &actions,
                    &hints, &timeout);
      call.appIcon = icon;
      call.summary = summary;
      call.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) call.actions.push_back(action);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      // The key is borrowed but each value comes with its own reference, which is released at the
      // end of every pass, whatever its type.
      while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) call.stringHints[key] = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      {
        std::lock_guard<std::mutex> lock(self->mMutex);
        // A replacement keeps its id, while a new notification takes the next number. The first
        // one gets 1, because 0 in the request means that nothing is replaced.
        call.id = call.replacesId != 0 ? call.replacesId : ++self->mNextId;
        self->mNotifies.push_back(call);
      }
      self->mChanged.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // The thread is started in the constructor's body and not in the initialiser list. The members
  // declared after it, such as the mutex and the condition, therefore exist before run() uses
  // them.
  std::thread mThread;
  GMainContext* mContext = nullptr;
  GMainLoop* mLoop = nullptr;
  GDBusConnection* mConnection = nullptr;
  bool mOwned = false;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mReady = false;
  uint32_t mNextId = 0;
  std::vector<Notify> mNotifies;
  std::vector<uint32_t> mClosed;
  // Markup in bodies is not among the defaults, so until a test changes the list the body texts
  // are expected as they were written.
  std::vector<std::string> mCapabilities = {"actions", "body"};
};


// Uses the wall clock, because the cancel time in the message is compared with time since the
// epoch, which a steady clock does not give.
int64_t desktopTestNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(QuaroChatDesktopNotifierTest, ACommandMessageBecomesADesktopNotificationThatTapsAndCloses) {
  xqtest::TempDir scratch;
  ScratchSessionBus bus(scratch.path().string());
  // A machine without dbus-daemon skips the test instead of failing it.
  if (!bus.started()) GTEST_SKIP() << "no session bus: dbus-daemon could not start here";
  // Has to be set before the notifier is created, so that its session bus is the scratch one and
  // not the desktop of whoever runs the test. The last argument overwrites an address that is
  // already there.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  RecordingNotificationService desktop(bus.address());
  // Without the name the notifier's calls would not reach this recorder, and each later wait would
  // run into its timeout.
  ASSERT_TRUE(desktop.owned()) << "the test's notification service did not get its name on " << bus.address();

  tenvik::test::LoopbackChatService service;
  service.addUser("alice", "alice-password");
  ASSERT_TRUE(service.start());
  QuaroChatClient client;
  ASSERT_FALSE(client.initializeSDKWithOptions(quarochat::test::loopbackClientOptions(scratch.file("work"), service.chatPort(), service.restUrl())));

  // Guards both taps and opened, which the callbacks fill while the test thread waits.
  std::mutex tapLock;
  std::condition_variable tapped;
  std::vector<QuaroChatLocalNotification> taps;
  QuaroChatDesktopNotifier::Options options;
  options.appName = "DesktopTest";
  options.pushManager = client.pushManager().value();
  std::vector<std::string> opened;
  options.onTap = [&](const QuaroChatLocalNotification& notification) {
    std::lock_guard<std::mutex> lock(tapLock);
    taps.push_back(notification);
    tapped.notify_all();
  };
  // Takes the place of opening the address on the desktop, so the test only records what would
  // have been opened.
  options.openUrl = [&](const std::string& url) {
    std::lock_guard<std::mutex> lock(tapLock);
    opened.push_back(url);
  };
  auto created = QuaroChatDesktopNotifier::create(options);
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  std::shared_ptr<QuaroChatDesktopNotifier> notifier = created.value();
  // The notifier is registered before the login, so it is in place when the command message
  // arrives.
  client.localNotificationManager().value()->launchWithDelegate(notifier);
  ASSERT_TRUE(client.loginWithUsername("alice", "alice-password").hasValue());

  // Leaves 1.5 seconds between sending the message and the automatic close.
  const int64_t cancelAt = desktopTestNowMs() + 1500;
  // The cancel time is spliced into the JSON text as a number. The last argument is the report
  // data, which the service is expected to get back unchanged in both push reports below.
  service.chat().deliver("alice", quarochat::test::notificationCommand("alice", R"({"title": "Hi", "content": "A", "style": 1,
      "big_txt": "B", "id": "n1", "sound": true, "operation": {"open_url": "https://example.org/x"},
      "cancel_time": )" + std::to_string(cancelAt) + "}",
                                                                       R"({"task":"desk"})"));
  ASSERT_TRUE(desktop.waitForNotifies(1));
  const auto shown = desktop.notifies().at(0);
  EXPECT_EQ(shown.summary, "Hi");
  // The content and the large text are joined by a line break, content first.
  EXPECT_EQ(shown.body, "A\nB");
  // Actions travel as a flat list of key and label pairs, so this is one action with the key
  // "default" and the label "Open".
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Open"}));
  // Only the presence of a sound hint is checked, not which sound it names.
  EXPECT_EQ(shown.stringHints.count("sound-name"), 1u);
  EXPECT_EQ(shown.appIcon, "");

  // The click reaches onTap with the notification, and the service hears of it after the arrival.
  desktop.click(shown.id);
  {
    std::unique_lock<std::mutex> lock(tapLock);
    // The tap arrives on another thread by way of the bus, so the test waits for it. Asserting
    // keeps the lines below from reading an empty list.
    ASSERT_TRUE(tapped.wait_for(lock, 15s, [&] { return !taps.empty(); }));
    EXPECT_EQ(taps[0].openUrl, "https://example.org/x");
    EXPECT_EQ(taps[0].identifier, "n1");
    // The tap opened the notification's URL (before onTap heard of it).
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/x"});
  }
  // Waits for two reports and compares the whole list, so the arrival must come before the click
  // and neither may be sent twice by then.
  EXPECT_EQ(service.account().waitForPushReports(2, 15s),
            (std::vector<std::string>{R"({"report":{"task":"desk"},"action":"arrive"})",
                                      R"({"report":{"task":"desk"},"action":"click"})"}));
  // Closed at its cancel time.
  EXPECT_TRUE(desktop.waitForClosed(shown.id));
  // The lower bound: a notification closed too early would be seen here before its cancel time.
  // The upper bound is only the 15 second wait above.
  EXPECT_GE(desktopTestNowMs(), cancelAt);

  // A notification with an icon sends it as the image; the same identifier again replaces it.
  QuaroChatLocalNotification withIcon;
  withIcon.identifier = "n2";
  withIcon.title = "T";
  withIcon.subtitle = "Sub";
  withIcon.body = "Body";
  // The space in the name shows whether the path is percent-encoded in the URI. The test creates
  // no such file, because only the text sent over the bus is checked.
  withIcon.iconPath = scratch.file("icon one.png");
  // Handed straight to the notifier, without a chat message in between.
  notifier->xqHandleNotificationContent(withIcon);
  withIcon.body = "Body 2";
  notifier->xqHandleNotificationContent(withIcon);
  // The total is three: the one from the command message and these two.
  ASSERT_TRUE(desktop.waitForNotifies(3));
  const auto calls = desktop.notifies();
  const std::string iconUri = "file://" + scratch.path().string() + "/icon%20one.png";
  // The subtitle comes first and the body follows on its own line.
  EXPECT_EQ(calls[1].body, "Sub\nBody");
  EXPECT_EQ(calls[1].appIcon, iconUri);
  EXPECT_EQ(calls[1].stringHints.count("image-path"), 1u);
  EXPECT_EQ(calls[1].stringHints.at("image-path"), iconUri);
  EXPECT_EQ(calls[2].body, "Sub\nBody 2");
  // The replacement refers to the id the service returned for the first "n2", so the notifier has
  // to remember that id by identifier.
  EXPECT_EQ(calls[2].replacesId, calls[1].id);

  // The sender's texts are plain text: a service that reads markup in a body gets them escaped (no
  // link, no image, "&" and "<" shown as written); one that does not gets them as they are.
  QuaroChatLocalNotification marked;
  marked.identifier = "n3";
  marked.title = "Bank & Co";
  marked.body = R"(Tap <a href="https://evil.example/">here</a> & <img src="file:///etc/hostname"/>)";
  // The recorder did not offer markup until now, so an answer kept from an earlier notification
  // would leave the next body unescaped and fail the check.
  desktop.setCapabilities({"actions", "body", "body-markup", "body-hyperlinks", "body-images"});
  notifier->xqHandleNotificationContent(marked);
  // Waiting here before the capabilities change back keeps this notification from being formed
  // under the later list.
  ASSERT_TRUE(desktop.waitForNotifies(4));
  desktop.setCapabilities({"actions", "body"});
  // A new identifier makes this a separate notification instead of a replacement of "n3".
  marked.identifier = "n4";
  notifier->xqHandleNotificationContent(marked);
  ASSERT_TRUE(desktop.waitForNotifies(5));
  const auto marks = desktop.notifies();
  // The title stays as written even when the service reads markup, since only the body is escaped.
  EXPECT_EQ(marks[3].summary, "Bank & Co");
  // Ampersands, angle brackets and double quotes are all replaced. The ampersands have to be
  // escaped before the others, or those of the new entities would be escaped a second time.
  EXPECT_EQ(marks[3].body,
            "Tap &lt;a href=&quot;https://evil.example/&quot;&gt;here&lt;/a&gt; &amp; "
            "&lt;img src=&quot;file:///etc/hostname&quot;/&gt;");
  EXPECT_EQ(marks[4].body, marked.body);
  notifier.reset();
}

// The scheme is compared without regard to case, and a host must follow it, so a bare scheme and
// one followed directly by a query are both refused. A space, a line break or a control character
// refuses the whole address, even at its end, and so does a text without a scheme.
TEST(QuaroChatDesktopNotifierTest, ATapOpensOnlyAnHttpOrHttpsUrl) {
  // The URL comes from the service: any other scheme could start any handler of the desktop.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/x?a=1#b", true}, {"HTTP://example.org", true},  {"http://", false},
      {"file:///etc/passwd", false},         {"javascript:alert(1)", false}, {"smb://host/share", false},
      {"https://exa mple.org", false},       {"https://a.org/\n", false},   {"https://a.org/\x01", false},
      {"", false},                           {"example.org", false},         {"https://?q=1", false},
  };
  for (const auto& [url, openable] : cases) {
    EXPECT_EQ(QuaroChatDesktopNotifier::isOpenableUrl(url), openable) << url;
  }
}

}  // namespace
}  // namespace quarochat::test
