// The conversation half of the chat manager: local and server conversations, pins and marks,
// server history and group receipts, local search and deletion, translation, reports, pinned
// messages and counts. Each operation checks what the caller gave and the login, converts public
// values into core values, runs one core call (in the background for the forms with a
// completion) and wraps what comes back; core errors pass on with their code and text.
#include <cmath>
#include <limits>
#include <utility>

#include "api/chat/QuaroChatManager.h"
#include "api/client/QuaroChatCoreAccess.h"
#include "api/client/QuaroChatLoginState.h"
#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatNumberUtil.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQError.h"
#include "foundation/XQSet.h"
#include "src/chat/XQChatManager.h"
#include "src/client/XQChatClient.h"
#include "src/message/XQConversationFilter.h"
#include "src/message/XQFetchMessageOption.h"
#include "src/message/XQGroupReadAck.h"
#include "src/message/XQMessage.h"
#include "src/store/XQConversation.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"

namespace quarochat {

// Leaves the manager link empty, so a later login check on this conversation goes to
// QuaroChatLoginState instead of to one particular manager.
std::shared_ptr<QuaroChatConversation> QuaroChatCoreAccess::initWithCoreConversation(
    const std::shared_ptr<tenvik::XQConversation>& coreConversation) {
  return initWithCoreConversation(coreConversation, {});
}

std::shared_ptr<QuaroChatConversation> QuaroChatCoreAccess::initWithCoreConversation(
    const std::shared_ptr<tenvik::XQConversation>& coreConversation, std::weak_ptr<IQuaroChatManager> manager) {
  // A null core conversation gives a null wrapper, which lets getConversation pass the result of a
  // lookup that found nothing straight through without a test of its own.
  if (!coreConversation) return nullptr;
  std::shared_ptr<QuaroChatConversation> conversation(new QuaroChatConversation(coreConversation));
  // The link is weak, so a conversation the host keeps does not hold the manager alive;
  // isOwnerLoggedIn locks it anew on every call and copes with a manager that has gone.
  conversation->mManager = std::move(manager);
  return conversation;
}

std::shared_ptr<tenvik::XQConversation> QuaroChatCoreAccess::getCoreConversation(
    const QuaroChatConversation& conversation) {
  // The cast is unchecked, so mCoreObject must hold nothing but an XQConversation or null. The
  // typed parameter of setCoreObject keeps that rule.
  return std::static_pointer_cast<tenvik::XQConversation>(conversation.mCoreObject);
}

std::shared_ptr<tenvik::XQConversation> QuaroChatCoreAccess::coreObject(const QuaroChatConversation& conversation) {
  return getCoreConversation(conversation);
}

void QuaroChatCoreAccess::setCoreObject(QuaroChatConversation& conversation,
                                        const std::shared_ptr<tenvik::XQConversation>& coreConversation) {
  // Replaces the core conversation under an existing wrapper; the manager link stays as it was.
  conversation.mCoreObject = coreConversation;
}

}  // namespace quarochat

namespace quaro {

namespace qc = quarochat;
using qc::IQuaroChatManager;
using qc::QuaroChatCoreAccess;
using qc::QuaroChatError;
using qc::QuaroChatErrorCode;
using qc::QuaroChatResult;
using tenvik::XQChatClient;
using tenvik::XQChatManager;
using tenvik::XQConversation;
using tenvik::XQError;
using tenvik::XQMessage;
using CoreBodyType = tenvik::XQMessageBody::XQMessageBodyType;
using CoreMessages = std::vector<std::shared_ptr<XQMessage>>;
using CoreConversations = std::vector<std::shared_ptr<XQConversation>>;
using MessagePage = qc::QuaroChatCursorResult<IQuaroChatManager::MessagePtr>;
using ConversationPage = qc::QuaroChatCursorResult<IQuaroChatManager::ConversationPtr>;
using Roads = struct QuaroChatManagerConversationRoads;

namespace {

// The login refusals in these operations share the code UserNotLogin but differ in text: "Not
// login" here, "User not login" in convUserNotLogin and "Not Login" in fetchMessagesFromServerBy.
// Callers should compare the code, and changing one text does not change the others.
QuaroChatError convNotLogin() { return QuaroChatError(QuaroChatErrorCode::UserNotLogin, "Not login"); }

// The largest page number or page size the server's paging takes (a signed 32-bit number).
constexpr uint64_t kMaxPageValue = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Used where a 64-bit page value would not survive the cast to int. The limit is put into the text
// from the constant, so it reads "must not exceed 2147483647." and follows the constant if that
// changes.
QuaroChatError convPageTooLarge() {
  return QuaroChatError(QuaroChatErrorCode::InvalidParam,
                        "Page number and page size must not exceed " + std::to_string(kMaxPageValue) + ".");
}

// The wording for the blocking history fetch, the group receipts and the message count.
QuaroChatError convUserNotLogin() { return QuaroChatError(QuaroChatErrorCode::UserNotLogin, "User not login"); }
// For an empty conversation id in the forms with a completion; the blocking deleteConversation
// treats the same id as nothing to do.
QuaroChatError convInvalidConversation() {
  return QuaroChatError(QuaroChatErrorCode::InvalidConversation, "InvalidConversation");
}
// For an empty list, with the same code as for a single bad id, so only the text tells the two
// apart.
QuaroChatError convInvalidConversations() {
  return QuaroChatError(QuaroChatErrorCode::InvalidConversation, "InvalidConversations");
}
// The store calls that end here report failure as a plain false, a missing object or a negative
// count, without an XQError to convert, so a fixed error stands in for the core's own.
QuaroChatError convDatabaseFailed() {
  return QuaroChatError(QuaroChatErrorCode::DatabaseError, "Database operation failed");
}

// Going through typeForCore keeps a number the core does not expect out of its enum: a public
// value of 5 becomes 0, while 1 and 2 stay as they are.
XQConversation::XQConversationType convCoreType(qc::QuaroChatConversationType type) {
  return static_cast<XQConversation::XQConversationType>(QuaroChatManager::typeForCore(static_cast<int32_t>(type)));
}

// Serves the local searches. It differs from convFetchDirection in how it treats unexpected
// values: 7 gives DOWN here and UP there, so the two cannot be swapped or merged.
XQConversation::XQMessageSearchDirection convCoreDirection(qc::QuaroChatMessageSearchDirection direction) {
  // 0 pages towards older messages, any other value towards newer ones.
  return direction == qc::QuaroChatMessageSearchDirection::Up ? XQConversation::UP : XQConversation::DOWN;
}

// The history fetch from a start message: only 1 reads towards newer messages; 0 and every other
// value read towards older ones.
XQConversation::XQMessageSearchDirection convFetchDirection(qc::QuaroChatMessageSearchDirection direction) {
  // The test is for Down rather than Up, so that an unexpected value falls to UP.
  return direction == qc::QuaroChatMessageSearchDirection::Down ? XQConversation::DOWN : XQConversation::UP;
}

// The core's body type: the public value less one.
CoreBodyType convCoreBodyType(qc::QuaroChatMessageBodyType type) {
  // A public value of 1 becomes 0 and 2 becomes 1. Filters by body type depend on this shift; a
  // plain cast would search for the neighbouring type.
  return static_cast<CoreBodyType>(static_cast<int32_t>(type) - 1);
}

// Keeps the limit given to the core's local loads positive: 0 and -5 both ask for one message, and
// 20 stays 20.
int32_t convAtLeastOne(int32_t count) { return count < 1 ? 1 : count; }

// Keeps the core's order but skips null entries, so the list handed out may be shorter than the
// one that came in.
IQuaroChatManager::MessageList convWrapMessages(const CoreMessages& messages) {
  IQuaroChatManager::MessageList result;
  result.reserve(messages.size());
  for (const auto& message : messages) {
    if (!message) continue;
    if (auto wrapper = QuaroChatCoreAccess::initWithCoreMessage(message)) result.push_back(std::move(wrapper));
  }
  return result;
}

// The core conversations of |conversations| in order; entries without one are left out.
CoreConversations convGathered(const IQuaroChatManager::ConversationList& conversations) {
  // The result may be empty although the input was not, so a caller that treats "nothing usable"
  // specially has to test the gathered list, as the blocking importConversations does.
  CoreConversations gathered;
  for (const auto& conversation : conversations) {
    // Two different gaps are skipped: a null pointer in the caller's list, and a public
    // conversation that has no core conversation behind it.
    if (!conversation) continue;
    if (auto core = QuaroChatCoreAccess::getCoreConversation(*conversation)) gathered.push_back(std::move(core));
  }
  return gathered;
}

}  // namespace

// ---- Roads ------------------------------------------------------------------------------------

// The shared steps of the conversation half, with the manager's own access.
struct QuaroChatManagerConversationRoads {
  using Manager = QuaroChatManager;

