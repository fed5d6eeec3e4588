// Conversation rows (table conversation) and remind types (table ConversationNoDisturbInfo):
// writing them, rebuilding conversation objects from them one at a time or all at once, and
// deleting a conversation with its messages.
#include <filesystem>
#include <map>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQStringUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

// Whether |folder| lies strictly inside |parent|, judged on the paths as text after "." and ".."
// are resolved: a conversation id such as ".." never names the parent itself or anything above.
bool isStrictlyInside(const std::string& folder, const std::string& parent) {
  namespace fs = std::filesystem;
  // Both paths are normalized as text only, so the folder need not exist and symbolic links are
  // not followed.
  fs::path base = fs::path(parent).lexically_normal();
  // A trailing slash leaves the normalized path without a file name: "/d/u/" has an empty last
  // element. Taking the parent path turns it into "/d/u", so a base with and without the slash
  // compares alike.
  if (!base.has_filename()) base = base.parent_path();
  const fs::path relative = fs::path(folder).lexically_normal().lexically_relative(base);
  // With base "/d/u", folder "/d/u/c" gives "c" and passes. The base itself gives ".", "/d/x"
  // gives "../x", and an absolute folder against a relative base gives an empty path; those three
  // are rejected. Looking at the first element is enough, because after normalization ".." can
  // stand only at the front.
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The text of |column|, or no value for SQL NULL.
bool readText(Statement& statement, const char* column, std::string& text) {
  // An empty string in the column is a value and yields true; for NULL the result is false and the
  // caller's text stays as it was. Loading relies on this to leave an id empty when the row has
  // none.
  const char* value = statement.GetColumn(column).GetText();
  if (value == nullptr) return false;
  text = value;
  return true;
}

}  // namespace

// Forwards to the overload below and drops its added flag, so true here means that the row exists
// or that none is needed, not that a new one was written.
bool XQDatabase::insertConversation(std::shared_ptr<XQConversation> conversation) {
  if (!conversation) return false;
  bool added = false;
  return insertConversation(*conversation->conversationPrivate(), added);
}

// True covers a new row, a row that was there before, and a thread, which gets no row at all;
// added tells the first case from the other two. Inserting the same id twice gives true with added
// set, then true with added cleared.
bool XQDatabase::insertConversation(XQConversationPrivate& conversation, bool& added) {
  added = false;
  // Decided before the lock and the connection check, so a thread counts as done even while the
  // store is closed, and it does not stop a batch insert.
  if (conversation.isThread()) return true;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  // OR IGNORE makes a conflict with an existing row end normally instead of failing. The
  // extension, pin and mark of that row are then kept; the values in the object are not written
  // over them.
  const std::string text =
      sql::format("INSERT OR IGNORE INTO %s (%s, %s, %s, %s, %s, %s) VALUES (?, ?, ?, ?, ?, ?);",
                  CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_ID, COLUMN_CONVERSATION_TYPE, COLUMN_CONVERSATION_EXT,
                  COLUMN_CONVERSATION_ISTOP, COLUMN_CONVERSATION_TOP_UPDATE_TIME, COLUMN_CONVERSATION_MARK);
  bool inserted = false;
  // At most two rounds: the second runs only after the first could not use the table for lack of a
  // column and the migration steps below were tried.
  for (int attempt = 0; attempt < 2 && !inserted; ++attempt) {
    std::string error;
    const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
        text, {conversation.conversationId(), static_cast<int>(conversation.conversationType()),
               conversation.extField(), conversation.isPinned(), conversation.innerPinnedTime(),
               static_cast<long long>(conversation.markValue())},
        error);
    if (statement) {
      const int rc = statement->Step();
      if (rc == SQLITE_DONE) {
        inserted = true;
        // An ignored insert also ends with SQLITE_DONE, so the number of changed rows is what
        // separates a new row from a known id.
        added = statement->rowsChanges() > 0;
        // A new row has no unread message yet; a known id keeps its row, and the object its count.
        if (added) conversation.setUnreadMessagesCount(0);
      } else {
        XQLog::error() << "XQDatabase::insertConversation failed step: " << rc;
      }
    }
    // The retry hangs on the wording of SQLite's own message, such as "table conversation has no
    // column named x". The table name is spelled out in the text searched for, so renaming the
    // table means changing it here too. Other errors leave the loop at once, as does a second
    // failure.
    if (inserted || attempt > 0 || error.find("table conversation has no column") == std::string::npos) break;
    // The conversation table of an older store lacks a column: bring it up to date, try again.
    if (!checkMigrationFromVersion9()) performMigrationFromVersion9();
    // Both steps are checked before the retry, the older one first. The error names a single
    // column, while a store old enough to need the first step may need this one as well, and there
    // is no third round.
    if (!checkMigrationFromVersion11()) performMigrationFromVersion11();
  }
  return inserted;
}

