/*
 * Declares the calls through which a caller reads and changes contacts and the block list, and
 * holds no state of its own. Apart from the two listener calls, each operation reports its outcome
 * through an XQError reference, so an empty list or a null pointer does not by itself tell a
 * failure from having nothing to return. Contacts come in two forms, plain names and XQContact
 * objects, with separate calls for server and local reads in both.
 */
#pragma once
// The contact manager as the API layer calls it: the contact list with remarks, friend
// invitations and removal, the block list, the user's sessions on other devices and the contact
// listeners. Every operation blocks and runs on the caller's thread.
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "src/contact/XQContactListener.h"
#include "src/message/XQContact.h"
#include "src/message/XQCursorResultRaw.h"

namespace tenvik {

class XQContactManagerInterface {
 public:
  virtual ~XQContactManagerInterface() = default;

  virtual void registerContactListener(XQContactListener* listener) = 0;
  virtual void removeContactListener(XQContactListener* listener) = 0;

  virtual std::vector<std::string> allContacts(XQError& error) = 0;
  virtual std::vector<std::string> getContactsFromServer(XQError& error) = 0;
  virtual std::vector<std::string> getContactsFromDB(XQError& error) = 0;
  virtual void inviteContact(const std::string& user, const std::string& reason, XQError& error) = 0;
  // The error stands before the flag here, while the other operations take it last. With
  // |keepConversation| false, XQContactManager also removes the stored conversation, but only
  // after the server request succeeded.
  virtual void deleteContact(const std::string& user, XQError& error, bool keepConversation) = 0;
  virtual void acceptInvitation(const std::string& user, XQError& error) = 0;
  virtual void declineInvitation(const std::string& user, XQError& error) = 0;

  virtual std::vector<std::string> blacklist(XQError& error) = 0;
  virtual std::vector<std::string> getBlackListFromServer(XQError& error) = 0;
  virtual std::vector<std::string> getBlackListFromDB(XQError& error) = 0;
  virtual void saveBlackList(const std::vector<std::string>& users, XQError& error) = 0;
  virtual void addToBlackList(std::string user, bool both, XQError& error) = 0;
  virtual void removeFromBlackList(std::string user, XQError& error) = 0;

  virtual std::vector<std::string> getSelfIdsOnOtherPlatform(XQError& error) = 0;
  // |user| and |remark| are non-const references, so a caller must pass named strings; a literal
  // or temporary does not bind.
  virtual void setContactRemark(std::string& user, std::string& remark, XQError& error) = 0;
  virtual std::shared_ptr<XQContact> fetchContactFromLocal(std::string& user, XQError& error) = 0;
  virtual std::vector<std::shared_ptr<XQContact>> fetchAllContactsFromLocal(XQError& error) = 0;
  virtual std::vector<std::shared_ptr<XQContact>> fetchAllContactsFromServer(XQError& error) = 0;
  // |cursor| is a non-const reference too, so the caller needs a string variable even for the
  // first page.
  virtual XQCursorResultRaw<std::shared_ptr<XQContact>> fetchAllContactsFromServerByPage(int pageSize,
                                                                                          std::string& cursor,
                                                                                          XQError& error) = 0;
};

}  // namespace tenvik
