// The chat manager's tour for scripts/demo, written only against the public headers: one user's
// process, run beside its peer's against the loopback service. Each step prints what it did:
// text, image and file messages with upload progress, read receipts, an edit and a recall seen by
// the peer, a reaction added and removed, local search by keyword and by type, the conversation
// list with a pin and a mark, the server history in pages, translation, pinned messages, and at
// the end the conversation deleted locally and on the server. Both peers take the same steps, so
// each waits for what its peer did to arrive.
//   quarochat_chat_tour CHAT_PORT REST_URL WORK_DIR USER PASSWORD PEER
#include <quarochat/QuaroChat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace quarochat;
using Manager = IQuaroChatManager;

// Every event of the chat manager as a line, awaitable.
class TourEvents : public QuaroChatManagerDelegate {
 public:
  // Only this tour's messages count: a service that ran other examples before may still hold
  // their messages for the user.
  void messagesDidReceive(const MessageList& messages) override {
    for (const auto& message : messages) {
      // The line is built from kindOf, so run waits for texts such as "received text"; the message
      // is kept for the steps that answer it.
      if (isTourMessage(*message)) add("received " + kindOf(*message), message);
    }
  }
  // Command messages come through a callback of their own and all give the same line, whatever
  // their action.
  void cmdMessagesDidReceive(const MessageList& messages) override {
    for (const auto& message : messages) {
      if (isTourMessage(*message)) add("command", message);
    }
  }
  static bool isTourMessage(const QuaroChatMessage& message) {
    // The extension map may be absent, so it is tested before the lookup. The key's presence
    // decides; its value is not read.
    const auto ext = message.ext();
    return ext && ext->count(kTourMark) > 0;
  }
  // send attaches this key to every message it makes, and the peer's isTourMessage looks for it,
  // so both sides must use the same word.
  static constexpr const char* kTourMark = "chat_tour";
  void messagesDidRead(const MessageList& messages) override {
    for (const auto& message : messages) add("read", message);
  }
  void onMessageContentChanged(const std::shared_ptr<QuaroChatMessage>& message, const std::string&,
                               uint64_t) override {
    add("edited", message);
  }
  void messagesInfoDidRecall(const std::vector<std::shared_ptr<QuaroChatRecallMessageInfo>>& infos) override {
    // Adds one line for each recalled message, without the message itself: run needs to know only
    // that a recall came.
    for (size_t i = 0; i < infos.size(); ++i) add("recalled", nullptr);
  }
  void messageReactionDidChange(const std::vector<std::shared_ptr<QuaroChatMessageReactionChange>>& changes) override {
    // One line per change: the message and how many reactions it now carries in all.
    for (const auto& change : changes) {
      // Adds up the counts of the different reactions; a null entry adds nothing. A message whose
      // last reaction was removed gives 0, which is the line run waits for after a removal.
      unsigned long count = 0;
      for (const auto& reaction : change->reactions()) count += reaction ? reaction->count() : 0;
      add("reaction " + change->messageId() + " " + std::to_string(count), nullptr);
    }
  }

