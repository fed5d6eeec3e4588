// The user's groups (table 'group') and joined chat rooms (table 'chatroom'): rows written from
// the records and records refreshed from the rows, user lists as one column text, and the
// renaming of a user across the message, conversation, contact and block-list rows.
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

// A group without settings is written with these.
constexpr int kDefaultMaxUsers = 200;

// Puts the separator between names and not after the last, so three names give two separators and
// an empty container gives an empty text. Names go in as they are, without escaping: a name that
// holds the separator would be split in two when the text is read back.
template <typename Container>
std::string joinNames(const Container& names) {
  std::string text;
  // A flag rather than a test for an empty text: if the first name is empty, the text is still
  // empty at the second one, yet the separator is due.
  bool first = true;
  for (const std::string& name : names) {
    if (!first) text += GROUP_MEMBER_SEPARATOR;
    text += name;
    first = false;
  }
  return text;
}

// The live object of |id| in |objects|, or a new one registered there. The caller holds the
// store lock; the map's own lock is taken inside it.
template <typename T>
std::shared_ptr<T> liveOrNew(XQMap<std::string, std::weak_ptr<T>>& objects, const std::string& id) {
  // The map holds weak pointers, so it keeps no object alive. The returned pointer may be the sole
  // owner of a new object, and its entry expires once the last holder lets go.
  std::shared_ptr<T> object;
  // Lookup and registration run under one hold of the map's lock. Were they two, another thread
  // could register the same id in between, and one id would have two live objects.
  objects.runLocked([&] {
    const auto found = objects.find(id);
    if (found != objects.end()) {
      object = found->second.lock();
      // An entry whose object has died is taken out first, because an insert in the manner of the
      // standard maps leaves an existing key as it is and the new object would not be registered.
      if (!object) objects.erase(found);
    }
    // Reached with no object in two cases: the id was not in the map, or its entry had expired.
    if (!object) {
      object = std::make_shared<T>(id);
      objects.insert({id, object});
    }
  });
  return object;
}

}  // namespace

// ---- User lists ------------------------------------------------------------------------------------

std::string XQDatabase::groupMemberSetToSaveString(const XQSet<std::string>& members) {
  // The set is walked under its own lock, so another thread cannot change it halfway through the
  // joining. The text is built inside the call and returned after the lock is released.
  std::string text;
  members.runLocked([&] { text = joinNames(members); });
  return text;
}

// The same text form as for a set, but in the order of the list, with duplicates kept.
std::string XQDatabase::groupMemberListToSaveString(const XQVector<std::string>& members) {
  std::string text;
  members.runLocked([&] { text = joinNames(members); });
  return text;
}

// The inverse of joinNames, used for the list columns when rows are loaded. A null text, which a
// column without a value can yield, gives an empty list.
std::vector<std::string> XQDatabase::saveStringToGroupMemberList(const char* text) {
  std::vector<std::string> names;
  if (text != nullptr) XQStringUtil::split(text, GROUP_MEMBER_SEPARATOR, names);
  return names;
}

// ---- Group rows ------------------------------------------------------------------------------------

bool XQDatabase::insertGroup(std::shared_ptr<XQGroup> group) {
  // The store mutex is recursive, and this relies on it: insertGroups and replaceAllGroups already
  // hold it when they call here for their groups.
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !group) return false;
  // May be null. The row then gets style 0, kDefaultMaxUsers (200), no invite confirmation and an
  // empty custom text.
  const std::shared_ptr<XQMucSetting> setting = group->groupSetting();
  // The sets are read from the record itself, so that groupMemberSetToSaveString can lock them
  // while it joins.
  XQMucPrivate& record = group->mucPrivate();
  // Fifteen columns, fifteen marks and fifteen values, matched by position alone: a new column
  // must be added at the same place in all three. OR REPLACE drops a row that conflicts on a
  // unique key and writes the new one whole, so nothing of the old row is carried over.
  return sql::runDone(
      *mConnection,
      sql::format("INSERT OR REPLACE INTO '%s' (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s,%s) VALUES (?, "
                  "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
                  GROUP_TABLE_NAME, COLUMN_GROUP_ID, COLUMN_GROUP_SUBJECT, COLUMN_GROUP_DESCRIPTION, COLUMN_GROUP_STYLE,
                  COLUMN_GROUP_MAXUSERSCOUNT, COLUMN_GROUP_INVITENEEDCONFIRM, COLUMN_GROUP_CUSTOM, COLUMN_GROUP_OWNER,
                  COLUMN_GROUP_ADMINLIST, COLUMN_GROUP_MEMBERTYPE, COLUMN_GROUP_MEMBERLIST, COLUMN_GROUP_BANNEDLIST,
                  COLUMN_GROUP_ISBLOCKED, COLUMN_GROUP_MEMBERSCOUNT, COLUMN_GROUP_ALLMUTED),
      {group->groupId(), group->groupSubject(), group->groupDescription(), setting ? setting->mStyle : 0,
       setting ? setting->mMaxUsers : kDefaultMaxUsers, setting ? setting->mInviteNeedConfirm : false,
       setting ? setting->ext() : std::string(), group->groupOwner(), groupMemberSetToSaveString(record.mAdmins),
       group->groupMemberType(), groupMemberSetToSaveString(record.mMembers), groupMemberSetToSaveString(record.mBans),
       group->isMessageBlocked(), group->groupMembersCount(), group->groupAllMembersMuted()});
}