// An empty list succeeds only while the store is open, because the connection is checked first. A
// null entry makes the single insert return false and so ends the batch just as a failed write
// does.
bool XQDatabase::insertConversations(const std::vector<std::shared_ptr<XQConversation>>& conversations) {
  // The mutex is recursive: each single insert below locks it again on this thread, which would
  // deadlock with a plain mutex. Holding it here keeps other threads' store calls out from between
  // the inserts.
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  if (conversations.empty()) return true;
  return runInBatch([&] {
    for (const std::shared_ptr<XQConversation>& conversation : conversations) {
      if (!insertConversation(conversation)) return false;
    }
    return true;
  });
}

// Without isRemoveMessages only the conversation row goes and the messages stay stored. The remind
// type in the no-disturb table is not touched either way; removeConversationNoDisturbInfo deletes
// it.
bool XQDatabase::removeConversation(const std::string& conversationId, bool isRemoveMessages, bool isThread) {
  XQLog::info() << "removeConversation : conversationId " << conversationId
                << " : isRemoveMessages : " << (isRemoveMessages ? 1 : 0);
  // The messages go first: a refused deletion of them keeps the row, so the conversation stays
  // whole and can be deleted again.
  if (isRemoveMessages && !clearAllConversationMessages(conversationId, isThread)) return false;
  // Threads have no conversation row, since insertConversation skips them. The result for a thread
  // is therefore false even when its messages have just been deleted, and a caller must not read
  // it as "nothing happened".
  if (isThread) return false;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // NOCASE lets the id match whatever the case of its ASCII letters; other letters must match
  // exactly. The checks before it keep a closed store or an empty id from reaching the statement.
  return mConnection && !conversationId.empty() &&
         sql::runDone(*mConnection,
                      sql::format("DELETE FROM %s WHERE %s = ? COLLATE NOCASE", CONVERSATION_TABLE_NAME,
                                  COLUMN_CONVERSATION_ID),
                      {conversationId});
}

bool XQDatabase::clearAllConversations() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // This statement empties the conversation table alone; messages and remind types live in other
  // tables and have their own methods.
  const bool cleared =
      mConnection && sql::runDone(*mConnection, sql::format("DELETE FROM '%s'", CONVERSATION_TABLE_NAME));
  XQLog::error() << "clearAllConversations ret = " << (cleared ? 1 : 0);
  return cleared;
}

bool XQDatabase::updateConversationExt(const std::string& conversationId, const std::string& ext) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && !conversationId.empty() &&
         sql::runDone(*mConnection,
                      sql::format("UPDATE %s SET %s=? WHERE %s=? COLLATE NOCASE", CONVERSATION_TABLE_NAME,
                                  COLUMN_CONVERSATION_EXT, COLUMN_CONVERSATION_ID),
                      {ext, conversationId});
}

// Two different failures return false, and refused separates them. It is true when the store is
// closed or the statement failed, so nothing was decided. It is false when the id is empty or no
// row qualified, which includes a change that is not newer. With a stored time of 100, timestamps
// 90 and 100 change nothing, while 101 takes effect.
bool XQDatabase::updateConversationPinnedStatus(const std::string& conversationId, bool isPinned,
                                                long long timestamp, bool* refused) {
  XQLog::debug() << "updateConversationPinnedStatus id: " << conversationId << " isPinned: " << (isPinned ? 1 : 0)
                 << " ts: " << timestamp;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // A store that is not open refuses the write: the caller keeps the state the row holds.
  if (refused) *refused = !mConnection;
  if (!mConnection || conversationId.empty()) return false;
  // Only a pin change newer than the one applied last takes effect.
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("UPDATE %s SET %s=?, %s=? WHERE %s=? AND %s<? COLLATE NOCASE", CONVERSATION_TABLE_NAME,
                  COLUMN_CONVERSATION_ISTOP, COLUMN_CONVERSATION_TOP_UPDATE_TIME, COLUMN_CONVERSATION_ID,
                  COLUMN_CONVERSATION_TOP_UPDATE_TIME),
      {isPinned, timestamp, conversationId, timestamp});
  if (!sql::stepDone(statement)) {
    XQLog::error() << "update pinned status failed, conversationId: " << conversationId
                   << " isPinned: " << (isPinned ? 1 : 0);
    // Overrides the false set above for an open store: a failed statement counts as refused in the
    // same way as a closed one.
    if (refused) *refused = true;
    return false;
  }
  // The statement ran, but no row met both conditions: either the id has no row or the stored time
  // is equal to or later than this timestamp. That is an answer rather than a refusal, so refused
  // stays false.
  if (statement->rowsChanges() <= 0) {
    XQLog::debug() << "update pinned status failed: condition not met, conversationId: " << conversationId
                   << " timestamp: " << timestamp;
    return false;
  }
  return true;
}

