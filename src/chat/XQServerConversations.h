#pragma once
// The user's conversations as the server keeps them, over REST. Lists: the whole list, one
// numbered page, one cursor page (optionally pinned conversations only) and one cursor page of
// the conversations that carry a mark; every entry becomes a local conversation (made and stored
// when missing) with the server's pin state, marks and latest message, and the fetched list is
// then written to the store. Changes: pinning, marking, deleting one conversation and deleting
// everything, each applied locally only after the server accepted it. The chat manager owns one;
// each call blocks the caller's thread for at most two requests.
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQError.h"
#include "foundation/XQMap.h"
#include "foundation/XQReportEvent.h"
#include "foundation/XQVector.h"
#include "src/message/XQConversationFilter.h"
#include "src/message/XQCursorResultRaw.h"
#include "src/store/XQConversation.h"

namespace tenvik {

class XQConfigManager;
class XQConversationManager;
class XQDatabase;
class XQMessageLocalPathInterface;
class XQRequestReport;
class XQServerConversationChatManagerInterface;
class XQSessionLoginStateInterface;

class XQServerConversations {
 public:
  using ConversationList = std::vector<std::shared_ptr<XQConversation>>;
  using Page = XQCursorResultRaw<std::shared_ptr<XQConversation>>;

  // The services a fetch uses; the two interfaces are not owned and outlive the fetcher.
  struct Services {
    std::shared_ptr<XQConfigManager> configManager;
    std::shared_ptr<XQDatabase> database;
    std::shared_ptr<XQConversationManager> conversationManager;
    XQSessionLoginStateInterface* session = nullptr;
    // Places the attachments of a stored latest message; none placed when null.
    XQMessageLocalPathInterface* localPaths = nullptr;
    // Runs the local side of the deletions; nothing local is removed when null.
    XQServerConversationChatManagerInterface* chatManager = nullptr;
  };

  // Each request waits this long for the server unless setRequestTimeout changed it; the
  // deletion of everything waits kDeleteAllTimeout.
  static constexpr std::chrono::seconds kRequestTimeout{10};
  static constexpr std::chrono::seconds kDeleteAllTimeout{15};

  explicit XQServerConversations(Services services);
  XQServerConversations(const XQServerConversations&) = delete;
  XQServerConversations& operator=(const XQServerConversations&) = delete;

  // The whole list in the server's order (201, 202, 204, 205, 106, 303, 107 in |error|).
  ConversationList getConversationsFromServer(XQError& error);
  // Page |pageNumber| of |pageSize| conversations; the whole list when either is 0 or less.
  ConversationList getConversationsFromServerWithPage(XQError& error, int pageNumber, int pageSize);
  // |limit| conversations from |cursor| (pinned ones only with |pinOnly|) and the next cursor
  // (201, 202, 205, 103, 111, 303, 107 in |error|).
  Page getConversationsFromServer(bool pinOnly, const std::string& cursor, int limit, XQError& error);
  // The conversations from |cursor| that carry |filter|'s mark; 110 for a missing filter, a
  // negative mark or a page size of 0 or less.
  Page getConversationsFromServer(const std::string& cursor, const std::shared_ptr<XQConversationFilter>& filter,
                                  XQError& error);

  // The local conversation of the server entry |entry| with the entry's pin state, marks and
  // latest message applied (the message is stored when new; a latest message its payload names
  // as another conversation's is left out, logged); null when |entry| is not usable.
  // |latestRefused| is set when the store refused the latest message.
  std::shared_ptr<XQConversation> parseConversation(const rapidjson::Value& entry, bool& latestRefused);

  // The mark set of the server's "marks" value |marks| (may be null): bit n for each name
  // "mark_" + n with n from 0 to 63; other values are skipped.
  static int64_t markSetOf(const rapidjson::Value* marks);

  // Pins the local conversation |conversationId| to the top of the list (or unpins it) on the
  // server and stores the server's pin time (201, 107, 205, 202, 4, 111, 302, 303 in |error|).
  void pinConversation(const std::string& conversationId, bool isPinned, XQError& error);
  // Sets (or clears) mark |markType| on the local conversations |conversationIds| on the server
  // and then locally (201, 110, 107, 205, 202, 303 in |error|).
  void markConversation(const std::vector<std::string>& conversationIds, int markType, bool isMarked,
                        XQError& error);
  // Deletes the conversation on the server and then locally, with its messages when
  // |isDeleteMessages| (201, 107, 202, 111, 303 in the result).
  std::shared_ptr<XQError> deleteServerConversation(const std::string& conversationId,
                                                    XQConversation::XQConversationType type, bool isDeleteMessages);
  // The same, with a log line.
  std::shared_ptr<XQError> deleteConversationFromServer(const std::string& conversationId,
                                                        XQConversation::XQConversationType type,
                                                        bool isDeleteMessages);
  // Deletes every local message and conversation; with |clearServerData| the server's first
  // (201, 101, 205, 202, 505, 300, 303 in |error|).
  void deleteAllMessagesAndConversations(bool clearServerData, XQError& error);

  // Replaces the time-out of each request with |timeout| (both time-outs).
  void setRequestTimeout(std::chrono::seconds timeout) {
    mRequestTimeout = timeout;
    mDeleteAllTimeout = timeout;
  }

 private:
  // Runs the GET of |pathAndQuery| with the attempt frame of the whole-list forms (|cursorForm|
  // false) or of the cursor forms, reads the reply into |page| and stores what it read.
  Page fetch(bool cursorForm, const std::string& pathAndQuery, const char* step, XQError& error);
  // The whole list or its paged form: the list path followed by |pathTail|, after the login test.
  ConversationList fetchList(const std::string& pathTail, XQError& error);
  // Reads the success reply |response| into |page|; |latestRefused| as parseConversation's.
  void readList(const std::string& response, bool cursorForm, Page& page, XQError& error, bool& latestRefused);
  // Reads the error reply |response|: false when it is not JSON; otherwise true, with its
  // "error_description" in |description| ("" when missing) and its "error_code" in |code| (0 when
  // missing). A reply that is JSON but not an object carries neither.
  static bool readErrorReply(const std::string& response, std::string& description, int32_t& code);
  // The URL-safe form of the logged-in user's name.
  std::string userSegment() const;
  // Whether the session is logged in and the configuration is there.
  bool loggedIn() const;

  // One change request: its attempts, token renewal and host switch.
  struct Change {
    const char* method = "POST";
    std::string pathAndQuery;
    XQVector<std::string> headersBefore;  // header lines before "Authorization:"
    XQVector<std::string> headersAfter;   // header lines after it
    std::string bodyText;                 // a JSON text body, or empty
    XQMap<std::string, XQAttributeValue> body;
    const char* step = "";
    XQReportEvent::OperationType reportType = XQReportEvent::UNKNOWN;
    std::chrono::seconds timeout = kRequestTimeout;
    bool readErrorJson = true;  // error replies are parsed for their code and text
  };
  // Runs |change|; 205 when the logged-in user changes during a request. |special| maps a failed
  // status and the reply's "error_code" to a final error code (0: none). Returns the 2xx reply
  // text, or nullopt with |error| set.
  std::optional<std::string> runChange(const Change& change,
                                       const std::function<int(long status, int64_t errorCode)>& special,
                                       XQError& error);

  Services mServices;
  std::chrono::seconds mRequestTimeout = kRequestTimeout;
  std::chrono::seconds mDeleteAllTimeout = kDeleteAllTimeout;
};

}  // namespace tenvik
