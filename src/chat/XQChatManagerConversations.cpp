// The chat manager's conversations: the local ones (cache and store), the server's lists, pins,
// marks and deletions (XQServerConversations), and the conversation events of the user's other
// devices (pin, unpin, delete, marks).
#include <filesystem>

#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQStringUtil.h"
#include "src/chat/XQAttachmentLocalPaths.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerConversationServices.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQChatManagerTaskQueues.h"
#include "src/chat/XQEncryptProviderInterface.h"
#include "src/chat/XQMessagePool.h"
#include "src/chat/XQServerConversations.h"
#include "src/chat/XQServerHistoryFetcher.h"
#include "src/config/XQConfigManager.h"
#include "src/options/XQChatConfigs.h"
#include "src/session/XQMultiDevicesCallbackInterface.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

namespace {

// The path |folder| + "/" + |name| when |name| is one plain name inside |folder| (no separator,
// no "." or ".."), else empty.
std::string conversationPlainChild(const std::string& folder, const std::string& name) {
  // The backslash is refused as well as the slash, so the answer is the same on every platform,
  // and a NUL would cut the path short in a C call. With folder "/w" the name "bob" gives
  // "/w/bob"; "a/b", ".." and the empty name give an empty path, which the caller must take as a
  // refusal.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::string();
  }
  return folder + "/" + name;
}

}  // namespace


// Builds the login state, the server conversations and the history fetcher as one set and
// publishes it at the end. It must have run before setRestRequestTimeout and the server calls
// further down, which use mConversationServices without a null check.
void XQChatManager::initConversationServices() {
  auto services = std::make_shared<ConversationServices>();
  services->loginState = std::make_unique<XQChatManagerLoginState>(mSessionManager);
  XQServerConversations::Services conversations;
  conversations.configManager = mConfigManager;
  conversations.database = mDatabase;
  conversations.conversationManager = mConversationManager;
  // A bare pointer into the same set. ConversationServices declares loginState before the two
  // components, so it is destroyed after them and the pointer stays valid for as long as they
  // live; keep that member order.
  conversations.session = services->loginState.get();
  conversations.chatManager = this;
  // No ownership passes here, so the attachment paths have to outlive the component, just as this
  // manager does.
  conversations.localPaths = mAttachmentPaths.get();
  services->serverConversations = std::make_unique<XQServerConversations>(conversations);
  XQServerHistoryFetcher::Services history;
  history.configManager = mConfigManager;
  history.database = mDatabase;
  history.conversationManager = mConversationManager;
  history.translator = mReceived;
  // Without task queues the hook is left unset. The lambda holds a bare pointer to the queues, so
  // they must live at least as long as the history fetcher that calls it.
  if (mQueues) {
    history.queueThumbnailDownload = [queues = mQueues.get()](std::shared_ptr<XQMessage> message) {
      return queues->queueHistoryThumbnailDownload(std::move(message));
    };
  }
  history.session = services->loginState.get();
  history.chatManager = this;
  services->serverHistory = std::make_unique<XQServerHistoryFetcher>(history);
  // Assigned only once both components are complete, so the member is not set to a half-built set.
  mConversationServices = std::move(services);
}

// Keeps the value in the manager and hands it to both REST components, so that conversation and
// history requests wait equally long. initConversationServices must have run first.
void XQChatManager::setRestRequestTimeout(std::chrono::seconds timeout) {
  mRestRequestTimeout = timeout;
  mConversationServices->serverConversations->setRequestTimeout(timeout);
  mConversationServices->serverHistory->setRequestTimeout(timeout);
}

// A task is dropped without a word when there is no session manager or it has no callback thread.
// It is not run on the caller's thread instead, and the caller gets no sign of it, so nothing that
// must happen may depend on a task posted here.
void XQChatManager::postToCallbackThread(std::function<void()> task) {
  auto thread = mSessionManager ? mSessionManager->callbackThread() : nullptr;
  if (!thread) return;
  thread->executeTask(std::move(task));
}

// ---- Local conversations -------------------------------------------------------------------------

void XQChatManager::removeConversations(const ConversationList& conversations, bool isRemoveMessages) {
  mConversationManager->removeConversations(conversations, isRemoveMessages);
}

XQChatManager::ConversationList XQChatManager::getConversations(bool sort) {
  return mConversationManager->getConversations(sort);
}

