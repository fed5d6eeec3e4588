// Message rows (tables message and threadmessage): turning messages into rows and back, single
// and ranged writes and removals, attachment files, group read-acknowledgement counts and the
// pruning of history.
#include <algorithm>
#include <filesystem>
#include <iterator>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQMessageEncoder.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

int firstBodyType(const XQMessage& message) {
  const XQMessage::BodyList bodies = message.bodies();
  return bodies.empty() || !bodies.front() ? XQMessageBody::TEXT : bodies.front()->type();
}

// A text at least this long is written into its row's content column in place after the insert
// (its content is then stored as bytes of the blob type, which LIKE reads as the same text).
constexpr size_t kContentWrittenInPlaceBytes = 1 << 20;

// The body kinds whose messages carry files, as the removal statements list them.
constexpr char kFileBodyTypes[] = "1,5,2,4,8";

// Whether |path| names something inside the folder |folder|, judged by path components after
// "." and ".." are resolved as text: "<folder>2/x" and "<folder>/../x" are outside.
bool isInsideFolder(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  if (path.empty() || folder.empty()) return false;
  fs::path base = fs::path(folder).lexically_normal();
  if (!base.has_filename()) base = base.parent_path();
  const fs::path relative = fs::path(path).lexically_normal().lexically_relative(base);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

// ---- Live-message cache ----------------------------------------------------------------------------
// Compound steps hold the cache's lock throughout, so two threads registering one id cannot both
// win; the lock is never held while the store lock is taken.

void XQDatabase::insertMessageToCache(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  const std::string msgId = message->msgId();
  std::shared_ptr<XQMessage> existing;
  mMessageCache.lock();
  const auto found = mMessageCache.find(msgId);
  if (found != mMessageCache.end()) {
    existing = found->second.lock();
    if (!existing) mMessageCache.erase(found);
  }
  if (!existing) {
    mMessageCache.insert({msgId, message});
    if (mMessageCache.size() >= mMessageCacheSweepAt) sweepMessageCache();
  }
  mMessageCache.unlock();
}

void XQDatabase::sweepMessageCache() {
  // An expired entry still holds its message's memory (a message made by make_shared shares one
  // block with the count the weak reference keeps), so entries whose message nobody holds any
  // more go now. The next sweep waits until the cache has doubled again: each costs one pass over
  // entries that were all added since the last, so a store costs a constant share of a pass, and
  // the cache never holds more than twice the messages alive at the last sweep (or the minimum).
  mMessageCache.runLocked([&] {
    for (auto entry = mMessageCache.begin(); entry != mMessageCache.end();) {
      entry = entry->second.expired() ? mMessageCache.erase(entry) : std::next(entry);
    }
    mMessageCacheSweepAt = std::max(kMessageCacheSweepMinimum, 2 * mMessageCache.size());
  });
}

std::shared_ptr<XQMessage> XQDatabase::cachedMessageWithID(const std::string& msgId) {
  std::shared_ptr<XQMessage> message;
  mMessageCache.lock();
  const auto found = mMessageCache.find(msgId);
  if (found != mMessageCache.end()) {
    message = found->second.lock();
    if (!message) mMessageCache.erase(found);
  }
  mMessageCache.unlock();
  return message;
}

void XQDatabase::updateMessageFromCache(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  const std::string msgId = message->msgId();
  mMessageCache.lock();
  const auto found = mMessageCache.find(msgId);
  if (found != mMessageCache.end()) found->second = message;
  mMessageCache.unlock();
}

void XQDatabase::updateCachedMessageId(const std::string& oldId, const std::string& newId) {
  std::shared_ptr<XQMessage> message;
  mMessageCache.lock();
  const auto found = mMessageCache.find(oldId);
  if (found != mMessageCache.end()) {
    message = found->second.lock();
    mMessageCache.erase(found);
    if (message) {
      message->setMsgId(newId);
      mMessageCache.insert({newId, message});
    }
  }
  mMessageCache.unlock();
}

void XQDatabase::removeMessageFromCache(const std::string& msgId) {
  std::shared_ptr<XQMessage> message;
  mMessageCache.lock();
  const auto found = mMessageCache.find(msgId);
  if (found != mMessageCache.end()) {
    message = found->second.lock();
    if (message) {
      XQLog::debug() << "remove message: " << msgId;
      silenceCompletion(message);
    }
    mMessageCache.erase(found);
  }
  mMessageCache.unlock();
}

void XQDatabase::silenceCompletion(const std::shared_ptr<XQMessage>& message) {
  // A message not yet answered by the server (stored before it goes out, or out and waiting for
  // its acknowledgement) keeps its callback: the sender still hears how its send ended.
  const XQMessage::XQMessageStatus status = message->status();
  if (message->msgDirection() == XQMessage::SEND && (status == XQMessage::NEW || status == XQMessage::DELIVERING)) {
    return;
  }
  // Any other completion still pending on the message reaches nobody from now on.
  message->setCallback(mNeutralCallback);
}

void XQDatabase::removeMessageFromCache(const std::string& conversationId, long long startTime, long long endTime,
                                        bool isThread) {
  if (mMessageCache.empty()) return;
  std::vector<std::shared_ptr<XQMessage>> dropped;
  mMessageCache.runLocked([&] {
    for (auto entry = mMessageCache.begin(); entry != mMessageCache.end();) {
      std::shared_ptr<XQMessage> message = entry->second.lock();
      const bool inRange = message && message->isThread() == isThread &&
                           (conversationId.empty() || message->conversationId() == conversationId) &&
                           message->timestamp() >= startTime && message->timestamp() <= endTime;
      if (inRange) {
        entry = mMessageCache.erase(entry);
        dropped.push_back(std::move(message));
      } else {
        ++entry;
      }
    }
  });
}

void XQDatabase::removeMessageFromCache(long long timestamp, bool isThread) {
  if (mMessageCache.empty()) return;
  std::vector<std::shared_ptr<XQMessage>> dropped;
  mMessageCache.runLocked([&] {
    for (auto entry = mMessageCache.begin(); entry != mMessageCache.end();) {
      std::shared_ptr<XQMessage> message = entry->second.lock();
      if (message && message->isThread() == isThread && message->timestamp() < timestamp) {
        entry = mMessageCache.erase(entry);
        dropped.push_back(std::move(message));
      } else {
        ++entry;
      }
    }
  });
}

// ---- Rows to messages and back -------------------------------------------------------------------

bool XQDatabase::insertMessageOnce(const std::shared_ptr<XQMessage>& message, bool addToCache, std::string& error) {
  const bool isThread = message->isThread();
  XQMessage::XQMessageStatus status = message->status();
  // A send in progress is stored as new: after a restart nothing is delivering it any more.
  if (status == XQMessage::DELIVERING) status = XQMessage::NEW;

  // Built value by value rather than from a list, which would copy each value (the body JSON
  // of a large message among them) once more; the texts are moved in, not copied.
  Connection::Values values;
  values.reserve(20);
  values.emplace_back(message->msgId());
  values.emplace_back(static_cast<long long>(message->localTime()));
  values.emplace_back(static_cast<int>(message->msgDirection()));
  values.emplace_back(message->conversationId());
  values.emplace_back(XQMessageEncoder::encodeToJson(*message, true));
  values.emplace_back(message->isRead());
  values.emplace_back(message->isReadAcked());
  values.emplace_back(message->isNeedGroupAck());
  values.emplace_back(message->isDeliverAcked());
  values.emplace_back(message->isListened());
  values.emplace_back(static_cast<int>(status));
  values.emplace_back(static_cast<int>(message->chatType()));
  values.emplace_back(firstBodyType(*message));
  values.emplace_back(static_cast<long long>(message->timestamp()));
  // The statement texts are made once and never destroyed (a worker may still store a message
  // while the process exits): the statement itself is kept prepared by the connection.
  const std::string* text = nullptr;
  if (isThread) {
    values.emplace_back(message->mucParentId());
    values.emplace_back(message->msgParentId());
    static const std::string& kThreadInsert = *new const std::string(sql::format(
        "INSERT OR IGNORE INTO %s (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        THREAD_MSG_TABLE_NAME, COLUMN_MSG_ID, COLUMN_MSG_TIME, COLUMN_MSG_DIRECTION, COLUMN_MSG_CONVERSATION,
        COLUMN_MSG_BODY, COLUMN_MSG_ISREAD, COLUMN_MSG_ISACKED, COLUMN_MSG_ISNEEDGROUPACK, COLUMN_MSG_ISDELIVERED,
        COLUMN_MSG_ISLISTENED, COLUMN_MSG_STATUS, COLUMN_MSG_TYPE, COLUMN_MSG_BODY_TYPE, COLUMN_MSG_SERVERTIME,
        COLUMN_MSG_MUCID, COLUMN_MSG_PARENTID, COLUMN_MSG_REACTION, COLUMN_MSG_FROM, COLUMN_MSG_CONTENT,
        COLUMN_MSG_EXT));
    text = &kThreadInsert;
  } else {
    values.emplace_back(XQMessageEncoder::encodeMessageThreadToJson(*message));
    static const std::string& kInsert = *new const std::string(sql::format(
        "INSERT OR IGNORE INTO %s (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s,%s,%s,%s,%s) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,?,?,?,?);",
        MSG_TABLE_NAME, COLUMN_MSG_ID, COLUMN_MSG_TIME, COLUMN_MSG_DIRECTION, COLUMN_MSG_CONVERSATION,
        COLUMN_MSG_BODY, COLUMN_MSG_ISREAD, COLUMN_MSG_ISACKED, COLUMN_MSG_ISNEEDGROUPACK, COLUMN_MSG_ISDELIVERED,
        COLUMN_MSG_ISLISTENED, COLUMN_MSG_STATUS, COLUMN_MSG_TYPE, COLUMN_MSG_BODY_TYPE, COLUMN_MSG_SERVERTIME,
        COLUMN_MSG_THREAD, COLUMN_MSG_REACTION, COLUMN_MSG_FROM, COLUMN_MSG_CONTENT, COLUMN_MSG_EXT));
    text = &kInsert;
  }
  values.emplace_back(XQMessageEncoder::encodeReactionToJson(*message));
  values.emplace_back(message->from());
  // A text body's content is its text: SQLite reads it in place from the body (held here until
  // the statement has gone) rather than from a copy, which for a long text would be one more. A
  // long one is written into the row after the insert, piece by piece, so the row SQLite builds
  // holds zeros it does not make in memory rather than a second copy of the text.
  const XQMessage::BodyList bodies = message->bodies();
  const std::shared_ptr<XQTextMessageBody> textBody =
      bodies.empty() ? nullptr : std::dynamic_pointer_cast<XQTextMessageBody>(bodies.front());
  const bool contentInPlace = textBody && textBody->text().size() >= kContentWrittenInPlaceBytes;
  const int contentPosition = static_cast<int>(values.size()) + 1;
  values.emplace_back(textBody ? std::string() : XQMessageEncoder::content(*message));
  values.emplace_back(XQMessageEncoder::ext(*message));

  // SQLite reads the texts in place: |values| (and |textBody|) outlive |statement|, whose
  // bindings are cleared when it goes (declared after them, it goes first).
  const std::shared_ptr<Statement> statement =
      mConnection->MakeStmt(*text, values, error, Connection::TextBinding::kBorrow);
  if (!statement) return false;
  if (contentInPlace) {
    statement->BindZeroBlob(contentPosition, textBody->text().size());
  } else if (textBody) {
    statement->BindBorrowed(contentPosition, textBody->text());
  }
  const int rc = statement->Step();
  if (rc != SQLITE_DONE) {
    error = mConnection->errorMessage();
    XQLog::error() << "XQDatabase::insertMessage failed step: " << rc;
    return false;
  }
  // An id stored already leaves its row (and content) as it was.
  if (contentInPlace && mConnection->changes() > 0) {
    const int written = mConnection->WriteInPlace(sql::messageTable(isThread), COLUMN_MSG_CONTENT,
                                                  mConnection->GetLastInsertId(), textBody->text());
    if (written != SQLITE_OK) {
      error = mConnection->errorMessage();
      XQLog::error() << "XQDatabase::insertMessage failed to write the content: " << written << " ("
                     << mConnection->extendedErrorCode() << ", " << error << ")";
      return false;
    }
  }
  // Inside a transaction the message becomes live only once its row is committed: a message
  // that never reached the disk must not count as stored.
  if (addToCache) registerAfterCommit(message);
  return true;
}

bool XQDatabase::insertMessage(std::shared_ptr<XQMessage> message, bool addToCache) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !message) return false;
  if (message->isFromCombineMsg()) {
    XQLog::error() << "XQDatabase::insertMessage isFromCombineMsg msgId: " << message->msgId();
  }
  std::string error;
  const auto once = [&] { return insertMessageOnce(message, addToCache, error); };
  // Inside a batch the row is one step of the batch's transaction; alone it commits as a
  // transaction too, so its message becomes live as a batch's do.
  const bool inBatch = mWriteDepth > 0;
  const auto attempt = [&] { return inBatch ? once() : runInTransaction(once); };
  if (attempt()) return true;
  if (error.find("table message has no column") == std::string::npos) return false;
  // The message table of an older release lacks a column. The repair joins the write in
  // progress, if any, and shares its outcome; alone it commits before the second try.
  repairMessageTable();
  error.clear();
  return attempt();
}