// Without a connection the result is true and no row is written, whereas insertGroup gives false
// in that case. A null group in the list makes insertGroup return false, which ends the loop
// there.
bool XQDatabase::insertGroups(const XQVector<std::shared_ptr<XQGroup>>& groups) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return true;
  return runInBatch([&] {
    // Walks a copy of the list, so changes made to |groups| by other threads during the writes do
    // not disturb the loop.
    for (const std::shared_ptr<XQGroup>& group : groups.copy()) {
      if (!insertGroup(group)) return false;
    }
    return true;
  });
}

// Afterwards the table holds the given groups and no others: with A and B stored and B and C
// given, A is gone, B is rewritten and C is new. An empty list leaves the table empty.
bool XQDatabase::replaceAllGroups(const XQVector<std::shared_ptr<XQGroup>>& groups) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return true;
  // All or nothing: a row the store refuses (a full disk) rolls the clearing back as well, so
  // the groups stored before stay rather than none.
  return runInTransaction([&] {
    // Must come before the inserts, since it deletes without a condition and would take the new
    // rows too. It locks the store mutex again, which the recursive mutex allows.
    if (!clearAllGroups()) return false;
    for (const std::shared_ptr<XQGroup>& group : groups.copy()) {
      // A null group also ends here with false, and so undoes the clearing just as a refused row
      // does.
      if (!insertGroup(group)) return false;
    }
    return true;
  });
}

// Rewrites the row of an existing group and adds none. SQLite treats an UPDATE that matches no row
// as completed, so an unknown id is no error of the statement.
bool XQDatabase::updateGroup(std::shared_ptr<XQGroup> group) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !group) return false;
  // With no settings the defaults of insertGroup are written here as well, over whatever the row
  // held: a stored limit of 500 would become 200.
  const std::shared_ptr<XQMucSetting> setting = group->groupSetting();
  // The id is bound last because its mark stands in the WHERE clause, after the fourteen assigned
  // columns; insertGroup has it first. The lists come from the group's accessors here and go
  // straight to joinNames.
  return sql::runDone(
      *mConnection,
      sql::format("UPDATE '%s' SET %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=? "
                  "WHERE %s=?",
                  GROUP_TABLE_NAME, COLUMN_GROUP_SUBJECT, COLUMN_GROUP_DESCRIPTION, COLUMN_GROUP_STYLE,
                  COLUMN_GROUP_MAXUSERSCOUNT, COLUMN_GROUP_INVITENEEDCONFIRM, COLUMN_GROUP_CUSTOM, COLUMN_GROUP_OWNER,
                  COLUMN_GROUP_ADMINLIST, COLUMN_GROUP_MEMBERTYPE, COLUMN_GROUP_MEMBERLIST, COLUMN_GROUP_BANNEDLIST,
                  COLUMN_GROUP_ISBLOCKED, COLUMN_GROUP_MEMBERSCOUNT, COLUMN_GROUP_ALLMUTED, COLUMN_GROUP_ID),
      {group->groupSubject(), group->groupDescription(), setting ? setting->mStyle : 0,
       setting ? setting->mMaxUsers : kDefaultMaxUsers, setting ? setting->mInviteNeedConfirm : false,
       setting ? setting->ext() : std::string(), group->groupOwner(), joinNames(group->groupAdmins()),
       group->groupMemberType(), joinNames(group->groupMembers()), joinNames(group->groupBans()),
       group->isMessageBlocked(), group->groupMembersCount(), group->groupAllMembersMuted(), group->groupId()});
}

