#pragma once
// The message statistics manager, owned by the core client: while statistics are on it turns
// the collector's sizes into rows of the statistics database when a message has been sent or
// received, adds attachment sizes after downloads, answers the host's look-ups and searches, and
// removes rows older than 30 days shortly after each login. Every row write runs on its one-thread
// queue "MessageStatisticsQueue"; the switch is read once, when the manager is made.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/XQManagerBase.h"
#include "src/store/XQStatisticsManagerInterface.h"

namespace tenvik {
namespace test {
class XQStatisticsManagerPeer;
}

class XQConfigManager;
class XQDatabase;
class XQMessageBody;
class XQTaskQueue;
class XQTimer;

class XQStatisticsManager : public XQStatisticsManagerInterface, public XQManagerBase {
 public:
  // Rows whose server time is older than this go after each login.
  static constexpr long long kRetentionMs = 2592000000LL;
  // How long after a login the old rows go.
  static constexpr std::chrono::milliseconds kCleanupDelay{5000};

  // Ties a task to the present login (the session's forThisLogin): run after that login ended,
  // it does nothing.
  using LoginTie = std::function<std::function<void()>(std::function<void()> task, std::string what)>;

  // A manager over |database|'s statistics database, reading the switch from |configManager|.
  // With |forThisLogin| every row write is tied to the login it was queued under, so that one
  // still queued at logout never lands in the next user's statistics database.
  XQStatisticsManager(std::shared_ptr<XQDatabase> database, std::shared_ptr<XQConfigManager> configManager,
                      LoginTie forThisLogin = nullptr);
  // Drops the writes not yet begun; a write in progress finishes first.
  ~XQStatisticsManager() override;

  void saveSendMsgStatistics(std::shared_ptr<XQMessage> message) override;
  void updateMsgAttachmentLength(std::shared_ptr<XQMessage> message, bool thumbnail) override;
  void removeSendFailedData(std::shared_ptr<XQMessage> message) override;
  std::shared_ptr<XQMessageStatistics> findMessageStatistics(const std::string& msgId) override;
  int searchMsgStatisticsNumber(long long start, long long end, int msgType, int direction) override;
  long long searchMsgStatisticsSize(long long start, long long end, int msgType, int direction) override;
  bool removeMessageStatisticsBeforeTimestamp(long long timestamp) override;
  // Starts the one-shot removal of old rows (once; not while it is pending).
  void onInit() override;
  // Empties the collector and cancels a removal still pending.
  void onDestroy() override;
  void saveReceiveMsgStatisticsList(const MessageList& messages) override;
  void saveReceiveMsgStatisticsMap(const std::map<std::string, MessageList>& messages) override;

  // Sets |statistics|' attachment size from |body|'s file (recorded length, else the file's
  // size); false for a body without an attachment file. |unused| has no effect.
  bool attachmentFileLengthFromBody(std::shared_ptr<XQMessageBody> body,
                                    std::shared_ptr<XQMessageStatistics> statistics, bool unused);
  // Sets |statistics|' thumbnail size from |body|'s thumbnail (a voice body: its attachment
  // size); unless |download|, only when the message's thumbnail was uploaded.
  bool attachmentThumbnailFileLengthFromBody(std::shared_ptr<XQMessageBody> body,
                                             std::shared_ptr<XQMessageStatistics> statistics, bool download);

 private:
  // Waits, on the statistics thread, for the statistics database the login is still opening.
  void waitForStatisticsDatabase();
  friend class test::XQStatisticsManagerPeer;

  // A record of |message| with its wire size |size|; the file sizes stay 0.
  static std::shared_ptr<XQMessageStatistics> recordOf(const XQMessage& message, int64_t size);
  // Queues the row write |task| (|what| names it), tied to the present login.
  void queueWrite(std::function<void()> task, const std::string& what);

  std::shared_ptr<XQDatabase> mDatabase;
  std::shared_ptr<XQConfigManager> mConfigManager;
  LoginTie mForThisLogin;
  std::shared_ptr<XQTaskQueue> mTaskQueue;
  bool mEnabled = false;
  std::shared_ptr<XQTimer> mTimer;
  std::chrono::milliseconds mCleanupDelay = kCleanupDelay;
};

}  // namespace tenvik