void XQDatabase::repairMessageTable() {
  if (!checkMigrationFromVersion5()) performMigrationFromVersion5();
  if (!checkMigrationFromVersion6()) performMigrationFromVersion6();
  if (!checkMigrationFromVersion7()) performMigrationFromVersion7();
  if (!checkMigrationFromVersion9()) performMigrationFromVersion9();
}

bool XQDatabase::insertMessages(const MessageList& messages, bool addToCache) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (messages.empty()) return true;
  if (!mConnection) return false;
  // All or nothing: a batch that cannot be stored whole leaves no row and no live message.
  return runInTransaction([&] {
    for (const std::shared_ptr<XQMessage>& message : messages) {
      if (!insertMessage(message, addToCache)) return false;
    }
    return true;
  });
}

bool XQDatabase::updateMessage(std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !message) return false;
  const bool isThread = message->isThread();
  XQLog::debug() << "XQDatabase::updateMessage isThread: " << (isThread ? 1 : 0) << " msgId: " << message->msgId();
  if (message->isFromCombineMsg()) {
    XQLog::error() << "XQDatabase::updateMessage isFromCombineMsg msgId: " << message->msgId();
  }
  Connection::Values values = {
      static_cast<long long>(message->localTime()),
      message->isListened(),
      message->conversationId(),
      XQMessageEncoder::encodeToJson(*message, true),
      message->isRead(),
      message->isReadAcked(),
      message->isNeedGroupAck(),
      message->isDeliverAcked(),
      static_cast<int>(message->status()),
      static_cast<int>(message->chatType()),
      firstBodyType(*message),
      static_cast<long long>(message->timestamp()),
  };
  std::string text;
  if (isThread) {
    values.emplace_back(message->mucParentId());
    values.emplace_back(message->msgParentId());
    text = sql::format(
        "UPDATE %s SET %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, "
        "%s=? WHERE %s=?",
        THREAD_MSG_TABLE_NAME, COLUMN_MSG_TIME, COLUMN_MSG_ISLISTENED, COLUMN_MSG_CONVERSATION, COLUMN_MSG_BODY,
        COLUMN_MSG_ISREAD, COLUMN_MSG_ISACKED, COLUMN_MSG_ISNEEDGROUPACK, COLUMN_MSG_ISDELIVERED, COLUMN_MSG_STATUS,
        COLUMN_MSG_TYPE, COLUMN_MSG_BODY_TYPE, COLUMN_MSG_SERVERTIME, COLUMN_MSG_MUCID, COLUMN_MSG_PARENTID,
        COLUMN_MSG_CONTENT, COLUMN_MSG_EXT, COLUMN_MSG_ID);
  } else {
    values.emplace_back(XQMessageEncoder::encodeMessageThreadToJson(*message));
    text = sql::format(
        "UPDATE %s SET %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=? "
        "WHERE %s=?",
        MSG_TABLE_NAME, COLUMN_MSG_TIME, COLUMN_MSG_ISLISTENED, COLUMN_MSG_CONVERSATION, COLUMN_MSG_BODY,
        COLUMN_MSG_ISREAD, COLUMN_MSG_ISACKED, COLUMN_MSG_ISNEEDGROUPACK, COLUMN_MSG_ISDELIVERED, COLUMN_MSG_STATUS,
        COLUMN_MSG_TYPE, COLUMN_MSG_BODY_TYPE, COLUMN_MSG_SERVERTIME, COLUMN_MSG_THREAD, COLUMN_MSG_CONTENT,
        COLUMN_MSG_EXT, COLUMN_MSG_ID);
  }
  values.emplace_back(XQMessageEncoder::content(*message));
  values.emplace_back(XQMessageEncoder::ext(*message));
  values.emplace_back(message->msgId());

  bool updated = false;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(text, values);
  if (statement && statement->Step() == SQLITE_DONE) {
    const int changed = statement->rowsChanges();
    XQLog::debug() << "XQDatabase::updateMessage rowCount: " << changed;
    if (changed > 0) {
      updateMessageFromCache(message);
      updated = true;
    }
  }
  XQLog::debug() << "XQDatabase::updateMessage complete";
  return updated;
}