// Changes this one column and leaves the rest of the row alone, so the caller needs no group
// object. A live group is not touched: its own muted flag has to be set separately.
bool XQDatabase::updateGroupAllMuted(const std::string& groupId, bool muted) {
  bool updated = false;
  {
    // The inner block releases the store lock before the log line is written. The && chain stops
    // before the statement if there is no connection or the id is empty, and |updated| is then
    // false.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    updated = mConnection && !groupId.empty() &&
              sql::runDone(*mConnection,
                           sql::format("UPDATE '%s' SET %s=? WHERE %s=?", GROUP_TABLE_NAME, COLUMN_GROUP_ALLMUTED,
                                       COLUMN_GROUP_ID),
                           {muted, groupId});
  }
  XQLog::debug() << "updateGroup:" << groupId << ",AllMuted:" << (muted ? 1 : 0) << ".ret:" << (updated ? 1 : 0);
  return updated;
}

// Deletes the group row and, on request, the conversation row with the same id. Neither statement
// names the message table, and live group objects stay as they are.
bool XQDatabase::removeGroup(const std::string& groupId, bool removeConversation) {
  XQLog::info() << "XQDatabase::removeGroup: " << groupId << " removeConversation: " << (removeConversation ? 1 : 0);
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || groupId.empty()) return false;
  // The group row goes first, and if this fails the conversation is left alone. An id that matches
  // no row is no error for SQLite, so the conversation can still be removed when the group row is
  // already gone.
  if (!sql::runDone(*mConnection, sql::format("DELETE FROM '%s' WHERE %s = ?", GROUP_TABLE_NAME, COLUMN_GROUP_ID),
                    {groupId})) {
    return false;
  }
  if (!removeConversation) return true;
  // NOCASE makes the match ignore the case of ASCII letters: removing "Team1" also deletes a
  // conversation stored as "team1". From here on the result is that of this second delete, with
  // the group row already deleted.
  return sql::runDone(*mConnection,
                      sql::format("DELETE FROM %s WHERE %s = ? COLLATE NOCASE", CONVERSATION_TABLE_NAME,
                                  COLUMN_CONVERSATION_ID),
                      {groupId});
}

// Empties the table but not the map of live groups. replaceAllGroups runs this inside its
// transaction, so there a later failure brings the rows back.
bool XQDatabase::clearAllGroups() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && sql::runDone(*mConnection, sql::format("DELETE FROM '%s'", GROUP_TABLE_NAME));
}

// |ok| tells an empty table from a failed read: both can give an empty list, but only a read that
// reached its end sets it to true.
std::vector<std::shared_ptr<XQGroup>> XQDatabase::loadAllGroupsFromDB(GroupMap& groups, bool& ok) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // Set to false first, so the early returns for a missing connection or statement report failure.
  ok = false;
  std::vector<std::shared_ptr<XQGroup>> result;
  if (!mConnection) return result;
  const std::shared_ptr<Statement> statement =
      mConnection->MakeStmt(sql::format("SELECT * FROM '%s'", GROUP_TABLE_NAME));
  if (!statement) return result;
  int rc = SQLITE_ROW;
  while ((rc = statement->Step()) == SQLITE_ROW) {
    // A row without an id gives null and is skipped; it does not affect |ok|.
    if (std::shared_ptr<XQGroup> group = groupFromStmt(*statement, groups)) result.push_back(std::move(group));
  }
  // Only the end of the rows makes the list whole: one cut short by a failed step is reported.
  ok = rc == SQLITE_DONE;
  // The rows read before the failed step are still returned, and their live groups have already
  // been refreshed. A caller that needs the whole list must look at |ok|.
  if (!ok) setQueryError(rc, "XQDatabase::loadAllGroupsFromDB");
  return result;
}

