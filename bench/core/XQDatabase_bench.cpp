// The local store with a conversation of 10,000 messages: storing it in one batch, storing
// messages one by one, and paging through it from the newest message back to the oldest, on the
// plain (argument 0) and the encrypted (argument 1) database.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQDatabase.h"

namespace {

using tenvik::XQDatabase;
using tenvik::XQMessage;

constexpr int kConversationSize = 10000;
constexpr int kPageSize = 20;

// A store of one user over a fresh work folder, removed when it goes.
class BenchStore {
 public:
  explicit BenchStore(bool encrypted) {
    std::string pattern = (std::filesystem::temp_directory_path() / "xq_store_bench_XXXXXX").string();
    mWork = mkdtemp(pattern.data());
    tenvik::XQLog::getInstance(0)->setLogPath(mWork);
    tenvik::XQLog::getInstance(0)->setLogLevel(tenvik::XQLog::XQLOG_LEVEL_NO_DEBUG);
    auto paths = std::make_shared<tenvik::XQPathUtil>(mWork, "", "");
    auto options = std::make_shared<tenvik::XQChatConfigs>(mWork, mWork, "org#app", "", 0);
    mConfig = std::make_shared<tenvik::XQConfigManager>(nullptr, paths, nullptr);
    mConfig->updateChatConfigs(options);
    store = std::make_shared<XQDatabase>(paths);
    store->setConfigManager(mConfig);
    if (!store->open("bench", "0A0B0C0D-1111-2222-3333-444455556666", encrypted)) std::abort();
  }
  ~BenchStore() {
    store->setConfigManager(nullptr);
    store.reset();
    tenvik::XQLog::getInstance(0)->flush();
    std::filesystem::remove_all(mWork);
  }

  std::shared_ptr<XQDatabase> store;

 private:
  std::string mWork;
  std::shared_ptr<tenvik::XQConfigManager> mConfig;
};

XQDatabase::MessageList conversation(int count, int firstId = 0) {
  XQDatabase::MessageList messages;
  messages.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(1000000 + firstId + i);
    auto message = XQMessage::createReceiveMessage(
        "bob", "bench", std::make_shared<tenvik::XQTextMessageBody>("message number " + id + " of the conversation"),
        XQMessage::SINGLE, id);
    message->setTimestamp(1700000000000LL + (firstId + i) * 1000LL);
    messages.push_back(std::move(message));
  }
  return messages;
}

void BM_InsertConversationInOneBatch(benchmark::State& state) {
  const XQDatabase::MessageList messages = conversation(kConversationSize);
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchStore>(state.range(0) != 0);
    state.ResumeTiming();
    if (!bench->store->insertMessages(messages, false)) state.SkipWithError("insert failed");
    state.PauseTiming();
    bench.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kConversationSize);
}
BENCHMARK(BM_InsertConversationInOneBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Each message alone, as messaging stores a message it sends or receives: one commit each.
void BM_InsertMessagesOneByOne(benchmark::State& state) {
  BenchStore bench(state.range(0) != 0);
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const XQDatabase::MessageList one = conversation(1, next++);
    state.ResumeTiming();
    if (!bench.store->insertMessage(one.front(), true)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMessagesOneByOne)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Pages of 20 from the newest message back to the oldest, each started from the oldest message
// of the page before, as the conversation object pages its history. No message stays alive
// between runs, so every row is decoded.
void BM_PageWholeConversation(benchmark::State& state) {
  BenchStore bench(state.range(0) != 0);
  if (!bench.store->insertMessages(conversation(kConversationSize), false)) std::abort();
  int64_t pages = 0;
  for (auto _ : state) {
    std::string start;
    size_t seen = 0;
    for (;;) {
      const XQDatabase::MessageList page =
          bench.store->loadMoreConversationMessages("bob", start, kPageSize, tenvik::XQConversation::UP, false);
      if (page.empty()) break;
      seen += page.size();
      start = page.front()->msgId();
      ++pages;
    }
    bench.store->clearMessageCache();
    if (seen != kConversationSize) state.SkipWithError("pages missed messages");
  }
  state.SetItemsProcessed(state.iterations() * kConversationSize);
  state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PageWholeConversation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