bool XQDatabase::updateMessage(std::shared_ptr<XQMessage> message, int option) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !message || option <= 0) return false;
  XQLog::debug() << "XQDatabase::updateMessage:" << message->msgId() << " WithOption:" << option;
  std::string text = std::string("UPDATE ") + sql::messageTable(message->isThread()) + " SET";
  Connection::Values values;
  const auto choose = [&](UpdateMessageOption bit, const char* column, XQAttributeValue value) {
    if ((option & bit) == 0) return;
    text += values.empty() ? " " : ", ";
    text += column;
    text += "=?";
    values.push_back(std::move(value));
  };
  choose(UPDATE_READ, COLUMN_MSG_ISREAD, message->isRead());
  choose(UPDATE_READ_ACK, COLUMN_MSG_ISACKED, message->isReadAcked());
  choose(UPDATE_DELIVER_ACK, COLUMN_MSG_ISDELIVERED, message->isDeliverAcked());
  choose(UPDATE_STATUS, COLUMN_MSG_STATUS, static_cast<int>(message->status()));
  choose(UPDATE_LISTENED, COLUMN_MSG_ISLISTENED, message->isListened());
  if ((option & UPDATE_REACTION) != 0) {
    choose(UPDATE_REACTION, COLUMN_MSG_REACTION, XQMessageEncoder::encodeReactionToJson(*message));
  }
  // Bits outside the known six choose nothing, and an update of nothing is no update.
  if (values.empty()) return false;
  text += std::string(" WHERE ") + COLUMN_MSG_ID + "=?";
  values.emplace_back(message->msgId());

  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(text, values);
  if (!statement || statement->Step() != SQLITE_DONE) return false;
  const int changed = statement->rowsChanges();
  XQLog::debug() << "XQDatabase::updateMessageWithOption rowCount: " << changed;
  if (changed <= 0) return false;
  updateMessageFromCache(message);
  return true;
}