// Columns are fetched by name, so the SELECT * of the loader does not depend on their order in the
// table. The caller holds the store lock, as liveOrNew expects.
std::shared_ptr<XQGroup> XQDatabase::groupFromStmt(Statement& statement, GroupMap& groups) {
  const std::string groupId = statement.GetColumn(COLUMN_GROUP_ID);
  if (groupId.empty()) return nullptr;
  std::shared_ptr<XQGroup> group = liveOrNew(groups, groupId);
  // A live group is refreshed in place: whoever holds it sees the row's values.
  XQMucPrivate& record = group->mucPrivate();
  {
    // The plain fields change under one hold of the record's mutex, so a reader that takes it sees
    // them all from the same row. Locks are taken in the order store, then record; the map's lock
    // is already released by now.
    std::lock_guard<std::recursive_mutex> recordGuard(record.mMutex);
    record.mMucSubject = statement.GetColumn(COLUMN_GROUP_SUBJECT).GetString();
    record.mMucDescription = statement.GetColumn(COLUMN_GROUP_DESCRIPTION).GetString();
    record.mMucOwner = statement.GetColumn(COLUMN_GROUP_OWNER).GetString();
    record.mMembersCount = statement.GetColumn(COLUMN_GROUP_MEMBERSCOUNT).GetInt();
    record.mMessageBlocked = statement.GetColumn(COLUMN_GROUP_ISBLOCKED).GetInt() != 0;
    record.mMemberType = statement.GetColumn(COLUMN_GROUP_MEMBERTYPE).GetInt();
    record.mAllMembersMuted = statement.GetColumn(COLUMN_GROUP_ALLMUTED).GetInt() != 0;
  }
  // A new settings object is handed over instead of the old one being edited, so code that still
  // holds the earlier pointer keeps consistent old values.
  record.setSetting(std::make_shared<XQMucSetting>(statement.GetColumn(COLUMN_GROUP_STYLE).GetInt(),
                                                   statement.GetColumn(COLUMN_GROUP_MAXUSERSCOUNT).GetInt(),
                                                   statement.GetColumn(COLUMN_GROUP_INVITENEEDCONFIRM).GetInt() != 0,
                                                   statement.GetColumn(COLUMN_GROUP_CUSTOM).GetString()));
  // The list setters run after the block above has released the record's mutex. Each list replaces
  // the one the live group had, so a name missing from the column is gone from the group too.
  record.setBans(saveStringToGroupMemberList(statement.GetColumn(COLUMN_GROUP_BANNEDLIST)));
  record.setMembers(saveStringToGroupMemberList(statement.GetColumn(COLUMN_GROUP_MEMBERLIST)));
  record.setAdmins(saveStringToGroupMemberList(statement.GetColumn(COLUMN_GROUP_ADMINLIST)));
  return group;
}

// ---- Chat-room rows --------------------------------------------------------------------------------

bool XQDatabase::insertChatroom(std::shared_ptr<XQChatroom> chatroom) {
  // OR IGNORE keeps a row that conflicts on a unique key, unlike the OR REPLACE of insertGroup: a
  // room stored with subject "A" and inserted again with "B" stays "A". Changing a stored room is
  // the work of updateChatroom.
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !chatroom) return false;
  return sql::runDone(
      *mConnection,
      sql::format("INSERT OR IGNORE INTO '%s' (%s, %s, %s, %s, %s, %s) VALUES (?, ?, ?, ?, ?, ?);",
                  CHATROOM_TABLE_NAME, COLUMN_CHATROOM_ID, COLUMN_CHATROOM_OWNER, COLUMN_CHATROOM_ADMINLIST,
                  COLUMN_CHATROOM_MEMBERTYPE, COLUMN_CHATROOM_SUBJECT, COLUMN_CHATROOM_DESCRIPTION),
      {chatroom->chatroomId(), chatroom->owner(), joinNames(chatroom->chatroomAdmins()),
       chatroom->chatroomMemberType(), chatroom->chatroomSubject(), chatroom->chatroomDescription()});
}

bool XQDatabase::insertChatrooms(const XQVector<std::shared_ptr<XQChatroom>>& chatrooms) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // Unlike insertGroups, this gives false without a connection, even for an empty list.
  if (!mConnection) return false;
  const std::vector<std::shared_ptr<XQChatroom>> list = chatrooms.copy();
  // An empty list succeeds without a batch being started.
  if (list.empty()) return true;
  return runInBatch([&] {
    for (const std::shared_ptr<XQChatroom>& chatroom : list) {
      if (!insertChatroom(chatroom)) return false;
    }
    return true;
  });
}