  // The message of the first event |line| not taken yet, waiting up to 20 seconds; whether it came.
  bool take(const std::string& line, std::shared_ptr<QuaroChatMessage>* message = nullptr) {
    std::unique_lock<std::mutex> lock(mMutex);
    bool found = false;
    // The condition is tested before the first wait, so an event that came before this call is
    // found at once. It runs with the lock held, which lets it mark the event as taken.
    mChanged.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& event : mEvents) {
        if (!event.taken && event.line == line) {
          // A taken event never matches again, so a second wait for the same line needs a second
          // event.
          event.taken = true;
          if (message) *message = event.message;
          found = true;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  struct Event {
    std::string line;
    // Null for recalls and reaction changes, whose lines say all that is awaited.
    std::shared_ptr<QuaroChatMessage> message;
    bool taken = false;
  };
  // These words become part of the event lines, so changing one means changing the matching
  // arrived call in run.
  static std::string kindOf(const QuaroChatMessage& message) {
    if (!message.body()) return "empty";
    switch (message.body()->type()) {
      case QuaroChatMessageBodyType::Text: return "text";
      case QuaroChatMessageBodyType::Image: return "image";
      case QuaroChatMessageBodyType::File: return "file";
      default: return "other";
    }
  }
  // Called from the delegate methods while the tour's own thread may be waiting in take, hence the
  // lock around the list and the wake-up after every new event.
  void add(const std::string& line, std::shared_ptr<QuaroChatMessage> message) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back({line, std::move(message)});
    mChanged.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Event> mEvents;
};

// The result a non-blocking operation hands over.
template <typename T>
T tourAwait(const std::function<void(std::function<void(T)>)>& start) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // callback's own reference also keeps the promise alive until the callback is gone.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  start([promise](T result) { promise->set_value(std::move(result)); });
  // A completion that stays out for 30 seconds ends the process with status 1, unlike a failed
  // step, which is counted and lets the tour go on.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "an operation did not complete\n");
    std::exit(1);
  }
  return future.get();
}

// Runs one user's side of the tour. An operation goes through tourAwait, its outcome through ok,
// and the peer's matching action through arrived. The last two count a failure and return false,
// so a step's condition stops at its first failure while run moves on to the next step.
class Tour {
 public:
  Tour(std::string user, std::string peer, std::shared_ptr<Manager> manager, std::shared_ptr<TourEvents> events)
      : mUser(std::move(user)), mPeer(std::move(peer)), mManager(std::move(manager)), mEvents(std::move(events)) {}

  // The number of steps that failed.
  int failures() const { return mFailures; }

  void say(const std::string& text) {
    std::printf("[%s] %s\n", mUser.c_str(), text.c_str());
    // Two processes print side by side, and piped output is otherwise held back in blocks;
    // flushing shows each line when its step happens.
    std::fflush(stdout);
  }
  // Prints a failed step and counts it; false.
  bool failed(const std::string& what) {
    std::printf("[%s] FAILED %s\n", mUser.c_str(), what.c_str());
    std::fflush(stdout);
    ++mFailures;
    return false;
  }
  // An empty optional means success. The overload below does the same for operations that return a
  // value, so either kind fits into a step's condition.
  bool ok(const std::optional<QuaroChatError>& error, const std::string& what) {
    return error ? failed(what + ": " + error->errorDescription()) : true;
  }
  template <typename T>
  bool ok(const QuaroChatResult<T>& result, const std::string& what) {
    return result.hasValue() ? true : failed(what + ": " + result.error().errorDescription());
  }
  // Waits for the peer's event |line|; false (counted) when it did not come.
  bool arrived(const std::string& line, const std::string& what, std::shared_ptr<QuaroChatMessage>* message = nullptr) {
    // Waits up to 20 seconds through take. The message pointer is left untouched on failure, so a
    // caller's null stays null.
    return mEvents->take(line, message) ? true : failed(what + " did not arrive");
  }

  // Sends |body| to the peer, printing the upload progress; the message once the server took it.
  std::shared_ptr<QuaroChatMessage> send(const std::string& what, std::shared_ptr<QuaroChatMessageBody> body) {
    // The peer's name serves as both conversation id and receiver. The extension is the mark
    // without which the peer's event list ignores the message.
    auto message = QuaroChatMessage::initWithConversationID(mPeer, mUser, mPeer, std::move(body),
                                                            {{TourEvents::kTourMark, QuaroChatValue(true)}});
    // Starts at -1 so that an upload's 0% is printed too; a value reported twice in a row prints
    // once. It is shared so the progress callback holds it by itself, independent of this call's
    // stack.
    auto lastProgress = std::make_shared<int32_t>(-1);
    using R = QuaroChatResult<std::shared_ptr<QuaroChatMessage>>;
    const R sent = tourAwait<R>([&](auto done) {
      mManager->sendMessage(
          message,
          [this, what, lastProgress](int32_t progress) {
            if (progress != *lastProgress) say("  " + what + " upload " + std::to_string(progress) + "%");
            *lastProgress = progress;
          },
          done);
    });
    // Null tells run that there is nothing to edit, recall or await a reaction on; the failure is
    // already counted by ok.
    if (!ok(sent, "send " + what)) return nullptr;
    say("sent " + what + " " + message->messageId());
    return message;
  }

  void run() {
    using M = QuaroChatResult<std::shared_ptr<QuaroChatMessage>>;
    using E = std::optional<QuaroChatError>;

    // ---- Messages of three kinds ----
    auto text = send("text", QuaroChatTextMessageBody::initWithText("hello " + mPeer + ", this is " + mUser));
    // The content is 48 KiB of one repeated byte, not a real picture. The returned message is
    // dropped because no later step uses it; a failed send still counts.
    send("image", QuaroChatImageMessageBody::initWithData(std::string(48 * 1024, '\x5a'), "picture.png"));
    auto file = send("file", QuaroChatFileMessageBody::initWithData(std::string(256 * 1024, 'f'), "notes.txt"));
    // Stays null when the peer's text does not come. The receipt, reaction, translation and pin
    // steps test it and are then skipped.
    std::shared_ptr<QuaroChatMessage> received;
    if (arrived("received text", "the peer's text", &received)) {
      auto body = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(received->body());
      say("received text: " + (body ? body->text() : std::string()));
    }
    // If the image does not come, the file is not waited for, which saves a second 20 seconds and
    // counts one failure instead of two.
    if (arrived("received image", "the peer's image") && arrived("received file", "the peer's file")) {
      say("received the peer's image and file");
    }

    // ---- Read receipts ----
    if (received && ok(tourAwait<M>([&](auto done) { mManager->sendMessageReadAck(received, done); }), "read receipt") &&
        arrived("read", "the peer's read receipt")) {
      say("sent a read receipt; the peer read our text");
    }

    // ---- Edit and recall ----
    if (text && ok(tourAwait<M>([&](auto done) {
                     // The new text brings in the word "again", which the local search further
                     // down looks for.
                     mManager->modifyMessage(text->messageId(), QuaroChatTextMessageBody::initWithText("hello again"),
                                             done);
                   }),
                   "edit") &&
        arrived("edited", "the peer's edit")) {
      say("edited our text; the peer's edit arrived");
    }
    // Recalls the file and not the text, because the reaction step still needs the text on both
    // sides.
    if (file && ok(tourAwait<M>([&](auto done) { mManager->recallMessage(file, done); }), "recall") &&
        arrived("recalled", "the peer's recall")) {
      say("recalled our file; the peer's recall arrived");
    }

    // ---- A reaction added and removed ----
    if (received && text &&
        ok(tourAwait<E>([&](auto done) { mManager->addReaction("+1", received->messageId(), done); }), "reaction") &&
        arrived("reaction " + text->messageId() + " 1", "the peer's reaction")) {
      say("added a reaction; the peer's reaction arrived");
      // We react to the peer's text while the peer reacts to ours, so the awaited lines carry our
      // own message's id. For an id of 42 they are "reaction 42 1" after the adding and "reaction
      // 42 0" after the removal.
      if (ok(tourAwait<E>([&](auto done) { mManager->removeReaction("+1", received->messageId(), done); }),
             "reaction removal") &&
          arrived("reaction " + text->messageId() + " 0", "the peer's reaction removal")) {
        say("removed the reaction; the peer's removal arrived");
      }
    }

    // ---- Local search ----
    const auto up = QuaroChatMessageSearchDirection::Up;
    // The first texts have no "again" in their wording, so matches come from the edits, which
    // shows that they reached the local store. The counts are printed, not checked.
    say("local search for 'again': " +
        std::to_string(mManager->loadMessagesWithKeyword("again", -1, 20, "", up).size()) +
        " message(s); image messages: " +
        std::to_string(mManager->loadMessagesWithType(QuaroChatMessageBodyType::Image, -1, 20, "", up).size()));

    // ---- The conversation list, a pin and a mark ----
    for (const auto& conversation : mManager->getAllConversations().value_or(Manager::ConversationList{})) {
      say("conversation " + conversation->conversationId() + ": " + std::to_string(conversation->messagesCount()) +
          " message(s)");
    }
    using Page = QuaroChatResult<QuaroChatCursorResult<std::shared_ptr<QuaroChatConversation>>>;
    if (ok(tourAwait<E>([&](auto done) { mManager->pinConversation(mPeer, true, done); }), "pin") &&
        ok(tourAwait<E>([&](auto done) { mManager->addConversationMark({mPeer}, 2, done); }), "mark")) {
      // Looked up after the pin and the mark, so the printed state includes both. The lookup may
      // give null, which the condition below tests before using it.
      auto conversation = mManager->getConversationWithConvId(mPeer);
      const Page pinned =
          tourAwait<Page>([&](auto done) { mManager->getPinnedConversationsFromServerWithCursor("", 20, done); });
      if (conversation && ok(pinned, "pinned conversations")) {
        say(std::string("pinned ") + (conversation->isPinned() ? "yes" : "no") + ", marks " +
            std::to_string(conversation->marks().size()) + "; the server lists " +
            std::to_string(pinned.value().list.size()) + " pinned conversation(s)");
      }
    }

    // ---- Server history, two at a time ----
    std::string cursor;
    // Stops at an empty cursor, or after ten pages, so at two messages a page it asks for at most
    // 20 however long the history is.
    for (int page = 1; page <= 10; ++page) {
      // This call returns its result directly and blocks until then, so it needs no tourAwait.
      const auto history = mManager->fetchHistoryMessagesFromServer(mPeer, QuaroChatConversationType::Chat, cursor, 2);
      if (!ok(history, "history")) break;
      say("server history page " + std::to_string(page) + ": " + std::to_string(history.value().list.size()) +
          " message(s)");
      // Carries the position on to the next request; without it every round would ask for the
      // first page again.
      cursor = history.value().cursor;
      if (cursor.empty()) break;
    }

    // ---- Translation ----
    using Languages = QuaroChatResult<std::vector<QuaroChatTranslateLanguage>>;
    const Languages languages = tourAwait<Languages>([&](auto done) { mManager->fetchSupportedLanguages(done); });
    if (received && ok(languages, "languages")) {
      // Asks for every language the server listed, in a single translation request.
      std::vector<std::string> codes;
      for (const auto& language : languages.value()) codes.push_back(language.languageCode);
      say("the server translates into " + std::to_string(codes.size()) + " language(s)");
      const M translated = tourAwait<M>([&](auto done) { mManager->translateMessage(received, codes, done); });
      if (ok(translated, "translation")) {
        if (auto body = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(translated.value()->body())) {
          const auto translations = body->translations();
          if (!translations) say("  no translation arrived");
          // With no translations the loop runs over an empty map and prints nothing more. The map
          // that value_or returns lives until the loop ends.
          for (const auto& [code, translation] : translations.value_or(std::map<std::string, std::string>())) {
            say("  " + code + ": " + translation);
          }
        }
      }
    }

    // ---- Pinned messages ----
    using L = QuaroChatResult<std::vector<std::shared_ptr<QuaroChatMessage>>>;
    if (received && ok(tourAwait<M>([&](auto done) { mManager->pinMessage(received->messageId(), done); }),
                       "pin message")) {
      // Asks the server rather than the local store, after our own pin has completed.
      const L pins = tourAwait<L>([&](auto done) { mManager->getPinnedMessagesFromServer(mPeer, done); });
      if (ok(pins, "pinned messages")) say("pinned messages of the conversation: " + std::to_string(pins.value().size()));
    }

    // ---- Both sides done: the conversation goes locally, then on the server ----
    send("command", QuaroChatCmdMessageBody::initWithAction("tour done"));
    arrived("command", "the peer's end of the tour");
    const auto local = mManager->deleteConversation(mPeer, true);
    if (ok(local, "local deletion")) {
      // If the list cannot be read, the empty fallback makes this print 0.
      say("deleted the conversation locally; conversations left: " +
          std::to_string(mManager->getAllConversations().value_or(Manager::ConversationList{}).size()));
    }
    using Id = QuaroChatResult<std::string>;
    if (ok(tourAwait<Id>([&](auto done) {
             mManager->deleteServerConversation(mPeer, QuaroChatConversationType::Chat, false, done);
           }),
           "server deletion")) {
      say("deleted the conversation on the server");
    }
  }