bool XQDatabase::updateMessageReaction(std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !message) return false;
  const bool updated = sql::runDone(
      *mConnection,
      sql::format("UPDATE %s SET %s=? WHERE %s=?", sql::messageTable(message->isThread()), COLUMN_MSG_REACTION,
                  COLUMN_MSG_ID),
      {XQMessageEncoder::encodeReactionToJson(*message), message->msgId()});
  if (updated) updateMessageFromCache(message);
  return updated;
}

bool XQDatabase::updateMessageId(const std::string& oldId, const std::string& newId, bool isThread, bool sent) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || oldId.empty() || newId.empty()) return false;
  // The row and the conversations pointing at it change together, in one transaction: a crash
  // in between never leaves a conversation pointing at an id that no row has.
  const bool renamed = runInTransaction([&] {
    // A rename that fails (the new id is taken) is reported as such, and the conversations keep
    // pointing at the message under its old id.
    const std::string rename =
        sent ? sql::format("UPDATE %s SET %s=?, %s=%d WHERE %s=?", sql::messageTable(isThread), COLUMN_MSG_ID,
                           COLUMN_MSG_STATUS, static_cast<int>(XQMessage::SUCCEEDED), COLUMN_MSG_ID)
             : sql::format("UPDATE %s SET %s=? WHERE %s=?", sql::messageTable(isThread), COLUMN_MSG_ID, COLUMN_MSG_ID);
    if (!sql::runDone(*mConnection, rename, {newId, oldId})) {
      return false;
    }
    sql::runDone(*mConnection,
                 sql::format("UPDATE %s SET %s=? WHERE %s=?", CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_LATESTMSGID,
                             COLUMN_CONVERSATION_LATESTMSGID),
                 {newId, oldId});
    return true;
  });
  if (!renamed) return false;
  updateCachedMessageId(oldId, newId);
  return true;
}