// Writes the subject and description only. Owner, admins and member type keep the values of the
// first insert, since insertChatroom does not overwrite a row either; to change them, the room has
// to be removed and inserted again.
bool XQDatabase::updateChatroom(std::shared_ptr<XQChatroom> chatroom) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !chatroom) return false;
  return sql::runDone(*mConnection,
                      sql::format("UPDATE '%s' SET %s=?, %s=? WHERE %s=?", CHATROOM_TABLE_NAME, COLUMN_CHATROOM_SUBJECT,
                                  COLUMN_CHATROOM_DESCRIPTION, COLUMN_CHATROOM_ID),
                      {chatroom->chatroomSubject(), chatroom->chatroomDescription(), chatroom->chatroomId()});
}

// An empty id is refused before any statement runs. The conversation row of the room is not
// touched, and there is no flag for it as in removeGroup.
bool XQDatabase::removeChatroom(const std::string& chatroomId) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && !chatroomId.empty() &&
         sql::runDone(*mConnection,
                      sql::format("DELETE FROM '%s' WHERE %s = ?", CHATROOM_TABLE_NAME, COLUMN_CHATROOM_ID),
                      {chatroomId});
}

bool XQDatabase::clearAllChatrooms() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && sql::runDone(*mConnection, sql::format("DELETE FROM '%s'", CHATROOM_TABLE_NAME));
}

std::vector<std::shared_ptr<XQChatroom>> XQDatabase::loadAllChatroomsFromDB(ChatroomMap& chatrooms) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  std::vector<std::shared_ptr<XQChatroom>> result;
  if (!mConnection) return result;
  const std::shared_ptr<Statement> statement =
      mConnection->MakeStmt(sql::format("SELECT * FROM '%s'", CHATROOM_TABLE_NAME));
  // Stops at the first result that is not a row, be it the end or an error. There is no |ok| as
  // for the groups, so an empty list stands for no connection, no statement or no rows alike.
  while (statement && statement->Step() == SQLITE_ROW) {
    if (std::shared_ptr<XQChatroom> chatroom = chatroomFromStmt(*statement, chatrooms)) {
      result.push_back(std::move(chatroom));
    }
  }
  return result;
}

// Works as groupFromStmt does, with the fields a room row has. Values without a column here, such
// as members and bans, are not assigned, so a live room keeps what it had.
std::shared_ptr<XQChatroom> XQDatabase::chatroomFromStmt(Statement& statement, ChatroomMap& chatrooms) {
  const std::string chatroomId = statement.GetColumn(COLUMN_CHATROOM_ID);
  if (chatroomId.empty()) return nullptr;
  std::shared_ptr<XQChatroom> chatroom = liveOrNew(chatrooms, chatroomId);
  XQMucPrivate& record = chatroom->mucPrivate();
  {
    std::lock_guard<std::recursive_mutex> recordGuard(record.mMutex);
    record.mMucSubject = statement.GetColumn(COLUMN_CHATROOM_SUBJECT).GetString();
    record.mMucDescription = statement.GetColumn(COLUMN_CHATROOM_DESCRIPTION).GetString();
    record.mMucOwner = statement.GetColumn(COLUMN_CHATROOM_OWNER).GetString();
    record.mMemberType = statement.GetColumn(COLUMN_CHATROOM_MEMBERTYPE).GetInt();
  }
  record.setAdmins(saveStringToGroupMemberList(statement.GetColumn(COLUMN_CHATROOM_ADMINLIST)));
  return chatroom;
}

// ---- Records from plain values ---------------------------------------------------------------------

std::shared_ptr<XQGroup> XQDatabase::createGroup(const std::string& groupId, const std::string& subject,
                                                 const std::string& description, XQMucSetting::XQMucStyle style,
                                                 int maxUsers, bool inviteNeedConfirm, const std::string& ext,
                                                 const std::string& owner, std::vector<std::string>&& admins,
                                                 int memberType, std::vector<std::string>&& members,
                                                 std::vector<std::string>&& bans, bool messageBlocked) {
  // A fresh object, neither looked up in the map of live groups nor registered there, and not
  // written to the store. A second call with the same id gives a second, separate group.
  auto group = std::make_shared<XQGroup>(groupId);
  XQMucPrivate& record = group->mucPrivate();
  {
    std::lock_guard<std::recursive_mutex> recordGuard(record.mMutex);
    record.mMucSubject = subject;
    record.mMucDescription = description;
    record.mMucOwner = owner;
    record.mMemberType = memberType;
    record.mMessageBlocked = messageBlocked;
  }
  record.setSetting(std::make_shared<XQMucSetting>(style, maxUsers, inviteNeedConfirm, ext));
  // The three lists are moved into the record, so the caller's vectors should not be relied on for
  // their contents afterwards.
  record.setAdmins(std::move(admins));
  record.setMembers(std::move(members));
  record.setBans(std::move(bans));
  return group;
}

