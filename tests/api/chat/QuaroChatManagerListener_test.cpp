// The chat manager's bridge: each core event reaches registered delegates as public objects on
// their own queues (pin and reaction events by way of the main queue), empty parts of events are
// dropped, and local-notification commands go to the local-notification manager only.
#include "api/chat/QuaroChatManagerListener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/platform/IQuaroChatLocalNotificationManager.h"
#include "foundation/XQError.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQGroupReadAck.h"
#include "src/message/XQMessage.h"
#include "src/message/XQMessageReactionChange.h"
#include "src/message/XQTextMessageBody.h"
#include "src/store/XQConversation.h"

namespace quaro {

using namespace quarochat;
namespace {

using tenvik::XQMessage;
using xqsdk::QuaroChatManagerListener;

// Builds a core message from alice to bob under a fixed id, so a test can recognise it after
// wrapping. Without a body it gets the text "hi"; the command tests pass their own body instead.
std::shared_ptr<XQMessage> coreMessage(const std::string& id, std::shared_ptr<tenvik::XQMessageBody> body = nullptr) {
  auto message = XQMessage::createSendMessage(
      "alice", "bob", body ? std::move(body) : std::make_shared<tenvik::XQTextMessageBody>("hi"), XQMessage::SINGLE);
  message->setMsgId(id);
  return message;
}

// Dereferences the entries without a null check, so it also relies on the rule under test: an
// empty entry must be gone before a list reaches a delegate or the notification manager.
std::vector<std::string> messageIds(const QuaroChatManagerDelegate::MessageList& messages) {
  std::vector<std::string> result;
  for (const auto& message : messages) result.push_back(message->messageId());
  return result;
}

// One delegate call: its name, the message messageIds or texts it carried, and the queue it ran on.
struct Call {
  std::string name;
  std::vector<std::string> values;
  // Taken at the moment of the call, on the thread that runs the delegate method; it cannot be
  // worked out later from the recording.
  bool onMainQueue = false;
};

// Records every call; the recording is read after the queues have been drained.
class Recorder : public QuaroChatManagerDelegate {
 public:
  void messagesDidReceive(const MessageList& messages) override { record("received", messageIds(messages)); }
  void cmdMessagesDidReceive(const MessageList& messages) override { record("cmd", messageIds(messages)); }
  void messagesDidRead(const MessageList& messages) override { record("read", messageIds(messages)); }
  void messagesDidDeliver(const MessageList& messages) override { record("delivered", messageIds(messages)); }
  void messageStatusDidChange(const std::shared_ptr<QuaroChatMessage>& message,
                              const std::optional<QuaroChatError>& error) override {
    record("status", {message->messageId(), errorText(error)});
  }
  void messageAttachmentStatusDidChange(const std::shared_ptr<QuaroChatMessage>& message,
                                        const std::optional<QuaroChatError>& error) override {
    record("attachment", {message->messageId(), errorText(error)});
  }
  void onMessageContentChanged(const std::shared_ptr<QuaroChatMessage>& message, const std::string& operatorId,
                               uint64_t operationTime) override {
    record("content", {message->messageId(), operatorId, std::to_string(operationTime)});
  }
  void groupMessageDidRead(const std::shared_ptr<QuaroChatMessage>& message,
                           const std::vector<QuaroChatGroupMessageAck>& acks) override {
    // The first value is the id of the message handed over, followed by one slash-joined string
    // per receipt. The readAckId comes last, so an empty one leaves a trailing slash, as in
    // "g1/u1/seen/1/101/".
    std::vector<std::string> values = {message->messageId()};
    for (const auto& ack : acks) {
      values.push_back(ack.messageId + "/" + ack.from + "/" + ack.content + "/" + std::to_string(ack.readCount) +
                       "/" + std::to_string(ack.timestamp) + "/" + ack.readAckId);
    }
    record("groupRead", values);
  }
  void messagesInfoDidRecall(const std::vector<std::shared_ptr<QuaroChatRecallMessageInfo>>& infos) override {
    std::vector<std::string> values;
    for (const auto& info : infos) {
      values.push_back(info->recallBy() + "/" + info->recallMessageId() + "/" + info->ext() + "/" +
                       (info->recallMessage() ? info->recallMessage()->messageId() : "<none>") + "/" +
                       info->conversationId());
    }
    record("recall", values);
  }
  void onConversationRead(const std::string& from, const std::string& to) override {
    record("conversationRead", {from, to});
  }
  void conversationListDidUpdate(const std::vector<std::shared_ptr<QuaroChatConversation>>& conversations) override {
    std::vector<std::string> values;
    // Each entry is a wrapped conversation; empty core entries never reach the delegate.
    for (const auto& conversation : conversations) values.push_back(conversation ? "conversation" : "<null>");
    record("conversations", values);
  }
  void groupMessageAckHasChanged() override { record("groupAcksChanged", {}); }
  void onMessagePinChanged(const std::string& messageId, const std::string& conversationId,
                           QuaroChatMessagePinOperation operation,
                           const std::shared_ptr<QuaroChatMessagePinInfo>& pinInfo) override {
    // The operation is stored as its number, so values[2] is "0" or "1". The pin info is read
    // without a check: a pin event is expected to bring one.
    record("pin", {messageId, conversationId, std::to_string(static_cast<int>(operation)), pinInfo->operatorId(),
                   std::to_string(pinInfo->pinTime())});
  }
  void messageReactionDidChange(const std::vector<std::shared_ptr<QuaroChatMessageReactionChange>>& changes) override {
    std::vector<std::string> values;
    for (const auto& change : changes) values.push_back(change->messageId());
    record("reactions", values);
  }

