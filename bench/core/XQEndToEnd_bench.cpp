// Messages end to end: two core clients (alice and bob) on the loopback chat server, each with
// its encrypted store on disk in a scratch folder under the current folder, in one run beside the
// same road with the stores on tmpfs (/dev/shm) and beside the bare store's insert rate:
//   Exchange/<medium>     alice and bob each send 1,000 text messages to the other at once; wall
//                         time until every message is stored on both sides (msg_per_s counts
//                         both directions), and the time sendMessage takes on the caller's thread
//                         (send_p50_us, send_p99_us).
//   Send/<medium>         alice alone sends 1,000 text messages to bob: the time sendMessage takes
//                         on her thread (send_p50_us, send_p99_us) while only her own sends and
//                         their acknowledgements write to her store.
//   OfflineSync/<medium>  10,000 messages queued for bob while he is logged out; wall time from
//                         his login to the last one stored (msg_per_s).
//   StoreInsert/<medium>  anchor: the same 10,000 rows stored by the store alone, in the server's
//                         pages of 20, one transaction each (msg_per_s).
// <medium> is 0 for disk, 1 for tmpfs. Run from a folder on the disk to be measured:
//   cd build && bench/bench_XQEndToEnd --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XQPathUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerListener.h"
#include "src/client/XQChatClient.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQCallback.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQDatabase.h"
#include "tests/core/chat/ChatManagerTestSupport.h"
#include "tests/core/client/ClientTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using tenvik::XQMessage;

constexpr int kExchangeEach = 1000;
constexpr int kOfflineMessages = 10000;
constexpr size_t kServerPage = 20;

// A fresh folder on disk (under the current folder) or on tmpfs, removed with its content.
class ScratchFolder {
 public:
  explicit ScratchFolder(bool tmpfs) {
    const std::filesystem::path base = tmpfs ? std::filesystem::path("/dev/shm") : std::filesystem::current_path();
    std::string pattern = (base / "xq_end_to_end_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    mPath = pattern;
  }
  ~ScratchFolder() {
    if (std::getenv("XQ_BENCH_KEEP_FILES") != nullptr) return;  // kept to read the logs
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string sub(const std::string& name) const {
    const auto path = std::filesystem::path(mPath) / name;
    std::filesystem::create_directories(path);
    return path.string();
  }

 private:
  std::string mPath;
};

// Counts the messages a client's listeners hear, awaitable.
class CountingListener : public tenvik::XQChatManagerListener {
 public:
  void onReceiveMessages(const MessageList& messages) override {
    std::lock_guard<std::mutex> guard(mMutex);
    mReceived += messages.size();
    mChanged.notify_all();
  }
  void onReceiveCmdMessages(const MessageList&) override {}
  void onMessageStatusChanged(std::shared_ptr<XQMessage>, std::shared_ptr<tenvik::XQError>) override {}
  void onMessageAttachmentsStatusChanged(std::shared_ptr<XQMessage>, std::shared_ptr<tenvik::XQError>) override {}
  void onMessageContentChanged(std::shared_ptr<XQMessage>, const std::string&, uint64_t) override {}
  void onReceiveHasReadAcks(const MessageList&) override {}
  void onReceiveReadAcksForGroupMessage(const std::vector<std::shared_ptr<tenvik::XQGroupReadAck>>&) override {}
  void onReceiveHasDeliveredAcks(const MessageList&) override {}
  void onReceiveRecallMessages(const std::vector<RecallRecord>&) override {}
  void onReceiveReadAckForConversation(const std::string&, const std::string&) override {}
  void onUpdateConversationList(const std::vector<std::shared_ptr<tenvik::XQConversation>>&) override {}
  void onUpdateGroupAcks() override {}
  void onReceivePrivateMessages(const MessageList&) override {}
  void onMessagePinChanged(const std::string&, const std::string&, bool, const std::string&, int64_t) override {}

  // Called for every message whose send completed, by its callback.
  void sent(bool success) {
    std::lock_guard<std::mutex> guard(mMutex);
    ++(success ? mSent : mFailed);
    mChanged.notify_all();
  }
  // Waits up to 120 s until |received| messages arrived and |sent| sends completed; false on a
  // failed send or when the time ran out.
  bool waitFor(size_t received, size_t sent) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(120),
                             [&] { return mFailed > 0 || (mReceived >= received && mSent >= sent); }) &&
           mFailed == 0;
  }
  size_t received() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mReceived;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  size_t mReceived = 0;
  size_t mSent = 0;
  size_t mFailed = 0;
};