// An empty id is answered with null before the conversation manager is asked. The caller can name
// no type, so CHAT is what the lookup passes.
std::shared_ptr<XQConversation> XQChatManager::getConversation(const std::string& conversationId) {
  if (conversationId.empty()) return nullptr;
  return mConversationManager->conversationWithType(conversationId, XQConversation::CHAT, false, true, false);
}

XQChatManager::ConversationList XQChatManager::loadAllConversationsFromDB(const ConversationFilterFn& filter,
                                                                         bool clear) {
  return mConversationManager->loadAllConversationsFromDBByFilter(filter, clear);
}

void XQChatManager::releaseConversationsCache() { mConversationManager->releaseCachedConversations(); }

// Outside the LOGGED_IN state the caller gets error 201 and the conversation manager is not
// reached, so no conversation is marked.
void XQChatManager::markAllConversationsAsRead(XQError& error, bool isThread) {
  if (loginState() != XQSessionLoginStateInterface::LOGGED_IN) {
    error.setErrorCode(201);
    return;
  }
  mConversationManager->markAllConversationsAsRead(error, isThread);
}

// False stands both for a missing database and for an insert the database did not accept; the
// caller cannot tell them apart.
bool XQChatManager::insertMessages(const MessageList& messages) {
  return mDatabase && mDatabase->insertMessages(messages, true);
}

bool XQChatManager::updateParticipant(const std::string& from, const std::string& to) {
  return mDatabase && mDatabase->updateParticipant(from, to);
}

namespace {
constexpr int kConversationLoadMoreLimit = 400;
// Caps a page at 400 messages: a count of 1000 becomes 400, while 20 stays 20. Only the upper end
// is limited; zero and negative counts go on to the database as they are.
int conversationPageSize(int count) { return std::min(count, kConversationLoadMoreLimit); }
}  // namespace

// None of the four overloads has a conversation to name, so each passes an empty string as the
// first argument of the database query. They differ only in the filter: one body type, a set of
// types, keywords, or keywords with a scope. Without a database the result is an empty list, which
// looks the same as a search that found nothing.
XQChatManager::MessageList XQChatManager::loadMoreMessages(long long timestamp, XQMessageBody::XQMessageBodyType type,
                                                           int count, const std::string& sender,
                                                           XQConversation::XQMessageSearchDirection direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages(std::string(), timestamp, type, conversationPageSize(count), sender,
                                                 direction, false);
}

XQChatManager::MessageList XQChatManager::loadMoreMessages(long long timestamp,
                                                           XQSet<XQMessageBody::XQMessageBodyType> types, int count,
                                                           const std::string& sender,
                                                           XQConversation::XQMessageSearchDirection direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages(std::string(), timestamp, std::move(types),
                                                 conversationPageSize(count), sender, direction, false);
}

XQChatManager::MessageList XQChatManager::loadMoreMessages(long long timestamp, const std::string& keywords, int count,
                                                           const std::string& sender,
                                                           XQConversation::XQMessageSearchDirection direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages(std::string(), timestamp, keywords, conversationPageSize(count),
                                                 sender, direction, false);
}

XQChatManager::MessageList XQChatManager::loadMoreMessages(long long timestamp, const std::string& keywords, int count,
                                                           const std::string& sender,
                                                           XQConversation::XQMessageSearchDirection direction,
                                                           XQConversation::XQMessageSearchScope scope) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages(std::string(), timestamp, keywords, conversationPageSize(count),
                                                 sender, direction, scope, false);
}

// Works from memory to store: first the message pool, then the database in two passes that differ
// only in their flag, then the conversations. The pool is emptied even when the database is
// missing or refuses, so a false result does not mean that nothing has changed.
bool XQChatManager::removeMessagesBeforeTimestamp(long long timestamp) {
  mPool->removeMessagesBeforeTimestamp(timestamp);
  if (!mDatabase || !mDatabase->removeMessagesBeforeTimestamp(timestamp, false)) return false;
  if (!mDatabase->removeMessagesBeforeTimestamp(timestamp, true)) return false;
  // Reached only when both passes succeeded. The cached conversations still hold what was loaded
  // before the removal, so each one reads its information again from the database.
  for (const auto& conversation : mConversationManager->getConversations(false)) {
    mDatabase->loadConversationInfo(conversation, false);
  }
  return true;
}