// Reports through the result and refused like updateConversationPinnedStatus, but carries no
// timestamp: the mark written last stands, in whatever order the changes were made.
bool XQDatabase::updateConversationMark(const std::string& conversationId, long long mark, bool* refused) {
  XQLog::debug() << "updateConversationMark id: " << conversationId << " mark: " << mark;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // A store that is not open refuses the write: the caller keeps the state the row holds.
  if (refused) *refused = !mConnection;
  if (!mConnection || conversationId.empty()) return false;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("UPDATE %s SET %s=? WHERE %s=? COLLATE NOCASE", CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_MARK,
                  COLUMN_CONVERSATION_ID),
      {mark, conversationId});
  if (!sql::stepDone(statement)) {
    XQLog::error() << "update mark failed, conversationId: " << conversationId << " mark: " << mark;
    if (refused) *refused = true;
    return false;
  }
  // SQLite counts a matched row as changed even when the new value equals the old one. Zero
  // therefore means that no row has this id, not that the mark was already set.
  if (statement->rowsChanges() <= 0) {
    XQLog::debug() << "update mark failed: condition not met, conversationId: " << conversationId;
    return false;
  }
  return true;
}

// The direction of the message picks the columns. A sent message moves only the latest id; a
// received one moves the latest and the latest received id together, so the two columns agree
// after it.
bool XQDatabase::updateLatestMsg(const std::string& conversationId, std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || conversationId.empty()) return false;
  // A null message stands for "no message left" and becomes an empty id. It is not a sent one, so
  // it takes the second path and clears both columns. Such a row is then left out by the full load
  // unless empty conversations are asked for.
  const std::string msgId = message ? message->msgId() : std::string();
  if (message && message->msgDirection() == XQMessage::SEND) {
    XQLog::debug() << "update latestMsg:" << msgId;
    return sql::runDone(*mConnection,
                        sql::format("UPDATE %s SET %s=? WHERE %s=?", CONVERSATION_TABLE_NAME,
                                    COLUMN_CONVERSATION_LATESTMSGID, COLUMN_CONVERSATION_ID),
                        {msgId, conversationId});
  }
  XQLog::debug() << "update latestMsg & latestReceivedMsg:" << msgId;
  return sql::runDone(*mConnection,
                      sql::format("UPDATE %s SET %s=?,%s=? WHERE %s=?", CONVERSATION_TABLE_NAME,
                                  COLUMN_CONVERSATION_LATESTMSGID, COLUMN_CONVERSATION_LATESTRECEIVEDMSGID,
                                  COLUMN_CONVERSATION_ID),
                      {msgId, msgId, conversationId});
}

// Sets the received id alone and leaves the latest id as it is, for instance when the latest
// message is a sent one. A null message clears the column to an empty id.
bool XQDatabase::updateLatestReceivedMsg(const std::string& conversationId, std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || conversationId.empty()) return false;
  const std::string msgId = message ? message->msgId() : std::string();
  XQLog::debug() << "update latestReceivedMsg:" << msgId;
  return sql::runDone(*mConnection,
                      sql::format("UPDATE %s SET %s=? WHERE %s=?", CONVERSATION_TABLE_NAME,
                                  COLUMN_CONVERSATION_LATESTRECEIVEDMSGID, COLUMN_CONVERSATION_ID),
                      {msgId, conversationId});
}