 private:
  std::string mUser;
  // Also the id of the one-to-one conversation, which is why run passes it to the pin, history and
  // deletion calls.
  std::string mPeer;
  std::shared_ptr<Manager> mManager;
  // The same object that main registered as the manager's delegate; the callbacks fill it and
  // arrived reads from it.
  std::shared_ptr<TourEvents> mEvents;
  // Never reset, so it covers the whole run; main turns any value above 0 into exit status 1.
  int mFailures = 0;
};

}  // namespace

// Exits with 2 for wrong arguments, 1 when the client cannot start, log in or finish every step,
// and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s CHAT_PORT REST_URL WORK_DIR USER PASSWORD PEER\n", argv[0]);
    return 2;
  }
  const int chatPort = std::atoi(argv[1]);
  const std::string restUrl = argv[2];
  const std::string work = argv[3];
  const std::string user = argv[4];
  const std::string password = argv[5];
  const std::string peer = argv[6];

  QuaroChatClient client;
  // Points the client at the loopback service: a fixed address, no DNS configuration and plain
  // HTTP allowed. Automatic login is off because the login is made explicitly below. An empty
  // result means the client started.
  const auto refused = client.initializeSDKWithOptions(QuaroChatOptions::optionsWithAppkey("demo#app")
                                                           .setWorkPath(work)
                                                           .setEnableDnsConfig(false)
                                                           .setChatServer("127.0.0.1")
                                                           .setChatPort(chatPort)
                                                           .setRestServer(restUrl)
                                                           .setUsingHttpsOnly(false)
                                                           .setIsAutoLogin(false));
  if (refused) {
    std::fprintf(stderr, "[%s] cannot start: %s\n", user.c_str(), refused->errorDescription().c_str());
    return 1;
  }
  auto manager = client.chatManager();
  if (!manager.hasValue()) {
    std::fprintf(stderr, "[%s] no chat manager: %s\n", user.c_str(), manager.error().errorDescription().c_str());
    return 1;
  }
  auto events = std::make_shared<TourEvents>();
  // Registered before the login, so messages delivered as soon as the user is online already reach
  // the event list.
  manager.value()->addDelegate(events);
  const auto login = client.loginWithUsername(user, password);
  if (!login.hasValue()) {
    std::fprintf(stderr, "[%s] login failed: %s\n", user.c_str(), login.error().errorDescription().c_str());
    return 1;
  }
  Tour tour(user, peer, manager.value(), events);
  tour.run();
  (void)client.logout(true);
  // Comes after the logout, whose result is ignored because the tour's outcome rests on its
  // counted steps alone.
  client.shutdown();
  if (tour.failures() > 0) {
    std::printf("[%s] %d step(s) failed\n", user.c_str(), tour.failures());
    return 1;
  }
  std::printf("[%s] tour done\n", user.c_str());
  return 0;
}
