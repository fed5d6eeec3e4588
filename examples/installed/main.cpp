// A host program of the chat library, written against the installed headers alone. It registers
// USER with PASSWORD (a user who exists already is fine), logs USER in to private servers (the
// loopback service prints them) and, in a ring of users where it sends to NEXT and hears from PREV:
// sends NEXT thirty texts one after another with the short message factory, checks that PREV's
// thirty arrive in the order sent, reacts to PREV's first text and waits for NEXT's reaction to
// its own, under the conversation with NEXT; with VIDEO, sends NEXT that video and downloads the
// thumbnail of PREV's. MODE says where completions and delegate calls run: "library" (the
// library's main-queue thread), "drain" (this program's main thread, draining the main queue) or
// "executor" (a thread of this program's own, given as the callback executor).
// Usage: quarochat_host CHAT_PORT REST_URL USER PASSWORD NEXT PREV MODE WORK_DIR [VIDEO]
#include <quarochat/QuaroChat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quarochat;
using namespace std::chrono_literals;

namespace {

constexpr int kTexts = 30;

// What the delegate heard, in order; waits poll it.
struct Inbox : QuaroChatManagerDelegate {
  void messagesDidReceive(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& message : messages) received.push_back(message);
  }
  void messageReactionDidChange(const std::vector<std::shared_ptr<QuaroChatMessageReactionChange>>& changes) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& change : changes) reactionConversations.push_back(change->conversationId());
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<QuaroChatMessage>> received;
  std::vector<std::string> reactionConversations;
};

// A thread of the host's own that runs what the library hands it.
class HostThread {
 public:
  HostThread() : mThread([this] { run(); }) {}
  ~HostThread() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mWake.notify_one();
    mThread.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mTasks.push_back(std::move(task));
    }
    mWake.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
      mWake.wait(lock, [this] { return mStop || !mTasks.empty(); });
      if (mTasks.empty()) return;
      auto task = std::move(mTasks.front());
      mTasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mTasks;
  bool mStop = false;
  std::thread mThread;
};

// Whether the file at |path| starts as a JPEG file does.
bool isJpegFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return file && file.get() == 0xFF && file.get() == 0xD8;
}

