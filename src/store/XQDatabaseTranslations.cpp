// Stored translations (table 'translations', one per message) and pinned messages (table
// pinmessages: which messages of a conversation are pinned, by whom and when).
#include <algorithm>

#include "foundation/XQLog.h"
#include "foundation/XQTimeUtil.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

// Ids deleted by one statement; well below the parameter limit of every SQLite build.
constexpr size_t kIdsPerStatement = 500;

// Builds a result from the row the statement stands on, so Step() must have returned SQLITE_ROW
// just before. Columns are looked up by name, which lets both readers use SELECT * without
// depending on the column order. The show flag is an integer in the table, and anything but 0
// reads as true.
std::shared_ptr<XQTranslateResult> translationFromStmt(Statement& statement) {
  return std::make_shared<XQTranslateResult>(
      statement.GetColumn(COLUMN_TRANSLATIONS_MSGID).GetString(),
      statement.GetColumn(COLUMN_TRANSLATIONS_TEXT).GetString(),
      statement.GetColumn(COLUMN_TRANSLATIONS_SHOW).GetInt() != 0,
      static_cast<unsigned int>(statement.GetColumn(COLUMN_TRANSLATIONS_TIMES).GetInt64()),
      statement.GetColumn(COLUMN_TRANSLATIONS_CONVERSATIONID).GetString());
}

}  // namespace

// ---- Translations ----------------------------------------------------------------------------------

bool XQDatabase::updateTranslation(std::shared_ptr<XQTranslateResult> result) {
  // A null result counts as done: the call returns true without touching the database.
  if (!result) return true;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  // The write time in whole seconds orders the list of translations.
  const long long writtenAt = XQTimeUtil::intTimestamp() / 1000;
  // OR REPLACE swaps out the whole row of a message that already has a translation, so a rewrite
  // also renews its timestamp and counts as new in loadTranslateResults. The bound values must
  // follow the column list, where times comes before show, while translationFromStmt passes show
  // before times.
  return sql::runDone(*mConnection,
                      sql::format("INSERT OR REPLACE INTO %s (%s,%s,%s,%s,%s,%s) VALUES(?,?,?,?,?,?)",
                                  TRANSLATIONS_TABLE_NAME, COLUMN_TRANSLATIONS_MSGID, COLUMN_TRANSLATIONS_TEXT,
                                  COLUMN_TRANSLATIONS_TIMES, COLUMN_TRANSLATIONS_SHOW,
                                  COLUMN_TRANSLATIONS_CONVERSATIONID, COLUMN_TRANSLATIONS_TIMESTAMP),
                      {result->msgId, result->translationText, static_cast<long long>(result->times), result->show,
                       result->conversationId, writtenAt});
}

// Returns null alike for an empty id, no connection, a failed statement and a message without a
// translation. The guard is declared before the statement, so this function's reference to the
// statement is released first, while the lock is still held.
std::shared_ptr<XQTranslateResult> XQDatabase::getTranslateResultByMsgId(const std::string& msgId) {
  if (msgId.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return nullptr;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT * FROM %s WHERE %s=?", TRANSLATIONS_TABLE_NAME, COLUMN_TRANSLATIONS_MSGID), {msgId});
  if (!statement || statement->Step() != SQLITE_ROW) return nullptr;
  auto result = translationFromStmt(*statement);
  result->msgId = msgId;
  return result;
}

std::vector<std::shared_ptr<XQTranslateResult>> XQDatabase::loadTranslateResults(unsigned int count) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  std::vector<std::shared_ptr<XQTranslateResult>> results;
  if (!mConnection) return results;
  // Zero needs a statement of its own, since LIMIT 0 would yield no rows; that branch returns the
  // whole table in no set order. The count is bound as 64 bits, so 4294967295 stays positive,
  // whereas SQLite takes a negative LIMIT as no limit. Rows written within the same second tie,
  // and their order among themselves is not fixed.
  const std::shared_ptr<Statement> statement =
      count != 0 ? mConnection->MakeStmt(sql::format("SELECT * FROM %s ORDER BY %s DESC LIMIT ? ",
                                                     TRANSLATIONS_TABLE_NAME, COLUMN_TRANSLATIONS_TIMESTAMP),
                                         {static_cast<long long>(count)})
                 : mConnection->MakeStmt(sql::format("SELECT * FROM %s", TRANSLATIONS_TABLE_NAME));
  while (statement && statement->Step() == SQLITE_ROW) results.push_back(translationFromStmt(*statement));
  return results;
}