  // |call| with the core client and its chat manager; |fallback| when the library shut down.
  template <typename R>
  static R withChat(Manager& self, const std::function<R(XQChatClient&, XQChatManager&)>& call, R fallback) {
    // The one way from these operations to the core. The same fallback goes to onCore and serves
    // the inner null test, so a caller chooses a single value for "no core to work with": an
    // error, an empty list, null or false.
    return self.onCore<R>(
        [&](XQChatClient& core) -> R {
          XQChatManager* chat = core.getChatManager();
          // A client without a chat manager ends like a library that was shut down, and the caller
          // cannot tell the two apart.
          if (chat == nullptr) return fallback;
          return call(core, *chat);
        },
        fallback);
  }

  // Also false when the core cannot be reached. Operations that ask this before entering withChat
  // therefore report UserNotLogin after a shutdown, while those that test isLoggedIn inside
  // withChat report the shut-down error.
  static bool loggedIn(Manager& self) {
    return withChat<bool>(self, [&](XQChatClient& core, XQChatManager&) { return self.isLoggedIn(core); }, false);
  }

  // |work| on the global queue while the manager lives; |completion| gets its result once, on the
  // main queue.
  template <typename R>
  static void inBackground(Manager& self, std::function<R()> work, std::function<void(R)> completion) {
    // Only a weak pointer to the manager goes along here. Whether the manager stays alive while
    // the work waits is decided by what the work itself captures: most callers put in a
    // shared_from_this(), the pinMessage overload with a flag does not.
    Manager::runInBackground<R>(std::weak_ptr<QuaroChatBaseManager>(self.weak_from_this()), std::move(work),
                                std::move(completion), self.goneError(), self.mWorkQueue);
  }

  // New public conversations over |conversations| in order; chat threads left out with |dropThreads|.
  static IQuaroChatManager::ConversationList wrapConversations(Manager& self, const CoreConversations& conversations,
                                                               bool dropThreads) {
    IQuaroChatManager::ConversationList result;
    // An upper bound only, since entries may be skipped below.
    result.reserve(conversations.size());
    for (const auto& core : conversations) {
      // Because threads are dropped after the core has cut the page, a page may come out short: 20
      // conversations with 3 threads among them leave 17. A short list is therefore no sign that
      // the last page was reached.
      if (!core || (dropThreads && core->isThread())) continue;
      // Every wrapper gets this manager as its owner, so its later login check asks this manager's
      // client.
      if (auto wrapper = QuaroChatCoreAccess::initWithCoreConversation(core, self.weak_from_this())) {
        result.push_back(std::move(wrapper));
      }
    }
    return result;
  }