// The no-disturb rows are keyed by the lower-case id, as the conversation rows they join.
bool XQDatabase::insertConversationNoDisturbInfo(const std::string& conversationId, unsigned int remindType) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // OR REPLACE lets a changed remind type overwrite the row of the same id, so callers need not
  // delete the old one first.
  return mConnection && !conversationId.empty() &&
         sql::runDone(*mConnection,
                      sql::format("INSERT OR REPLACE INTO '%s' (%s, %s) VALUES (?, ?);", CONVERSATION_NO_DISTURB_INFO,
                                  COLUMN_CONVERSATION_NO_DISTURB_INFO_ID, COLUMN_CONVERSATION_NO_DISTURB_INFO_MUTE),
                      {XQStringUtil::lowercaseString(conversationId), remindType});
}

// The id is lower-cased exactly as on insertion. The statement names no collation, so both methods
// must keep to the same form or a row could stay behind.
bool XQDatabase::removeConversationNoDisturbInfo(const std::string& conversationId) {
  XQLog::debug() << "XQDatabase::removeConversationNoDisturbInfo: " << conversationId;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && !conversationId.empty() &&
         sql::runDone(*mConnection,
                      sql::format("DELETE FROM %s WHERE %s = ?", CONVERSATION_NO_DISTURB_INFO,
                                  COLUMN_CONVERSATION_NO_DISTURB_INFO_ID),
                      {XQStringUtil::lowercaseString(conversationId)});
}

// Builds the object in memory and writes nothing; insertConversation makes the row. The store must
// itself be owned by a shared_ptr, because shared_from_this throws std::bad_weak_ptr otherwise.
std::shared_ptr<XQConversation> XQDatabase::createConversation(const std::string& conversationId,
                                                               XQConversation::XQConversationType type,
                                                               const std::string& ext) {
  return std::make_shared<XQConversation>(conversationId, type, shared_from_this(), ext);
}

// ---- Loading ---------------------------------------------------------------------------------------

bool XQDatabase::loadConversationInfo(std::shared_ptr<XQConversation> conversation, bool isThread) {
  return loadConversationInfoWithoutMessageCount(std::move(conversation), isThread);
}

// Takes no thread flag: the conversation is loaded as an ordinary one, so its row is looked up.
bool XQDatabase::loadConversationInfo(XQConversationPrivate* conversation) {
  return loadConversationInfoWithoutMessageCount(conversation);
}

bool XQDatabase::loadConversationInfoWithoutMessageCount(std::shared_ptr<XQConversation> conversation,
                                                         bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // Checked under the lock, because fillConversation uses the connection without a test of its own
  // and counts on the lock being held.
  if (!mConnection || !conversation) return false;
  return fillConversation(*conversation->conversationPrivate(), isThread);
}

bool XQDatabase::loadConversationInfoWithoutMessageCount(XQConversationPrivate* conversation) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || conversation == nullptr) return false;
  return fillConversation(*conversation, false);
}

// Requires mMutex held and an open connection, which both callers see to. True means that a row
// was found; for a thread no row is looked for, so the result is false.
bool XQDatabase::fillConversation(XQConversationPrivate& conversation, bool isThread) {
  std::string latestId;
  std::string latestReceivedId;
  bool found = false;
  if (!isThread) {
    // The outer join keeps a conversation that has no remind type, with NULL in the joined
    // columns. The id in the WHERE clause has no table prefix, so the id columns of the two tables
    // must keep different names or SQLite rejects the statement as ambiguous.
    const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
        sql::format("SELECT * FROM %s AS c LEFT OUTER JOIN %s AS n ON c.%s = n.%s WHERE %s=? COLLATE NOCASE",
                    CONVERSATION_TABLE_NAME, CONVERSATION_NO_DISTURB_INFO, COLUMN_CONVERSATION_ID,
                    COLUMN_CONVERSATION_NO_DISTURB_INFO_ID, COLUMN_CONVERSATION_ID),
        {conversation.conversationId()});
    if (statement && statement->Step() == SQLITE_ROW) {
      found = true;
      conversation.setStoredExtField(statement->GetColumn(COLUMN_CONVERSATION_EXT).GetString());
      conversation.setRemindType(XQConversationPrivate::pushRemindType(
          static_cast<unsigned int>(statement->GetColumn(COLUMN_CONVERSATION_NO_DISTURB_INFO_MUTE).GetInt())));
      // The result is not needed here: for NULL the id stays empty, which the message load below
      // treats like a conversation without a message.
      readText(*statement, COLUMN_CONVERSATION_LATESTMSGID, latestId);
      readText(*statement, COLUMN_CONVERSATION_LATESTRECEIVEDMSGID, latestReceivedId);
      conversation.setUnreadMessagesCount(statement->GetColumn(COLUMN_CONVERSATION_UNREADCOUNT).GetInt());
      conversation.setMarkValue(statement->GetColumn(COLUMN_CONVERSATION_MARK).GetInt64());
    }
  }
  // An empty id loads no message, so a thread or a conversation without a row has neither.
  conversation.setStoredLatestMessage(loadMessage(latestId, false));
  conversation.setStoredLatestReceivedMessage(loadMessage(latestReceivedId, false));
  // Even when this is false the object has changed: its two latest messages were replaced above.
  // Its extension, remind type, unread count and mark keep their earlier values.
  return found;
}