bool XQDatabase::removeTranslationsByMsgId(const std::vector<std::string>& msgIds) {
  if (msgIds.empty()) return true;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  // The ids are bound, never pasted into the statement: an id holding a quote deletes its own row
  // and nothing else. Long lists go in slices so that no statement exceeds the parameter limit;
  // the slices run in one transaction, so a refused one (a full disk) leaves every row in place.
  return runInTransaction([&] {
    // With 1201 ids the slices cover indexes 0 to 499, 500 to 999 and 1000 to 1200, the last one
    // 201 ids long. An id listed twice does no harm, because a DELETE that matches no row still
    // completes.
    for (size_t first = 0; first < msgIds.size(); first += kIdsPerStatement) {
      const size_t last = std::min(msgIds.size(), first + kIdsPerStatement);
      std::string text = sql::format("DELETE FROM %s WHERE %s", TRANSLATIONS_TABLE_NAME, COLUMN_TRANSLATIONS_MSGID);
      Connection::Values values;
      // A slice of one comes from a single id, but also as the tail of a longer list, as with 501
      // ids.
      if (last - first == 1) {
        text += "=?";
      } else {
        text += " IN (";
        // The comma test compares with |first| rather than 0, because later slices start at 500,
        // 1000 and so on. This loop and the one that fills |values| run over the same range, so
        // three ids give "IN (?,?,?)" and three values.
        for (size_t i = first; i < last; ++i) text += i == first ? "?" : ",?";
        text += ")";
      }
      for (size_t i = first; i < last; ++i) values.emplace_back(msgIds[i]);
      if (!sql::runDone(*mConnection, text, values)) return false;
    }
    return true;
  });
}

// Matches the conversation id that updateTranslation stored in the row; the message itself is not
// looked up.
bool XQDatabase::removeTranslationsByConversationId(const std::string& conversationId) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection &&
         sql::runDone(*mConnection,
                      sql::format("DELETE FROM %s WHERE %s=?", TRANSLATIONS_TABLE_NAME,
                                  COLUMN_TRANSLATIONS_CONVERSATIONID),
                      {conversationId});
}

bool XQDatabase::removeAllTranslations() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && sql::runDone(*mConnection, sql::format("DELETE FROM %s", TRANSLATIONS_TABLE_NAME));
}

// ---- Pinned messages -------------------------------------------------------------------------------

bool XQDatabase::pinMessage(const std::string& msgId, const std::string& conversationId,
                            const std::string& operatorId, int64_t time) {
  // OR REPLACE lets a repeated pin overwrite the earlier row, so the latest operator and time
  // stand. replacePinnedMessages calls this with mMutex already held, which works because the
  // mutex is recursive.
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection &&
         sql::runDone(*mConnection,
                      sql::format("INSERT OR REPLACE INTO %s (%s,%s,%s,%s) VALUES (?, ?, ?, ?);",
                                  PINMESSAGES_TABLE_NAME, COLUMN_PINMESSAGES_ID, COLUMN_PINMESSAGES_CONVERSATION,
                                  COLUMN_PINMESSAGES_OPERATOR, COLUMN_PINMESSAGES_TIME),
                      {msgId, conversationId, operatorId, static_cast<long long>(time)});
}

bool XQDatabase::unpinMessage(const std::string& msgId) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection &&
         sql::runDone(*mConnection,
                      sql::format("DELETE FROM %s WHERE %s = ?;", PINMESSAGES_TABLE_NAME, COLUMN_PINMESSAGES_ID),
                      {msgId});
}

bool XQDatabase::getConversationPinnedMessages(const std::string& conversationId,
                                               XQVector<std::shared_ptr<XQMessage>>& messages) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT * FROM %s WHERE %s = ?;", PINMESSAGES_TABLE_NAME, COLUMN_PINMESSAGES_CONVERSATION),
      {conversationId});
  // The caller's list is cleared only once the statement exists, so a false return leaves it as it
  // was.
  if (!statement) return false;
  messages.clear();
  // The query has no ORDER BY, so a caller that needs the pins by time has to sort them.
  while (statement->Step() == SQLITE_ROW) {
    const std::shared_ptr<XQMessage> message = loadMessage(statement->GetColumn(COLUMN_PINMESSAGES_ID), false);
    // A pin whose message cannot be loaded is left out, but its row stays in the table, so the
    // list can be shorter than the set of pins.
    if (!message) continue;
    message->setPinnedInfo(true, statement->GetColumn(COLUMN_PINMESSAGES_OPERATOR).GetString(),
                           statement->GetColumn(COLUMN_PINMESSAGES_TIME).GetInt64());
    messages.push_back(message);
  }
  return true;
}

bool XQDatabase::replacePinnedMessages(MessageList messages, const std::string& conversationId) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  // The old pins go first and the given ones follow; the other way round, the DELETE would wipe
  // the rows just written.
  return runInBatch([&] {
    sql::runDone(*mConnection,
                 sql::format("DELETE FROM %s WHERE %s=?", PINMESSAGES_TABLE_NAME, COLUMN_PINMESSAGES_CONVERSATION),
                 {conversationId});
    bool written = false;
    for (const std::shared_ptr<XQMessage>& message : messages) {
      if (!message) continue;
      bool pinned = false;
      std::string operatorId;
      int64_t time = 0;
      message->pinnedInfo(pinned, operatorId, time);
      // The row goes in under the message's own conversation id, while the DELETE above uses the
      // parameter, so the messages must belong to |conversationId|. Operator and time come from
      // the message's pinned info, which has to be set beforehand.
      written = pinMessage(message->msgId(), message->conversationId(), operatorId, time);
    }
    return written;
  });
}

}  // namespace tenvik