std::shared_ptr<XQChatroom> XQDatabase::createChatroom(const std::string& chatroomId, const std::string& subject,
                                                       const std::string& description, const std::string& owner,
                                                       std::vector<std::string>&& admins, int memberType) {
  // Like createGroup, this builds a separate object that is neither registered as live nor stored.
  auto chatroom = std::make_shared<XQChatroom>(chatroomId);
  XQMucPrivate& record = chatroom->mucPrivate();
  {
    std::lock_guard<std::recursive_mutex> recordGuard(record.mMutex);
    record.mMucOwner = owner;
    record.mMucSubject = subject;
    record.mMucDescription = description;
    record.mMemberType = memberType;
  }
  record.setAdmins(std::move(admins));
  return chatroom;
}

// Builds a temporary group just to pass it to insertGroup and drops it afterwards. As that insert
// replaces, importing an id that is already stored overwrites its row.
bool XQDatabase::importGroup(const std::string& groupId, int style, const std::string& owner,
                             const std::string& subject, const std::string& description,
                             const XQVector<std::string>& members, bool messageBlocked, int maxUsers) {
  if (groupId.empty()) return false;
  auto group = std::make_shared<XQGroup>(groupId);
  XQMucPrivate& record = group->mucPrivate();
  {
    std::lock_guard<std::recursive_mutex> recordGuard(record.mMutex);
    record.mMucSubject = subject;
    record.mMucDescription = description;
    record.mMucOwner = owner;
    // Only the number of members is taken from |members|: a list of three names sets the count to
    // 3, and the names are not put into the record.
    record.mMembersCount = static_cast<int32_t>(members.size());
    record.mMessageBlocked = messageBlocked;
    record.mMemberType = XQMucPrivate::ROLE_UNKNOWN;
  }
  // The import brings no value for invite confirmation or the custom text, so they are fixed to
  // true and empty.
  record.setSetting(std::make_shared<XQMucSetting>(style, maxUsers, true, ""));
  return insertGroup(group);
}

// The member list and the number stay unnamed because the room row written by insertChatroom has
// no column for them. That insert ignores conflicts, so an import leaves an already stored room as
// it was, unlike importGroup.
bool XQDatabase::importChatroom(const std::string& chatroomId, const std::string& owner, const std::string& subject,
                                const std::string& description, const XQVector<std::string>&, int) {
  if (chatroomId.empty()) return false;
  auto chatroom = std::make_shared<XQChatroom>(chatroomId);
  XQMucPrivate& record = chatroom->mucPrivate();
  {
    std::lock_guard<std::recursive_mutex> recordGuard(record.mMutex);
    record.mMucOwner = owner;
    record.mMucSubject = subject;
    record.mMucDescription = description;
    record.mMemberType = XQMucPrivate::ROLE_UNKNOWN;
  }
  return insertChatroom(chatroom);
}

// ---- Renaming a user -------------------------------------------------------------------------------

bool XQDatabase::updateParticipant(const std::string& from, const std::string& to) {
  XQLog::debug() << "from " << from << " changeTo" << to;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  bool moved = false;
  if (mConnection) {
    // Starts as true so that the results can be combined below. Without a connection it stays
    // false and no statement runs.
    moved = true;
    const std::pair<const char*, const char*> kMoves[] = {
        {MSG_TABLE_NAME, COLUMN_MSG_CONVERSATION},
        {CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_ID},
        {CONTACT_TABLE_NAME, COLUMN_CONTACT_USERNAME},
        {BLACKLIST_TABLE_NAME, COLUMN_BLACKLIST_USERNAME},
    };
    // Each move runs whatever the ones before gave.
    for (const auto& [table, column] : kMoves) {
      // &= on a bool evaluates its right side even when |moved| is already false, where && would
      // skip it. If the second of the four moves fails, the third and fourth still run and the
      // result is false. The new name is bound first, for SET, and the old one second, for WHERE.
      moved &= sql::runDone(*mConnection, sql::format("UPDATE %s SET %s=? WHERE %s=?", table, column, column),
                            {to, from});
    }
  }
  XQLog::info() << "updateParticipant run : " << (moved ? 1 : 0);
  return moved;
}

}  // namespace tenvik