std::shared_ptr<XQMessage> XQDatabase::loadMessage(const std::string& msgId, bool isThread) {
  if (msgId.empty()) return nullptr;
  ReadScope read(*this);
  if (!read.connection()) return nullptr;
  if (std::shared_ptr<XQMessage> cached = cachedMessageWithID(msgId)) return cached;
  std::shared_ptr<XQMessage> message;
  if (const std::shared_ptr<Statement> statement = read.prepare(
          sql::format("SELECT * FROM %s WHERE %s=?", sql::messageTable(isThread), COLUMN_MSG_ID), {msgId})) {
    const int rc = statement->Step();
    if (rc == SQLITE_ROW) {
      message = messageFromStmt(*statement, isThread);
    } else if (rc != SQLITE_DONE) {
      setQueryError(rc, "XQDatabase::loadMessage");
    }
  }
  if (message && message->isNeedGroupAck()) {
    const std::shared_ptr<Statement> acks = read.prepare(
        sql::format("SELECT * FROM %s WHERE %s=?", GROUPACKS_TABLE_NAME, COLUMN_MSG_ID), {msgId});
    if (acks && acks->Step() == SQLITE_ROW) {
      message->setGroupAckCount(static_cast<int16_t>(groupAcksReadCountFromStmt(*acks)));
    }
  }
  return message;
}