  // The user's conversations from the server: the whole list without |page|, else the page
  // (number, size); the core leaves out the paging parameters unless both are above 0. A number
  // the server's paging cannot take is refused rather than cut to its low bits, which would ask
  // for another page.
  static void serverConversations(Manager& self, std::optional<std::pair<uint64_t, uint64_t>> page,
                                  IQuaroChatManager::ConversationsCompletion completion) {
    using Result = QuaroChatResult<IQuaroChatManager::ConversationList>;
    // The work holds the manager through owner and the page by value, as both are needed after
    // this function has returned. The completion gets the refusals too, so they arrive like any
    // other result instead of before the call returns.
    inBackground<Result>(self,
        [owner = self.shared_from_this(), page]() -> Result {
          // Runs before the core and the login are looked at, so an oversized page gives
          // InvalidParam even to a user who is not logged in. Without it 4294967297, which is 2^32
          // + 1, would be cut to page 1 by the casts below.
          if (page && (page->first > kMaxPageValue || page->second > kMaxPageValue)) return Result(convPageTooLarge());
          return withChat<Result>(*owner,
              [&](XQChatClient& core, XQChatManager& chat) -> Result {
                // Tested when the work runs, not when it was queued, so a logout in between is
                // noticed.
                if (!owner->isLoggedIn(core)) return convNotLogin();
                XQError error;
                // An absent page selects the core call without paging. The casts to int lose
                // nothing, because both values were held to 2147483647 above.
                auto list = page ? chat.getConversationsFromServerWithPage(error, static_cast<int>(page->first),
                                                                           static_cast<int>(page->second))
                                 : chat.getConversationsFromServer(error);
                // The error is looked at before the list, so a failed call is never passed on as
                // an empty but successful result.
                if (auto failure = errorFromCore(error)) return std::move(*failure);
                return wrapConversations(*owner, list, true);
              },
              Manager::shutDownError());
        },
        std::move(completion));
  }

// Removes |conversations| (each from the store and the cache, with its messages when
// |deleteMessages|); an id with nothing stored under it removes nothing and is no error. A
// removal the store refused is reported: the conversation would come back at the next start.
static std::optional<QuaroChatError> removeLocalConversations(Manager& self, const CoreConversations& conversations,
                                                              bool deleteMessages) {
  // Nothing to remove counts as success and does not reach the core, not even after a shutdown. A
  // list whose entries all lack a core conversation ends up here.
  if (conversations.empty()) return std::nullopt;
  return withChat<std::optional<QuaroChatError>>(self,
      [&](XQChatClient&, XQChatManager& chat) -> std::optional<QuaroChatError> {
        auto manager = chat.conversationManager();
        // A missing conversation manager and a refused removal give the same error. The null test
        // has to come first, since the second half of the condition calls through the pointer.
        if (!manager || !manager->removeConversations(conversations, deleteMessages)) return convDatabaseFailed();
        return std::nullopt;
      },
      Manager::shutDownError());
}

// The same for one id, which must not be empty.
static std::optional<QuaroChatError> removeLocalConversation(Manager& self, const std::string& conversationId,
                                                             bool deleteMessages) {
  // Shared by the blocking and the background deleteConversation. Both deal with the empty id
  // beforehand, each in its own way, so the rule has to be kept by any new caller.
  return withChat<std::optional<QuaroChatError>>(self,
      [&](XQChatClient&, XQChatManager& chat) -> std::optional<QuaroChatError> {
        auto manager = chat.conversationManager();
        // A false return is the only sign of failure here, as this core call takes no XQError.
        if (!manager || !manager->removeConversation(conversationId, deleteMessages, false)) {
          return convDatabaseFailed();
        }
        return std::nullopt;
      },
      Manager::shutDownError());
}

static void fetchConversationPage(Manager& self, 
    std::function<XQChatManager::ConversationPage(XQChatManager&, XQError&)> fetch,
    IQuaroChatManager::ConversationPageCompletion completion) {
  // Without a completion nobody could receive the page, so no request is made. Operations that
  // change something do run without one, since their effect does not depend on it.
  if (!completion) return;
  // Inside the lambda self is the new shared pointer, which hides the parameter of the same name
  // and keeps the manager alive until the work is finished. shared_from_this() needs a manager
  // that is already owned by a shared_ptr and throws bad_weak_ptr otherwise.
  inBackground<QuaroChatResult<ConversationPage>>(self, 
      [self = self.shared_from_this(), fetch = std::move(fetch)]() {
        // There is no login test on this road; the caller gets whatever the core reports through
        // the error argument.
        return withChat<QuaroChatResult<ConversationPage>>(*self, 
            [&](XQChatClient&, XQChatManager& chat) -> QuaroChatResult<ConversationPage> {
              XQError error;
              // The given fetch is the only step in which the pin-only and the filtered listings
              // differ; error handling, thread removal and wrapping are common to both.
              auto page = fetch(chat, error);
              // Must stay ahead of the wrapping, so that a failed fetch gives the error and no
              // page or cursor.
              if (auto failure = errorFromCore(error)) return std::move(*failure);
              // The cursor is handed on as the core gave it and belongs to the page before threads
              // were dropped, so the next fetch continues in the right place even if this list is
              // shorter or empty.
              return ConversationPage::cursorResultWithList(wrapConversations(*self, page.result, true),
                                      QuaroChatStringUtil::stdToNSString(page.cursor));
            },
            Manager::shutDownError());
      },
      std::move(completion));
}

// Adding and removing a mark differ only in the add flag, so both get the same login test and
// error handling.
static void markConversations(Manager& self, const std::vector<std::string>& conversationIds, int32_t mark, bool add,
                                         IQuaroChatManager::ErrorCompletion completion) {
  // The ids are copied into the work because the caller's vector may be gone by the time the queue
  // gets to it.
  inBackground<std::optional<QuaroChatError>>(self, 
      [self = self.shared_from_this(), conversationIds, mark, add]() {
        return withChat<std::optional<QuaroChatError>>(*self, 
            [&](XQChatClient& core, XQChatManager& chat) -> std::optional<QuaroChatError> {
              // Inside withChat, so a shutdown is reported as such and not as a missing login.
              if (!self->isLoggedIn(core)) return convNotLogin();
              XQError error;
              chat.markConversation(conversationIds, mark, add, error);
              // An XQError that the call left without a failure converts to an empty optional,
              // which is how success reaches the completion.
              return errorFromCore(error);
            },
            Manager::shutDownError());
      },
      std::move(completion));
}

// Blocks the calling thread while the core loads. The return type has no room for an error, so a
// missing login, a shutdown and a search without matches all look like an empty list; the forms
// with a completion tell them apart.
static IQuaroChatManager::MessageList loadMessagesSync(Manager& self, const std::function<CoreMessages(XQChatManager&)>& load) {
  return withChat<IQuaroChatManager::MessageList>(self, 
      [&](XQChatClient& core, XQChatManager& chat) {
        if (!self.isLoggedIn(core)) return IQuaroChatManager::MessageList();
        return convWrapMessages(load(chat));
      },
      IQuaroChatManager::MessageList());
}

// The background twin of loadMessagesSync, given the same kind of loader, so both forms of a
// search put the same question to the core.
static void loadMessages(Manager& self, std::function<CoreMessages(XQChatManager&)> load, IQuaroChatManager::MessagesCompletion completion) {
  // A search has no effect besides its result, so without a completion the load is skipped.
  if (!completion) return;
  inBackground<QuaroChatResult<IQuaroChatManager::MessageList>>(self, 
      [self = self.shared_from_this(), load = std::move(load)]() {
        return withChat<QuaroChatResult<IQuaroChatManager::MessageList>>(*self, 
            [&](XQChatClient& core, XQChatManager& chat) -> QuaroChatResult<IQuaroChatManager::MessageList> {
              // Here the missing login can be reported, unlike in the blocking form.
              if (!self->isLoggedIn(core)) return convNotLogin();
              return convWrapMessages(load(chat));
            },
            Manager::shutDownError());
      },
      std::move(completion));
}

// Deleting by time and deleting by ids share this road; the remove function carries the one core
// call that differs.
static void removeServerMessages(Manager& self, const IQuaroChatManager::ConversationPtr& conversation,
                                            std::function<std::shared_ptr<XQError>(XQChatManager&, const std::string&, int)> remove,
                                            IQuaroChatManager::ErrorCompletion completion) {
  // Type and id are read on the caller's thread before queueing, so the work does not touch the
  // public conversation later. A null conversation is not refused here: it goes on as type 0 with
  // an empty id, and the core's answer to that is what the completion gets.
  const int type = conversation ? Manager::typeForCore(static_cast<int32_t>(conversation->type())) : 0;
  const std::string conversationId = conversation ? conversation->conversationId() : std::string();
  inBackground<std::optional<QuaroChatError>>(self, 
      [self = self.shared_from_this(), type, conversationId, remove = std::move(remove)]() {
        // This core call returns its error as a shared pointer instead of filling an argument, and
        // errorFromCore takes that form as well.
        return withChat<std::optional<QuaroChatError>>(*self, 
            [&](XQChatClient&, XQChatManager& chat) { return errorFromCore(remove(chat, conversationId, type)); },
            Manager::shutDownError());
      },
      std::move(completion));
}
};

}  // namespace quaro

namespace quarochat {

// Defined down here, with the namespace opened a second time, because the body needs the complete
// roads struct.
bool QuaroChatCoreAccess::isOwnerLoggedIn(const QuaroChatConversation& conversation) {
  // Null in three cases: the wrapper was made without a manager, the manager has been destroyed,
  // or the owner is another implementation of the interface. While it is not null, the locked
  // pointer keeps the manager alive for the check.
  auto owner = std::dynamic_pointer_cast<quaro::QuaroChatManager>(conversation.mManager.lock());
  // Without an owner to ask, the login state that takes no manager decides.
  if (!owner) return quaro::QuaroChatLoginState::isLoggedIn();
  // With an owner its own client decides, which matters when a process has more than one.
  return quaro::QuaroChatManagerConversationRoads::loggedIn(*owner);
}

}  // namespace quarochat

