/*
 * Turns the byte counts that XQMessageCollect holds per message id into statistics rows, then
 * looks those rows up, totals them and removes old ones. Save and update calls test the switch on
 * the caller's thread and queue a task; look-ups and searches ask the database directly on the
 * caller's thread. A save task builds a record, writes it and erases the message from the
 * collector, an instance shared with other code. An update task loads the row a save wrote
 * earlier, adds a file length and writes it back, so queue order matters. onInit starts the
 * delayed clean-up, and onDestroy cancels it.
 */
#include "src/store/XQStatisticsManager.h"

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimeUtil.h"
#include "foundation/XQTimer.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQMessage.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQMessageCollect.h"
#include "src/store/XQMessageStatistics.h"

namespace tenvik {
namespace {

// The size of a file as a body knows it: its recorded length, else the size of its local copy.
int64_t fileLength(long long recorded, const std::string& localPath) {
  // A recorded length of 0 counts as unknown, and only then is the local file measured: a recorded
  // 2048 is returned without asking the file system.
  return recorded != 0 ? recorded : XQPathUtil::fileSize(localPath);
}

// Null for a message without bodies, so callers test the pointer. The row's type and file sizes
// come from this one body; later bodies do not count.
std::shared_ptr<XQMessageBody> firstBody(const XQMessage& message) {
  const XQMessage::BodyList bodies = message.bodies();
  return bodies.empty() ? nullptr : bodies.front();
}

}  // namespace

XQStatisticsManager::XQStatisticsManager(std::shared_ptr<XQDatabase> database,
                                         std::shared_ptr<XQConfigManager> configManager,
                                         LoginTie forThisLogin)
    : mDatabase(std::move(database)),
      mConfigManager(std::move(configManager)),
      mForThisLogin(std::move(forThisLogin)),
      mTimer(std::make_shared<XQTimer>(-1, nullptr, false)) {
  XQMessageCollect::get_instance()->setConfigManager(mConfigManager);
  // The collector is one shared instance, so sizes gathered under an earlier manager are dropped
  // before this one starts to record.
  XQMessageCollect::get_instance()->clear();
  const std::shared_ptr<XQChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  // Without a configuration or its options, statistics stay off. The value is copied, so changing
  // the option later does not affect this manager.
  mEnabled = options && options->enableStatistics;
  // A single worker keeps writes in queue order: the row of a save is written before an update
  // queued after it looks for that row.
  mTaskQueue = XQTaskQueue::create(1, "MessageStatisticsQueue");
}

// Queued tasks hold a plain pointer to this manager, so the queue is emptied and released first,
// and the database those tasks use goes last.
XQStatisticsManager::~XQStatisticsManager() {
  XQMessageCollect::get_instance()->clear();
  if (mTaskQueue) {
    // Waits for a write in progress; the others never run.
    mTaskQueue->clearTask();
    mTaskQueue.reset();
  }
  // A removal in progress finishes before the timer goes.
  mTimer.reset();
  mConfigManager.reset();
  mDatabase.reset();
}

// Copies the message's own fields and leaves both file sizes at 0; a message without a body also
// keeps type 0. saveSendMsgStatistics fills in the file sizes afterwards, while a received message
// gets them through updateMsgAttachmentLength.
std::shared_ptr<XQMessageStatistics> XQStatisticsManager::recordOf(const XQMessage& message, int64_t size) {
  auto statistics = std::make_shared<XQMessageStatistics>();
  statistics->setMsgId(message.msgId());
  statistics->setMsgSize(size);
  statistics->setFrom(message.from());
  statistics->setTo(message.to());
  statistics->setChatType(static_cast<int>(message.chatType()));
  statistics->setMsgDirection(static_cast<int>(message.msgDirection()));
  statistics->setLocalTime(message.localTime());
  statistics->setTimestamp(message.timestamp());
  statistics->setConversationId(message.conversationId());
  if (const std::shared_ptr<XQMessageBody> body = firstBody(message)) statistics->setMsgType(body->type());
  return statistics;
}

// ---- Recording -------------------------------------------------------------------------------------

void XQStatisticsManager::queueWrite(std::function<void()> task, const std::string& what) {
  // A write of a login that has ended would land in the next user's statistics database; its
  // message left the collector with that login.
  if (mForThisLogin) task = mForThisLogin(std::move(task), what);
  // The queue is not tested here because the three recording methods return early when mTaskQueue
  // is null.
  mTaskQueue->tryAddTask(std::move(task));
}

void XQStatisticsManager::waitForStatisticsDatabase() {
  // The statistics database opens in the background at login: a message sent or received right
  // after it waits for that opening rather than lose its row.
  if (!mDatabase->isSubordinateDBOpened()) mDatabase->waitForQueuedTasks();
}

void XQStatisticsManager::saveReceiveMsgStatisticsList(const MessageList& messages) {
  if (!mEnabled || messages.empty() || !mTaskQueue) return;
  // The list is captured by value, so its shared pointers keep the messages alive until the task
  // has run or been dropped.
  queueWrite([this, messages] {
    XQMessageCollect* collector = XQMessageCollect::get_instance();
    std::vector<std::shared_ptr<XQMessageStatistics>> records;
    for (const std::shared_ptr<XQMessage>& message : messages) {
      if (!message) continue;
      const int64_t size = collector->getMsgSize(message->msgId());
      // A message without a positive collected size gets no row: sizes 120, 0 and 300 give two
      // records.
      if (size > 0) records.push_back(recordOf(*message, size));
    }
    if (!records.empty() && mDatabase) {
      waitForStatisticsDatabase();
      // Asked again after the wait, because the end of the wait does not prove that the opening
      // worked.
      if (mDatabase->isSubordinateDBOpened()) mDatabase->insertMessageStatisticsList(records);
    }
    // Whether or not a row was written, the batch leaves the collector.
    for (const std::shared_ptr<XQMessage>& message : messages) {
      if (message && !message->msgId().empty()) collector->erase(message->msgId());
    }
  }, "statistics of received messages");
}

void XQStatisticsManager::saveReceiveMsgStatisticsMap(const std::map<std::string, MessageList>& messages) {
  if (!mEnabled || messages.empty()) return;
  MessageList joined;
  // Joining the lists gives one task and one database call instead of one per conversation. The
  // map's keys can be dropped, since each record takes its conversation id from the message
  // itself.
  for (const auto& [conversationId, list] : messages) joined.insert(joined.end(), list.begin(), list.end());
  XQLog::debug() << "saveReceiveMsgStatisticsMap: list size: " << joined.size();
  saveReceiveMsgStatisticsList(joined);
}

void XQStatisticsManager::saveSendMsgStatistics(std::shared_ptr<XQMessage> message) {
  if (!mEnabled || !message) return;
  // Read here, so that a later erase by removeSendFailedData cannot take it from the task.
  const int64_t size = XQMessageCollect::get_instance()->getMsgSize(message->msgId());
  if (size == 0 || !mTaskQueue) return;
  queueWrite([this, message, size] {
    // The record comes first because the thumbnail helper finds the upload marks by the record's
    // message id. Those marks are read from the collector inside this task, so the erase at the
    // end must stay behind both helpers.
    const std::shared_ptr<XQMessageStatistics> record = recordOf(*message, size);
    if (const std::shared_ptr<XQMessageBody> body = firstBody(*message)) {
      attachmentFileLengthFromBody(body, record, false);
      attachmentThumbnailFileLengthFromBody(body, record, false);
    }
    if (mDatabase) {
      waitForStatisticsDatabase();
      mDatabase->insertMessageStatistics(record);
    }
    XQMessageCollect::get_instance()->erase(message->msgId());
  }, "statistics of sent message " + message->msgId());
}

void XQStatisticsManager::updateMsgAttachmentLength(std::shared_ptr<XQMessage> message, bool thumbnail) {
  if (!mEnabled || !mDatabase) return;
  if (!message) {
    XQLog::error() << "updateMsgAttachmentLength msg is null";
    return;
  }
  if (!mTaskQueue) return;
  queueWrite([this, message, thumbnail] {
    // The row must already exist. A save queued before this task has finished by now; when no row
    // is found, the length is logged as lost and nothing is created.
    const std::shared_ptr<XQMessageStatistics> record = mDatabase->loadMessageStatistics(message->msgId());
    if (!record) {
      XQLog::error() << "updateMsgAttachmentLength not find message statistics, msgId: " << message->msgId();
      return;
    }
    if (const std::shared_ptr<XQMessageBody> body = firstBody(*message)) {
      // Every download adds its length to what the row holds; -1 marks "nothing measured".
      if (thumbnail) {
        const int64_t stored = record->thumbnailSize();
        record->setThumbnailSize(-1);
        // With 500 bytes stored and 2048 measured the row ends at 2548. An image that is its own
        // thumbnail sets nothing, so the field is still -1 and the 500 goes back unchanged.
        attachmentThumbnailFileLengthFromBody(body, record, true);
        const int64_t measured = record->thumbnailSize();
        record->setThumbnailSize(measured < 0 ? stored : stored + measured);
      } else {
        const int64_t stored = record->attachmentSize();
        record->setAttachmentSize(-1);
        attachmentFileLengthFromBody(body, record, true);
        const int64_t measured = record->attachmentSize();
        // The sum grows with each call: 0 stored and 4096 measured gives 4096, and a second
        // download of the same file gives 8192.
        record->setAttachmentSize(measured < 0 ? stored : stored + measured);
      }
    }
    mDatabase->updateMessageStatistics(record);
  }, "attachment statistics of " + message->msgId());
}

void XQStatisticsManager::removeSendFailedData(std::shared_ptr<XQMessage> message) {
  // The status must already be FAILED when this is called, otherwise the collected size stays. The
  // erase happens at once on the caller's thread, not through the queue.
  if (mEnabled && message && message->status() == XQMessage::FAILED) {
    XQMessageCollect::get_instance()->erase(message->msgId());
  }
}

// ---- Lengths of a body's files ---------------------------------------------------------------------

bool XQStatisticsManager::attachmentFileLengthFromBody(std::shared_ptr<XQMessageBody> body,
                                                       std::shared_ptr<XQMessageStatistics> statistics, bool) {
  if (!body || !statistics) return false;
  switch (body->type()) {
    case XQMessageBody::IMAGE:
    case XQMessageBody::VIDEO:
    case XQMessageBody::VOICE:
    case XQMessageBody::FILE:
      // The type picks the case and the cast confirms the class. A body whose type and class
      // disagree yields false and leaves the record as it was.
      if (const auto* file = dynamic_cast<const XQFileMessageBody*>(body.get())) {
        statistics->setAttachmentSize(fileLength(file->fileLength(), file->localPath()));
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool XQStatisticsManager::attachmentThumbnailFileLengthFromBody(std::shared_ptr<XQMessageBody> body,
                                                                std::shared_ptr<XQMessageStatistics> statistics,
                                                                bool download) {
  if (!body || !statistics) return false;
  if (!download) {
    // A sent message counts its thumbnail only when the thumbnail was uploaded.
    const int marks = XQMessageCollect::get_instance()->getAttachmentUploadType(statistics->msgId());
    // The marks add up, so a message with both files uploaded carries the sum of the two
    // constants. Thumbnail alone or the sum passes; attachment alone does not. Downloads skip this
    // test.
    if (marks != XQMessageCollect::kThumbnailUploaded &&
        marks != XQMessageCollect::kThumbnailUploaded + XQMessageCollect::kAttachmentUploaded) {
      return false;
    }
  }
  switch (body->type()) {
    case XQMessageBody::IMAGE:
      if (const auto* image = dynamic_cast<const XQImageMessageBody*>(body.get())) {
        // An image that serves as its own thumbnail has no thumbnail of its own to count.
        if (image->thumbnailLocalPath() != image->localPath()) {
          statistics->setThumbnailSize(fileLength(image->thumbnailFileLength(), image->thumbnailLocalPath()));
        }
        // True even when the paths were equal and no size was set, so the result tells only that
        // the body had the right class. updateMsgAttachmentLength therefore relies on its -1 mark
        // and not on this value.
        return true;
      }
      return false;
    case XQMessageBody::VIDEO:
      if (const auto* video = dynamic_cast<const XQVideoMessageBody*>(body.get())) {
        statistics->setThumbnailSize(fileLength(video->thumbnailFileLength(), video->thumbnailLocalPath()));
        return true;
      }
      return false;
    case XQMessageBody::VOICE:
      if (const auto* voice = dynamic_cast<const XQFileMessageBody*>(body.get())) {
        statistics->setAttachmentSize(fileLength(voice->fileLength(), voice->localPath()));
        return true;
      }
      return false;
    default:
      return false;
  }
}

// ---- Look-ups --------------------------------------------------------------------------------------

std::shared_ptr<XQMessageStatistics> XQStatisticsManager::findMessageStatistics(const std::string& msgId) {
  if (!mEnabled) {
    XQLog::error() << "findMessageStatistics: statistics not enable";
    return nullptr;
  }
  if (msgId.empty()) {
    XQLog::error() << "findMessageStatistics: msgId is empty";
    return nullptr;
  }
  // Read directly and not through the queue, so a save still waiting there is not visible yet.
  return mDatabase ? mDatabase->loadMessageStatistics(msgId) : nullptr;
}

// Returns 0 when statistics are off or there is no database, just as for a search without a match;
// only the log tells the first case apart.
int XQStatisticsManager::searchMsgStatisticsNumber(long long start, long long end, int msgType, int direction) {
  if (!mEnabled) {
    XQLog::error() << "searchMsgStatisticsNumber: statistics not enable";
    return 0;
  }
  return mDatabase ? mDatabase->searchMessageStatisticsNumber(start, end, msgType, direction) : 0;
}

long long XQStatisticsManager::searchMsgStatisticsSize(long long start, long long end, int msgType, int direction) {
  if (!mEnabled) {
    XQLog::error() << "searchMsgStatisticsSize: statistics not enable";
    return 0;
  }
  return mDatabase ? mDatabase->searchMessageStatisticsSize(start, end, msgType, direction) : 0;
}

// Called by the host and by the clean-up timer started in onInit. False covers disabled statistics
// and a missing database as well as a failed removal.
bool XQStatisticsManager::removeMessageStatisticsBeforeTimestamp(long long timestamp) {
  if (!mEnabled) {
    XQLog::error() << "removeMessageStatisticsBeforeTimestamp: statistics not enable";
    return false;
  }
  return mDatabase && mDatabase->removeMessageStatisticsBeforeTimestamp(timestamp);
}

// ---- Login and logout ------------------------------------------------------------------------------

void XQStatisticsManager::onInit() {
  // A call while the removal is pending keeps the first deadline and does not start the delay
  // again.
  if (!mEnabled || !mTimer || mTimer->running()) return;
  mTimer->start(
      static_cast<int>(mCleanupDelay.count()),
      [this](XQTimer::Result result) {
        if (result != XQTimer::Elapsed) return;
        // The cut-off is worked out when the delay ends, not when it starts. At 1700000000000 ms,
        // taking off 2592000000 (30 days) removes rows older than 1697408000000.
        removeMessageStatisticsBeforeTimestamp(XQTimeUtil::intTimestamp() - kRetentionMs);
      },
      false);
}

void XQStatisticsManager::onDestroy() {
  // The collector is emptied even with statistics off. Queued writes are left in the queue; the
  // login tie, when one was given, turns them into no-ops once their login has ended.
  XQMessageCollect::get_instance()->clear();
  if (mEnabled && mTimer && mTimer->running()) {
    mTimer->cancel();
    XQLog::error() << "XQStatisticsManager::onDestroy() cancel timer";
  }
}

}  // namespace tenvik