std::shared_ptr<XQMessage> XQDatabase::messageFromStmt(Statement& statement, bool isThread) {
  const std::string msgId = statement.GetColumn(COLUMN_MSG_ID);
  if (std::shared_ptr<XQMessage> known = knownMessageWithID(msgId)) return known;

  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  std::shared_ptr<XQMessage> message =
      XQMessageEncoder::decodeFromJson(statement.GetColumn(COLUMN_MSG_BODY), configManager);
  if (!message) return nullptr;
  message->setMsgId(msgId);
  message->setTimestamp(statement.GetColumn(COLUMN_MSG_SERVERTIME).GetInt64());
  message->setIsListened(statement.GetColumn(COLUMN_MSG_ISLISTENED).GetInt() != 0);
  message->setConversationId(statement.GetColumn(COLUMN_MSG_CONVERSATION));
  message->setIsRead(statement.GetColumn(COLUMN_MSG_ISREAD).GetInt() != 0);
  message->setIsReadAcked(statement.GetColumn(COLUMN_MSG_ISACKED).GetInt() != 0);
  message->setIsNeedGroupAck(statement.GetColumn(COLUMN_MSG_ISNEEDGROUPACK).GetInt() != 0);
  message->setIsDeliverAcked(statement.GetColumn(COLUMN_MSG_ISDELIVERED).GetInt() != 0);
  message->setMsgDirection(static_cast<XQMessage::XQMessageDirection>(statement.GetColumn(COLUMN_MSG_DIRECTION).GetInt()));
  message->setStatus(static_cast<XQMessage::XQMessageStatus>(statement.GetColumn(COLUMN_MSG_STATUS).GetInt()));
  message->setChatType(static_cast<XQMessage::XQChatType>(statement.GetColumn(COLUMN_MSG_TYPE).GetInt()));
  message->setLocalTime(statement.GetColumn(COLUMN_MSG_TIME).GetInt64());
  if (const char* reaction = statement.GetColumn(COLUMN_MSG_REACTION).GetText()) {
    message->setReactionList(XQMessageEncoder::decodeReactionListFromJson(reaction));
  }
  message->setIsThread(isThread);
  if (isThread) {
    if (const char* groupId = statement.GetColumn(COLUMN_MSG_MUCID).GetText()) message->setMucParentId(groupId);
    if (const char* parentId = statement.GetColumn(COLUMN_MSG_PARENTID).GetText()) message->setMsgParentId(parentId);
  } else if (const char* thread = statement.GetColumn(COLUMN_MSG_THREAD).GetText()) {
    std::shared_ptr<XQThreadEvent> overview = XQMessageEncoder::decodeThreadOverview(thread, configManager);
    if (overview) {
      const std::shared_ptr<XQMessage> last = overview->lastMessage();
      if (last && !last->msgId().empty()) overview->setLastMessage(loadMessage(last->msgId(), true));
    }
    message->setThreadOverview(overview);
  }
  insertMessageToCache(message);
  // Another holder may have registered this id meanwhile: its object is the one handed out.
  std::shared_ptr<XQMessage> registered = cachedMessageWithID(msgId);
  return registered ? registered : message;
}

bool XQDatabase::isMessageAlreadyExist(const std::string& msgId, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || msgId.empty()) return false;
  if (cachedMessageWithID(msgId)) return true;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT * FROM %s WHERE %s=?", sql::messageTable(isThread), COLUMN_MSG_ID), {msgId});
  return statement && statement->Step() == SQLITE_ROW;
}

long long XQDatabase::rowIdFromMsgId(const std::string& msgId, bool isThread) {
  Connection* connection = mConnection.get();
  if (connection == nullptr) return -1;
  const std::shared_ptr<Statement> statement = connection->MakeStmt(
      sql::format("SELECT rowid FROM %s WHERE %s=?", sql::messageTable(isThread), COLUMN_MSG_ID), {msgId});
  if (!statement || statement->Step() != SQLITE_ROW) return -1;
  return statement->GetColumn("rowid").GetInt64();
}

bool XQDatabase::removeMessage(const std::string& msgId, bool isThread) {
  XQLog::debug() << "XQDatabase::removeMessage: " << msgId;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || msgId.empty()) return false;
  if (!sql::runDone(*mConnection, sql::format("DELETE FROM %s WHERE %s = ?", sql::messageTable(isThread), COLUMN_MSG_ID),
                    {msgId})) {
    return false;
  }
  removeMessageFromCache(msgId);
  return true;
}

bool XQDatabase::removeMessages(const std::string& conversationId, long long startTime, long long endTime,
                                bool isThread) {
  XQLog::info() << "removeMessages conversation:" << conversationId << " startTime:" << startTime
                << " endTime:" << endTime;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const char* table = sql::messageTable(isThread);
  // The conversation id is bound like the times: an id holding a quote selects its own rows.
  const std::string where =
      conversationId.empty()
          ? sql::format("%s<=? AND %s>=?", COLUMN_MSG_SERVERTIME, COLUMN_MSG_SERVERTIME)
          : sql::format("%s=? AND %s<=? AND %s>=?", COLUMN_MSG_CONVERSATION, COLUMN_MSG_SERVERTIME,
                        COLUMN_MSG_SERVERTIME);
  Connection::Values values;
  if (!conversationId.empty()) values.emplace_back(conversationId);
  values.emplace_back(endTime);
  values.emplace_back(startTime);

  const std::shared_ptr<Statement> withFiles = mConnection->MakeStmt(
      sql::format("select %s,%s,%s from %s where %s and %s in (%s)", COLUMN_MSG_BODY, COLUMN_MSG_ID,
                  COLUMN_MSG_CONVERSATION, table, where.c_str(), COLUMN_MSG_BODY_TYPE, kFileBodyTypes),
      values);
  const MessageList messages = messagesWithFiles(withFiles);
  const std::shared_ptr<Statement> deletion =
      mConnection->MakeStmt(sql::format("DELETE FROM %s where %s", table, where.c_str()), values);
  if (!sql::stepDone(deletion)) return false;
  XQLog::info() << "removeMessages success, count:" << deletion->rowsChanges();
  removeAttachmentsOf(messages);
  removeMessageFromCache(conversationId, startTime, endTime, isThread);
  return true;
}