// The loopback chat and REST servers of the client tests, with clients whose work folders lie in
// one scratch folder.
class EndToEndWorld : public tenvik::test::clienttest::ClientTest {
 public:
  explicit EndToEndWorld(bool tmpfs) : mScratch(tmpfs) { SetUp(); }
  ~EndToEndWorld() override {
    for (auto& [user, held] : mClients) {
      held->getChatManager()->removeListener(mListeners[user].get());
      held->removeConnectionListener(&recorder);
      held.reset();
    }
    TearDown();
  }
  void TestBody() override {}

  // Logs |user| in with a client of its own; false when that failed. |loginStart|, when given,
  // gets the time the login call began.
  bool logIn(const std::string& user, Clock::time_point* loginStart = nullptr) {
    auto options = clientOptions();
    options->workPath = mScratch.sub(user);
    options->deviceUuid = "install-" + user;
    startClient(options);
    if (!mListeners[user]) mListeners[user] = std::make_unique<CountingListener>();
    // The listener is added before the login, so messages synced at login are heard.
    client->getChatManager()->addListener(mListeners[user].get());
    if (loginStart) *loginStart = Clock::now();
    if (client->login(user, restUsers[user])->mErrorCode != 0) return false;
    mClients[user] = std::move(client);
    return true;
  }
  void logOut(const std::string& user) {
    auto& held = mClients[user];
    held->getChatManager()->removeListener(mListeners[user].get());
    held->logout();
    held->removeConnectionListener(&recorder);
    held.reset();
    mClients.erase(user);
  }

  tenvik::XQChatClient& clientOf(const std::string& user) { return *mClients[user]; }
  CountingListener& listener(const std::string& user) { return *mListeners[user]; }

  // Sends |count| texts from |from| to |to| on this thread; the time of each sendMessage call is
  // added to |samples| (seconds).
  void sendTexts(const std::string& from, const std::string& to, int count, std::vector<double>& samples) {
    tenvik::XQChatManager& manager = *clientOf(from).getChatManager();
    CountingListener& counter = listener(from);
    for (int i = 0; i < count; ++i) {
      auto message = XQMessage::createSendMessage(
          from, to, std::make_shared<tenvik::XQTextMessageBody>("message " + std::to_string(i) + " from " + from),
          XQMessage::SINGLE);
      message->setCallback(std::make_shared<tenvik::XQCallback>(
          mHandle, [&counter] { return counter.sent(true), true; },
          [&counter](std::shared_ptr<tenvik::XQError>) { return counter.sent(false), true; }));
      const auto start = Clock::now();
      manager.sendMessage(message);
      samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }

  // Returns once the send pool of |user| ran every task queued before (the last sent message's
  // row and conversation are written after its callback).
  void drainSends(const std::string& user) {
    tenvik::test::XQChatManagerPeer::drainSendQueue(*clientOf(user).getChatManager());
  }

  tenvik::test::ChatTestServer& server() { return chat; }

 private:
  ScratchFolder mScratch;
  tenvik::XQCallbackObserverHandle mHandle;
  std::map<std::string, std::unique_ptr<tenvik::XQChatClient>> mClients;
  std::map<std::string, std::unique_ptr<CountingListener>> mListeners;
};

void reportPercentiles(benchmark::State& state, std::vector<double>& samples, const std::string& prefix) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  state.counters[prefix + "p50_us"] = at(0.50) * 1e6;
  state.counters[prefix + "p99_us"] = at(0.99) * 1e6;
}

void BM_Exchange(benchmark::State& state) {
  EndToEndWorld world(state.range(0) == 1);
  if (!world.logIn("alice") || !world.logIn("bob")) return state.SkipWithError("login failed");
  std::vector<double> sendTimes;
  size_t round = 0;
  double seconds = 0;
  for (auto _ : state) {
    ++round;
    std::vector<double> aliceTimes;
    std::vector<double> bobTimes;
    const auto start = Clock::now();
    std::thread aliceSends([&] { world.sendTexts("alice", "bob", kExchangeEach, aliceTimes); });
    world.sendTexts("bob", "alice", kExchangeEach, bobTimes);
    aliceSends.join();
    const size_t each = round * kExchangeEach;
    if (!world.listener("alice").waitFor(each, each) || !world.listener("bob").waitFor(each, each)) {
      return state.SkipWithError("messages went missing");
    }
    world.drainSends("alice");
    world.drainSends("bob");
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    sendTimes.insert(sendTimes.end(), aliceTimes.begin(), aliceTimes.end());
    sendTimes.insert(sendTimes.end(), bobTimes.begin(), bobTimes.end());
  }
  state.counters["msg_per_s"] = static_cast<double>(round * 2 * kExchangeEach) / seconds;
  reportPercentiles(state, sendTimes, "send_");
}

