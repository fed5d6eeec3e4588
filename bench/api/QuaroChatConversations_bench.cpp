// The list of local conversations through the public chat manager beside the same list from the
// core chat manager, in one run over one store of 10,000 conversations made through the chat
// manager, for one user logged in against the loopback chat service: the difference is what the
// public layer adds (the login test and one conversation object per conversation).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/client/QuaroChatClientAccess.h"
#include "api/client/QuaroChatClientImpl.h"
#include "quarochat/QuaroChat.h"
#include "src/chat/XQChatManager.h"
#include "src/client/XQChatClient.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/store/XQDatabase.h"
#include "tests/support/LoopbackChatService.h"

namespace quarochat::test {

// Reaches the core client of a public client, as the library's own tests do.
class QuaroChatClientPeer {
 public:
  static bool withCore(QuaroChatClient& client, const std::function<void(tenvik::XQChatClient&)>& call) {
    return QuaroChatClientAccess::impl(client)->withCore(call);
  }
};

}  // namespace quarochat::test

namespace {

using quarochat::test::QuaroChatClientPeer;

constexpr int kBenchConversations = 10000;

// One logged-in user over a store of kBenchConversations conversations, made once for the run.
class ConversationsBenchWorld {
 public:
  static ConversationsBenchWorld& get() {
    if (!sWorld) sWorld.reset(new ConversationsBenchWorld());
    return *sWorld;
  }
  // Ends the client and the service while the library's own statics still live.
  static void end() { sWorld.reset(); }
  ~ConversationsBenchWorld() {
    mClient->shutdown();
    mClient.reset();
    mService.stop();
    std::error_code error;
    std::filesystem::remove_all(mWork, error);
  }

  quarochat::QuaroChatClient& client() { return *mClient; }
  std::shared_ptr<quarochat::IQuaroChatManager> manager() { return mClient->chatManager().value(); }

 private:
  ConversationsBenchWorld() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarochat_conversations_bench_XXXXXX").string();
    mWork = mkdtemp(pattern.data());
    mService.addUser("bench", "bench-password");
    if (!mService.start()) std::abort();
    mClient = std::make_unique<quarochat::QuaroChatClient>();
    const auto refused = mClient->initializeSDKWithOptions(quarochat::QuaroChatOptions::optionsWithAppkey("org#app")
                                                               .setWorkPath(mWork)
                                                               .setEnableDnsConfig(false)
                                                               .setChatServer("127.0.0.1")
                                                               .setChatPort(mService.chatPort())
                                                               .setRestServer(mService.restUrl())
                                                               .setUsingHttpsOnly(false)
                                                               .setIsAutoLogin(false));
    if (refused || !mClient->loginWithUsername("bench", "bench-password").hasValue()) std::abort();
    // Made as the chat manager makes a conversation it is asked for: stored and cached.
    auto manager = mClient->chatManager().value();
    for (int c = 0; c < kBenchConversations; ++c) {
      if (!manager->getConversation("user" + std::to_string(c), quarochat::QuaroChatConversationType::Chat, true)) {
        std::abort();
      }
    }
  }

  std::string mWork;
  tenvik::test::LoopbackChatService mService;
  std::unique_ptr<quarochat::QuaroChatClient> mClient;
  static std::unique_ptr<ConversationsBenchWorld> sWorld;
};

std::unique_ptr<ConversationsBenchWorld> ConversationsBenchWorld::sWorld;

// The anchor: the core chat manager's cached list.
void BM_CoreGetConversations(benchmark::State& state) {
  auto& world = ConversationsBenchWorld::get();
  size_t count = 0;
  for (auto _ : state) {
    QuaroChatClientPeer::withCore(world.client(), [&](tenvik::XQChatClient& core) {
      auto list = core.getChatManager()->getConversations(false);
      count = list.size();
      benchmark::DoNotOptimize(list);
    });
  }
  if (count != kBenchConversations) state.SkipWithError(("the core listed " + std::to_string(count) + " conversations").c_str());
  state.SetItemsProcessed(state.iterations() * kBenchConversations);
}
BENCHMARK(BM_CoreGetConversations)->Unit(benchmark::kMillisecond);

// The subject: the same list through the public chat manager.
void BM_ApiGetAllConversations(benchmark::State& state) {
  auto manager = ConversationsBenchWorld::get().manager();
  size_t count = 0;
  for (auto _ : state) {
    auto list = manager->getAllConversations();
    count = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  if (count != kBenchConversations) state.SkipWithError(("the API listed " + std::to_string(count) + " conversations").c_str());
  state.SetItemsProcessed(state.iterations() * kBenchConversations);
}
BENCHMARK(BM_ApiGetAllConversations)->Unit(benchmark::kMillisecond);

}  // namespace

// The benchmarks' main, which ends the world before the process's statics go.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ConversationsBenchWorld::end();
  return 0;
}