XQDatabase::MessageList XQDatabase::messagesWithFiles(const std::shared_ptr<Statement>& statement) {
  MessageList messages;
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  while (statement && statement->Step() == SQLITE_ROW) {
    if (std::shared_ptr<XQMessage> message =
            XQMessageEncoder::decodeFromJson(statement->GetColumn(COLUMN_MSG_BODY), configManager)) {
      message->setMsgId(statement->GetColumn(COLUMN_MSG_ID));
      message->setConversationId(statement->GetColumn(COLUMN_MSG_CONVERSATION));
      messages.push_back(std::move(message));
    }
  }
  return messages;
}

void XQDatabase::removeAttachmentsOf(const MessageList& messages) {
  for (const std::shared_ptr<XQMessage>& message : messages) removeMessageAttachments(message);
}

bool XQDatabase::removeMessageAttachments(std::shared_ptr<XQMessage> message) {
  if (!message) return false;
  const std::string msgId = message->msgId();
  if (msgId.empty()) return false;
  XQLog::debug() << "XQDatabase::removeMessageAttachments: " << msgId;
  const std::shared_ptr<XQPathUtil> pathUtil = mPathUtil;
  if (!pathUtil) return true;

  std::vector<std::string> paths;
  bool combine = false;
  for (const std::shared_ptr<XQMessageBody>& body : message->bodies()) {
    if (!body) continue;
    const auto* file = dynamic_cast<const XQFileMessageBody*>(body.get());
    switch (body->type()) {
      case XQMessageBody::IMAGE:
        if (const auto* image = dynamic_cast<const XQImageMessageBody*>(body.get())) {
          paths.push_back(image->localPath());
          paths.push_back(image->thumbnailLocalPath());
        }
        break;
      case XQMessageBody::VIDEO:
        if (const auto* video = dynamic_cast<const XQVideoMessageBody*>(body.get())) {
          paths.push_back(video->localPath());
          paths.push_back(video->thumbnailLocalPath());
        }
        break;
      case XQMessageBody::VOICE:
      case XQMessageBody::FILE:
        if (file) paths.push_back(file->localPath());
        break;
      case XQMessageBody::COMBINE:
        if (file) paths.push_back(file->localPath());
        combine = true;
        break;
      default:
        break;
    }
  }

  const std::string conversationId = message->conversationId();
  // Only the client's own copies go: a file picked for sending lies outside the folder.
  const std::string folder = pathUtil->userAttachmentsPathForConversation(currentUser(), conversationId);
  for (const std::string& path : paths) {
    if (isInsideFolder(path, folder)) XQPathUtil::removeFile(path, true);
  }
  if (combine) {
    const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
    const std::string user = configManager ? configManager->userName() : std::string();
    // The folder is asked for only for plain names: asking makes it.
    if (XQPathUtil::isPlainName(user) && XQPathUtil::isPlainName(conversationId) && XQPathUtil::isPlainName(msgId)) {
      const std::string combineFolder =
          pathUtil->userAttachmentsPathForCombine(user + "/" + conversationId + "/" + msgId);
      if (isInsideFolder(combineFolder, pathUtil->downloadPath())) XQPathUtil::removeFile(combineFolder, true);
    }
  }
  return true;
}

// ---- Group read acknowledgements -----------------------------------------------------------------

bool XQDatabase::updateGroupReadAckCount(std::shared_ptr<XQMessage> message, int count, bool replace) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !message) return false;
  const std::string msgId = message->msgId();
  if (!replace) {
    const std::shared_ptr<Statement> stored = mConnection->MakeStmt(
        sql::format("SELECT * FROM %s WHERE %s=?", GROUPACKS_TABLE_NAME, COLUMN_MSG_ID), {msgId});
    if (stored && stored->Step() == SQLITE_ROW) count += groupAcksReadCountFromStmt(*stored);
  }
  XQLog::debug() << "update groupAck msg id: " << msgId << " count " << count;
  if (!sql::runDone(*mConnection,
                    sql::format("INSERT OR REPLACE INTO %s (%s, %s) VALUES (?, ?);", GROUPACKS_TABLE_NAME,
                                COLUMN_MSG_ID, COLUMN_MSG_GROUPACK_COUNT),
                    {msgId, count})) {
    return false;
  }
  updateCachedGroupReadAckCount(msgId, static_cast<short>(count));
  return true;
}

void XQDatabase::updateCachedGroupReadAckCount(const std::string& msgId, short count) {
  XQLog::debug() << "msg id  : " << msgId;
  if (const std::shared_ptr<XQMessage> message = cachedMessageWithID(msgId)) message->setGroupAckCount(count);
}

XQDatabase::MessageList XQDatabase::loadGroupAckInfo(MessageList messages) {
  Connection* connection = mConnection.get();
  if (connection == nullptr) return messages;
  for (const std::shared_ptr<XQMessage>& message : messages) {
    if (!message || !message->isNeedGroupAck()) continue;
    const std::shared_ptr<Statement> statement = connection->MakeStmt(
        sql::format("SELECT * FROM %s WHERE %s=?", GROUPACKS_TABLE_NAME, COLUMN_MSG_ID), {message->msgId()});
    if (statement && statement->Step() == SQLITE_ROW) {
      message->setGroupAckCount(static_cast<int16_t>(groupAcksReadCountFromStmt(*statement)));
    }
  }
  return messages;
}

int XQDatabase::groupAcksReadCountFromStmt(Statement& statement) {
  return statement.GetColumn(COLUMN_MSG_GROUPACK_COUNT).GetInt();
}

// ---- Pruning -------------------------------------------------------------------------------------

bool XQDatabase::removeMessagesBeforeTimestamp(long long timestamp, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const char* table = sql::messageTable(isThread);
  const std::shared_ptr<Statement> withFiles = mConnection->MakeStmt(
      sql::format("select %s,%s,%s from %s where %s<? and %s in (%s)", COLUMN_MSG_BODY, COLUMN_MSG_ID,
                  COLUMN_MSG_CONVERSATION, table, COLUMN_MSG_SERVERTIME, COLUMN_MSG_BODY_TYPE, kFileBodyTypes),
      {timestamp});
  const MessageList messages = messagesWithFiles(withFiles);
  if (!sql::runDone(*mConnection, sql::format("DELETE FROM %s where %s<?", table, COLUMN_MSG_SERVERTIME),
                    {timestamp})) {
    return false;
  }
  removeAttachmentsOf(messages);
  removeMessageFromCache(timestamp, isThread);
  return true;
}

bool XQDatabase::clearAllMessages() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const bool cleared = mConnection && sql::runDone(*mConnection, sql::format("DELETE FROM '%s'", MSG_TABLE_NAME));
  XQLog::error() << "clearAllMessages ret = " << (cleared ? 1 : 0);
  return cleared;
}

bool XQDatabase::clearAllThreadMessages() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const bool cleared =
      mConnection && sql::runDone(*mConnection, sql::format("DELETE FROM '%s'", THREAD_MSG_TABLE_NAME));
  XQLog::error() << "clearAllThreadMessages ret = " << (cleared ? 1 : 0);
  return cleared;
}

int XQDatabase::getMessagesCount() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return -1;
  const std::shared_ptr<Statement> statement =
      mConnection->MakeStmt(sql::format("SELECT COUNT(1) AS totalCount FROM %s", MSG_TABLE_NAME));
  if (!statement || statement->Step() != SQLITE_ROW) return -1;
  return statement->GetColumn("totalCount");
}

bool XQDatabase::removeEarlierHistoryMessages(int keepCount) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  MessageList messages;
  const bool pruned = runInTransaction([&] {
    bool removed = false;
    const int count = getMessagesCount();
    // A count that could not be read prunes nothing and fails the prune.
    if (count < 0) return false;
    if (keepCount >= count) {
      XQLog::debug() << "the message count to remove is more than total count!!";
      removed = true;
    } else {
      // Exactly the oldest rows beyond the number to keep go, ordered by server time and then by
      // storage order; rows sharing the boundary time with a removed one are kept when they are
      // among the newest |keepCount|.
      const long long removeCount = static_cast<long long>(count) - keepCount;
      const std::string oldest = sql::format("SELECT rowid FROM %s ORDER BY %s, rowid LIMIT ?", MSG_TABLE_NAME,
                                             COLUMN_MSG_SERVERTIME);
      const std::shared_ptr<Statement> withFiles = mConnection->MakeStmt(
          sql::format("SELECT %s,%s,%s,%s,%s FROM %s WHERE rowid IN (%s) AND %s in (%s)", COLUMN_MSG_BODY,
                      COLUMN_MSG_BODY_TYPE, COLUMN_MSG_SERVERTIME, COLUMN_MSG_ID, COLUMN_MSG_CONVERSATION,
                      MSG_TABLE_NAME, oldest.c_str(), COLUMN_MSG_BODY_TYPE, kFileBodyTypes),
          {removeCount});
      if (withFiles) {
        messages = messagesWithFiles(withFiles);
        removed = sql::runDone(
            *mConnection, sql::format("DELETE FROM %s WHERE rowid IN (%s)", MSG_TABLE_NAME, oldest.c_str()),
            {removeCount});
      }
    }
    return removed;
  });
  // The files go once the rows are gone for good: a refused delete or commit keeps both.
  if (pruned) removeAttachmentsOf(messages);
  return pruned;
}

}  // namespace tenvik