  // Moves the recording out and leaves an empty one, so a later take() returns only what was
  // recorded after this one. Tests use this to check several events in turn on the same recorder.
  std::vector<Call> take() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mCalls, {});
  }

 private:
  // Tells an absent error from a present one: no error gives "<no error>", while code 300 with the
  // text "lost" gives "300 lost".
  static std::string errorText(const std::optional<QuaroChatError>& error) {
    return error ? std::to_string(error->rawCode()) + " " + error->errorDescription() : "<no error>";
  }
  // Has to be called from inside the delegate method itself, since it asks whether the main queue
  // is the current one. The lock is needed because the queues write here while the test's thread
  // reads through take().
  void record(std::string name, std::vector<std::string> values) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back({std::move(name), std::move(values), QuaroChatDispatchQueue::mainQueue()->isCurrent()});
  }

  std::mutex mMutex;
  std::vector<Call> mCalls;
};

// Stands in for the local-notification manager and keeps one entry per call, so a test can tell
// one call with two commands from two calls with one command each.
class NotificationSink : public IQuaroChatLocalNotificationManager {
 public:
  void analyzeCmdMessage(const std::vector<std::shared_ptr<QuaroChatMessage>>& messages) override {
    std::lock_guard<std::mutex> lock(mutex);
    batches.push_back(messageIds(messages));
  }
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
};

class ChatListenerTest : public ::testing::Test {
 protected:
  // The recorder gets a queue of its own rather than the main one, which is what makes onMainQueue
  // a meaningful check.
  void SetUp() override { listener.addDelegate(recorder, queue); }

  // The calls made so far: the main queue runs its hops first, then the delegate queue drains.
  std::vector<Call> calls() {
    // An empty sync returns once the work queued before it has run. The third one is for delegates
    // registered without a queue: a hop that ran during the first sync puts their calls on the
    // main queue again, behind that sync.
    QuaroChatDispatchQueue::mainQueue()->sync({});
    queue->sync({});
    QuaroChatDispatchQueue::mainQueue()->sync({});
    return recorder->take();
  }
  // The single call made so far, or a failure.
  Call only() {
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one. With no call an empty Call comes back, so the caller's checks
    // fail instead of reading past the end.
    std::vector<Call> made = calls();
    EXPECT_EQ(made.size(), 1u);
    return made.empty() ? Call{} : made.front();
  }

  // Members are destroyed in reverse order, so the listener goes first, while the recorder and the
  // queue it delivers to still exist.
  std::shared_ptr<QuaroChatDispatchQueue> queue = std::make_shared<QuaroChatDispatchQueue>("delegate");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  QuaroChatManagerListener listener;
};

