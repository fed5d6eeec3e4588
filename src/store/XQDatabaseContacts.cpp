// The contact list (table contact: user name and remark), the block list (table blacklist), and
// the reset that drops the main content tables and makes the schema again.
#include <set>

#include "foundation/XQLog.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

// The text of the first column of every row of |text|.
std::vector<std::string> firstColumns(Connection& connection, const std::string& text) {
  std::vector<std::string> names;
  const std::shared_ptr<Statement> statement = connection.MakeStmt(text);
  while (statement && statement->Step() == SQLITE_ROW) names.push_back(statement->GetColumn(0).GetString());
  return names;
}

}  // namespace

// ---- Block list ------------------------------------------------------------------------------------

std::vector<std::string> XQDatabase::getBlackList() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection ? firstColumns(*mConnection, "SELECT * from blacklist") : std::vector<std::string>();
}

bool XQDatabase::saveBlackList(const XQVector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  // One transaction: a name the store refuses (a full disk) leaves the stored list as it was.
  return runInTransaction([&] {
    if (!sql::runDone(*mConnection, "DELETE from blacklist")) return false;
    std::set<std::string> written;
    for (const std::string& name : names.copy()) {
      // A name given twice is stored once.
      if (name.empty() || !written.insert(name).second) continue;
      if (!sql::runDone(*mConnection, "INSERT INTO blacklist (username) VALUES (?)", {name})) return false;
    }
    return true;
  });
}

bool XQDatabase::addToBlackList(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || name.empty()) return true;
  return sql::runDone(*mConnection, "INSERT OR IGNORE INTO blacklist (username) VALUES (?)", {name});
}

bool XQDatabase::addToBlackList(const std::vector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return true;
  return runInTransaction([&] {
    for (const std::string& name : names) {
      if (!addToBlackList(name)) return false;
    }
    return true;
  });
}

bool XQDatabase::removeFromBlackList(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || name.empty()) return true;
  return sql::runDone(*mConnection, "DELETE FROM blacklist where username = ?", {name});
}

bool XQDatabase::clearBlackList() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && sql::runDone(*mConnection, sql::format("DELETE FROM '%s'", BLACKLIST_TABLE_NAME));
}

bool XQDatabase::replaceBlackList(const std::vector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // The save empties and fills the list in one transaction. Without an open store nothing is
  // kept, which is a failure: a list told as stored would be taken for the user's.
  return mConnection && saveBlackList(XQVector<std::string>(names));
}

// ---- Contacts --------------------------------------------------------------------------------------

bool XQDatabase::saveContact(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || name.empty()) return false;
  // An existing contact stays as it is, remark and all; a refused write is a failure.
  return sql::runDone(*mConnection, "INSERT OR IGNORE INTO contact (username) VALUES (?)", {name});
}

void XQDatabase::saveContactList(const XQVector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::vector<std::string> list = names.copy();
  if (!mConnection || list.empty()) return;
  mConnection->StepSql("BEGIN TRANSACTION;");
  for (const std::string& name : list) {
    if (!name.empty()) mConnection->StepSql("INSERT INTO contact (username) VALUES (?)", {name});
  }
  mConnection->StepSql("END TRANSACTION;");
}

bool XQDatabase::deleteContact(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || name.empty()) return false;
  return sql::runDone(*mConnection, "DELETE from contact where username = ?", {name});
}

std::vector<std::string> XQDatabase::loadContacts() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection ? firstColumns(*mConnection, "SELECT * from contact") : std::vector<std::string>();
}

bool XQDatabase::replaceAllContacts(std::vector<std::shared_ptr<XQContact>>& contacts) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || !sql::runDone(*mConnection, "BEGIN TRANSACTION;")) return false;
  bool saved = sql::runDone(*mConnection, sql::format("DELETE FROM '%s'", CONTACT_TABLE_NAME));
  for (const std::shared_ptr<XQContact>& contact : contacts) {
    if (!saved) break;
    if (!contact) continue;
    saved = sql::runDone(*mConnection, "INSERT INTO contact (username, remark) VALUES (?, ?)",
                         {contact->getUsername(), contact->getRemark()});
  }
  if (saved && sql::runDone(*mConnection, "COMMIT;")) return true;
  mConnection->StepSql("ROLLBACK;");
  return false;
}

bool XQDatabase::clearAllContacts() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && sql::runDone(*mConnection, sql::format("DELETE FROM '%s'", CONTACT_TABLE_NAME));
}

std::shared_ptr<XQContact> XQDatabase::getContact(std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return nullptr;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT * from %s WHERE %s=?", CONTACT_TABLE_NAME, COLUMN_CONTACT_USERNAME), {name});
  if (!statement || statement->Step() != SQLITE_ROW) return nullptr;
  const std::string username = statement->GetColumn(COLUMN_CONTACT_USERNAME);
  if (username.empty()) return nullptr;
  return std::make_shared<XQContact>(username, statement->GetColumn(COLUMN_CONTACT_REMARK).GetString());
}

std::vector<std::shared_ptr<XQContact>> XQDatabase::getAllContacts() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  std::vector<std::shared_ptr<XQContact>> contacts;
  if (!mConnection) return contacts;
  const std::shared_ptr<Statement> statement =
      mConnection->MakeStmt(sql::format("SELECT * FROM %s", CONTACT_TABLE_NAME));
  while (statement && statement->Step() == SQLITE_ROW) {
    const std::string username = statement->GetColumn(COLUMN_CONTACT_USERNAME);
    if (username.empty()) continue;
    contacts.push_back(
        std::make_shared<XQContact>(username, statement->GetColumn(COLUMN_CONTACT_REMARK).GetString()));
  }
  return contacts;
}

bool XQDatabase::saveContact(std::shared_ptr<XQContact> contact) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && contact &&
         sql::runDone(*mConnection,
                      sql::format("INSERT OR REPLACE INTO %s (%s, %s) VALUES (?, ?)", CONTACT_TABLE_NAME,
                                  COLUMN_CONTACT_USERNAME, COLUMN_CONTACT_REMARK),
                      {contact->getUsername(), contact->getRemark()});
}

bool XQDatabase::saveContacts(std::vector<std::shared_ptr<XQContact>>& contacts) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection || contacts.empty()) return true;
  return runInBatch([&] {
    for (const std::shared_ptr<XQContact>& contact : contacts) {
      if (!contact) continue;
      if (!sql::runDone(*mConnection, "INSERT INTO contact (username, remark) VALUES (?, ?)",
                        {contact->getUsername(), contact->getRemark()})) {
        return false;
      }
    }
    return true;
  });
}

// ---- Reset -----------------------------------------------------------------------------------------

void XQDatabase::resetDB() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return;
  // rosterversion, roster and token are tables of older versions.
  for (const char* table :
       {"message", "conversation", "contact", "blacklist", "rosterversion", "roster", "'group'", "token", "chatroom"}) {
    mConnection->StepSql(std::string("DROP TABLE IF EXISTS ") + table);
  }
  // The searchable texts go with the messages (their triggers went with table message); they are
  // made again, empty and kept by new triggers, so the keyword search sees what is stored next.
  mMessageTextReady = false;
  mConnection->StepSql(std::string("DROP TABLE IF EXISTS ") + MESSAGE_TEXT_TABLE_NAME);
  createTableIfNotExist(*mConnection);
  prepareMessageText();
}

}  // namespace tenvik
