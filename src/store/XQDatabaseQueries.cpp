// Pages of stored messages: next to a start message, before or after a time stamp, inside a time
// range, narrowed to body types and a sender, and the keyword searches over the message texts.
// Every page comes back oldest first, ordered by the time column and then by storage order
// (rowid), whatever the direction it was searched in.
#include <deque>

#include "foundation/XQConstants.h"
#include "foundation/XQLog.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

using Direction = XQConversation::XQMessageSearchDirection;

// A negative start of a page towards older messages means now: the page holds what was stamped
// before the current millisecond.
long long pageStart(long long timestamp, Direction direction) {
  return timestamp < 0 && direction == XQConversation::UP ? XQTimeUtil::intTimestamp() : timestamp;
}

const char* comparison(Direction direction) { return direction == XQConversation::UP ? "<" : ">"; }
const char* order(Direction direction) { return direction == XQConversation::UP ? "DESC" : "ASC"; }

// Every LIKE pattern that takes a caller's text binds it escaped (sql::likeLiteral) and names the
// escape character, so a "%" or "_" in a keyword or sender stands for itself, not for any text.
// Matches a message text whose sender, bound to the "?", follows the key "from".
constexpr char kSenderPattern[] = "'%\"from\":\"' || ? || '\"%' ESCAPE '\\'";

// Patterns of the custom search over the message text; the keyword is bound to the "?". A custom
// body's event follows the key "customEvent" (with a quote and a comma after it when extension
// values follow) and its extension list the key "customExts".
constexpr char kCustomEventPattern[] = "'%\"customEvent\":\"%' || ? || '%\",%' ESCAPE '\\'";
constexpr char kCustomExtsPattern[] = "'%\"customExts\":%' || ? || '%\"}]%' ESCAPE '\\'";
// A column holding the bound text anywhere.
constexpr char kContainsPattern[] = "'%' || ? || '%' ESCAPE '\\'";
// The keyword search's condition on a message row, keyword bound twice: a text message whose text
// holds the keyword after the key "msg" and its opening value quote, with a quote somewhere after
// the keyword, or a custom message whose text holds it after the key "customEvent" and its quote.
// Whatever follows the key counts, the message's extension attributes included.
constexpr char kKeywordCondition[] =
    "((bodytype=0 AND msgbody LIKE '%\"msg\":\"%' || ? || '%\"%' ESCAPE '\\') OR "
    "(bodytype=7 AND msgbody LIKE '%\"customEvent\":\"%' || ? || '%' ESCAPE '\\'))";
// The same over a row of the table of searchable parts, whose text starts just after the key.
constexpr char kKeywordPartCondition[] =
    "((bodytype=0 AND text LIKE '%' || ? || '%\"%' ESCAPE '\\') OR "
    "(bodytype=7 AND text LIKE '%' || ? || '%' ESCAPE '\\'))";
// The longest statement a search prepares.
constexpr size_t kMaxSearchStatementLength = 1023;

// Joins the conditions of a search: " AND " between them.
class Conditions {
 public:
  void add(const std::string& condition) {
    if (!mText.empty()) mText += " AND ";
    mText += condition;
  }
  const std::string& text() const { return mText; }

 private:
  std::string mText;
};