TEST_F(ChatListenerTest, MessageListsArriveWrappedWithoutEmptyEntries) {
  using Event = void (QuaroChatManagerListener::*)(const tenvik::XQChatManagerListener::MessageList&);
  // The four events share one signature, so a table of member pointers puts them through the same
  // three inputs: an empty list, a list with only a null, and a mixed list.
  const std::vector<std::pair<Event, std::string>> events = {
      {&QuaroChatManagerListener::onReceiveMessages, "received"},
      {&QuaroChatManagerListener::onReceiveCmdMessages, "cmd"},
      {&QuaroChatManagerListener::onReceiveHasReadAcks, "read"},
      {&QuaroChatManagerListener::onReceiveHasDeliveredAcks, "delivered"},
  };
  for (const auto& [event, name] : events) {
    (listener.*event)({});
    EXPECT_TRUE(calls().empty()) << name;
    (listener.*event)({nullptr});
    // A list that holds just a null is not an empty list: the null is dropped, but the event still
    // goes out once, with no messages. The empty list above makes no call at all.
    Call call = only();
    EXPECT_EQ(call.name, name);
    EXPECT_TRUE(call.values.empty()) << name;
    (listener.*event)({coreMessage("m1"), nullptr, coreMessage("m2")});
    call = only();
    EXPECT_EQ(call.values, (std::vector<std::string>{"m1", "m2"})) << name;
    EXPECT_FALSE(call.onMainQueue);
  }
}

TEST_F(ChatListenerTest, SingleMessageEventsCarryTheCoreErrorAsGiven) {
  // Without a message there is nothing to report on, so these three events are dropped, even the
  // one that carries a real error.
  listener.onMessageStatusChanged(nullptr, std::make_shared<tenvik::XQError>(300, "lost"));
  listener.onMessageAttachmentsStatusChanged(nullptr, nullptr);
  listener.onMessageContentChanged(nullptr, "op", 5);
  EXPECT_TRUE(calls().empty());

  // An error object with code 0 means success and reaches the delegate as no error, just like the
  // null error pointer given for m3 below.
  listener.onMessageStatusChanged(coreMessage("m1"), std::make_shared<tenvik::XQError>(0, ""));
  listener.onMessageStatusChanged(coreMessage("m2"), std::make_shared<tenvik::XQError>(300, "lost"));
  listener.onMessageAttachmentsStatusChanged(coreMessage("m3"), nullptr);
  // The time is larger than 32 bits can hold (4294967295), so a narrowing anywhere on the way
  // would change the digits compared below.
  listener.onMessageContentChanged(coreMessage("m4"), "editor", 1234567890123ull);
  const std::vector<Call> made = calls();
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0].values, (std::vector<std::string>{"m1", "<no error>"}));
  EXPECT_EQ(made[1].values, (std::vector<std::string>{"m2", "300 lost"}));
  EXPECT_EQ(made[2].name, "attachment");
  EXPECT_EQ(made[2].values, (std::vector<std::string>{"m3", "<no error>"}));
  EXPECT_EQ(made[3].values, (std::vector<std::string>{"m4", "editor", "1234567890123"}));
}

TEST_F(ChatListenerTest, GroupReceiptsOfOneMessageShareOneWrapper) {
  listener.onReceiveReadAcksForGroupMessage({});
  // Unlike the message lists, a receipt list with only a null makes no call: there is no receipt
  // left to take the message from.
  listener.onReceiveReadAcksForGroupMessage({nullptr});
  EXPECT_TRUE(calls().empty());

  auto first = coreMessage("g1");
  auto second = coreMessage("g2");
  // Makes a receipt whose timestamp follows from its count, 100 + 2 = 102 for u2, so swapped
  // fields would show. The meta id is filled in on purpose, to prove that it does not turn up in
  // readAckId.
  const auto ack = [](std::shared_ptr<XQMessage> message, const std::string& from, int count) {
    auto record = std::make_shared<tenvik::XQGroupReadAck>();
    record->mMetaId = "meta-" + from;
    record->mMessage = std::move(message);
    record->mFrom = from;
    record->mContent = "seen";
    record->mCount = count;
    record->mTimestamp = 100 + count;
    return record;
  };
  // Receipts of two different messages with a null between them still make a single call, with
  // three receipts in the order given.
  listener.onReceiveReadAcksForGroupMessage({ack(first, "u1", 1), nullptr, ack(first, "u2", 2), ack(second, "u3", 1)});
  const Call call = only();
  EXPECT_EQ(call.name, "groupRead");
  // The message is the last receipt's; the receipt's own id is not handed on.
  EXPECT_EQ(call.values, (std::vector<std::string>{"g2", "g1/u1/seen/1/101/", "g1/u2/seen/2/102/",
                                                   "g2/u3/seen/1/101/"}));
}

TEST_F(ChatListenerTest, RecallNoticesAndConversationEvents) {
  listener.onReceiveRecallMessages({});
  // A conversation receipt needs both sides; with either name empty it is dropped.
  listener.onReceiveReadAckForConversation("", "bob");
  listener.onReceiveReadAckForConversation("alice", "");
  EXPECT_TRUE(calls().empty());

  listener.onReceiveRecallMessages({{"alice", "m1", "why", coreMessage("m1"), "bob"},
                                    {"carol", "m2", "", nullptr, "group1"}});
  listener.onReceiveReadAckForConversation("alice", "bob");
  listener.onUpdateConversationList({});
  // The null beside the real conversation has to be filtered out; the recorder would write it down
  // as "<null>".
  listener.onUpdateConversationList(
      {std::make_shared<tenvik::XQConversation>("Bob", tenvik::XQConversation::CHAT, nullptr, ""), nullptr});
  listener.onUpdateGroupAcks();
  const std::vector<Call> made = calls();
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[0].values, (std::vector<std::string>{"alice/m1/why/m1/bob", "carol/m2//<none>/group1"}));
  EXPECT_EQ(made[1].values, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(made[2].name, "conversations");  // an empty list is still news
  EXPECT_TRUE(made[2].values.empty());
  EXPECT_EQ(std::count(made[3].values.begin(), made[3].values.end(), "<null>"), 0);
  EXPECT_EQ(made[4].name, "groupAcksChanged");

  // A missing core message still gives a usable info object with empty fields, not a null pointer.
  auto info = QuaroChatCoreAccess::recallInfoWithCoreMessage(nullptr);
  EXPECT_EQ(info->recallBy(), "");
  info->setRecallMessage(QuaroChatCoreAccess::initWithCoreMessage(coreMessage("kept")));
  // Setting a null message is ignored, so the one set before stays in place.
  info->setRecallMessage(nullptr);
  EXPECT_EQ(info->recallMessage()->messageId(), "kept");
}

TEST_F(ChatListenerTest, LocalNotificationCommandsGoToTheNotificationManagerOnly) {
  auto sink = std::make_shared<NotificationSink>();
  // The manager is shared by the whole process, so it has to be cleared again before the test
  // ends, or later tests would still reach this sink.
  IQuaroChatLocalNotificationManager::setSharedManager(sink);
  const auto command = [](const std::string& id, const std::string& action) {
    return coreMessage(id, std::make_shared<tenvik::XQCmdMessageBody>(action));
  };
  listener.onReceivePrivateMessages({});
  listener.onReceivePrivateMessages({command("c1", "other"), coreMessage("t1")});
  // The action decides, message by message: the null and the text t2 are skipped, and c2 and c3
  // arrive together in one call. The two lists before, which hold no such command, cause no call,
  // not even an empty one.
  listener.onReceivePrivateMessages({command("c2", "xq_custom_notification"), nullptr, coreMessage("t2"),
                                     command("c3", "xq_custom_notification")});
  IQuaroChatLocalNotificationManager::setSharedManager(nullptr);
  // Without a notification manager such commands are dropped.
  listener.onReceivePrivateMessages({command("c4", "xq_custom_notification")});
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(sink->batches, (std::vector<std::vector<std::string>>{{"c2", "c3"}}));
}

TEST_F(ChatListenerTest, PinAndReactionEventsTravelByWayOfTheMainQueue) {
  auto onMain = std::make_shared<Recorder>();
  listener.addDelegate(onMain, nullptr);  // no queue: the main queue

  // The main queue waits until every event is in, so the order on it is known.
  std::promise<void> release;
  // The task refers to the local promise, so release must be set before calls() waits on the main
  // queue, or the test would hang. That wait also ensures the task is over before the promise goes
  // out of scope.
  QuaroChatDispatchQueue::mainQueue()->async([&] { release.get_future().wait(); });
  // The bool becomes an operation number: false arrives as 1 here, and true as 0 at the end of the
  // test.
  listener.onMessagePinChanged("m1", "bob", false, "admin", 99);
  auto change = std::make_shared<tenvik::XQMessageReactionChange>();
  change->setMessageId("m2");
  listener.messageReactionDidChange({change, nullptr});
  listener.messageReactionDidChange({});
  // Raised last but delivered first on the main queue. While held, that queue has the pin hop, two
  // reaction hops and then this delivery; the hops add their own deliveries behind it when they
  // run.
  listener.onReceiveMessages({coreMessage("m3")});
  release.set_value();

  // The received messages go out at once, the others once their hop has run: order by name.
  std::vector<Call> made = calls();
  ASSERT_EQ(made.size(), 4u);
  std::sort(made.begin(), made.end(), [](const Call& a, const Call& b) { return a.name < b.name; });
  EXPECT_EQ(made[0].name, "pin");
  EXPECT_EQ(made[0].values, (std::vector<std::string>{"m1", "bob", "1", "admin", "99"}));
  EXPECT_EQ(made[1].name, "reactions");
  EXPECT_EQ(made[2].name, "reactions");
  // In order among themselves; an empty list is sent too.
  EXPECT_EQ(made[1].values, (std::vector<std::string>{"m2"}));
  EXPECT_TRUE(made[2].values.empty());
  EXPECT_EQ(made[3].name, "received");
  // calls() empties only the fixture's recorder, so this one is read separately. It got the same
  // four events, all of them on the main queue.
  const std::vector<Call> main = onMain->take();
  ASSERT_EQ(main.size(), 4u);
  for (const Call& call : main) EXPECT_TRUE(call.onMainQueue) << call.name;
  EXPECT_EQ(main[0].name, "received");  // queued before any hop could run

  listener.onMessagePinChanged("m1", "bob", true, "admin", 100);
  EXPECT_EQ(only().values[2], "0");
}

