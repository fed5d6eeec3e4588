// Messages per second from the core's chat listener interface to the host: through the chat
// manager's bridge to 1, 4 and 16 no-op delegates, beside a direct core listener that does
// nothing, in the same run. The "inline" family hands every delegate call to a host executor that
// runs it at once (the bridge's own cost: wrapping, fan-out, queue hand-over); the "main queue"
// family delivers on the library's main-queue thread and each run waits until every delegate has
// had every message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "api/chat/QuaroChatManagerListener.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "src/chat/XQChatManagerListener.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"

namespace {

constexpr int kMessagesPerRun = 1000;

using CoreList = tenvik::XQChatManagerListener::MessageList;

std::vector<CoreList> benchMessages() {
  std::vector<CoreList> events;
  events.reserve(kMessagesPerRun);
  for (int i = 0; i < kMessagesPerRun; ++i) {
    auto message = tenvik::XQMessage::createSendMessage(
        "bob", "alice", std::make_shared<tenvik::XQTextMessageBody>("message " + std::to_string(i)),
        tenvik::XQMessage::SINGLE);
    message->setMsgId(std::to_string(1000 + i));
    message->setMsgDirection(tenvik::XQMessage::RECEIVE);
    events.push_back({message});
  }
  return events;
}

// A core listener that only counts what it is told.
class DirectCoreListener final : public tenvik::XQChatManagerListener {
 public:
  void onReceiveMessages(const MessageList& messages) override { received += messages.size(); }
  void onReceiveCmdMessages(const MessageList&) override {}
  void onMessageStatusChanged(std::shared_ptr<tenvik::XQMessage>, std::shared_ptr<tenvik::XQError>) override {}
  void onMessageAttachmentsStatusChanged(std::shared_ptr<tenvik::XQMessage>, std::shared_ptr<tenvik::XQError>) override {}
  void onMessageContentChanged(std::shared_ptr<tenvik::XQMessage>, const std::string&, uint64_t) override {}
  void onReceiveHasReadAcks(const MessageList&) override {}
  void onReceiveReadAcksForGroupMessage(const std::vector<std::shared_ptr<tenvik::XQGroupReadAck>>&) override {}
  void onReceiveHasDeliveredAcks(const MessageList&) override {}
  void onReceiveRecallMessages(const std::vector<RecallRecord>&) override {}
  void onReceiveReadAckForConversation(const std::string&, const std::string&) override {}
  void onUpdateConversationList(const std::vector<std::shared_ptr<tenvik::XQConversation>>&) override {}
  void onUpdateGroupAcks() override {}
  void onReceivePrivateMessages(const MessageList&) override {}
  void onMessagePinChanged(const std::string&, const std::string&, bool, const std::string&, int64_t) override {}
  size_t received = 0;
};

// A host delegate that only counts, so a run can check that nothing was lost.
class NoOpDelegate final : public quarochat::QuaroChatManagerDelegate {
 public:
  explicit NoOpDelegate(std::atomic<int64_t>* delivered) : mDelivered(delivered) {}
  void messagesDidReceive(const MessageList& messages) override {
    mDelivered->fetch_add(static_cast<int64_t>(messages.size()), std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t>* mDelivered;
};

void BM_DirectCoreListener(benchmark::State& state) {
  const auto events = benchMessages();
  DirectCoreListener listener;
  tenvik::XQChatManagerListener& core = listener;
  for (auto _ : state) {
    for (const auto& event : events) core.onReceiveMessages(event);
  }
  benchmark::DoNotOptimize(listener.received);
  state.SetItemsProcessed(state.iterations() * kMessagesPerRun);
}
BENCHMARK(BM_DirectCoreListener);

void BM_BridgeToInlineDelegates(benchmark::State& state) {
  const auto events = benchMessages();
  xqsdk::QuaroChatManagerListener bridge;
  std::atomic<int64_t> delivered{0};
  auto inlineQueue = std::make_shared<quaro::QuaroChatDispatchQueue>(
      "bench.inline", [](quaro::QuaroChatDispatchQueue::Task task) { task(); });
  std::vector<std::shared_ptr<NoOpDelegate>> delegates;
  for (int i = 0; i < state.range(0); ++i) {
    delegates.push_back(std::make_shared<NoOpDelegate>(&delivered));
    bridge.addDelegate(delegates.back(), inlineQueue);
  }
  tenvik::XQChatManagerListener& core = bridge;
  for (auto _ : state) {
    for (const auto& event : events) core.onReceiveMessages(event);
  }
  if (delivered.load() != state.iterations() * kMessagesPerRun * state.range(0)) state.SkipWithError("lost messages");
  state.SetItemsProcessed(state.iterations() * kMessagesPerRun);
}
BENCHMARK(BM_BridgeToInlineDelegates)->Arg(1)->Arg(4)->Arg(16);

void BM_BridgeToMainQueueDelegates(benchmark::State& state) {
  const auto events = benchMessages();
  xqsdk::QuaroChatManagerListener bridge;
  std::atomic<int64_t> delivered{0};
  std::vector<std::shared_ptr<NoOpDelegate>> delegates;
  for (int i = 0; i < state.range(0); ++i) {
    delegates.push_back(std::make_shared<NoOpDelegate>(&delivered));
    bridge.addDelegate(delegates.back(), nullptr);  // the main queue
  }
  tenvik::XQChatManagerListener& core = bridge;
  int64_t expected = 0;
  for (auto _ : state) {
    expected += static_cast<int64_t>(kMessagesPerRun) * state.range(0);
    for (const auto& event : events) core.onReceiveMessages(event);
    // The run ends when the main queue has handed every message to every delegate.
    quaro::QuaroChatDispatchQueue::mainQueue()->sync([] {});
  }
  if (delivered.load() != expected) state.SkipWithError("lost messages");
  state.SetItemsProcessed(state.iterations() * kMessagesPerRun);
}
BENCHMARK(BM_BridgeToMainQueueDelegates)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace
