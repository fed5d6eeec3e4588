// Read marks of message rows (one message, one conversation, everything) with the live messages
// kept in step, the stored unread counts of conversations, message counts and the latest
// messages of a conversation.
#include <functional>

#include "foundation/XQError.h"
#include "foundation/XQLog.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

// The body types whose sent messages a peer's read receipt for a whole conversation marks: text,
// image, location and custom. A message without bodies is stored as a text message.
bool takesConversationReadAck(const XQMessage& message) {
  const XQMessage::BodyList bodies = message.bodies();
  const int type = bodies.empty() || !bodies.front() ? XQMessageBody::TEXT : bodies.front()->type();
  return type == XQMessageBody::TEXT || type == XQMessageBody::IMAGE || type == XQMessageBody::LOCATION ||
         type == XQMessageBody::CUSTOM;
}

}  // namespace

// ---- Live messages -------------------------------------------------------------------------------

void XQDatabase::walkLiveMessages(const std::function<void(XQMessage&)>& visit) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mMessageCache.runLocked([&] {
    for (auto entry = mMessageCache.begin(); entry != mMessageCache.end();) {
      const std::shared_ptr<XQMessage> message = entry->second.lock();
      if (!message) {
        entry = mMessageCache.erase(entry);
        continue;
      }
      visit(*message);
      ++entry;
    }
  });
}

void XQDatabase::markCachedMessagesAsReadForConversation(const std::string& conversationId, bool isRead) {
  walkLiveMessages([&](XQMessage& message) {
    if (message.conversationId() == conversationId) message.setIsRead(isRead);
  });
}

void XQDatabase::markCachedMessagesAsRead(bool isRead, bool isThread) {
  walkLiveMessages([&](XQMessage& message) {
    if (message.isThread() == isThread) message.setIsRead(isRead);
  });
}

void XQDatabase::markCachedSendMessagesAsReadAckForConversation(const std::string& conversationId, bool isRead,
                                                                bool filterBodyTypes) {
  // The same messages as the rows' update picks, so that a live message and its row agree.
  walkLiveMessages([&](XQMessage& message) {
    if (message.conversationId() != conversationId || message.msgDirection() != XQMessage::SEND) return;
    if (filterBodyTypes && !takesConversationReadAck(message)) return;
    message.setIsRead(isRead);
    message.setIsReadAcked(isRead);
  });
}

// ---- Read marks ------------------------------------------------------------------------------------

bool XQDatabase::markMessageAsRead(const std::string& msgId, bool isRead, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && !msgId.empty() &&
         sql::runDone(*mConnection,
                      sql::format("UPDATE %s SET %s=? WHERE %s=?", sql::messageTable(isThread), COLUMN_MSG_ISREAD,
                                  COLUMN_MSG_ID),
                      {isRead, msgId});
}

bool XQDatabase::markConversationAllMessagesAsRead(const std::string& conversationId, bool isRead, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || conversationId.empty()) return false;
  if (!sql::runDone(*mConnection,
                    sql::format("UPDATE %s SET %s=? WHERE %s=? and %s=?", sql::messageTable(isThread), COLUMN_MSG_ISREAD,
                                COLUMN_MSG_CONVERSATION, COLUMN_MSG_ISREAD),
                    {isRead, conversationId, !isRead})) {
    return false;
  }
  markCachedMessagesAsReadForConversation(conversationId, isRead);
  return true;
}

bool XQDatabase::markAllMessagesAsRead(bool isRead, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  if (!sql::runDone(*mConnection, sql::format("UPDATE %s SET %s=?", sql::messageTable(isThread), COLUMN_MSG_ISREAD),
                    {isRead})) {
    XQLog::error() << "XQDatabase::markAllMessagesAsRead failed";
    return false;
  }
  markCachedMessagesAsRead(isRead, isThread);
  return true;
}

bool XQDatabase::markConversationAllSendMessagesAsReadAck(const std::string& conversationId, bool isRead,
                                                          bool filterBodyTypes, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || conversationId.empty()) return false;
  const char* table = sql::messageTable(isThread);
  // Only rows where either flag still differs from the target change.
  Connection::Values values = {isRead, isRead, conversationId, !isRead, !isRead, static_cast<int>(XQMessage::SEND)};
  std::string text;
  if (filterBodyTypes) {
    text = sql::format("UPDATE %s SET %s=?, %s=? WHERE %s=? AND (%s=? OR %s=?) AND %s=? AND %s in (?,?,?,?)", table,
                       COLUMN_MSG_ISREAD, COLUMN_MSG_ISACKED, COLUMN_MSG_CONVERSATION, COLUMN_MSG_ISREAD,
                       COLUMN_MSG_ISACKED, COLUMN_MSG_DIRECTION, COLUMN_MSG_BODY_TYPE);
    for (const int type : {XQMessageBody::TEXT, XQMessageBody::IMAGE, XQMessageBody::LOCATION, XQMessageBody::CUSTOM}) {
      values.emplace_back(type);
    }
  } else {
    text = sql::format("UPDATE %s SET %s=?, %s=? WHERE %s=? AND (%s=? OR %s=?) AND %s=?", table, COLUMN_MSG_ISREAD,
                       COLUMN_MSG_ISACKED, COLUMN_MSG_CONVERSATION, COLUMN_MSG_ISREAD, COLUMN_MSG_ISACKED,
                       COLUMN_MSG_DIRECTION);
  }
  if (!sql::runDone(*mConnection, text, values)) return false;
  markCachedSendMessagesAsReadAckForConversation(conversationId, isRead, filterBodyTypes);
  return true;
}

// ---- Stored unread counts --------------------------------------------------------------------------

bool XQDatabase::updateConversationUnreadCount(const std::string& conversationId, int count, bool isThread) {
  if (isThread) return true;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && !conversationId.empty() &&
         sql::runDone(*mConnection,
                      sql::format("UPDATE %s SET %s=? WHERE %s=? COLLATE NOCASE", CONVERSATION_TABLE_NAME,
                                  COLUMN_CONVERSATION_UNREADCOUNT, COLUMN_CONVERSATION_ID),
                      {count, conversationId});
}

void XQDatabase::markAllConversationsAsRead(XQError& error) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // A store that is not open marks nothing: that is a failure, as a refused step is.
  if (!mConnection) {
    XQLog::error() << "XQDatabase::markAllConversationsAsRead: the store is not open";
    error.setErrorCode(XQError::DATABASE_ERROR);
    return;
  }
  if (sql::runDone(*mConnection,
                   sql::format("UPDATE %s SET %s=?", CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_UNREADCOUNT), {0})) {
    error.setErrorCode(XQError::EM_NO_ERROR);
    return;
  }
  XQLog::error() << "XQDatabase::markAllConversationsAsRead failed";
  error.setErrorCode(XQError::DATABASE_ERROR);
}

// ---- Counts ----------------------------------------------------------------------------------------

int XQDatabase::conversationUnreadMessagesCount(const std::string& conversationId, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || conversationId.empty()) return 0;
  const std::shared_ptr<Statement> statement =
      mConnection->MakeStmt(sql::format("SELECT COUNT(*) AS count FROM %s WHERE %s=? AND %s=?", sql::messageTable(isThread),
                                        COLUMN_MSG_CONVERSATION, COLUMN_MSG_ISREAD),
                            {conversationId, 0});
  if (!statement || statement->Step() != SQLITE_ROW) return 0;
  return statement->GetColumn("count");
}

int XQDatabase::conversationMessagesCount(const std::string& conversationId, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || conversationId.empty()) return 0;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT COUNT(*) AS count FROM %s WHERE %s=?", sql::messageTable(isThread), COLUMN_MSG_CONVERSATION),
      {conversationId});
  if (!statement || statement->Step() != SQLITE_ROW) return 0;
  return statement->GetColumn("count");
}

bool XQDatabase::loadConversationMessagesCount(const std::string& conversationId, bool isThread, int& count) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT count(*) FROM %s WHERE %s=?", sql::messageTable(isThread), COLUMN_MSG_CONVERSATION),
      {conversationId});
  if (!statement || statement->Step() != SQLITE_ROW) return false;
  count = statement->GetColumn(0);
  return true;
}

bool XQDatabase::loadConversationMessagesCount(const std::string& conversationId, bool isThread, int& count,
                                               long long start, long long end) {
  XQLog::debug() << "loadConversationMessagesCount with duration: conversationId:" << conversationId
                 << ", start: " << start << ", end: " << end;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  bool counted = false;
  if (mConnection) {
    const std::string time = timeColumn();
    const std::shared_ptr<Statement> statement =
        mConnection->MakeStmt(sql::format("SELECT count(*) FROM %s WHERE %s=? AND %s>=? AND %s<=?",
                                          sql::messageTable(isThread), COLUMN_MSG_CONVERSATION, time.c_str(), time.c_str()),
                              {conversationId, start, end});
    if (statement && statement->Step() == SQLITE_ROW) {
      count = statement->GetColumn(0);
      counted = true;
    }
  }
  XQLog::error() << " sql result: " << count;
  return counted;
}

// ---- Latest messages -------------------------------------------------------------------------------

std::shared_ptr<XQMessage> XQDatabase::conversationLatestMessage(const std::string& conversationId, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || conversationId.empty()) return nullptr;
  const std::string time = timeColumn();
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT * FROM %s WHERE %s=? ORDER BY %s DESC, rowid DESC LIMIT 0,1", sql::messageTable(isThread),
                  COLUMN_MSG_CONVERSATION, time.c_str()),
      {conversationId});
  if (!statement || statement->Step() != SQLITE_ROW) return nullptr;
  return messageFromStmt(*statement, isThread);
}

std::shared_ptr<XQMessage> XQDatabase::conversationLatestMessageFromOthers(const std::string& conversationId,
                                                                           bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || conversationId.empty()) return nullptr;
  const std::string time = timeColumn();
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT * FROM %s WHERE %s=? AND %s=1 ORDER BY %s DESC, rowid DESC LIMIT 0,1",
                  sql::messageTable(isThread), COLUMN_MSG_CONVERSATION, COLUMN_MSG_DIRECTION, time.c_str()),
      {conversationId});
  if (!statement || statement->Step() != SQLITE_ROW) return nullptr;
  return messageFromStmt(*statement, isThread);
}

}  // namespace tenvik