XQDatabase::MessageList toList(std::deque<std::shared_ptr<XQMessage>>& rows) {
  return XQDatabase::MessageList(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// A search statement prepared with |values|; null when it grew too long or did not prepare.
template <typename Scope>
std::shared_ptr<Statement> prepareSearchStatement(Scope& read, const std::string& text,
                                                  const Connection::Values& values) {
  if (text.empty() || text.size() > kMaxSearchStatementLength) {
    XQLog::error() << "sqlLen length error,sqlLen= " << text.size();
    return nullptr;
  }
  XQLog::debug() << "sql: " << text;
  return read.prepare(text, values);
}

// The page statement of a search: |where| and |values| narrowed to the messages past |timestamp|
// in |direction|, at most |count| of them in that order. Null when the statement grew too long or
// did not prepare.
template <typename Scope>
std::shared_ptr<Statement> prepareSearchPage(Scope& read, Conditions& where, Connection::Values& values,
                                             const std::string& time, long long timestamp, int count,
                                             Direction direction, bool isThread) {
  where.add(time + comparison(direction) + "?");
  values.emplace_back(timestamp);
  values.emplace_back(count);
  const std::string text = sql::format("SELECT * FROM %s WHERE %s ORDER BY %s %s, rowid %s LIMIT 0,?",
                                       sql::messageTable(isThread), where.text().c_str(), time.c_str(),
                                       order(direction), order(direction));
  return prepareSearchStatement(read, text, values);
}

}  // namespace

std::string XQDatabase::timeColumn() {
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  const std::shared_ptr<XQChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
  return (options == nullptr || options->sortMessageByServerTime) ? COLUMN_MSG_SERVERTIME : COLUMN_MSG_TIME;
}

void XQDatabase::collectRows(Statement& statement, bool isThread, Direction direction, MessageList& messages) {
  std::deque<std::shared_ptr<XQMessage>> rows(messages.begin(), messages.end());
  int rc = SQLITE_ROW;
  while ((rc = statement.Step()) == SQLITE_ROW) {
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
  // A step that ends in anything but the end of the rows (a damaged page, an I/O error) is
  // reported, not taken for the end of the page.
  if (rc != SQLITE_DONE) setQueryError(rc, "XQDatabase message query");
  messages = toList(rows);
}

XQDatabase::MessageList XQDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 const std::string& startMsgId, int count,
                                                                 Direction direction, bool isThread) {
  XQLog::debug() << "loadMoreConversationMessages with msg id: " << startMsgId << " , conversation id: "
                 << conversationId << " , count: " << count << " , direction: " << direction
                 << " , isThread: " << (isThread ? 1 : 0);
  ReadScope read(*this);
  MessageList messages;
  if (read.connection() && !conversationId.empty()) {
    const char* table = sql::messageTable(isThread);
    const std::string time = timeColumn();
    if (startMsgId.empty()) {
      if (const std::shared_ptr<Statement> statement = read.prepare(
              sql::format("SELECT * FROM %s WHERE %s=? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                          COLUMN_MSG_CONVERSATION, time.c_str(), order(direction), order(direction)),
              {conversationId, count})) {
        collectRows(*statement, isThread, direction, messages);
      }
    } else if (const std::shared_ptr<XQMessage> reference = loadMessage(startMsgId, isThread)) {
      const long long referenceTime = time == COLUMN_MSG_SERVERTIME ? reference->timestamp() : reference->localTime();
      const long long referenceRow = rowIdFromMsgId(startMsgId, isThread);
      const std::shared_ptr<Statement> main = read.prepare(
          sql::format("SELECT * FROM %s WHERE %s=? AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                      COLUMN_MSG_CONVERSATION, time.c_str(), comparison(direction), time.c_str(), order(direction),
                      order(direction)),
          {conversationId, referenceTime, count});
      // The messages stored with exactly the reference time, on the searched side of it.
      const std::shared_ptr<Statement> ties = read.prepare(
          sql::format("SELECT * FROM %s WHERE %s=? AND %s=? AND %s%s? ORDER BY rowid %s", table,
                      COLUMN_MSG_CONVERSATION, time.c_str(), "rowid", comparison(direction), order(direction)),
          {conversationId, referenceTime, referenceRow});
      if (ties) {
        collectRows(*ties, isThread, direction, messages);
        std::erase_if(messages, [&](const std::shared_ptr<XQMessage>& message) {
          return message->msgId() == startMsgId;
        });
      }
      if (main) collectRows(*main, isThread, direction, messages);
      // Only the |count| messages nearest to the reference stay.
      if (count >= 0 && messages.size() > static_cast<size_t>(count)) {
        const size_t surplus = messages.size() - static_cast<size_t>(count);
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
  ReadScope read(*this);
  MessageList messages;
  if (read.connection()) {
    const char* table = sql::messageTable(isThread);
    const std::string time = timeColumn();
    std::shared_ptr<Statement> statement;
    if (!conversationId.empty()) {
      statement = read.prepare(
          sql::format("SELECT * FROM %s WHERE %s=? AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                      COLUMN_MSG_CONVERSATION, time.c_str(), comparison(direction), time.c_str(), order(direction),
                      order(direction)),
          {conversationId, timestamp, count});
    } else {
      statement = read.prepare(
          sql::format("SELECT * FROM %s WHERE %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table, time.c_str(),
                      comparison(direction), time.c_str(), order(direction), order(direction)),
          {timestamp, count});
    }
    if (statement) collectRows(*statement, isThread, direction, messages);
  }
  XQLog::error() << " sql result: " << messages.size();
  return messages;
}

XQDatabase::MessageList XQDatabase::loadMoreMessages(const std::string& conversationId, long long startTime,
                                                     long long endTime, int count, bool isThread) {
  XQLog::debug() << "loadMoreConversationMessages with duration: start: " << startTime << " end: " << endTime
                 << ", conversation id: " << conversationId;
  ReadScope read(*this);
  MessageList messages;
  if (read.connection()) {
    const char* table = sql::messageTable(isThread);
    const std::string time = timeColumn();
    std::shared_ptr<Statement> statement;
    if (!conversationId.empty()) {
      statement = read.prepare(
          sql::format("SELECT * FROM %s WHERE %s=? AND %s>? AND %s<? ORDER BY %s DESC, rowid DESC LIMIT 0,?", table,
                      COLUMN_MSG_CONVERSATION, time.c_str(), time.c_str(), time.c_str()),
          {conversationId, startTime, endTime, count});
    } else {
      statement = read.prepare(
          sql::format("SELECT * FROM %s WHERE %s>? AND %s<? ORDER BY %s DESC, rowid DESC LIMIT 0,?", table,
                      time.c_str(), time.c_str(), time.c_str()),
          {startTime, endTime, count});
    }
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
  if (count < 0) count = 1;
  timestamp = pageStart(timestamp, direction);
  XQLog::debug() << "loadMoreConversationMessages with type: " << static_cast<int>(type)
                 << ", conversation id:" << conversationId;
  ReadScope read(*this);
  MessageList messages;
  if (read.connection()) {
    const char* table = sql::messageTable(isThread);
    const std::string time = timeColumn();
    // The type name comes from the fixed table of body kinds, never from the caller.
    const std::string typePattern = std::string("'%\"type\":\"") + XQMessageBody::typeName(type) + "\"%'";
    std::string text;
    Connection::Values values;
    if (!conversationId.empty()) values.emplace_back(conversationId);
    if (!sender.empty()) values.emplace_back(sql::likeLiteral(sender));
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
    if (const std::shared_ptr<Statement> statement = read.prepare(text, values)) {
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
  if (types.empty()) return {};
  if (count < 0) count = 1;
  timestamp = pageStart(timestamp, direction);
  ReadScope read(*this);
  MessageList messages;
  if (read.connection()) {
    std::string expression = std::string(COLUMN_MSG_BODY_TYPE) + " in (";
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
    const char* table = sql::messageTable(isThread);
    const std::string time = timeColumn();
    std::string text;
    Connection::Values values;
    if (!conversationId.empty() && !sender.empty()) {
      text = sql::format("SELECT * FROM %s WHERE %s=? AND %s=? AND %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?",
                         table, COLUMN_MSG_CONVERSATION, COLUMN_MSG_FROM, expression.c_str(), time.c_str(),
                         comparison(direction), time.c_str(), order(direction), order(direction));
      values = {conversationId, sender};
    } else if (!conversationId.empty() || !sender.empty()) {
      text = sql::format("SELECT * FROM %s WHERE %s=? AND %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                         conversationId.empty() ? COLUMN_MSG_FROM : COLUMN_MSG_CONVERSATION, expression.c_str(),
                         time.c_str(), comparison(direction), time.c_str(), order(direction), order(direction));
      values = {conversationId.empty() ? sender : conversationId};
    } else {
      text = sql::format("SELECT * FROM %s WHERE %s AND %s%s? ORDER BY %s %s, rowid %s LIMIT 0,?", table,
                         expression.c_str(), time.c_str(), comparison(direction), time.c_str(), order(direction),
                         order(direction));
    }
    values.emplace_back(timestamp);
    values.emplace_back(count);
    if (conversationId.empty()) XQLog::debug() << "sql: " << text;
    if (const std::shared_ptr<Statement> statement = read.prepare(text, values)) {
      collectRows(*statement, isThread, direction, messages);
    }
  }
  XQLog::error() << " sql result: " << messages.size();
  return loadGroupAckInfo(std::move(messages));
}

// ---- Text searches --------------------------------------------------------------------------------

// With the table of searchable parts, the page's ids come from that narrow table, read in
// conversation and time order without touching the message rows but for parts kept only there
// (NULL in it) and for the sender; the rows of the page are then read by id. Equal times come in
// id order there. The matches are those of the condition on the message rows.
std::string XQDatabase::keywordSearchByMessageText(const std::string& conversationId, long long timestamp,
                                                   const std::string& keyword, int count,
                                                   const std::string& sender, Direction direction,
                                                   Connection::Values& values) {
  Conditions where;
  if (!conversationId.empty()) {
    where.add(sql::format("%s=?", COLUMN_MSG_CONVERSATION));
    values.emplace_back(conversationId);
  }
  where.add(sql::format("%s%s?", COLUMN_MSG_SERVERTIME, comparison(direction)));
  values.emplace_back(timestamp);
  where.add(sql::format("(%s OR (%s IS NULL AND EXISTS (SELECT 1 FROM %s WHERE %s.%s=%s.%s AND %s)))",
                        kKeywordPartCondition, COLUMN_MESSAGE_TEXT_TEXT, MSG_TABLE_NAME, MSG_TABLE_NAME,
                        COLUMN_MSG_ID, MESSAGE_TEXT_TABLE_NAME, COLUMN_MSG_ID, kKeywordCondition));
  for (int i = 0; i < 4; ++i) values.emplace_back(sql::likeLiteral(keyword));
  if (!sender.empty()) {
    where.add(sql::format("(SELECT %s FROM %s WHERE %s.%s=%s.%s) LIKE %s", COLUMN_MSG_BODY, MSG_TABLE_NAME,
                          MSG_TABLE_NAME, COLUMN_MSG_ID, MESSAGE_TEXT_TABLE_NAME, COLUMN_MSG_ID, kSenderPattern));
    values.emplace_back(sql::likeLiteral(sender));
  }
  values.emplace_back(count);
  return sql::format(
      "SELECT * FROM %s WHERE %s IN (SELECT %s FROM %s WHERE %s ORDER BY %s %s, %s %s LIMIT 0,?) "
      "ORDER BY %s %s, rowid %s",
      MSG_TABLE_NAME, COLUMN_MSG_ID, COLUMN_MSG_ID, MESSAGE_TEXT_TABLE_NAME, where.text().c_str(),
      COLUMN_MSG_SERVERTIME, order(direction), COLUMN_MSG_ID, order(direction), COLUMN_MSG_SERVERTIME,
      order(direction), order(direction));
}

XQDatabase::MessageList XQDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 long long timestamp, const std::string& keyword,
                                                                 int count, const std::string& sender,
                                                                 Direction direction, bool isThread) {
  XQLog::debug() << "loadMoreConversationMessages with keyword: " << keyword << ", conversation id: "
                 << conversationId;
  ReadScope read(*this);
  MessageList messages;
  if (!read.connection()) {
    XQLog::error() << "mConnection is null";
  } else {
    if (count < 0) count = 1;
    timestamp = pageStart(timestamp, direction);
    const std::string time = timeColumn();
    Connection::Values values;
    std::shared_ptr<Statement> statement;
    if (!keyword.empty() && !isThread && time == COLUMN_MSG_SERVERTIME && mMessageTextReady) {
      statement = prepareSearchStatement(
          read, keywordSearchByMessageText(conversationId, timestamp, keyword, count, sender, direction, values),
          values);
    } else {
      Conditions where;
      if (!conversationId.empty()) {
        where.add(sql::format("%s=?", COLUMN_MSG_CONVERSATION));
        values.emplace_back(conversationId);
      }
      if (!sender.empty()) {
        where.add(sql::format("%s LIKE %s", COLUMN_MSG_BODY, kSenderPattern));
        values.emplace_back(sql::likeLiteral(sender));
      }
      if (!keyword.empty()) {
        where.add(kKeywordCondition);
        values.emplace_back(sql::likeLiteral(keyword));
        values.emplace_back(sql::likeLiteral(keyword));
      }
      statement = prepareSearchPage(read, where, values, time, timestamp, count, direction, isThread);
    }
    if (statement) {
      collectRows(*statement, isThread, direction, messages);
    } else {
      XQLog::error() << "stmt is null";
    }
  }
  XQLog::error() << " sql result: " << messages.size();
  return loadGroupAckInfo(std::move(messages));
}

XQDatabase::MessageList XQDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 long long timestamp, const std::string& keyword,
                                                                 int count, const std::string& sender,
                                                                 Direction direction,
                                                                 XQConversation::XQMessageSearchScope scope,
                                                                 bool isThread) {
  XQLog::debug() << "loadMoreConversationMessages with keyword: " << keyword << ", conversation id: "
                 << conversationId << " scope:" << static_cast<int>(scope);
  ReadScope read(*this);
  MessageList messages;
  if (!read.connection()) {
    XQLog::error() << "mConnection is null";
  } else {
    if (count < 0) count = 1;
    timestamp = pageStart(timestamp, direction);
    const std::string time = timeColumn();
    // Time stamp and count are bound like the texts.
    std::string text = sql::format("SELECT * FROM %s WHERE %s%s?", sql::messageTable(isThread), time.c_str(),
                                   comparison(direction));
    Connection::Values values = {timestamp};
    if (!conversationId.empty()) {
      text += sql::format(" AND %s=?", COLUMN_MSG_CONVERSATION);
      values.emplace_back(conversationId);
    }
    if (!sender.empty()) {
      text += sql::format(" AND %s=?", COLUMN_MSG_FROM);
      values.emplace_back(sender);
    }
    if (!keyword.empty()) {
      switch (scope) {
        case XQConversation::CONTENT:
          text += sql::format(" AND %s LIKE %s", COLUMN_MSG_CONTENT, kContainsPattern);
          values.emplace_back(sql::likeLiteral(keyword));
          break;
        case XQConversation::EXT:
          text += sql::format(" AND %s LIKE %s", COLUMN_MSG_EXT, kContainsPattern);
          values.emplace_back(sql::likeLiteral(keyword));
          break;
        case XQConversation::ALL:
          text += sql::format(" AND (%s LIKE %s OR %s LIKE %s)", COLUMN_MSG_CONTENT, kContainsPattern,
                              COLUMN_MSG_EXT, kContainsPattern);
          values.emplace_back(sql::likeLiteral(keyword));
          values.emplace_back(sql::likeLiteral(keyword));
          break;
        default:
          // An unknown scope searches nothing in particular: the page holds every message.
          break;
      }
    }
    text += sql::format(" order by %s %s, rowid %s limit 0,?", time.c_str(), order(direction), order(direction));
    values.emplace_back(count);
    if (const std::shared_ptr<Statement> statement = read.prepare(text, values)) {
      collectRows(*statement, isThread, direction, messages);
    } else {
      XQLog::error() << "stmt is null";
    }
  }
  XQLog::error() << " sql result: " << messages.size();
  return loadGroupAckInfo(std::move(messages));
}

XQDatabase::MessageList XQDatabase::loadMoreConversationCustomMessages(const std::string& conversationId,
                                                                       long long timestamp,
                                                                       const std::string& keyword, int count,
                                                                       const std::string& sender,
                                                                       Direction direction, bool isThread) {
  XQLog::debug() << "loadMoreConversationCustomMessages with keyword: " << keyword << ", conversation id: "
                 << conversationId;
  ReadScope read(*this);
  MessageList messages;
  if (read.connection()) {
    if (count < 0) count = 1;
    timestamp = pageStart(timestamp, direction);
    const std::string time = timeColumn();
    Conditions where;
    Connection::Values values;
    if (!conversationId.empty()) {
      where.add(sql::format("%s=?", COLUMN_MSG_CONVERSATION));
      values.emplace_back(conversationId);
    }
    where.add(sql::format("%s=?", COLUMN_MSG_BODY_TYPE));
    values.emplace_back(static_cast<int>(XQMessageBody::CUSTOM));
    if (!sender.empty()) {
      where.add(sql::format("%s LIKE %s", COLUMN_MSG_BODY, kSenderPattern));
      values.emplace_back(sql::likeLiteral(sender));
    }
    if (!keyword.empty()) {
      where.add(sql::format("(%s LIKE %s OR %s LIKE %s)", COLUMN_MSG_BODY, kCustomEventPattern, COLUMN_MSG_BODY,
                            kCustomExtsPattern));
      values.emplace_back(sql::likeLiteral(keyword));
      values.emplace_back(sql::likeLiteral(keyword));
    }
    if (const std::shared_ptr<Statement> statement =
            prepareSearchPage(read, where, values, time, timestamp, count, direction, isThread)) {
      collectRows(*statement, isThread, direction, messages);
    }
  }
  XQLog::error() << " sql result: " << messages.size();
  return loadGroupAckInfo(std::move(messages));
}

}  // namespace tenvik