std::string textOf(const std::shared_ptr<QuaroChatMessage>& message) {
  const auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
  return text ? text->text() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9 && argc != 10) {
    return std::fprintf(stderr, "usage: %s CHAT_PORT REST_URL USER PASSWORD NEXT PREV MODE WORK_DIR [VIDEO]\n", argv[0]), 2;
  }
  const std::string user = argv[3], next = argv[5], prev = argv[6], mode = argv[7];
  HostThread hostThread;
  auto options = QuaroChatOptions::optionsWithAppkey("demo#app").setWorkPath(argv[8])
      .setEnableDnsConfig(false).setChatServer("127.0.0.1").setChatPort(std::atoi(argv[1]))
      .setRestServer(argv[2]).setUsingHttpsOnly(false);  // the loopback service speaks plain HTTP
  if (mode == "drain") options.setDrainsMainQueue(true);
  if (mode == "executor") options.setCallbackExecutor([&hostThread](std::function<void()> task) { hostThread.post(std::move(task)); });
  QuaroChatClient client;
  if (auto error = client.initializeSDKWithOptions(options)) return std::puts(error->errorDescription().c_str()), 1;
  // Waits until |done| holds, running the main queue meanwhile when this program drains it.
  const auto await = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (mode == "drain") client.drainMainQueue();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  // Waits until |future| holds its value, as await does.
  const auto awaitFuture = [&](const auto& future, std::chrono::seconds limit) {
    return await([&] { return future.wait_for(0s) == std::future_status::ready; }, limit);
  };
  const auto fail = [&](const std::string& what) {
    std::printf("%s: %s\n", user.c_str(), what.c_str());
    return 1;
  };
  auto inbox = std::make_shared<Inbox>();
  auto chat = client.chatManager().value();
  chat->addDelegate(inbox);
  if (auto refused = client.registerWithUsername(user, argv[4]);
      refused && refused->code() != QuaroChatErrorCode::UserAlreadyExist) {
    return fail("not registered: " + refused->errorDescription());
  }
  const auto login = client.loginWithUsername(user, argv[4]);
  if (!login) return fail("not logged in: " + login.error().errorDescription());
  std::printf("%s: logged in (%s)\n", user.c_str(), mode.c_str());

  // Thirty texts, sent one after another without waiting, made by the short factory.
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto failedSends = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<QuaroChatMessage> firstSent;
  for (int i = 0; i < kTexts; ++i) {
    auto text = QuaroChatMessage::initWithConversationID(
        next, QuaroChatTextMessageBody::initWithText(user + " " + std::to_string(i)), {});
    if (text->from() != user) return fail("the short factory left the sender " + text->from());
    if (i == 0) firstSent = text;
    chat->sendMessage(text, nullptr, [sent, failedSends](QuaroChatResult<std::shared_ptr<QuaroChatMessage>> result) {
      ++(result.hasValue() ? *sent : *failedSends);
    });
  }
  if (!await([&] { return *sent + *failedSends == kTexts; }, 60s) || *failedSends > 0) return fail("texts not sent");

  const auto textsFrom = [&](const std::string& sender) {
    std::lock_guard<std::mutex> lock(inbox->mutex);
    std::vector<std::shared_ptr<QuaroChatMessage>> texts;
    for (const auto& message : inbox->received) {
      if (message->from() == sender && std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body())) {
        texts.push_back(message);
      }
    }
    return texts;
  };
  if (!await([&] { return textsFrom(prev).size() >= kTexts; }, 60s)) return fail("not every text of " + prev + " came");
  const auto texts = textsFrom(prev);
  for (int i = 0; i < kTexts; ++i) {
    if (textOf(texts[i]) != prev + " " + std::to_string(i)) return fail("text " + std::to_string(i) + " out of order: " + textOf(texts[i]));
  }
  std::printf("%s: %d texts of %s in order\n", user.c_str(), kTexts, prev.c_str());

  // A reaction to PREV's first text; NEXT reacts to ours, which we hear under our chat with NEXT.
  auto reacted = std::make_shared<std::promise<std::optional<QuaroChatError>>>();
  chat->addReaction("+1", texts.front()->messageId(), [reacted](std::optional<QuaroChatError> error) { reacted->set_value(error); });
  auto reactedFuture = reacted->get_future();
  if (!awaitFuture(reactedFuture, 30s) || reactedFuture.get()) {
    return fail("no reaction sent");
  }
  const auto heardReaction = [&] {
    std::lock_guard<std::mutex> lock(inbox->mutex);
    for (const auto& conversation : inbox->reactionConversations) {
      if (conversation == next) return true;
    }
    return false;
  };
  if (!await(heardReaction, 60s)) return fail("no reaction change under the conversation with " + next);
  std::printf("%s: reaction change under %s\n", user.c_str(), next.c_str());

  if (argc == 10) {
    auto video = QuaroChatVideoMessageBody::initWithLocalPath(argv[9], "clip.mp4");
    if (!isJpegFile(video->thumbnailLocalPath())) return fail("the video has no JPEG thumbnail");
    auto videoSent = std::make_shared<std::promise<bool>>();
    chat->sendMessage(QuaroChatMessage::initWithConversationID(next, video, {}), nullptr,
                      [videoSent](auto result) { videoSent->set_value(result.hasValue()); });
    auto videoFuture = videoSent->get_future();
    if (!awaitFuture(videoFuture, 60s) || !videoFuture.get()) {
      return fail("video not sent");
    }
    std::shared_ptr<QuaroChatMessage> arrived;
    if (!await([&] {
          std::lock_guard<std::mutex> lock(inbox->mutex);
          for (const auto& message : inbox->received) {
            if (message->from() == prev && std::dynamic_pointer_cast<QuaroChatVideoMessageBody>(message->body())) arrived = message;
          }
          return arrived != nullptr;
        }, 60s)) {
      return fail("no video from " + prev);
    }
    auto downloaded = std::make_shared<std::promise<bool>>();
    chat->downloadMessageThumbnail(arrived, nullptr, [downloaded](auto result) { downloaded->set_value(result.hasValue()); });
    auto downloadFuture = downloaded->get_future();
    if (!awaitFuture(downloadFuture, 60s) || !downloadFuture.get()) {
      return fail("the thumbnail of " + prev + "'s video did not download");
    }
    const auto body = std::dynamic_pointer_cast<QuaroChatVideoMessageBody>(arrived->body());
    if (!isJpegFile(body->thumbnailLocalPath())) return fail("the received thumbnail is no JPEG");
    std::printf("%s: video of %s with its thumbnail\n", user.c_str(), prev.c_str());
  }
  // Everyone waits for the others' reactions before the last one logs out; logging out ends
  // nothing of the peers', and each peer has what it waits for on the server.
  return client.logout(false) ? fail("logout failed") : 0;
}