namespace quaro {

// ---- Local conversations ----------------------------------------------------------------------

std::optional<IQuaroChatManager::ConversationList> QuaroChatManager::getAllConversations() {
  // The short form asks for the list unsorted.
  return getAllConversations(false);
}

std::optional<IQuaroChatManager::ConversationList> QuaroChatManager::getAllConversations(bool sort) {
  // An absent list means not logged in or shut down; a list that is present but empty means the
  // user has no conversations outside threads. Callers should keep the two apart.
  return Roads::withChat<std::optional<ConversationList>>(*this, 
      [&](XQChatClient& core, XQChatManager& chat) -> std::optional<ConversationList> {
        if (!isLoggedIn(core)) return std::nullopt;
        // Chat-thread conversations belong to their threads, never to this list.
        return Roads::wrapConversations(*this, chat.getConversations(sort), true);
      },
      std::nullopt);
}

IQuaroChatManager::ConversationPtr QuaroChatManager::getConversationWithConvId(const std::string& conversationId) {
  // Asks for a one-to-one conversation that is no thread and does not create it, so an id the core
  // does not know under these terms gives null. For another type the caller has to use the longer
  // form.
  return getConversation(conversationId, qc::QuaroChatConversationType::Chat, false, false);
}

IQuaroChatManager::ConversationPtr QuaroChatManager::getConversation(const std::string& conversationId,
                                                                     qc::QuaroChatConversationType type,
                                                                     bool createIfNotExist) {
  // The form without the thread flag means an ordinary conversation.
  return getConversation(conversationId, type, createIfNotExist, false);
}

IQuaroChatManager::ConversationPtr QuaroChatManager::getConversation(const std::string& conversationId,
                                                                     qc::QuaroChatConversationType type,
                                                                     bool createIfNotExist, bool isThread) {
  // Stops an empty id before the core sees it, so that createIfNotExist cannot make a conversation
  // without an id.
  if (conversationId.empty()) return nullptr;
  // Works without a login test. Null can mean that nothing was found, that creation was not wanted
  // or that the library is shut down.
  return Roads::withChat<ConversationPtr>(*this, 
      [&](XQChatClient&, XQChatManager& chat) -> ConversationPtr {
        auto core = chat.conversationWithType(conversationId, convCoreType(type), createIfNotExist, isThread);
        // Makes a new wrapper on each call, so two calls for one id give different public objects;
        // compare ids, not pointers.
        return QuaroChatCoreAccess::initWithCoreConversation(core, weak_from_this());
      },
      nullptr);
}



std::optional<QuaroChatError> QuaroChatManager::deleteConversation(const std::string& conversationId,
                                                                   bool deleteMessages) {
  // No login test; an empty id removes nothing.
  if (conversationId.empty()) return std::nullopt;
  // Runs the removal on the calling thread and returns the store's verdict directly.
  return Roads::removeLocalConversation(*this, conversationId, deleteMessages);
}

void QuaroChatManager::deleteConversation(const std::string& conversationId, bool isDeleteMessages,
                                          ConversationIdCompletion completion) {
  // The id is copied for the queue and later serves as the result. This form is stricter than the
  // blocking one: it demands a login and refuses an empty id.
  Roads::inBackground<QuaroChatResult<std::string>>(*this,
      [self = shared_from_this(), conversationId, isDeleteMessages]() -> QuaroChatResult<std::string> {
        // The login comes before the id, so a logged-out caller with an empty id gets
        // UserNotLogin, not InvalidConversation.
        if (!Roads::loggedIn(*self)) return convNotLogin();
        if (conversationId.empty()) return convInvalidConversation();
        if (auto failure = Roads::removeLocalConversation(*self, conversationId, isDeleteMessages)) return std::move(*failure);
        // Success gives the id back, so that one completion used for several deletions can tell
        // which one ended.
        return conversationId;
      },
      std::move(completion));
}

std::optional<QuaroChatError> QuaroChatManager::deleteConversations(const ConversationList& conversations,
                                                                    bool deleteMessages) {
  // Returns at once: the deletion runs as the non-blocking form, with no completion.
  if (!conversations.empty()) deleteConversations(conversations, deleteMessages, nullptr);
  // An empty result says only that the work was queued or that the list was empty. How the
  // deletion went is not known yet; a caller that needs to know must use the form with a
  // completion.
  return std::nullopt;
}

void QuaroChatManager::deleteConversations(const ConversationList& conversations, bool isDeleteMessages,
                                           IQuaroChatManager::ErrorCompletion completion) {
  // The copied list shares ownership of its conversations, so they stay valid until the work has
  // run even if the host drops them.
  Roads::inBackground<std::optional<QuaroChatError>>(*this,
      [self = shared_from_this(), conversations, isDeleteMessages]() -> std::optional<QuaroChatError> {
        if (!Roads::loggedIn(*self)) return convNotLogin();
        // Tests the list as it was given, not what can be used of it: an empty list is an error,
        // while a list of entries without a core conversation succeeds and removes nothing.
        if (conversations.empty()) return convInvalidConversations();
        // Entries that hold no conversation of the library are skipped.
        return Roads::removeLocalConversations(*self, convGathered(conversations), isDeleteMessages);
      },
      std::move(completion));
}

std::optional<QuaroChatError> QuaroChatManager::importConversations(const ConversationList& conversations) {
  // Gathered before the core is entered, so an import with nothing usable in it never gets that
  // far.
  const CoreConversations gathered = convGathered(conversations);
  // Success, even after a shutdown, since there is nothing to store.
  if (gathered.empty()) return std::nullopt;
  return Roads::withChat<std::optional<QuaroChatError>>(*this, 
      [&](XQChatClient& core, XQChatManager&) -> std::optional<QuaroChatError> {
        auto store = core.getDatabase();
        // The rows go straight to the client's database, not through the conversation manager that
        // the deletions use. A missing database and a refused insert give the same error.
        if (!store || !store->insertConversations(gathered)) return convDatabaseFailed();
        return std::nullopt;
      },
      shutDownError());
}

void QuaroChatManager::importConversations(const ConversationList& conversations, IQuaroChatManager::ErrorCompletion completion) {
  Roads::inBackground<std::optional<QuaroChatError>>(*this, 
      [self = shared_from_this(), conversations]() -> std::optional<QuaroChatError> {
        // Asked before the import itself, because the blocking form called below has no login
        // test.
        const bool loggedIn =
            Roads::loggedIn(*self);
        if (!loggedIn) return convNotLogin();
        // Unlike the blocking form, which accepts an empty list as nothing to do, this one refuses
        // it.
        if (conversations.empty()) return convInvalidConversations();
        // Picks the overload without a completion, which does the whole import on this background
        // thread; it does not queue a second time.
        return self->importConversations(conversations);
      },
      std::move(completion));
}

IQuaroChatManager::ConversationList QuaroChatManager::filterConversationsFromDB(
    bool cleanCache, const std::function<bool(const ConversationPtr&)>& filter) {
  // After a shutdown the caller gets an empty list, the same as when no conversation passes the
  // filter.
  return Roads::withChat<ConversationList>(*this, 
      [&](XQChatClient&, XQChatManager& chat) {
        XQChatManager::ConversationFilterFn predicate;
        // With no filter the predicate stays empty and is given to the core like that. Wrapping an
        // empty std::function would throw bad_function_call at the first conversation.
        if (filter) {
          // The lambda refers to the caller's filter and to this manager, so it may be used only
          // while the load below is running and must not be stored.
          predicate = [&](std::shared_ptr<XQConversation> core) {
            // The filter takes public conversations, so each candidate gets a wrapper for the
            // test. The returned list is wrapped anew, and a pointer the filter keeps will not
            // equal any in the result.
            auto wrapper = QuaroChatCoreAccess::initWithCoreConversation(core, weak_from_this());
            // A candidate that could not be wrapped is rejected without calling the filter, which
            // therefore never receives null.
            return wrapper && filter(wrapper);
          };
        }
        // Threads are kept here, in contrast to getAllConversations, so a filter that does not
        // want them has to sort them out itself.
        return Roads::wrapConversations(*this, chat.loadAllConversationsFromDB(predicate, cleanCache), false);
      },
      ConversationList());
}

void QuaroChatManager::cleanConversationsMemoryCache() {
  (void)Roads::withChat<bool>(*this, 
      [](XQChatClient&, XQChatManager& chat) {
        // withChat needs a result type, so a bool is returned and thrown away. After a shutdown
        // the cache is left alone and the caller hears nothing of it.
        chat.releaseConversationsCache();
        return true;
      },
      false);
}

std::optional<QuaroChatError> QuaroChatManager::markAllConversationsAsRead() {
  // Runs on the calling thread without a login test; a failure comes from the core's error or from
  // the shutdown fallback.
  return Roads::withChat<std::optional<QuaroChatError>>(*this, 
      [](XQChatClient&, XQChatManager& chat) {
        XQError error;
        chat.markAllConversationsAsRead(error, false);
        return errorFromCore(error);
      },
      shutDownError());
}

// ---- Server conversations, pins and marks --------------------------------------------------------

void QuaroChatManager::getConversationsFromServer(ConversationsCompletion completion) {
  // No page value at all selects the call for the whole list, which is not the same as passing
  // page 0 with size 0.
  Roads::serverConversations(*this, std::nullopt, std::move(completion));
}

void QuaroChatManager::getConversationsFromServerByPage(uint64_t pageNumber, uint64_t pageSize,
                                                        ConversationsCompletion completion) {
  // The values keep their 64 bits up to the range test in serverConversations; narrowing them here
  // would defeat it.
  Roads::serverConversations(*this, std::make_pair(pageNumber, pageSize), std::move(completion));
}

void QuaroChatManager::getConversationsFromServerWithCursor(const std::string& cursor, uint8_t pageSize,
                                                            IQuaroChatManager::ConversationPageCompletion completion) {
  // Conversations are not limited to pinned ones; otherwise this is the same fetch as the pinned
  // listing.
  getConversationsFromServerWithPinOnly(false, cursor, pageSize, std::move(completion));
}

void QuaroChatManager::getPinnedConversationsFromServerWithCursor(const std::string& cursor, uint8_t pageSize,
                                                                  IQuaroChatManager::ConversationPageCompletion completion) {
  // Shares everything with the plain listing but the flag, so paging and error handling cannot
  // drift apart.
  getConversationsFromServerWithPinOnly(true, cursor, pageSize, std::move(completion));
}


void QuaroChatManager::getConversationsFromServerWithPinOnly(bool pinOnly, const std::string& cursor,
                                                             uint8_t pageSize, ConversationPageCompletion completion) {
  // pageSize is 8 bits wide, so 255 is the largest page that can be asked for and the widening to
  // int32_t needs no range test, unlike the 64-bit page numbers.
  Roads::fetchConversationPage(*this, 
      [pinOnly, cursor, pageSize](XQChatManager& chat, XQError& error) {
        // The cursor was copied into the lambda, as this line runs after the caller's string may
        // have gone.
        return chat.getConversationsFromServer(pinOnly, cursor, static_cast<int32_t>(pageSize), error);
      },
      std::move(completion));
}

void QuaroChatManager::getConversationsFromServerWithCursor(const std::string& cursor,
                                                            const std::optional<qc::QuaroChatConversationFilter>& filter,
                                                            IQuaroChatManager::ConversationPageCompletion completion) {
  // A missing filter is no error: mark and page size are then sent as 0. Copying the two numbers
  // out here also spares the queued work a reference to the caller's optional.
  const int32_t mark = filter ? filter->mark : 0;
  const int32_t pageSize = filter ? filter->pageSize : 0;
  Roads::fetchConversationPage(*this, 
      [cursor, mark, pageSize](XQChatManager& chat, XQError& error) {
        // The core takes ownership of the filter object, so a fresh one is built for each run of
        // the fetch.
        return chat.getConversationsFromServer(cursor, std::make_unique<tenvik::XQConversationFilter>(mark, pageSize, true),
                                               error);
      },
      std::move(completion));
}

void QuaroChatManager::pinConversation(const std::string& conversationId, bool isPinned, IQuaroChatManager::ErrorCompletion completion) {
  // A pin changes server state, so it is run even when no completion was given.
  Roads::inBackground<std::optional<QuaroChatError>>(*this, 
      [self = shared_from_this(), conversationId, isPinned]() {
        // No login test comes first; what the completion learns is the core's own error or the
        // shutdown.
        return Roads::withChat<std::optional<QuaroChatError>>(*self, 
            [&](XQChatClient&, XQChatManager& chat) {
              XQError error;
              chat.pinConversation(conversationId, isPinned, error);
              return errorFromCore(error);
            },
            shutDownError());
      },
      std::move(completion));
}


void QuaroChatManager::addConversationMark(const std::vector<std::string>& conversationIds, int32_t mark,
                                           IQuaroChatManager::ErrorCompletion completion) {
  // The flag true adds the mark.
  Roads::markConversations(*this, conversationIds, mark, true, std::move(completion));
}

void QuaroChatManager::removeConversationMark(const std::vector<std::string>& conversationIds, int32_t mark,
                                              IQuaroChatManager::ErrorCompletion completion) {
  // The flag false takes the mark away.
  Roads::markConversations(*this, conversationIds, mark, false, std::move(completion));
}

void QuaroChatManager::deleteServerConversation(const std::string& conversationId,
                                                qc::QuaroChatConversationType conversationType,
                                                bool isDeleteServerMessages, ConversationIdCompletion completion) {
  // Everything the work needs is copied, including the manager as a shared pointer, so it lives
  // until the deletion has run.
  Roads::inBackground<QuaroChatResult<std::string>>(*this, 
      [self = shared_from_this(), conversationId, conversationType, isDeleteServerMessages]() {
        return Roads::withChat<QuaroChatResult<std::string>>(*self, 
            [&](XQChatClient& core, XQChatManager& chat) -> QuaroChatResult<std::string> {
              if (!self->isLoggedIn(core)) return convNotLogin();
              // Tested after the login, in the same order as the local deletion, and before any
              // request: an empty id never reaches the server.
              if (conversationId.empty()) return convInvalidConversation();
              auto error =
                  chat.deleteConversationFromServer(conversationId, convCoreType(conversationType), isDeleteServerMessages);
              // The core returns this error instead of filling an argument; only when it holds no
              // failure is the id given back.
              if (auto failure = errorFromCore(error)) return std::move(*failure);
              return conversationId;
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatManager::deleteAllMessagesAndConversations(bool clearServerData, IQuaroChatManager::ErrorCompletion completion) {
  // Goes to the core without a login test. Whether server data is cleared as well depends on
  // clearServerData alone, which is passed on unchanged.
  Roads::inBackground<std::optional<QuaroChatError>>(*this, 
      [self = shared_from_this(), clearServerData]() {
        return Roads::withChat<std::optional<QuaroChatError>>(*self, 
            [&](XQChatClient&, XQChatManager& chat) {
              XQError error;
              chat.deleteAllMessagesAndConversations(clearServerData, error);
              return errorFromCore(error);
            },
            shutDownError());
      },
      std::move(completion));
}

// ---- Server history and group receipts -------------------------------------------------------------

QuaroChatResult<MessagePage> QuaroChatManager::fetchHistoryMessagesFromServer(
    const std::string& conversationId, qc::QuaroChatConversationType conversationType,
    const std::string& startMessageId, qc::QuaroChatMessageSearchDirection fetchDirection, int32_t pageSize) {
  // Blocks the calling thread until the core has its page, so it does not belong on a main thread;
  // asyncFetchHistoryMessagesFromServer runs this same function in the background.
  return Roads::withChat<QuaroChatResult<MessagePage>>(*this, 
      [&](XQChatClient& core, XQChatManager& chat) -> QuaroChatResult<MessagePage> {
        // Inside withChat, so after a shutdown the caller gets the shut-down error and not a
        // missing login.
        if (!isLoggedIn(core)) return convUserNotLogin();
        XQError error;
        // Another fetch of the same conversation that is under way is waited for: this one then
        // gets its own page, never an empty page for a conversation that has history.
        auto page = chat.fetchHistoryMessages(conversationId, convCoreType(conversationType), error, startMessageId,
                                              pageSize, convFetchDirection(fetchDirection));
        // A failed fetch ends here, so a result with a page in it means that the core reported no
        // error.
        if (auto failure = errorFromCore(error)) return std::move(*failure);
        // Null entries are dropped while wrapping but the cursor is kept, so paging should follow
        // the cursor and not the number of messages.
        return MessagePage::cursorResultWithList(convWrapMessages(page.result),
            QuaroChatStringUtil::stdToNSString(page.cursor));
      },
      shutDownError());
}

QuaroChatResult<MessagePage> QuaroChatManager::fetchHistoryMessagesFromServer(
    const std::string& conversationId, qc::QuaroChatConversationType conversationType,
    const std::string& startMessageId, int32_t pageSize) {
  // Without a direction the fetch goes towards older messages.
  return fetchHistoryMessagesFromServer(conversationId, conversationType, startMessageId,
                                        qc::QuaroChatMessageSearchDirection::Up, pageSize);
}

void QuaroChatManager::asyncFetchHistoryMessagesFromServer(const std::string& conversationId,
                                                           qc::QuaroChatConversationType conversationType,
                                                           const std::string& startMessageId,
                                                           qc::QuaroChatMessageSearchDirection fetchDirection,
                                                           int32_t pageSize, MessagePageCompletion completion) {
  // The arguments are copied, and the copies are then passed by reference to the blocking form,
  // which does its work before the lambda ends.
  Roads::inBackground<QuaroChatResult<MessagePage>>(*this, 
      [self = shared_from_this(), conversationId, conversationType, startMessageId, fetchDirection, pageSize] {
        // Login test, conversion and errors all come from the blocking form, so a change there
        // reaches both.
        return self->fetchHistoryMessagesFromServer(conversationId, conversationType, startMessageId, fetchDirection,
                                                    pageSize);
      },
      std::move(completion));
}

void QuaroChatManager::asyncFetchHistoryMessagesFromServer(const std::string& conversationId,
                                                           qc::QuaroChatConversationType conversationType,
                                                           const std::string& startMessageId, int32_t pageSize,
                                                           MessagePageCompletion completion) {
  // Uses the same default direction as the blocking short form; the two should be changed
  // together.
  asyncFetchHistoryMessagesFromServer(conversationId, conversationType, startMessageId,
                                      qc::QuaroChatMessageSearchDirection::Up, pageSize, std::move(completion));
}

void QuaroChatManager::asyncFetchGroupMessageAcksFromServer(const std::string& messageId, const std::string& groupId,
                                                            const std::string& startGroupAckId, int32_t pageSize,
                                                            GroupAckPageCompletion completion) {
  using Page = qc::QuaroChatGroupMessageAckPage;
  Roads::inBackground<QuaroChatResult<Page>>(*this, 
      [self = shared_from_this(), messageId, groupId, startGroupAckId, pageSize]() {
        return Roads::withChat<QuaroChatResult<Page>>(*self, 
            [&](XQChatClient& core, XQChatManager& chat) -> QuaroChatResult<Page> {
              if (!self->isLoggedIn(core)) return convUserNotLogin();
              XQError error;
              // Filled by the core through the pointer and reported next to the list. It is not
              // the length of this page: a total of 50 may come with a page of 20.
              int total = 0;
              auto acks = chat.fetchGroupReadAcks(messageId, groupId, error, pageSize, &total, startGroupAckId);
              // Total, cursor and receipts are read only after this test.
              if (auto failure = errorFromCore(error)) return std::move(*failure);
              Page page;
              page.totalCount = total;
              page.result.cursor = QuaroChatStringUtil::stdToNSString(acks.cursor);
              for (const auto& ack : acks.result) {
                // Null receipts are skipped without lowering the total.
                if (!ack) continue;
                qc::QuaroChatGroupMessageAck value;
                // A receipt need not have its message attached. The id the caller asked about is
                // used then, which also avoids reading through a null pointer.
                value.messageId = QuaroChatStringUtil::stdToNSString(ack->mMessage ? ack->mMessage->msgId() : messageId);
                value.readAckId = QuaroChatStringUtil::stdToNSString(ack->mMetaId);
                value.from = QuaroChatStringUtil::stdToNSString(ack->mFrom);
                value.content = QuaroChatStringUtil::stdToNSString(ack->mContent);
                value.timestamp = ack->mTimestamp;
                value.readCount = ack->mCount;
                // Moved because value is rebuilt on every pass and its strings are not needed
                // again.
                page.result.list.push_back(std::move(value));
              }
              return page;
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatManager::fetchMessagesFromServerBy(const std::string& conversationId,
                                                 qc::QuaroChatConversationType conversationType,
                                                 const std::string& cursor, uint32_t pageSize,
                                                 const std::optional<qc::QuaroChatFetchServerMessagesOption>& option,
                                                 MessagePageCompletion completion) {
  // The option is copied whole, so the host may change or drop its own while the fetch waits in
  // the queue.
  Roads::inBackground<QuaroChatResult<MessagePage>>(*this, 
      [self = shared_from_this(), conversationId, conversationType, cursor, pageSize, option]() {
        // This manager's own client decides, not whichever client of the process came last.
        if (!Roads::loggedIn(*self)) {
          // The type is written out because the lambda has no declared return type: both of its
          // return statements must give the same type, and a bare error would not match the
          // second.
          return QuaroChatResult<MessagePage>(QuaroChatError(QuaroChatErrorCode::UserNotLogin, "Not Login"));
        }
        // Made even when the caller gave no option; the core then gets an object with its own
        // default values instead of a null pointer.
        auto coreOption = std::make_shared<tenvik::XQFetchMessageOption>();
        if (option) {
          coreOption->from = option->from;
          coreOption->isSave = option->isSave;
          // Up becomes 0 and every other value 1, so an unexpected direction goes the other way
          // than it would through convFetchDirection.
          coreOption->direction = option->direction == qc::QuaroChatMessageSearchDirection::Up ? 0 : 1;
          coreOption->startTime = option->startTime;
          coreOption->endTime = option->endTime;
          for (const auto type : option->msgTypes) {
            // The same shift by one as in convCoreBodyType: a public 1 is sent as 0. The two
            // places have to stay in step.
            coreOption->msgTypes.push_back(static_cast<CoreBodyType>(static_cast<int32_t>(type) - 1));
          }
        }
        // The login was tested before the option was built, so only the shutdown and the core's
        // own error are left to report here.
        return Roads::withChat<QuaroChatResult<MessagePage>>(*self, 
            [&](XQChatClient&, XQChatManager& chat) -> QuaroChatResult<MessagePage> {
              XQError error;
              auto page = chat.fetchHistoryMessages(conversationId, convCoreType(conversationType), error,
                                                    static_cast<int>(pageSize), cursor, coreOption);
              if (auto failure = errorFromCore(error)) return std::move(*failure);
              // As with the other history fetch, an empty list can come with a cursor that is
              // still of use.
              return MessagePage::cursorResultWithList(convWrapMessages(page.result),
                  QuaroChatStringUtil::stdToNSString(page.cursor));
            },
            shutDownError());
      },
      std::move(completion));
}

// ---- Local search and deletion -------------------------------------------------------------------



namespace {

// Makes the load step once for both forms of the search. The strings are taken by value because
// the background form calls the returned function after the caller has returned.
std::function<CoreMessages(XQChatManager&)> convTypeLoader(qc::QuaroChatMessageBodyType type, int64_t timestamp,
                                                           int32_t count, std::string fromUser,
                                                           qc::QuaroChatMessageSearchDirection direction) {
  // Capturing by value is essential here; references to these parameters would dangle as soon as
  // this function returned.
  return [=](XQChatManager& chat) {
    // The body type as second argument selects the core's search by type. A count of 0 asks for
    // one message.
    return chat.loadMoreMessages(timestamp, convCoreBodyType(type), convAtLeastOne(count), fromUser,
                                 convCoreDirection(direction));
  };
}

std::function<CoreMessages(XQChatManager&)> convKeywordLoader(std::string keyword, int64_t timestamp, int32_t count,
                                                              std::string fromUser,
                                                              qc::QuaroChatMessageSearchDirection direction) {
  // Captured by value for the same reason as in convTypeLoader.
  return [=](XQChatManager& chat) {
    // A string as second argument selects the core's keyword search; the other arguments are
    // converted exactly as in the search by type.
    return chat.loadMoreMessages(timestamp, keyword, convAtLeastOne(count), fromUser, convCoreDirection(direction));
  };
}

}  // namespace

IQuaroChatManager::MessageList QuaroChatManager::loadMessagesWithType(
    qc::QuaroChatMessageBodyType type, int64_t timestamp, int32_t count, const std::string& fromUser,
    qc::QuaroChatMessageSearchDirection searchDirection) {
  // Blocks until the load has run, so the temporary loader outlives its use.
  return Roads::loadMessagesSync(*this, convTypeLoader(type, timestamp, count, fromUser, searchDirection));
}

void QuaroChatManager::loadMessagesWithType(qc::QuaroChatMessageBodyType type, int64_t timestamp, int32_t count,
                                            const std::string& fromUser,
                                            qc::QuaroChatMessageSearchDirection searchDirection,
                                            IQuaroChatManager::MessagesCompletion completion) {
  // Moves the loader to the background road, which reports a missing login instead of giving an
  // empty list.
  Roads::loadMessages(*this, convTypeLoader(type, timestamp, count, fromUser, searchDirection), std::move(completion));
}

void QuaroChatManager::searchMessagesWithTypes(const std::vector<qc::QuaroChatMessageBodyType>& types,
                                               int64_t timestamp, int32_t count, const std::string& fromUser,
                                               qc::QuaroChatMessageSearchDirection searchDirection,
                                               IQuaroChatManager::MessagesCompletion completion) {
  // Copies the vector of types along with the other arguments, and builds the core's set only when
  // the work runs.
  Roads::loadMessages(*this, 
      [=](XQChatManager& chat) {
        // Duplicates collapse; the set goes to the core as it is, an empty one included.
        tenvik::XQSet<CoreBodyType> coreTypes;
        // Each type gets the shift by one before it goes in, so the set holds core values: public
        // 1, 2, 2 becomes a set of 0 and 1.
        for (const auto type : types) coreTypes.insert(convCoreBodyType(type));
        return chat.loadMoreMessages(timestamp, coreTypes, convAtLeastOne(count), fromUser,
                                     convCoreDirection(searchDirection));
      },
      std::move(completion));
}

IQuaroChatManager::MessageList QuaroChatManager::loadMessagesWithKeyword(
    const std::string& keyword, int64_t timestamp, int32_t count, const std::string& fromUser,
    qc::QuaroChatMessageSearchDirection searchDirection) {
  // The blocking form, so an empty list may also mean not logged in or shut down.
  return Roads::loadMessagesSync(*this, convKeywordLoader(keyword, timestamp, count, fromUser, searchDirection));
}

void QuaroChatManager::loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                               const std::string& fromUser,
                                               qc::QuaroChatMessageSearchDirection searchDirection,
                                               IQuaroChatManager::MessagesCompletion completion) {
  // Searches without a scope argument and so takes the core overload that has none.
  Roads::loadMessages(*this, convKeywordLoader(keyword, timestamp, count, fromUser, searchDirection), std::move(completion));
}

void QuaroChatManager::loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                               const std::string& fromUser,
                                               qc::QuaroChatMessageSearchDirection searchDirection,
                                               qc::QuaroChatMessageSearchScope scope, IQuaroChatManager::MessagesCompletion completion) {
  // Has its own lambda because convKeywordLoader has no scope to pass; the count and direction
  // rules are repeated and must match those there.
  Roads::loadMessages(*this, 
      [=](XQChatManager& chat) {
        // The scope crosses by its number, without the shift that body types need, so the public
        // and the core enum have to number their scopes alike.
        return chat.loadMoreMessages(timestamp, keyword, convAtLeastOne(count), fromUser,
                                     convCoreDirection(searchDirection),
                                     static_cast<XQConversation::XQMessageSearchScope>(static_cast<int32_t>(scope)));
      },
      std::move(completion));
}

void QuaroChatManager::deleteMessagesBefore(uint64_t timestamp, IQuaroChatManager::ErrorCompletion completion) {
  // Local deletion, queued without a login test.
  Roads::inBackground<std::optional<QuaroChatError>>(*this, 
      [self = shared_from_this(), timestamp]() {
        return Roads::withChat<std::optional<QuaroChatError>>(*self, 
            [&](XQChatClient&, XQChatManager& chat) -> std::optional<QuaroChatError> {
              // This core call answers with a bool only, so a fixed DatabaseError is made for a
              // failure. The public timestamp is unsigned and the core's is signed, hence the
              // cast.
              if (!chat.removeMessagesBeforeTimestamp(static_cast<long long>(timestamp))) {
                return QuaroChatError(QuaroChatErrorCode::DatabaseError, "Remove messages error");
              }
              return std::nullopt;
            },
            shutDownError());
      },
      std::move(completion));
}


void QuaroChatManager::removeMessagesFromServerWithConversation(const ConversationPtr& conversation, double timeStamp,
                                                                IQuaroChatManager::ErrorCompletion completion) {
  // Cut toward zero; the unit stays milliseconds. What a 64-bit count cannot hold (not a number,
  // an infinity, beyond its range) is held at 0 or at the nearest end instead of cut.
  const long long before = saturatedInt64(timeStamp).value_or(0);
  // The time is converted before queueing and captured as a whole number: 1700000000123.9 is sent
  // as 1700000000123.
  Roads::removeServerMessages(*this, 
      conversation,
      [before](XQChatManager& chat, const std::string& id, int type) {
        // A number as third argument selects the core's removal by time; the overload below passes
        // a list of ids instead.
        return chat.removeMessagesFromServer(id, type, before);
      },
      std::move(completion));
}

void QuaroChatManager::removeMessagesFromServerWithConversation(const ConversationPtr& conversation,
                                                                const std::vector<std::string>& messageIds,
                                                                IQuaroChatManager::ErrorCompletion completion) {
  // The ids are copied into the remove function, because it runs on the background queue.
  Roads::removeServerMessages(*this, 
      conversation,
      [messageIds](XQChatManager& chat, const std::string& id, int type) {
        // Returns the core's error object, which removeServerMessages turns into the completion's
        // result.
        return chat.removeMessagesFromServer(id, type, messageIds);
      },
      std::move(completion));
}

// ---- Translation, reports, pinned messages, counts --------------------------------------------------

void QuaroChatManager::fetchSupportedLanguages(LanguagesCompletion completion) {
  using Languages = std::vector<qc::QuaroChatTranslateLanguage>;
  Roads::inBackground<QuaroChatResult<Languages>>(*this, 
      [self = shared_from_this()]() {
        return Roads::withChat<QuaroChatResult<Languages>>(*self, 
            [&](XQChatClient& core, XQChatManager& chat) -> QuaroChatResult<Languages> {
              if (!self->isLoggedIn(core)) return convNotLogin();
              std::vector<std::tuple<std::string, std::string, std::string>> found;
              // The call fills found and returns its error, so the vector is read only after the
              // error was ruled out.
              if (auto failure = errorFromCore(chat.fetchSupportLanguages(found))) return std::move(*failure);
              Languages languages;
              // The order inside the tuple matters: code, name, native name are all plain strings,
              // so the compiler would not notice a swap.
              for (const auto& [code, name, nativeName] : found) {
                languages.push_back({QuaroChatStringUtil::stdToNSString(code), QuaroChatStringUtil::stdToNSString(name),
                                     QuaroChatStringUtil::stdToNSString(nativeName)});
              }
              return languages;
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatManager::translateMessage(const MessagePtr& message, const std::vector<std::string>& targetLanguages,
                                        MessageCompletion completion) {
  // The message is captured as a shared pointer, not copied, so the object handed to the
  // completion is the very one the caller passed in.
  Roads::inBackground<QuaroChatResult<MessagePtr>>(*this, 
      [self = shared_from_this(), message, targetLanguages]() {
        return Roads::withChat<QuaroChatResult<MessagePtr>>(*self, 
            [&](XQChatClient& core, XQChatManager& chat) -> QuaroChatResult<MessagePtr> {
              if (!self->isLoggedIn(core)) return convNotLogin();
              // One test covers a null message and a message without a core message behind it;
              // both end in the same error on the next line.
              auto coreMessage = message ? QuaroChatCoreAccess::getCoreMessage(*message) : nullptr;
              if (!coreMessage) return QuaroChatError(QuaroChatErrorCode::GeneralError, "param is nil");
              // A message without a body is given back unchanged as a success, with no core call.
              // The test also has to come before the next one, which reads the body's type.
              if (!message->body()) return message;
              // Only text is accepted, so other messages are refused here without asking the core.
              if (message->body()->type() != qc::QuaroChatMessageBodyType::Text) {
                return QuaroChatError(QuaroChatErrorCode::GeneralError, "message type is not text");
              }
              std::vector<std::string> codes;
              for (const auto& code : targetLanguages) {
                // Empty codes are dropped and the order is kept: "en", "", "fr" is sent as "en",
                // "fr". If nothing is left, the core is still called with an empty list and
                // decides.
                if (!code.empty()) codes.push_back(code);
              }
              if (auto failure = errorFromCore(chat.translateMessage(coreMessage, codes))) return std::move(*failure);
              // The core stored the translations in the message's text body: the message passed
              // in shows them.
              return message;
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatManager::reportMessageWithId(const std::string& messageId, const std::string& tag,
                                           const std::string& reason, IQuaroChatManager::ErrorCompletion completion) {
  // A report is sent for its effect, so it runs whether or not there is a completion.
  Roads::inBackground<std::optional<QuaroChatError>>(*this, 
      [self = shared_from_this(), messageId, tag, reason]() {
        return Roads::withChat<std::optional<QuaroChatError>>(*self, 
            [&](XQChatClient& core, XQChatManager& chat) -> std::optional<QuaroChatError> {
              // Tested as the work starts, so a logout that happened while the report was queued
              // stops it.
              if (!self->isLoggedIn(core)) return convNotLogin();
              XQError error;
              chat.reportMessage(messageId, tag, reason, error);
              return errorFromCore(error);
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatManager::pinMessage(const std::string& messageId, bool isPinned, MessageCompletion completion) {
  // The manager is held weakly while the work is queued: once it is gone the completion gets
  // the gone error.
  Roads::inBackground<QuaroChatResult<MessagePtr>>(*this,
      [this, messageId, isPinned]() {
        // The lambda holds only the plain this pointer, so it relies on the weak pointer that
        // inBackground hands along; it must not be run by any road that skips that check.
        return Roads::withChat<QuaroChatResult<MessagePtr>>(*this,
            [&](XQChatClient&, XQChatManager& chat) -> QuaroChatResult<MessagePtr> {
              XQError error;
              chat.pinMessage(messageId, isPinned, error);
              // Returns before the message is read again, so a failed pin is not reported as a
              // success with the old state.
              if (auto failure = errorFromCore(error)) return std::move(*failure);
              // Read again so that the message shows its new pin state.
              // A message the store no longer holds reads as none.
              auto found = chat.getMessage(messageId);
              // A message that is not found gives a successful result holding a null message, so a
              // completion has to test the pointer even when there is no error.
              return found ? QuaroChatCoreAccess::initWithCoreMessage(found) : MessagePtr{};
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatManager::pinMessage(const std::string& messageId, MessageCompletion completion) {
  // Pinning and unpinning share the form with the flag, and with it the way the message is read
  // again afterwards.
  pinMessage(messageId, true, std::move(completion));
}

void QuaroChatManager::unpinMessage(const std::string& messageId, MessageCompletion completion) {
  pinMessage(messageId, false, std::move(completion));
}

void QuaroChatManager::getPinnedMessagesFromServer(const std::string& conversationId, IQuaroChatManager::MessagesCompletion completion) {
  // No login test and no check of the id are made here; the core's error is what the completion
  // sees.
  Roads::inBackground<QuaroChatResult<IQuaroChatManager::MessageList>>(*this, 
      [self = shared_from_this(), conversationId]() {
        return Roads::withChat<QuaroChatResult<IQuaroChatManager::MessageList>>(*self, 
            [&](XQChatClient&, XQChatManager& chat) -> QuaroChatResult<IQuaroChatManager::MessageList> {
              XQError error;
              auto pinned = chat.getPinnedMessagesFromServer(conversationId, error);
              if (auto failure = errorFromCore(error)) return std::move(*failure);
              // Messages are wrapped in the order the core gave them, without null entries.
              return convWrapMessages(pinned);
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatManager::getMessageCountWithCompletion(CountCompletion completion) {
  Roads::inBackground<QuaroChatResult<int64_t>>(*this, 
      [self = shared_from_this()]() {
        return Roads::withChat<QuaroChatResult<int64_t>>(*self, 
            [&](XQChatClient& core, XQChatManager& chat) -> QuaroChatResult<int64_t> {
              if (!self->isLoggedIn(core)) return convUserNotLogin();
              // The core counts in an int and uses a negative number as its failure sign.
              const int count = chat.getMessagesCount();
              // 0 is a valid count of an empty store and passes; only values below 0 become a
              // database error.
              if (count < 0) return convDatabaseFailed();
              return static_cast<int64_t>(count);
            },
            shutDownError());
      },
      std::move(completion));
}

}  // namespace quaro
