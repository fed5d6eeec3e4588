// Conversations and searches of the local store: loading a list of 1,000 conversations with
// their latest messages through the conversation manager (sorted, as the client shows it), and
// keyword searches over 10,000 stored messages, on the plain (argument 0) and the encrypted
// (argument 1) database.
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
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"

namespace {

using tenvik::XQConversation;
using tenvik::XQDatabase;
using tenvik::XQMessage;

constexpr int kConversations = 1000;
constexpr int kMessagesPerConversation = 10;
constexpr int kSearchedMessages = 10000;

// A store of one user over a fresh work folder, removed when it goes.
class Store {
 public:
  explicit Store(bool encrypted) {
    std::string pattern = (std::filesystem::temp_directory_path() / "xq_conversations_bench_XXXXXX").string();
    mWork = mkdtemp(pattern.data());
    tenvik::XQLog::getInstance(0)->setLogPath(mWork);
    tenvik::XQLog::getInstance(0)->setLogLevel(tenvik::XQLog::XQLOG_LEVEL_NO_DEBUG);
    auto paths = std::make_shared<tenvik::XQPathUtil>(mWork, "", "");
    auto options = std::make_shared<tenvik::XQChatConfigs>(mWork, mWork, "org#app", "", 0);
    mConfig = std::make_shared<tenvik::XQConfigManager>(nullptr, paths, nullptr);
    mConfig->updateChatConfigs(options);
    mConfig->userName() = "bench";
    store = std::make_shared<XQDatabase>(paths);
    store->setConfigManager(mConfig);
    if (!store->open("bench", "0A0B0C0D-1111-2222-3333-444455556666", encrypted)) std::abort();
  }
  ~Store() {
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

std::shared_ptr<XQMessage> message(const std::string& id, const std::string& conversation, long long time,
                                   const std::string& text) {
  auto result = XQMessage::createReceiveMessage(
      conversation, "bench", std::make_shared<tenvik::XQTextMessageBody>(text), XQMessage::SINGLE, id);
  result->setTimestamp(time);
  return result;
}

// 1,000 conversations of 10 messages each, every conversation's newest message its latest.
void fillConversations(XQDatabase& store) {
  XQDatabase::MessageList messages;
  std::vector<std::shared_ptr<XQConversation>> conversations;
  for (int c = 0; c < kConversations; ++c) {
    const std::string id = "user" + std::to_string(c);
    conversations.push_back(store.createConversation(id, XQConversation::CHAT, ""));
    for (int m = 0; m < kMessagesPerConversation; ++m) {
      messages.push_back(message(id + "-" + std::to_string(m), id, 1700000000000LL + c * 100 + m,
                                 "message " + std::to_string(m) + " of " + id));
    }
  }
  if (!store.insertConversations(conversations) || !store.insertMessages(messages, false)) std::abort();
  for (int c = 0; c < kConversations; ++c) {
    const std::string id = "user" + std::to_string(c);
    const size_t newest = static_cast<size_t>((c + 1) * kMessagesPerConversation - 1);
    store.updateLatestMsg(id, messages[newest]);
  }
}

// The first look-up of a fresh manager: every row and every latest message read, then sorted.
void BM_LoadConversationList(benchmark::State& state) {
  Store bench(state.range(0) != 0);
  fillConversations(*bench.store);
  tenvik::XQConversationManager manager(nullptr, bench.store);
  for (auto _ : state) {
    manager.clearCachedConversations();
    const auto list = manager.getConversations(true);
    if (list.size() != kConversations || !list.front()->latestMessage()) state.SkipWithError("list incomplete");
  }
  state.SetItemsProcessed(state.iterations() * kConversations);
}
BENCHMARK(BM_LoadConversationList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 10,000 messages of one conversation, one in a hundred holding the keyword.
void fillSearched(XQDatabase& store) {
  XQDatabase::MessageList messages;
  for (int m = 0; m < kSearchedMessages; ++m) {
    const std::string text = m % 100 == 0 ? "the Needle number " + std::to_string(m) : "hay " + std::to_string(m);
    messages.push_back(message("s" + std::to_string(m), "bob", 1700000000000LL + m, text));
  }
  if (!store.insertMessages(messages, false)) std::abort();
}

// The keyword search of text and custom messages: the oldest page of 20 of the 100 hits (about
// 2,000 rows looked at), in one conversation (second argument 1) and in all.
void BM_KeywordSearch(benchmark::State& state) {
  Store bench(state.range(0) != 0);
  fillSearched(*bench.store);
  const std::string conversation = state.range(1) != 0 ? "bob" : "";
  for (auto _ : state) {
    const auto page =
        bench.store->loadMoreConversationMessages(conversation, -1, "needle", 20, "", XQConversation::DOWN, false);
    if (page.size() != 20) state.SkipWithError("search missed messages");
    bench.store->clearMessageCache();
  }
  state.SetItemsProcessed(state.iterations() * kSearchedMessages);
}
BENCHMARK(BM_KeywordSearch)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMillisecond);

// A keyword that no message holds: every one of the 10,000 rows is looked at.
void BM_KeywordSearchWithoutHits(benchmark::State& state) {
  Store bench(state.range(0) != 0);
  fillSearched(*bench.store);
  for (auto _ : state) {
    const auto page =
        bench.store->loadMoreConversationMessages("bob", -1, "absent", 20, "", XQConversation::UP, false);
    if (!page.empty()) state.SkipWithError("search found a message");
  }
  state.SetItemsProcessed(state.iterations() * kSearchedMessages);
}
BENCHMARK(BM_KeywordSearchWithoutHits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same search over the content column.
void BM_ContentSearch(benchmark::State& state) {
  Store bench(state.range(0) != 0);
  fillSearched(*bench.store);
  for (auto _ : state) {
    const auto page = bench.store->loadMoreConversationMessages("bob", -1, "needle", 20, "", XQConversation::DOWN,
                                                                XQConversation::CONTENT, false);
    if (page.size() != 20) state.SkipWithError("search missed messages");
    bench.store->clearMessageCache();
  }
  state.SetItemsProcessed(state.iterations() * kSearchedMessages);
}
BENCHMARK(BM_ContentSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
