// Pages of stored messages: next to a start message, before or after a time stamp, inside a time
// range, and narrowed to body types and a sender. Every page comes back oldest first, ordered by
// the time column and then by storage order (rowid), whatever the direction it was searched in.
#include <deque>

#include "src/XQConfigManager.h"
#include "src/XQDatabase.h"
#include "src/XQDatabaseConstants.h"
#include "src/XQDatabaseSql.h"
#include "src/utils/XQConstants.h"
#include "src/utils/XQLog.h"
#include "src/utils/XQTimeUtil.h"

namespace tenvik {
namespace {

using Direction = XQConversation::XQMessageSearchDirection;

// A page is read from one table only: thread messages or the others, never both, so |isThread| has
// to match where the messages were stored.
const char* messageTable(bool isThread) { return isThread ? THREAD_MSG_TABLE_NAME : MSG_TABLE_NAME; }
// Strict in both directions, so a message stamped exactly with the bound time is on neither side.
// The search next to a start message therefore needs a second query for equal times.
const char* comparison(Direction direction) { return direction == XQConversation::UP ? "<" : ">"; }
// Has to be paired with comparison() for the same direction. LIMIT keeps the first rows of the
// sorted result, so "<" needs DESC to keep those nearest the start point; with ASC it would keep
// the oldest ones. The queries apply it to the time column and to rowid alike, so messages with
// equal times are walked in the same direction.
const char* order(Direction direction) { return direction == XQConversation::UP ? "DESC" : "ASC"; }

// The JSON "type" name of a body type, as the message text holds it.
const char* bodyTypeName(XQMessageBody::XQMessageBodyType type) {
  // The default covers more than text: a body type without a case of its own is searched under the
  // text name too, so a new type needs its case here before the single-type search can find it.
  switch (type) {
    case XQMessageBody::IMAGE:
      return ATTR_TYPE_IMG;
    case XQMessageBody::VIDEO:
      return ATTR_TYPE_VIDEO;
    case XQMessageBody::LOCATION:
      return ATTR_TYPE_LOCATION;
    case XQMessageBody::VOICE:
      return ATTR_TYPE_VOICE;
    case XQMessageBody::FILE:
      return ATTR_TYPE_FILE;
    case XQMessageBody::COMMAND:
      return ATTR_TYPE_COMMAND;
    case XQMessageBody::CUSTOM:
      return ATTR_TYPE_CUSTOM;
    case XQMessageBody::COMBINE:
      return ATTR_TYPE_COMBINE;
    default:
      return ATTR_TYPE_TXT;
  }
}

// Matches a message text whose sender, bound to the "?", follows the key "from".
constexpr char kSenderPattern[] = "'%\"from\":\"' || ? || '\"%'";

// Moves the pointers out, so |rows| holds only empty pointers afterwards and must not be read
// again.
XQDatabase::MessageList toList(std::deque<std::shared_ptr<XQMessage>>& rows) {
  return XQDatabase::MessageList(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace

// Chosen anew for each query, so a changed sort option takes effect on the next page. Without a
// config manager or options the server time is used. Bound times must come from the same clock as
// this column, or the comparison mixes two time scales.
std::string XQDatabase::timeColumn() {
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  const std::shared_ptr<XQChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
  return (options == nullptr || options->sortMessageByServerTime) ? COLUMN_MSG_SERVERTIME : COLUMN_MSG_TIME;
}

// Adds the statement's rows to what |messages| already holds instead of replacing it: in front
// when searching UP, at the end otherwise. A caller can so build one page from several statements,
// as long as it runs the one nearest the start point first. With [m5] in the list, an UP statement
// that yields m4 and then m3 leaves [m3, m4, m5]. The deque makes adding in front cheap.
void XQDatabase::collectRows(Statement& statement, bool isThread, Direction direction, MessageList& messages) {
  std::deque<std::shared_ptr<XQMessage>> rows(messages.begin(), messages.end());
  while (statement.Step() == SQLITE_ROW) {
    // A row that gives no message is skipped but has already counted against the LIMIT, so a page
    // may be shorter than asked for although more rows follow. The skip also means that callers
    // find no null added to the list.
    std::shared_ptr<XQMessage> message = messageFromStmt(statement, isThread);
    if (!message) continue;
    // Rows searched towards older messages come newest first; putting each in front keeps the
    // page ascending either way.
    if (direction == XQConversation::UP) {
      rows.push_front(std::move(message));
    } else {
      rows.push_back(std::move(message));
    }
  }
  messages = toList(rows);
}

// Without a start message the page begins at the newest end (UP) or the oldest end (DOWN) of the
// conversation. With one, it joins the messages of equal time on the searched side with those of
// strictly earlier or later time, then cuts to |count|. An empty conversation id gives an empty
// page here, while the overloads taking a time search all conversations of the table.
XQDatabase::MessageList XQDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 const std::string& startMsgId, int count,
                                                                 Direction direction, bool isThread) {
  XQLog::debug() << "loadMoreConversationMessages with msg id: " << startMsgId << " , conversation id: "
                 << conversationId << " , count: " << count << " , direction: " << direction
                 << " , isThread: " << (isThread ? 1 : 0);
  // Held until the result is returned, so the reference lookup, both queries and the group ack
  // step run without another holder of this mutex changing the store in between.
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  MessageList messages;
  if (mConnection && !conversationId.empty()) {
    const char* table = messageTable(isThread);
    const std::string time = timeColumn();
    if (startMsgId.empty()) {
      if (const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
              sql::format("SELECT * FROM %s WHERE %s=? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                          COLUMN_MSG_CONVERSATION, time.c_str(), order(direction), order(direction)),
              {conversationId, count})) {
        collectRows(*statement, isThread, direction, messages);
      }
    } else if (const std::shared_ptr<XQMessage> reference = loadMessage(startMsgId, isThread)) {
      // Read from the same clock that timeColumn() chose. A start id that loads no message does
      // not get here and leaves the page empty; it does not fall back to the newest messages.
      const long long referenceTime = time == COLUMN_MSG_SERVERTIME ? reference->timestamp() : reference->localTime();
      const long long referenceRow = rowIdFromMsgId(startMsgId, isThread);
      // Time alone cannot place messages that share a time stamp, so this query takes the other
      // times and |ties| the equal ones. Take rows 1 to 5 with times 100, 200, 200, 200, 300 and
      // start at row 3, searching UP: |ties| finds row 2, this one finds row 1, and the page is
      // [1, 2].
      const std::shared_ptr<Statement> main = mConnection->MakeStmt(
          sql::format("SELECT * FROM %s WHERE %s=? AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                      COLUMN_MSG_CONVERSATION, time.c_str(), comparison(direction), time.c_str(), order(direction),
                      order(direction)),
          {conversationId, referenceTime, count});
      // The messages stored with exactly the reference time, on the searched side of it.
      const std::shared_ptr<Statement> ties = mConnection->MakeStmt(
          sql::format("SELECT * FROM %s WHERE %s=? AND %s=? AND %s%s? ORDER BY rowid %s", table,
                      COLUMN_MSG_CONVERSATION, time.c_str(), "rowid", comparison(direction), order(direction)),
          {conversationId, referenceTime, referenceRow});
      // The ties lie nearer to the start message than any row of |main|, so they are collected
      // first. Swapping the two calls would put them at the far end of the page, breaking the time
      // order and letting the cut below remove the wrong messages.
      if (ties) {
        collectRows(*ties, isThread, direction, messages);
        // Keeps the start message out of its own page by id, whatever row number the lookup gave
        // for it.
        std::erase_if(messages, [&](const std::shared_ptr<XQMessage>& message) {
          return message->msgId() == startMsgId;
        });
      }
      if (main) collectRows(*main, isThread, direction, messages);
      // Only the |count| messages nearest to the reference stay.
      if (count >= 0 && messages.size() > static_cast<size_t>(count)) {
        const size_t surplus = messages.size() - static_cast<size_t>(count);
        // The page is ascending, so the messages nearest the start are at its end when searching
        // UP and at its beginning otherwise. In the example above with a count of 1, [1, 2] has a
        // surplus of one; row 1 is erased and row 2 stays.
        if (direction == XQConversation::UP) {
          messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(surplus));
        } else {
          messages.resize(static_cast<size_t>(count));
        }
      }
    }
  }
  XQLog::error() << " sql result: " << messages.size();
  return loadGroupAckInfo(std::move(messages));
}

XQDatabase::MessageList XQDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 long long timestamp, int count, Direction direction,
                                                                 bool isThread) {
  XQLog::debug() << "loadMoreConversationMessages with timestamp: " << timestamp
                 << ", conversation id: " << conversationId;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  MessageList messages;
  if (mConnection) {
    const char* table = messageTable(isThread);
    const std::string time = timeColumn();
    std::shared_ptr<Statement> statement;
    if (!conversationId.empty()) {
      // |timestamp| itself is excluded. The values are bound in the order of the "?" marks:
      // conversation, time, limit.
      statement = mConnection->MakeStmt(
          sql::format("SELECT * FROM %s WHERE %s=? AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                      COLUMN_MSG_CONVERSATION, time.c_str(), comparison(direction), time.c_str(), order(direction),
                      order(direction)),
          {conversationId, timestamp, count});
    } else {
      // An empty conversation id drops the conversation condition, so the page mixes messages of
      // all conversations in the table.
      statement = mConnection->MakeStmt(
          sql::format("SELECT * FROM %s WHERE %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table, time.c_str(),
                      comparison(direction), time.c_str(), order(direction), order(direction)),
          {timestamp, count});
    }
    if (statement) collectRows(*statement, isThread, direction, messages);
  }
  XQLog::error() << " sql result: " << messages.size();
  return messages;
}

// Both ends of the range are exclusive. When more than |count| messages lie inside it, the newest
// stay: with times 10, 20, 30 and 40, a range from 10 to 40 and a count of 1, the result is the
// message at 30.
XQDatabase::MessageList XQDatabase::loadMoreMessages(const std::string& conversationId, long long startTime,
                                                     long long endTime, int count, bool isThread) {
  XQLog::debug() << "loadMoreConversationMessages with duration: start: " << startTime << " end: " << endTime
                 << ", conversation id: " << conversationId;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  MessageList messages;
  if (mConnection) {
    const char* table = messageTable(isThread);
    const std::string time = timeColumn();
    std::shared_ptr<Statement> statement;
    if (!conversationId.empty()) {
      statement = mConnection->MakeStmt(
          sql::format("SELECT * FROM %s WHERE %s=? AND %s>? AND %s<? ORDER BY %s DESC, rowid DESC LIMIT 0,?", table,
                      COLUMN_MSG_CONVERSATION, time.c_str(), time.c_str(), time.c_str()),
          {conversationId, startTime, endTime, count});
    } else {
      statement = mConnection->MakeStmt(
          sql::format("SELECT * FROM %s WHERE %s>? AND %s<? ORDER BY %s DESC, rowid DESC LIMIT 0,?", table,
                      time.c_str(), time.c_str(), time.c_str()),
          {startTime, endTime, count});
    }
    // UP is fixed because both statements above sort descending; collectRows turns that into an
    // ascending page. Changing the sort order there means changing the direction here.
    if (statement) collectRows(*statement, isThread, XQConversation::UP, messages);
  }
  XQLog::error() << " sql result: " << messages.size();
  return loadGroupAckInfo(std::move(messages));
}

XQDatabase::MessageList XQDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 long long timestamp,
                                                                 XQMessageBody::XQMessageBodyType type, int count,
                                                                 const std::string& sender, Direction direction,
                                                                 bool isThread) {
  // Unlike the overloads without a type, where a negative count reaches SQLite as no limit, this
  // one turns it into a single message.
  if (count < 0) count = 1;
  // A negative time means "from now" when searching UP; left as it is, "<" would find no message
  // with a time of zero or later. Searching DOWN it can stay, since ">" then matches every such
  // time.
  if (timestamp < 0 && direction == XQConversation::UP) timestamp = XQTimeUtil::intTimestamp();
  XQLog::debug() << "loadMoreConversationMessages with type: " << static_cast<int>(type)
                 << ", conversation id:" << conversationId;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  MessageList messages;
  if (mConnection) {
    const char* table = messageTable(isThread);
    const std::string time = timeColumn();
    // The type name comes from the fixed table of body kinds, never from the caller.
    const std::string typePattern = std::string("'%\"type\":\"") + bodyTypeName(type) + "\"%'";
    std::string text;
    Connection::Values values;
    // The four statements below differ in which "?" marks they hold but not in their order:
    // conversation, sender, time, limit. Filling the list in that order, leaving out the empty
    // ones, fits all four; a new condition must be added at the same place in both.
    if (!conversationId.empty()) values.emplace_back(conversationId);
    if (!sender.empty()) values.emplace_back(sender);
    values.emplace_back(timestamp);
    values.emplace_back(count);
    if (!conversationId.empty() && !sender.empty()) {
      text = sql::format(
          "SELECT * FROM %s WHERE %s=? AND  %s LIKE %s AND %s LIKE %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?",
          table, COLUMN_MSG_CONVERSATION, COLUMN_MSG_BODY, kSenderPattern, COLUMN_MSG_BODY, typePattern.c_str(),
          time.c_str(), comparison(direction), time.c_str(), order(direction), order(direction));
    } else if (!conversationId.empty()) {
      text = sql::format("SELECT * FROM %s WHERE %s=? AND %s LIKE %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?",
                         table, COLUMN_MSG_CONVERSATION, COLUMN_MSG_BODY, typePattern.c_str(), time.c_str(),
                         comparison(direction), time.c_str(), order(direction), order(direction));
    } else if (!sender.empty()) {
      text = sql::format(
          "SELECT * FROM %s WHERE %s LIKE %s AND %s LIKE %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
          COLUMN_MSG_BODY, kSenderPattern, COLUMN_MSG_BODY, typePattern.c_str(), time.c_str(),
          comparison(direction), time.c_str(), order(direction), order(direction));
    } else {
      text = sql::format("SELECT * FROM %s WHERE %s LIKE %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                         COLUMN_MSG_BODY, typePattern.c_str(), time.c_str(), comparison(direction), time.c_str(),
                         order(direction), order(direction));
    }
    if (conversationId.empty()) XQLog::debug() << "sql: " << text;
    if (const std::shared_ptr<Statement> statement = mConnection->MakeStmt(text, values)) {
      collectRows(*statement, isThread, direction, messages);
    }
  }
  XQLog::error() << " sql result: " << messages.size();
  return loadGroupAckInfo(std::move(messages));
}