void BM_Send(benchmark::State& state) {
  EndToEndWorld world(state.range(0) == 1);
  if (!world.logIn("alice") || !world.logIn("bob")) return state.SkipWithError("login failed");
  std::vector<double> sendTimes;
  size_t round = 0;
  double seconds = 0;
  for (auto _ : state) {
    ++round;
    const auto start = Clock::now();
    world.sendTexts("alice", "bob", kExchangeEach, sendTimes);
    const size_t each = round * kExchangeEach;
    if (!world.listener("bob").waitFor(each, 0) || !world.listener("alice").waitFor(0, each)) {
      return state.SkipWithError("messages went missing");
    }
    world.drainSends("alice");
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  state.counters["msg_per_s"] = static_cast<double>(round * kExchangeEach) / seconds;
  reportPercentiles(state, sendTimes, "send_");
}

void BM_OfflineSync(benchmark::State& state) {
  EndToEndWorld world(state.range(0) == 1);
  if (!world.logIn("alice") || !world.logIn("bob")) return state.SkipWithError("login failed");
  // One message as the server routes it, the pattern of the queue.
  std::vector<double> ignored;
  world.sendTexts("alice", "bob", 1, ignored);
  if (!world.listener("bob").waitFor(1, 0) || !world.listener("alice").waitFor(0, 1)) {
    return state.SkipWithError("the first message went missing");
  }
  world.logOut("bob");
  tenvik::test::ChatTestServer& server = world.server();
  tenvik::pb::Meta pattern = server.uploads().back();
  pattern.mutable_from()->set_name("alice");
  pattern.mutable_from()->clear_client_resource();
  uint64_t nextId = 7'000'000'000'000'000'000ULL;
  size_t expected = 1;
  double seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < kOfflineMessages; ++i) {
      tenvik::pb::Meta meta = pattern;
      meta.set_id(nextId++);
      meta.set_timestamp(static_cast<uint64_t>(tenvik::XQTimeUtil::intTimestamp()));
      server.deliver("bob", meta);
    }
    expected += kOfflineMessages;
    Clock::time_point start;
    if (!world.logIn("bob", &start)) return state.SkipWithError("login failed");
    if (!world.listener("bob").waitFor(expected, 0)) return state.SkipWithError("messages went missing");
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    world.logOut("bob");
  }
  state.counters["msg_per_s"] = static_cast<double>(state.iterations()) * kOfflineMessages / seconds;
}

// The store alone: 10,000 received rows in pages of the server's size, one transaction each.
void BM_StoreInsert(benchmark::State& state) {
  ScratchFolder scratch(state.range(0) == 1);
  const std::string work = scratch.sub("store");
  auto paths = std::make_shared<tenvik::XQPathUtil>(work, "", "");
  auto options = std::make_shared<tenvik::XQChatConfigs>(work, work, "org#app", "", 0);
  auto config = std::make_shared<tenvik::XQConfigManager>(nullptr, paths, nullptr);
  config->updateChatConfigs(options);
  config->userName() = "bob";
  auto store = std::make_shared<tenvik::XQDatabase>(paths);
  store->setConfigManager(config);
  if (!store->openEncrypt("bob", "0A0B0C0D-1111-2222-3333-444455556666")) return state.SkipWithError("no store");
  uint64_t nextId = 7'000'000'000'000'000'000ULL;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int done = 0; done < kOfflineMessages; done += static_cast<int>(kServerPage)) {
      tenvik::XQDatabase::MessageList page;
      for (size_t i = 0; i < kServerPage; ++i) {
        auto message = XQMessage::createReceiveMessage(
            "alice", "bob", std::make_shared<tenvik::XQTextMessageBody>("message " + std::to_string(nextId)),
            XQMessage::SINGLE, std::to_string(nextId));
        ++nextId;
        message->setConversationId("alice");
        page.push_back(message);
      }
      if (!store->insertMessages(page, true)) return state.SkipWithError("insert failed");
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  state.counters["msg_per_s"] = static_cast<double>(state.iterations()) * kOfflineMessages / seconds;
  store->setConfigManager(nullptr);
}

// Subject beside anchor: each disk line runs right after its tmpfs line.
BENCHMARK(BM_Exchange)->ArgName("tmpfs")->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Send)->ArgName("tmpfs")->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreInsert)->ArgName("tmpfs")->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfflineSync)->ArgName("tmpfs")->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
