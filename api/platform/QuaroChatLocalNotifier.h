#pragma once
// The local-notification manager behind IQuaroChatLocalNotificationManager: installed as the
// shared manager while its client runs, it is handed by the chat bridge the command messages with
// the action "xq_custom_notification" that the service sent (they reach no chat delegate), builds
// a QuaroChatLocalNotification from the description under "xq_notification" and hands it to the
// host's delegate. An icon is fetched only from the client's file host (its URL resolved
// onto it like an attachment's), only over HTTPS, at most kMaxIconBytes, decoded within the
// limits of a peer's image (pixels, scans, time), one at a time on an image queue of its own
// (never on the global queue that carries the sends), and kept as a PNG file; a notification
// whose icon fails is still handed over, without the icon.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/client/QuaroChatBaseManager.h"
#include "api/platform/IQuaroChatLocalNotificationManager.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "quarochat/IQuaroChatLocalNotificationManager.h"

namespace quaro {

namespace test {
class QuaroChatLocalNotifierPeer;
}

class QuaroChatLocalNotifier final : public quarochat::IQuaroChatLocalNotificationManager,
                                     public quaro::IQuaroChatLocalNotificationManager,
                                     public std::enable_shared_from_this<QuaroChatLocalNotifier> {
 public:
  static constexpr char kAction[] = "xq_custom_notification";
  static constexpr size_t kMaxIconBytes = 2 * 1024 * 1024;

  // A manager over the core that |withCore| reaches; icons go to |iconFolder|.
  QuaroChatLocalNotifier(QuaroChatBaseManager::WithCore withCore, std::string iconFolder);
  ~QuaroChatLocalNotifier() override;
  QuaroChatLocalNotifier(const QuaroChatLocalNotifier&) = delete;
  QuaroChatLocalNotifier& operator=(const QuaroChatLocalNotifier&) = delete;

  // Installs this manager as the shared one (after construction: the bridge holds it shared).
  void start();
  // Stops being the shared manager; nothing more reaches the delegate.
  void close();

  void launchWithDelegate(const std::weak_ptr<quarochat::QuaroChatLocalNotificationDelegate>& delegate,
                          quarochat::QuaroChatExecutor executor) override;

  // Where the arrival of each description that has not expired is reported, with the message's
  // report (JSON text); set once, before start().
  void setArrivalReporter(std::function<void(const std::string& reportJson)> reporter) {
    mArrivalReporter = std::move(reporter);
  }

  // Where each tap on one of the service's notifications is reported, with its report (JSON
  // text); set once, before start().
  void setTapReporter(std::function<void(const std::string& reportJson)> reporter) {
    mTapReporter = std::move(reporter);
  }

  // What runs first each time the host reports a notification shown (the client's reconnection
  // while logged in and not connected); set once, before start().
  void setShownHandler(std::function<void()> handler) { mShownHandler = std::move(handler); }

  void handleXQNotification(const std::string& userInfoJson, quarochat::QuaroChatPushReportAction action,
                            bool remote) override;

  // Reads one notification description |description| (JSON text) with the message's |report|
  // (JSON text, may be empty) and hands the outcome to the delegate.
  void handleDescription(const std::string& description, const std::string& report);

  // Whether an icon may be fetched from |url|: HTTPS only.
  static bool isAllowedIconUrl(const std::string& url);
  // Decodes |bytes| within the limits of a peer's image (one decode at a time in the process)
  // and writes them as a PNG file into |folder|; the file's path, or none when they are no
  // image, too large, too slow to decode, or cannot be written.
  static std::optional<std::string> iconFileFromBytes(const std::string& bytes, const std::string& folder);
  // Fetches |url| (HTTPS only, at most kMaxIconBytes); none on any failure.
  static std::optional<std::string> downloadIcon(const std::string& url);

  // The command messages |messages| that ask for a local notification (chat bridge, core threads).
  void analyzeCmdMessage(const std::vector<std::shared_ptr<QuaroChatMessage>>& messages) override;

 private:
  friend class test::QuaroChatLocalNotifierPeer;

  void deliver(const quarochat::QuaroChatLocalNotification& notification);
  // Queues the decode of the fetched icon |bytes| of |notification| on the image queue, which
  // then hands the notification over (without the icon when it fails).
  void decodeIconAndDeliver(std::string bytes, quarochat::QuaroChatLocalNotification notification);
  bool isClosed();
  // Held while an icon is decoded: one decode at a time in the process, whoever sends how many.
  static std::mutex& decodeLock();
  // |url| resolved onto the client's file host, whatever host it names (a peer chose it); empty,
  // and logged, when it cannot be resolved there.
  std::string iconUrlOnFileHost(const std::string& url);

  QuaroChatBaseManager::WithCore mWithCore;
  std::string mIconFolder;
  std::function<void(const std::string&)> mArrivalReporter;
  std::function<void(const std::string&)> mTapReporter;
  std::function<void()> mShownHandler;
  std::mutex mLock;
  bool mStarted = false;
  bool mClosed = false;
  // Decodes icons one after another on its own thread; a decode's length is the peer's choice.
  std::unique_ptr<QuaroChatDispatchQueue> mImageQueue;
  QuaroChatMulticastDelegate<quarochat::QuaroChatLocalNotificationDelegate> mDelegates;
};

}  // namespace quaro