// The value -1 means that no count could be taken, because the user is not logged in or there is
// no database. Zero remains a real answer, so callers should test for a negative value before they
// use the number.
int XQChatManager::getMessagesCount() {
  if (loginState() != XQSessionLoginStateInterface::LOGGED_IN || !mDatabase) return -1;
  return mDatabase->getMessagesCount();
}

bool XQChatManager::removeEarlierHistoryMessages(int count) {
  if (loginState() != XQSessionLoginStateInterface::LOGGED_IN || !mDatabase) return false;
  return mDatabase->removeEarlierHistoryMessages(count);
}

// The manager takes ownership of the provider through reset, so the caller must not delete it
// afterwards. Passing null clears the one held before.
void XQChatManager::setEncryptProvider(XQEncryptProviderInterface* provider) {
  std::lock_guard<std::mutex> guard(mDebugMutex);
  mEncryptProvider.reset(provider);
}

XQEncryptProviderInterface* XQChatManager::getEncryptProvider(bool) { return nullptr; }

// Clears what this device holds; no server component is involved. The conversation cache goes
// first, before the database is even checked, so it is already empty when error 404 comes back.
void XQChatManager::deleteAllMessagesAndConversationsInLocal(XQError& error) {
  mConversationManager->clearCachedConversations();
  if (!mDatabase) {
    error.setErrorCode(404);
    error.mDescription = "clear database data failed";
    return;
  }
  mDatabase->clearMessageCache();
  bool ok = mDatabase->clearAllMessages();
  // The call stands to the left of "&& ok" on purpose. With ok on the left, a failed
  // clearAllMessages would short-circuit the line and the later tables would keep their rows; this
  // way all four clears run and one failure is still remembered.
  ok = mDatabase->clearAllThreadMessages() && ok;
  ok = mDatabase->clearAllConversations() && ok;
  ok = mDatabase->clearAllUploadInfo() && ok;
  if (!ok) {
    error.setErrorCode(404);
    error.mDescription = "clear database data failed";
    return;
  }
  // Attachments go only after every table was cleared, so no row that survived a failure loses its
  // files. The user is read once, so both removals work on the same account. Their results are not
  // looked at: a folder that stays behind does not turn into an error.
  const std::string user = loginUser();
  removeSendAttachments(user);
  removeReceivedAttachments(user);
}

namespace {

// Empties the user's folder |userName| under |sub| of the work folder |work| ("" for the work
// folder itself). Without a work folder nothing is removed: the user's folder would be taken from
// the file-system root.
bool removeUserFolder(const std::string& work, const std::string& sub, const std::string& userName) {
  if (work.empty()) return false;
  // The work folder also holds the SDK's own folders (the default download folder of every
  // account, the store, the logs, crash reports, message buffers, notification icons): a user of
  // such a name has no folder of his own there, and emptying it would remove what belongs to others.
  static const char* const kOwnFolders[] = {"appdata",    "crash_dir",  "tenviklog",  "tenvikdb",
                                            "tenvikdbpw", "tenviktemp", "chatbuffer", "notification_icons"};
  // Only a user's folder directly in the work folder can collide with these names; under a
  // subfolder such as "appdata" they mean nothing special. The comparison is in lower case because
  // on a file system that ignores case "AppData" and "appdata" are one folder, so a user called
  // "AppData" is refused too.
  if (sub.empty()) {
    const std::string name = XQStringUtil::lowercaseString(userName);
    for (const char* own : kOwnFolders) {
      if (name == own) {
        XQLog::error() << "attachments of user " << userName << " not removed: the name of a folder of the SDK";
        return false;
      }
    }
  }
  // With work "/w", sub "appdata" and user "bob" the path is "/w/appdata/bob"; with an empty sub
  // it is "/w/bob". An empty user name, as there may be without a login, yields an empty path and
  // ends below, so the parent folder itself is not emptied.
  const std::string path = conversationPlainChild(sub.empty() ? work : work + "/" + sub, userName);
  if (path.empty()) return false;
  // Only a real folder is a user's: the SDK's own files (saved logins, settings) and links to
  // elsewhere are left alone.
  std::error_code failed;
  // symlink_status looks at the entry itself and does not follow it, so a link to a directory has
  // the type of a link and is refused. The overload with an error code reports a failure through
  // the type instead of throwing.
  if (std::filesystem::symlink_status(path, failed).type() != std::filesystem::file_type::directory) {
    // Separates the two reasons for stopping. A user without attachments simply has no folder,
    // which is not worth a log line; an entry of another kind under his name is logged.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, failed))) {
      XQLog::error() << "attachments of user " << userName << " not removed: not a folder";
    }
    return false;
  }
  return XQPathUtil::removeFile(path, false);
}

}  // namespace