std::vector<std::shared_ptr<XQConversation>> XQDatabase::loadAllConversationsFromDB(
    ConversationMap& conversations, bool& loaded, const ConversationFilter& filter,
    std::shared_ptr<XQTaskQueue> queue) {
  return loadAllConversationsFromDBWithoutMsgCount(conversations, loaded, filter, std::move(queue));
}

// Reads the rows, turns each into an object through conversationFromStmt, and attaches the latest
// messages in one of two ways: row by row when a filter must see them, otherwise with a single
// join afterwards. A list cut short is still returned, so callers have to look at loaded before
// treating it as complete.
std::vector<std::shared_ptr<XQConversation>> XQDatabase::loadAllConversationsFromDBWithoutMsgCount(
    ConversationMap& conversations, bool& loaded, const ConversationFilter& filter,
    std::shared_ptr<XQTaskQueue> queue) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  std::vector<std::shared_ptr<XQConversation>> result;
  // Cleared first, so that the early returns for a closed store or a failed preparation report an
  // unfinished load and not an empty history.
  loaded = false;
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  const std::shared_ptr<XQChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
  // Without options, empty conversations stay out as they do by default.
  const bool loadEmpty = options != nullptr && options->loadEmptyConversations;
  XQLog::debug() << "XQDatabase::loadAllConversationsFromDB enableEmptyConversatons: " << (loadEmpty ? 1 : 0);
  if (!mConnection) return result;

  // The comparison with '' drops rows with NULL too, because NULL != '' is not true in SQL. Both a
  // conversation that never had a message and one whose latest id was cleared are thus left out.
  const std::string text =
      loadEmpty ? sql::format("SELECT * FROM %s AS c LEFT OUTER JOIN %s AS n ON c.%s = n.%s", CONVERSATION_TABLE_NAME,
                              CONVERSATION_NO_DISTURB_INFO, COLUMN_CONVERSATION_ID,
                              COLUMN_CONVERSATION_NO_DISTURB_INFO_ID)
                : sql::format("SELECT * FROM %s AS c LEFT OUTER JOIN %s AS n ON c.%s = n.%s where c.%s!=''",
                              CONVERSATION_TABLE_NAME, CONVERSATION_NO_DISTURB_INFO, COLUMN_CONVERSATION_ID,
                              COLUMN_CONVERSATION_NO_DISTURB_INFO_ID, COLUMN_CONVERSATION_LATESTMSGID);
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(text);
  if (!statement) return result;

  // These maps lead from a message id back to the conversation waiting for that message. They are
  // read only on the path without a filter, after all rows have been seen.
  std::map<std::string, std::shared_ptr<XQConversation>> byLatest;
  std::map<std::string, std::shared_ptr<XQConversation>> byLatestReceived;
  int rc = SQLITE_ROW;
  // The code of the last step outlives the loop, since it alone tells the end of the rows from a
  // failure.
  while ((rc = statement->Step()) == SQLITE_ROW) {
    // The queue is passed as a copy because the following rows need it as well.
    std::shared_ptr<XQConversation> conversation = conversationFromStmt(*statement, conversations, queue);
    if (!conversation) continue;
    std::string latestId;
    std::string latestReceivedId;
    const bool hasLatest = readText(*statement, COLUMN_CONVERSATION_LATESTMSGID, latestId);
    const bool hasLatestReceived = readText(*statement, COLUMN_CONVERSATION_LATESTRECEIVEDMSGID, latestReceivedId);
    conversation->setRemindType(
        static_cast<unsigned int>(statement->GetColumn(COLUMN_CONVERSATION_NO_DISTURB_INFO_MUTE).GetInt()));
    const std::shared_ptr<XQConversationPrivate>& state = conversation->conversationPrivate();

    bool accepted = true;
    if (filter) {
      // The filter judges a conversation with its latest messages in place.
      if (hasLatest) state->setStoredLatestMessage(loadMessage(latestId, false));
      if (hasLatestReceived) state->setStoredLatestReceivedMessage(loadMessage(latestReceivedId, false));
      // Runs with mMutex held. The filter may call back into the store on this thread, but it must
      // not wait for another thread that needs the store.
      accepted = filter(conversation);
    }
    if (accepted) {
      // The maps take their copies before the move below, which leaves the local pointer null.
      if (hasLatest) byLatest[latestId] = conversation;
      if (hasLatestReceived) byLatestReceived[latestReceivedId] = conversation;
      result.push_back(std::move(conversation));
    } else if (!conversations.contains(conversation->conversationId())) {
      // Nobody holds a rejected conversation that the cache does not know: what was loaded for
      // it goes again. Its messages stay in the live-message cache with their completions: the
      // entries of those only this load held lapse with them, and one still live elsewhere (a
      // send waiting for its acknowledgement, a message the application keeps) is still being
      // used and must stay the one object of its id.
      state->setStoredLatestMessage(nullptr);
      state->setStoredLatestReceivedMessage(nullptr);
    }
  }
  // Only the end of the rows makes the list whole: one cut short by a failed step (a damaged page,
  // an I/O error) is reported and loaded again next time.
  loaded = rc == SQLITE_DONE;
  if (!loaded) setQueryError(rc, "XQDatabase::loadAllConversationsFromDB");

  if (!filter) {
    // Every latest and latest received message in one statement, rather than two per row.
    const std::shared_ptr<Statement> latest = mConnection->MakeStmt(sql::format(
        "SELECT * FROM %s inner JOIN %s ON %s.%s=%s.%s OR %s.%s=%s.%s  ", MSG_TABLE_NAME, CONVERSATION_TABLE_NAME,
        MSG_TABLE_NAME, COLUMN_MSG_ID, CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_LATESTMSGID, MSG_TABLE_NAME,
        COLUMN_MSG_ID, CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_LATESTRECEIVEDMSGID));
    // The join also yields messages of conversations that were left out above; their ids are in
    // neither map and are passed over. A failure here does not change loaded, which speaks for the
    // conversation rows alone.
    while (latest && latest->Step() == SQLITE_ROW) {
      const std::shared_ptr<XQMessage> message = messageFromStmt(*latest, false);
      if (!message) continue;
      const std::string msgId = message->msgId();
      // Two separate lookups rather than an either-or: when the last message was received, both
      // columns hold the same id, the OR yields one row for that conversation, and this single
      // message has to fill both places.
      if (const auto found = byLatest.find(msgId); found != byLatest.end()) {
        found->second->conversationPrivate()->setStoredLatestMessage(message);
      }
      if (const auto found = byLatestReceived.find(msgId); found != byLatestReceived.end()) {
        found->second->conversationPrivate()->setStoredLatestReceivedMessage(message);
      }
    }
  }
  return result;
}

// Reuses the cached object of the id, so the application keeps one object per conversation, and
// makes a new one otherwise. A new object is not put into the cache here. A row with an empty id
// gives null, which the caller skips.
std::shared_ptr<XQConversation> XQDatabase::conversationFromStmt(Statement& statement, ConversationMap& conversations,
                                                                 std::shared_ptr<XQTaskQueue> queue) {
  const std::string conversationId = statement.GetColumn(COLUMN_CONVERSATION_ID);
  if (conversationId.empty()) return nullptr;
  // The cache keys conversations by their lower-case id, as the objects hold it.
  const std::string key = XQStringUtil::lowercaseString(conversationId);
  std::shared_ptr<XQConversation> conversation;
  // Lookup and removal share one hold of the cache's lock, so the iterator cannot be invalidated
  // by another thread in between.
  conversations.runLocked([&] {
    const auto found = conversations.find(key);
    if (found != conversations.end()) {
      if (found->second) {
        conversation = found->second;
      } else {
        // An entry without an object is dropped and then treated like a missing one, so a new
        // object is made below.
        conversations.erase(found);
      }
    }
    if (!conversation) {
      // The type comes from the row only for a new object; a cached one keeps the type it has. The
      // empty extension is a placeholder that the row's value replaces a few lines further on.
      conversation = std::make_shared<XQConversation>(
          conversationId,
          static_cast<XQConversation::XQConversationType>(statement.GetColumn(COLUMN_CONVERSATION_TYPE).GetInt()),
          shared_from_this(), "");
    }
  });
  const std::shared_ptr<XQConversationPrivate>& state = conversation->conversationPrivate();
  // From here on cached and new objects are treated alike: the values of the row overwrite what a
  // cached object held in memory.
  state->setStoredExtField(statement.GetColumn(COLUMN_CONVERSATION_EXT).GetString());
  state->setUnreadMessagesCount(statement.GetColumn(COLUMN_CONVERSATION_UNREADCOUNT).GetInt());
  state->setPin(statement.GetColumn(COLUMN_CONVERSATION_ISTOP).GetInt() != 0);
  state->setPinnedTime(statement.GetColumn(COLUMN_CONVERSATION_TOP_UPDATE_TIME).GetInt64());
  state->setMarkValue(statement.GetColumn(COLUMN_CONVERSATION_MARK).GetInt64());
  state->setTaskQueue(std::move(queue));
  return conversation;
}

// ---- Clearing messages -----------------------------------------------------------------------------

bool XQDatabase::clearAllConversationMessages(const std::string& conversationId, bool isThread) {
  XQLog::debug() << "XQDatabase::clearAllConversationMessages: " << conversationId;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  bool cleared = false;
  // The rows go first, and files and cached messages follow only when that worked. A failed
  // deletion thus leaves stored messages with their attachments and live objects.
  if (mConnection && !conversationId.empty() &&
      sql::runDone(*mConnection,
                   sql::format("DELETE FROM %s WHERE %s = ?", sql::messageTable(isThread), COLUMN_MSG_CONVERSATION),
                   {conversationId})) {
    // Without a path helper the attachments stay on disk, and the messages still count as cleared.
    if (mPathUtil) {
      const std::string user = mCurrentUser;
      const std::string folder = mPathUtil->userAttachmentsPathForConversation(user, conversationId);
      // Only a folder below the user's own download folder goes, whatever the id holds.
      if (isStrictlyInside(folder, mPathUtil->downloadPath() + "/" + user)) XQPathUtil::removeFile(folder, true);
    }
    clearMessageForConversation(conversationId);
    cleared = true;
  }
  // Runs after a failed deletion too, and its result does not enter the one returned here.
  removePinnedMessagesByConversation(conversationId);
  return cleared;
}

// Takes the live messages of one conversation out of the cache. The cache holds weak references,
// so entries whose message is already gone are erased on the way, whichever conversation they
// belonged to.
void XQDatabase::clearMessageForConversation(const std::string& conversationId) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // Keeps the removed messages alive until runLocked has returned, so a last reference to one of
  // them is not released, and its destructor not run, under the cache's lock. Declared after the
  // guard, the list is destroyed while mMutex is still held.
  std::vector<std::shared_ptr<XQMessage>> dropped;
  mMessageCache.runLocked([&] {
    // The loop header does not advance: erase hands back the next entry, and incrementing after it
    // would skip one.
    for (auto entry = mMessageCache.begin(); entry != mMessageCache.end();) {
      std::shared_ptr<XQMessage> message = entry->second.lock();
      if (!message) {
        entry = mMessageCache.erase(entry);
      } else if (message->conversationId() == conversationId) {
        // The application may still hold this message after its entry is gone, so its completion
        // is dealt with on the object itself before the entry goes.
        silenceCompletion(message);
        entry = mMessageCache.erase(entry);
        dropped.push_back(std::move(message));
      } else {
        ++entry;
      }
    }
  });
}

// False means only that the store is closed. An empty id has nothing to remove and counts as done,
// and the outcome of the delete itself is not passed on.
bool XQDatabase::removePinnedMessagesByConversation(const std::string& conversationId) {
  if (conversationId.empty()) return true;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  sql::runDone(*mConnection,
               sql::format("DELETE FROM %s WHERE %s=?", PINMESSAGES_TABLE_NAME, COLUMN_PINMESSAGES_CONVERSATION),
               {conversationId});
  return true;
}

}  // namespace tenvik