TEST_F(ChatListenerTest, RemovedDelegatesAndGoneListenersDeliverNothing) {
  // Null delegates are ignored on removal and on registration; the event raised below would
  // otherwise run into the null one.
  listener.removeDelegate(nullptr);
  listener.addDelegate(nullptr, queue);
  listener.removeDelegate(recorder.get());
  listener.onReceiveMessages({coreMessage("m1")});
  EXPECT_TRUE(calls().empty());

  auto other = std::make_unique<QuaroChatManagerListener>();
  other->addDelegate(recorder, queue);
  // Hold the main queue so the pin hop is still waiting when the listener goes away.
  std::promise<void> release;
  QuaroChatDispatchQueue::mainQueue()->async([&] { release.get_future().wait(); });
  other->onMessagePinChanged("m1", "bob", true, "admin", 1);
  // The recorder and its queue outlive the listener, so if the waiting hop still delivered, the
  // call would be recorded. None may come once the listener is gone.
  other.reset();
  release.set_value();
  EXPECT_TRUE(calls().empty());
}

// A delegate may change the registrations from inside its event: it is not called again once it
// removed itself, and the delegate it added gets the next event.
TEST_F(ChatListenerTest, ADelegateMayChangeTheRegistrationsInsideItsEvent) {
  class SelfRemover : public Recorder {
   public:
    void onConversationRead(const std::string& from, const std::string& to) override {
      // Recorded before the removal, so the first event counts. Both registration calls then run
      // on the delegate queue, in the middle of a delivery, so the listener has to accept changes
      // there.
      Recorder::onConversationRead(from, to);
      listener->removeDelegate(this);
      listener->addDelegate(successor, queue);
    }
    // Points at the fixture's listener without owning it, and has to be set before the first
    // event.
    QuaroChatManagerListener* listener = nullptr;
    std::shared_ptr<Recorder> successor;
    std::shared_ptr<QuaroChatDispatchQueue> queue;
  };
  // SetUp registered the recorder already. Left in place it would also hear the first event, and
  // the count of one at the end would not show that it was added from inside that event.
  listener.removeDelegate(recorder.get());
  auto remover = std::make_shared<SelfRemover>();
  remover->listener = &listener;
  remover->successor = recorder;
  remover->queue = queue;
  listener.addDelegate(remover, queue);

  listener.onReceiveReadAckForConversation("alice", "bob");
  queue->sync({});  // the remover has run its first event
  // Raised only after the queue has drained, so the registrations have changed by now.
  // Conversation receipts do not pass through the main queue, so draining the delegate queue is
  // enough.
  listener.onReceiveReadAckForConversation("carol", "bob");
  queue->sync({});

  std::vector<Call> first = remover->take();
  ASSERT_EQ(first.size(), 1u);  // removed from inside its first event: not called again
  EXPECT_EQ(first[0].values, (std::vector<std::string>{"alice", "bob"}));
  std::vector<Call> later = recorder->take();
  ASSERT_EQ(later.size(), 1u);  // added from inside the first event: gets the second
  EXPECT_EQ(later[0].values, (std::vector<std::string>{"carol", "bob"}));
}

}  // namespace
}  // namespace quaro