// Sent files are kept under "appdata" in the work folder, one folder for each user. The mutex is
// shared with removeReceivedAttachments, so the two removals do not run at the same time on
// different threads.
bool XQChatManager::removeSendAttachments(const std::string& userName) {
  std::lock_guard<std::recursive_mutex> guard(mConvAttachmentRemovalMutex);
  return mConfigManager && removeUserFolder(mConfigManager->workPath(), "appdata", userName);
}

// Received files are in the user's folder directly in the work folder. The empty sub therefore
// switches on the check against the SDK's own folder names in removeUserFolder.
bool XQChatManager::removeReceivedAttachments(const std::string& userName) {
  std::lock_guard<std::recursive_mutex> guard(mConvAttachmentRemovalMutex);
  return mConfigManager && removeUserFolder(mConfigManager->workPath(), "", userName);
}

// ---- Conversations on the server -------------------------------------------------------------------

XQChatManager::ConversationList XQChatManager::getConversationsFromServer(XQError& error) {
  return mConversationServices->serverConversations->getConversationsFromServer(error);
}

XQChatManager::ConversationList XQChatManager::getConversationsFromServerWithPage(XQError& error, int pageNumber,
                                                                                 int pageSize) {
  return mConversationServices->serverConversations->getConversationsFromServerWithPage(error, pageNumber, pageSize);
}

XQChatManager::ConversationPage XQChatManager::getConversationsFromServer(bool pinOnly, const std::string& cursor,
                                                                         int limit, XQError& error) {
  return mConversationServices->serverConversations->getConversationsFromServer(pinOnly, cursor, limit, error);
}

XQChatManager::ConversationPage XQChatManager::getConversationsFromServer(const std::string& cursor,
                                                                         std::unique_ptr<XQConversationFilter> filter,
                                                                         XQError& error) {
  // The component takes a shared filter, so ownership moves out of the unique pointer here. A null
  // filter becomes an empty shared pointer and is passed on like that.
  std::shared_ptr<XQConversationFilter> shared(std::move(filter));
  return mConversationServices->serverConversations->getConversationsFromServer(cursor, shared, error);
}

void XQChatManager::pinConversation(const std::string& conversationId, bool isPinned, XQError& error) {
  mConversationServices->serverConversations->pinConversation(conversationId, isPinned, error);
}

void XQChatManager::markConversation(const std::vector<std::string>& conversationIds, int markType, bool isMarked,
                                     XQError& error) {
  mConversationServices->serverConversations->markConversation(conversationIds, markType, isMarked, error);
}

std::shared_ptr<XQError> XQChatManager::deleteConversationFromServer(const std::string& conversationId,
                                                                     XQConversation::XQConversationType type,
                                                                     bool isDeleteMessages) {
  return mConversationServices->serverConversations->deleteConversationFromServer(conversationId, type,
                                                                                  isDeleteMessages);
}

void XQChatManager::deleteAllMessagesAndConversations(bool clearServerData, XQError& error) {
  mConversationServices->serverConversations->deleteAllMessagesAndConversations(clearServerData, error);
}

// ---- Conversation events of the user's other devices --------------------------------------------------

void XQChatManager::handleMultiDevicesConversationEvent(const std::string& payload) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  // Runs in stages: parse the payload, check every field, apply the change to the store and the
  // cached conversation, then queue the news for the listener. A payload such as
  // {"data":{"op":"top","id":"bob","type":"chat","ts":1000}} passes all checks. The field checks
  // come before any change, so an event with an unknown operation or type leaves everything as it
  // was.
  rapidjson::Document document;
  if (!XQJsonReader::parse(payload, document) || !document.IsObject()) {
    XQLog::error() << "conversation event: payload is not a JSON object: " << payload;
    return;
  }
  auto dataMember = document.FindMember("data");
  if (dataMember == document.MemberEnd() || !dataMember->value.IsObject()) {
    XQLog::error() << "conversation event: no data object: " << payload;
    return;
  }
  const rapidjson::Value& data = dataMember->value;
  // A missing member and one that is not a string both read as empty, so the checks below need to
  // handle only one case. The lambda refers into the parsed document, which must stay alive while
  // it is used.
  auto text = [&data](const char* key) {
    auto member = data.FindMember(key);
    return member != data.MemberEnd() && member->value.IsString() ? XQJsonReader::text(member->value) : std::string();
  };
  const std::string resource = text("res");
  // An event that names this client's own resource is neither applied nor told. One without a
  // resource counts as coming from another device.
  if (!resource.empty() && mConfigManager && resource == mConfigManager->clientResource()) {
    XQLog::debug() << "conversation event of this device ignored";
    return;
  }
  const std::string conversationId = text("id");
  if (conversationId.empty()) {
    XQLog::error() << "conversation event: empty conversation id: " << payload;
    return;
  }
  const std::string op = text("op");
  // The number does two jobs: it selects the branch below and is later cast to
  // MultiDevicesOperation for the listener, so it has to agree with that enum. "mark" and
  // "mark_delete" share 63, which means the listener learns that marks changed but not in which
  // direction.
  int code = 0;
  if (op == "top") {
    code = 60;
  } else if (op == "not_top") {
    code = 61;
  } else if (op == "del") {
    code = 62;
  } else if (op == "mark" || op == "mark_delete") {
    code = 63;
  } else {
    XQLog::error() << "conversation event: unknown operation: " << op;
    return;
  }
  const std::string typeText = text("type");
  XQConversation::XQConversationType type;
  if (typeText == "chat") {
    type = XQConversation::CHAT;
  } else if (typeText == "groupchat") {
    type = XQConversation::GROUPCHAT;
  } else {
    XQLog::error() << "conversation event: unknown conversation type: " << typeText;
    return;
  }
  // Stays 0 when "ts" is missing or not an integer; a string such as "1000" counts as missing. The
  // time is compared with the stored pin and is part of the key that recognises a repeated event.
  int64_t pinTime = 0;
  if (auto ts = data.FindMember("ts"); ts != data.MemberEnd() && ts->value.IsInt64()) pinTime = ts->value.GetInt64();

  // Whether the event finds its change already made (then, told before, it is not told again).
  bool unchanged = false;
  if (code == 60 || code == 61) {
    // The third argument is true only for a pin. An unpin may therefore come back with null; then
    // there is nothing to store, and the event counts as unchanged.
    auto conversation = mConversationManager->conversationWithType(conversationId, type, code == 60, true, false);
    // Must be worked out before storePin, which would make the two sides equal. State and time
    // both count: for a conversation pinned at 1000, "top" with 1000 is unchanged, while "top"
    // with 2000 is a new pin.
    unchanged = !conversation ||
                (conversation->isPinned() == (code == 60) && conversation->innerPinnedTime() == pinTime);
    if (conversation && !mConversationManager->storePin(conversation, code == 60, pinTime)) {
      // The conversation keeps the pin its row holds, so the event applies when it comes again.
      withholdRefusedUpdate(op + " of " + conversationId);
      return;
    }
  } else if (code == 63) {
    // The number of the mark starts at the sixth character; the first five are skipped without a
    // look. Any five characters followed by 3 therefore give mark 3, and a text shorter than six
    // leaves -1, which is refused below.
    const std::string ext = text("ext");
    int mark = -1;
    if (ext.size() >= 6) {
      const std::string digits = ext.substr(5);
      size_t at = 0;
      while (at < digits.size() && std::isspace(static_cast<unsigned char>(digits[at]))) ++at;
      const bool negative = at < digits.size() && digits[at] == '-';
      if (negative || (at < digits.size() && digits[at] == '+')) ++at;
      long long value = 0;
      // The limit on value keeps a long run of digits from overflowing: "123456" stops at 1234,
      // and no input can get past 9999, so the cast to int loses nothing. The first character that
      // is not a digit also ends the number.
      while (at < digits.size() && std::isdigit(static_cast<unsigned char>(digits[at])) && value < 1000) {
        value = value * 10 + (digits[at] - '0');
        ++at;
      }
      mark = static_cast<int>(negative ? -value : value);
    }
    // Usable marks run from 0 to kMarkCount - 1. Everything else stops here, before it can reach
    // hasMark, addMark or removeMark.
    if (mark < 0 || mark >= XQConversation::kMarkCount) {
      XQLog::error() << "conversation event: unusable mark: " << ext;
      return;
    }
    auto conversation = mConversationManager->conversationWithType(conversationId, type, true, true, false);
    if (conversation) {
      // Marks have their own test for repeats: when the conversation is already in the state asked
      // for, the event ends here and the listener hears nothing. That is why the bookkeeping of
      // told events further down leaves code 63 out.
      const bool has = conversation->hasMark(mark);
      if (op == "mark" && has) {
        XQLog::error() << "conversation event: mark already set: " << ext;
        return;
      }
      if (op == "mark_delete" && !has) {
        XQLog::error() << "conversation event: mark not set: " << ext;
        return;
      }
      // The conversation is changed first, because the store is given the value it computes. The
      // old value is needed to go back if the store refuses the write.
      const int64_t before = conversation->markValue();
      if (op == "mark") {
        conversation->addMark(mark);
      } else {
        conversation->removeMark(mark);
      }
      bool refused = false;
      // A false result alone is no refusal; the marks are taken back only when the database also
      // sets the flag.
      if (mDatabase && !mDatabase->updateConversationMark(conversation->conversationId(), conversation->markValue(),
                                                          &refused) &&
          refused) {
        // The conversation keeps the marks its row holds, so the event applies when it comes again.
        // A conversation without a row keeps the mark in memory.
        conversation->setMarkValue(before);
        withholdRefusedUpdate(op + " of " + conversationId);
        return;
      }
    }
  } else {
    // Only a JSON true asks for the messages to go as well. A missing member, false, 1 or "true"
    // leaves the request at the conversation alone.
    bool deleteMessages = false;
    if (auto roam = data.FindMember("isDeleteRoam"); roam != data.MemberEnd() && roam->value.IsTrue()) {
      deleteMessages = true;
    }
    // Has to be asked before the removal, since afterwards the conversation would be gone in
    // either case.
    unchanged = mConversationManager->getExistConversation(conversationId, type) == nullptr;
    if (!removeStoredConversation(conversationId, deleteMessages, false)) {
      // The conversation stays as the store holds it (messages go before the row), so the event
      // applies when it comes again.
      withholdRefusedUpdate(op + " of " + conversationId);
      return;
    }
  }
  if (code != 63) {
    // A download withheld for a later refusal comes again whole, with the events already applied.
    bool toldBefore = false;
    {
      // The key joins operation, lower-case id and time, for example "top bob 1000"; insert
      // reports false in second when the key was there already. A later pin of the same
      // conversation has another time and so another key. The lock ends with this block and is not
      // held while the callback mutex is taken.
      std::lock_guard<std::mutex> guard(mUnstoredMutex);
      toldBefore = !mToldConversationEvents
                        .insert(op + " " + XQStringUtil::lowercaseString(conversationId) + " " +
                                std::to_string(pinTime))
                        .second;
    }
    // Both conditions are needed. An event that finds its change already made is still told the
    // first time, and a known key that did change something is told again.
    if (unchanged && toldBefore) {
      XQLog::error() << "conversation event: already applied and told: " << op << " of " << conversationId;
      return;
    }
  }

  std::lock_guard<std::recursive_mutex> guard(mMultiDevicesMutex);
  if (mMultiDevicesCallback == nullptr) return;
  // The id, type and code are copied, because the task runs after this method has returned. The
  // manager itself is captured as a bare pointer and must still exist then.
  std::function<void()> task = [this, code, conversationId, type] {
    // The callback is read again when the task runs; it is called without the mutex, so that it
    // may itself replace the callback or wait for a thread that does.
    XQMultiDevicesCallbackInterface* callback = nullptr;
    {
      std::lock_guard<std::recursive_mutex> inner(mMultiDevicesMutex);
      callback = mMultiDevicesCallback;
    }
    if (callback != nullptr) {
      callback->onConversationMultiDevicesCallback(static_cast<XQMultiDevicesListener::MultiDevicesOperation>(code),
                                                   conversationId, type);
    }
  };
  // Dropped when it runs after the login it came with: the receiver's answers are the next user's.
  if (mSessionManager) task = mSessionManager->forThisLogin(std::move(task), "conversation event of another device");
  // Without a session manager the task was not bound to a login above, but it does not run either:
  // postToCallbackThread has no thread to give it to.
  postToCallbackThread(std::move(task));
}

}  // namespace tenvik