XQDatabase::MessageList XQDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 long long timestamp,
                                                                 XQSet<XQMessageBody::XQMessageBodyType> types,
                                                                 int count, const std::string& sender,
                                                                 Direction direction, bool isThread) {
  // No types means nothing can match, so the store is not asked. It also keeps the list below from
  // ending up as "in ()".
  if (types.empty()) return {};
  if (count < 0) count = 1;
  if (timestamp < 0 && direction == XQConversation::UP) timestamp = XQTimeUtil::intTimestamp();
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  MessageList messages;
  if (mConnection) {
    std::string expression = std::string(COLUMN_MSG_BODY_TYPE) + " in (";
    // The set stays locked while it is walked, so it cannot change halfway through the list. Types
    // with the numbers 1 and 3 give "in (1,3)"; being enum numbers, they need no quoting or
    // binding.
    types.runLocked([&] {
      bool first = true;
      for (const XQMessageBody::XQMessageBodyType type : types) {
        if (!first) expression += ",";
        expression += std::to_string(static_cast<int>(type));
        first = false;
      }
    });
    expression += ")";
    XQLog::debug() << "loadMoreConversationMessages with types: " << "expr: " << expression
                   << ", conversation id:" << conversationId;
    const char* table = messageTable(isThread);
    const std::string time = timeColumn();
    std::string text;
    Connection::Values values;
    if (!conversationId.empty() && !sender.empty()) {
      // Here type and sender are compared with their own columns, not searched for in the message
      // text as in the single-type overload.
      text = sql::format("SELECT * FROM %s WHERE %s=? AND %s=? AND %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?",
                         table, COLUMN_MSG_CONVERSATION, COLUMN_MSG_FROM, expression.c_str(), time.c_str(),
                         comparison(direction), time.c_str(), order(direction), order(direction));
      values = {conversationId, sender};
    } else if (!conversationId.empty() || !sender.empty()) {
      // One statement serves both cases. The column here and the value bound below must be picked
      // by the same test, or a sender would be compared with conversation ids.
      text = sql::format("SELECT * FROM %s WHERE %s=? AND %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                         conversationId.empty() ? COLUMN_MSG_FROM : COLUMN_MSG_CONVERSATION, expression.c_str(),
                         time.c_str(), comparison(direction), time.c_str(), order(direction), order(direction));
      values = {conversationId.empty() ? sender : conversationId};
    } else {
      text = sql::format("SELECT * FROM %s WHERE %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                         expression.c_str(), time.c_str(), comparison(direction), time.c_str(), order(direction),
                         order(direction));
    }
    // Added after the branches because the time and the limit are the last two "?" marks of all
    // three statements.
    values.emplace_back(timestamp);
    values.emplace_back(count);
    if (conversationId.empty()) XQLog::debug() << "sql: " << text;
    if (const std::shared_ptr<Statement> statement = mConnection->MakeStmt(text, values)) {
      collectRows(*statement, isThread, direction, messages);
    }
  }
  XQLog::error() << " sql result: " << messages.size();
  return loadGroupAckInfo(std::move(messages));
}

}  // namespace tenvik
