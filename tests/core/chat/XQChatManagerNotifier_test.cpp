// The messaging notifier on a real callback worker over a real store: which receiver hears of
// an outcome (the completion callback or the listeners), order and thread of delivery, the
// progress reporters, the listener set's order and changes during a walk, and the extra work of
// the received-messages and read-receipt notifications.
#include "src/chat/XQChatManagerNotifier.h"

#include <gtest/gtest.h>

#include "src/message/XQCallback.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQTextMessageBody.h"
#include "src/store/XQConversationManager.h"
#include "tests/core/chat/MessagingTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

// Drives the notifier with a real worker thread, store and conversation manager, while the chat
// manager, session and listener are recording doubles. Every notifier call that delivers something
// only queues it, so a test posts, calls settle() and then compares the recorded lines.
class NotifierTest : public StoreTest {
 protected:
  // The store is opened before the conversation manager is built over it, and the listener is
  // registered last, so each test starts with exactly one listener, whose lines() show what the
  // listeners' side heard.
  void SetUp() override {
    openPlain();
    conversations = std::make_shared<XQConversationManager>(nullptr, store);
    XQChatManagerNotifier::Services services;
    services.callbackThread = worker;
    // The chat manager and session go in as plain pointers to fixture members. They must outlive
    // the notifier, which TearDown ensures by resetting it while the members still exist.
    services.manager = &chat;
    services.session = &session;
    services.configManager = configManager;
    services.conversationManager = conversations;
    services.thumbnailQueue = thumbnails;
    notifier = std::make_unique<XQChatManagerNotifier>(services);
    notifier->addListener(&listener);
  }
  void TearDown() override {
    // Tasks still queued may use the notifier and its listeners, so the worker is emptied before
    // the notifier is destroyed.
    drain(*worker);
    notifier.reset();
  }
  // Runs everything posted so far, and what those tasks posted in turn (an outcome the callback
  // does not take posts the listeners' notification behind it).
  void settle() {
    // Each drain covers only what was queued before it, so the pair reaches one level of
    // reposting. A task whose follow-up posts yet another task would need a third drain.
    drain(*worker);
    drain(*worker);
  }
  // The id is written by reference from inside a task, so the drain must come before the return:
  // it makes the value ready and keeps the local alive until the task has run.
  std::thread::id workerThread() {
    std::thread::id id;
    worker->executeTask([&id] { id = std::this_thread::get_id(); });
    drain(*worker);
    return id;
  }
  // A callback whose functions record into |calls| and return |result|.
  std::shared_ptr<XQCallback> callback(bool result, std::vector<std::string>& calls) {
    // |result| is the answer to "did the callback take the outcome": true ends the matter there,
    // false passes it on to the listeners. |calls| is held by reference and must outlive the
    // callback's last run. Progress has no such answer, so |result| plays no part in it.
    return std::make_shared<XQCallback>(
        handle, [&calls, result] { calls.push_back("success"); return result; },
        [&calls, result](std::shared_ptr<XQError> error) {
          // The code becomes part of the recorded line, so error 403 reads "fail 403" and a wrong
          // error shows up in the comparison.
          calls.push_back("fail " + std::to_string(error->mErrorCode));
          return result;
        },
        [&calls](int percent) { calls.push_back("progress " + std::to_string(percent)); });
  }
  // Builds a single-chat message addressed to alice, the user these tests treat as logged in.
  // Without a body argument it gets the text "hi", which leads to no thumbnail work.
  static std::shared_ptr<XQMessage> received(const std::string& id, const std::string& from,
                                             std::shared_ptr<XQMessageBody> body = nullptr) {
    return XQMessage::createReceiveMessage(from, "alice", body ? body : std::make_shared<XQTextMessageBody>("hi"),
                                           XQMessage::SINGLE, id);
  }

  // A single thread runs the callback tasks one after another. The order checks and the gate used
  // by the ended-login tests both depend on that.
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> worker =
      std::make_shared<XQTaskQueue::XQTaskQueueThread>("CallbackTaskQueue");
  // Two workers: the test that parks one task on each of them counts on this number.
  std::shared_ptr<XQTaskQueue> thumbnails = XQTaskQueue::create(2, "DownloadThumbnailAttachmentsQueue");
  RecordingChatManager chat;
  RecordingSession session;
  RecordingListener listener{"a"};
  // Stays enabled for the whole test, so callbacks made by callback() do run. The case of a
  // vanished owner uses a handle of its own.
  XQCallbackObserverHandle handle;
  std::shared_ptr<XQConversationManager> conversations;
  std::unique_ptr<XQChatManagerNotifier> notifier;
};

// One row of the outcome table: what kind of callback is passed, which outcome is reported, and
// the exact lines expected on either side.
struct OutcomeCase {
  const char* name;
  // kNone passes a null callback, kTakes returns true, kDeclines returns false, and kOwnerGone is
  // a callback that exists but whose handle has been disabled.
  enum { kNone, kTakes, kDeclines, kOwnerGone } callback;
  bool failure;
  // Chooses the listeners' notice: "attachment ..." when true, "status ..." when false. The
  // callback gets the same call either way.
  bool attachment;
  std::vector<std::string> callbackCalls;
  std::vector<std::string> listenerLines;
};

class OutcomeTest : public NotifierTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, ListenersHearOnlyWhatTheCallbackDoesNotTake) {
  const OutcomeCase& c = GetParam();
  std::vector<std::string> calls;
  XQCallbackObserverHandle gone;
  std::shared_ptr<XQCallback> cb;
  if (c.callback == OutcomeCase::kTakes || c.callback == OutcomeCase::kDeclines) {
    cb = callback(c.callback == OutcomeCase::kTakes, calls);
  } else if (c.callback == OutcomeCase::kOwnerGone) {
    cb = std::make_shared<XQCallback>(gone, [&] { calls.push_back("success"); return true; },
                                      [&](std::shared_ptr<XQError>) { calls.push_back("fail"); return true; });
    // Disabled only after the callback was built on it, so the notifier receives a non-null
    // callback whose functions must not run. The outcome then goes to the listeners as if no
    // callback had been given.
    gone.disable();
  }
  auto message = received("m1", "bob");
  if (c.failure) {
    notifier->callbackError(cb, message, std::make_shared<XQError>(403), c.attachment);
  } else {
    notifier->callbackSuccess(cb, message, c.attachment);
  }
  // A declined outcome needs both drains: the first runs the callback, the second the listeners'
  // notice that its false answer posted.
  settle();
  EXPECT_EQ(calls, c.callbackCalls);
  EXPECT_EQ(listener.lines(), c.listenerLines);
}

// A listener line ends in the error code, with 0 for success: "attachment m1 403" is a failed
// download and "status m1 0" a successful send. In each row where the callback takes the outcome
// the listener list is empty. Where it declines, is missing or has lost its owner, exactly one
// line is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"TakenSuccess", OutcomeCase::kTakes, false, false, {"success"}, {}},
        OutcomeCase{"DeclinedSuccess", OutcomeCase::kDeclines, false, false, {"success"}, {"status m1 0"}},
        OutcomeCase{"OwnerGoneSuccess", OutcomeCase::kOwnerGone, false, false, {}, {"status m1 0"}},
        OutcomeCase{"NoCallbackSuccess", OutcomeCase::kNone, false, false, {}, {"status m1 0"}},
        OutcomeCase{"TakenDownloadFailure", OutcomeCase::kTakes, true, true, {"fail 403"}, {}},
        OutcomeCase{"DeclinedDownloadFailure", OutcomeCase::kDeclines, true, true, {"fail 403"}, {"attachment m1 403"}},
        OutcomeCase{"NoCallbackSendFailure", OutcomeCase::kNone, true, false, {}, {"status m1 403"}},
        OutcomeCase{"NoCallbackDownloadSuccess", OutcomeCase::kNone, false, true, {}, {"attachment m1 0"}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST_F(NotifierTest, ProgressOutcomeAndStatusArriveInPostingOrderOnTheCallbackThread) {
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  // Success returns false on purpose, so the same outcome also reaches the listener and one run
  // checks the threads of both receivers. The two vectors need no lock, as only worker tasks write
  // them and the test reads them after settle().
  auto cb = std::make_shared<XQCallback>(
      handle, [&] { calls.push_back("success"); threads.push_back(std::this_thread::get_id()); return false; },
      [&](std::shared_ptr<XQError>) { return false; },
      [&](int percent) {
        calls.push_back("progress " + std::to_string(percent));
        threads.push_back(std::this_thread::get_id());
      });
  auto message = received("m1", "bob");
  // The calls come from a thread that is neither the test's nor the worker's, so a notifier that
  // ran callbacks directly in the caller would record the wrong thread id.
  std::thread sender([&] {
    notifier->callbackProgress(cb, message, 10);
    notifier->callbackProgress(cb, message, 60);
    notifier->callbackSuccess(cb, message, false);
  });
  // All three calls must have been posted before settle() starts draining, or the drains could
  // pass ahead of them.
  sender.join();
  settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"progress 10", "progress 60", "success"}));
  EXPECT_EQ(listener.lines(), std::vector<std::string>{"status m1 0"});
  const auto callbackThread = workerThread();
  for (const auto& id : threads) EXPECT_EQ(id, callbackThread);
  for (const auto& id : listener.threads()) EXPECT_EQ(id, callbackThread);
  notifier->callbackProgress(nullptr, message, 70);  // no callback: dropped
  settle();
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(NotifierTest, TransferReportersSendEachNewPercentageOnce) {
  std::vector<std::string> calls;
  auto message = received("m1", "bob");
  // The reporters are given only the message, so the callback has to be reached through it.
  message->setCallback(callback(true, calls));
  auto upload = notifier->makeUploadProgress(message);
  // The arguments are total and transferred bytes: 512 of 1024 gives 50, the identical second call
  // adds nothing, and 1024 of 1024 gives 100. The call with total 0 in between is skipped, which
  // also avoids dividing by zero.
  upload(1024, 512);
  upload(1024, 512);
  upload(0, 0);  // no size known yet
  upload(1024, 1024);
  // 256 of 1024 would be 25 percent, yet the expected calls hold no "progress 25": the reporter
  // made with false does not pass this on to the callback.
  auto quiet = notifier->makeDownloadProgress(message, false);
  quiet(1024, 256);
  // This reporter takes a finished percentage instead of byte counts and does not filter repeats,
  // so 40 given twice is delivered twice.
  auto parts = notifier->makeUploadInPartsProgress(message);
  (*parts)(40);
  (*parts)(40);
  settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"progress 50", "progress 100", "progress 40", "progress 40"}));
  // The message itself keeps the last percentage, here the 40 from the upload in parts.
  EXPECT_EQ(message->progress(), 40.0f);
  auto fresh = notifier->makeDownloadProgress(message, true);  // a new transfer starts from -1
  // 0 of 1024 is 0 percent, which counts as new only because the reporter begins at -1. The 40
  // left on the message by the earlier transfer does not hold it back.
  fresh(1024, 0);
  settle();
  EXPECT_EQ(calls.back(), "progress 0");
}

TEST_F(NotifierTest, UploadInPartsCompletionFillsTheFileBody) {
  // The test keeps its own pointer to the body given to the message, so what the completion writes
  // through the message can be read from |file|.
  auto file = std::make_shared<XQFileMessageBody>("/f.bin", XQMessageBody::FILE);
  auto message = XQMessage::createSendMessage("alice", "bob", file, XQMessage::SINGLE);
  std::string secret = "s3";
  std::string remote = "https://h/o/a/chatfiles/9";
  (*notifier->makeUploadInPartsCompletion(message))(secret, remote);
  // There is no settle() before these checks: the completion fills in the body during the call and
  // not in a posted task.
  EXPECT_EQ(file->secretKey(), "s3");
  EXPECT_EQ(file->remotePath(), "https://h/o/a/chatfiles/9");
}

TEST_F(NotifierTest, ListenersAreCalledOnceEachInAddressOrderAndRemovalDuringAWalkHolds) {
  // An array is used because its elements have ascending addresses, which makes the expected order
  // certain. Two separate locals would give no such guarantee.
  RecordingListener pair[2] = {RecordingListener("low"), RecordingListener("high")};
  std::vector<std::string> order;
  // Takes out the fixture's listener so that the walk covers only the pair.
  notifier->removeListener(&listener);
  notifier->addListener(nullptr);  // refused: the walk would call through it
  for (auto& each : pair) {
    each.onCall = [&order, &each] { order.push_back(each.name); };
    notifier->addListener(&each);
    // The second registration of the same pointer must change nothing; otherwise each name would
    // appear twice in |order|.
    notifier->addListener(&each);
  }
  notifier->callbackConversationHasReadReceipts("bob", "alice");
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"low", "high"}));  // array order is address order

  // The first listener removes the second inside its call: the second is not called.
  order.clear();
  // Replaces the first listener's hook with one that changes the listener set from inside the
  // walk. The second listener may be gone by the time its turn comes, so a walk over a copy taken
  // beforehand must still check that an entry is registered.
  pair[0].onCall = [&] {
    order.push_back("low");
    notifier->removeListener(&pair[1]);
  };
  notifier->callbackConversationHasReadReceipts("bob", "alice");
  settle();
  EXPECT_EQ(order, std::vector<std::string>{"low"});
}

TEST_F(NotifierTest, ReceivedBatchUpdatesItsConversationThenReachesTheListeners) {
  auto first = received("r1", "bob");
  auto image = received("r2", "bob", std::make_shared<XQImageMessageBody>("/p.jpg", "/t.jpg"));
  // Makes sure the conversation found later was created by the batch and was not there before.
  ASSERT_EQ(conversations->getExistConversation("bob", XQConversation::CHAT), nullptr);
  notifier->callbackReceievedMessages({first, image}, false, false);
  settle();
  const auto conversation = conversations->getExistConversation("bob", XQConversation::CHAT);
  ASSERT_NE(conversation, nullptr);
  // Both messages count as unread, the image as well as the text.
  EXPECT_EQ(conversation->unreadMessagesCount(), 2);
  // The listeners are told once for the whole batch, so there is one line with both ids and not
  // one line per message.
  EXPECT_EQ(listener.lines(), std::vector<std::string>{"received r1 r2"});
  // The download runs on the thumbnail queue, which settle() does not drain, so its call has to be
  // waited for separately. Only r2 has an image; the text message r1 causes no download.
  ASSERT_TRUE(chat.waitForCalls(1));
  EXPECT_EQ(chat.calls(), std::vector<std::string>{"thumbnail r2 progress"});
}

// A logout and the same user's next login while the batch's round runs (here as the round asks
// whether an image is downloaded automatically): the thumbnail of a message the ended login
// received is not downloaded for the next one.
TEST_F(NotifierTest, AutomaticThumbnailStaysWithTheLoginTheBatchCameTo) {
  // Two steps stand for one logout and one login. The user is the same before and after, so only
  // the generation number shows that the login has changed. The hook runs while the round is under
  // way, after the batch was accepted for the old login.
  chat.onAutoDownloadAsked = [this] { session.generation += 2; };
  auto image = received("r2", "bob", std::make_shared<XQImageMessageBody>("/p.jpg", "/t.jpg"));
  notifier->callbackReceievedMessages({image}, false, false);
  settle();
  // One task per worker of the queue, each waiting for the other: both workers are past the
  // download's task once both have started.
  std::mutex mutex;
  std::condition_variable started;
  int running = 0;
  std::vector<std::shared_ptr<std::promise<void>>> ended;
  for (int i = 0; i < 2; ++i) {
    ended.push_back(std::make_shared<std::promise<void>>());
    // The tasks hold the mutex, the condition and the counter by reference, so the test must not
    // return before both have ended. Each promise is shared with its task and is fulfilled as the
    // task's last step, after the lock has been released.
    thumbnails->addTask([&, done = ended.back()] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++running;
        started.notify_all();
        // Waiting gives up the lock, which lets the other task in to raise |running| to 2. The
        // ten-second limit keeps the test from hanging if the second worker never comes.
        started.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; });
      }
      done->set_value();
    });
  }
  for (const auto& done : ended) done->get_future().wait();
  // The listeners still hear of the message; only the thumbnail download is dropped.
  EXPECT_EQ(listener.lines(), std::vector<std::string>{"received r2"});
  EXPECT_TRUE(chat.calls().empty());
}

// The first four flags are the input of a round, the last three the work expected from it: whether
// a conversation appears, whether the listeners hear, and how many thumbnails are fetched.
struct BatchCase {
  const char* name;
  bool roaming;
  bool ownSend;
  bool broadcast;
  bool autoTransfer;
  bool conversationMade;
  bool listenersTold;
  size_t thumbnailDownloads;
};

class BatchTest : public NotifierTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchTest, FlagsChooseTheWork) {
  const BatchCase& c = GetParam();
  options->isAutoTransferMessageAttachments = c.autoTransfer;
  auto image = received("r9", "carol", std::make_shared<XQImageMessageBody>("/p.jpg", "/t.jpg"));
  image->setBroadcast(c.broadcast);
  // Each case sends a single image message, so at most one listener line and one download can come
  // of it.
  notifier->callbackReceievedMessages({image}, c.roaming, c.ownSend);
  settle();
  EXPECT_EQ(conversations->getExistConversation("carol", XQConversation::CHAT) != nullptr, c.conversationMade);
  EXPECT_EQ(listener.lines().size(), c.listenersTold ? 1u : 0u);
  if (c.thumbnailDownloads > 0) {
    // Where a download is expected, it is waited for first, since settle() covers only the
    // callback worker.
    ASSERT_TRUE(chat.waitForCalls(c.thumbnailDownloads));
  }
  auto ended = std::make_shared<std::promise<void>>();
  thumbnails->addTask([ended] { ended->set_value(); });
  ended->get_future().wait();
  EXPECT_EQ(chat.calls().size(), c.thumbnailDownloads);
}

// Each row switches off different work. Roaming messages make a conversation and fetch the
// thumbnail without telling the listeners. Messages from the user's own send only reach the
// listeners. Broadcasts skip the conversation, and without automatic transfer just the thumbnail
// is left out.
INSTANTIATE_TEST_SUITE_P(Cases, BatchTest,
                         ::testing::Values(BatchCase{"Roaming", true, false, false, true, true, false, 1},
                                           BatchCase{"OwnSend", false, true, false, true, false, true, 0},
                                           BatchCase{"Broadcast", false, false, true, true, false, true, 1},
                                           BatchCase{"AutoTransferOff", false, false, false, false, true, true, 0}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

TEST_F(NotifierTest, ReadReceiptsMarkTheirMessagesReadBeforeTheListenersHear) {
  auto message = received("r1", "bob");
  // The message is put in the store first, so that the read receipt has a stored message to mark.
  ASSERT_TRUE(store->insertMessage(message, false));
  notifier->callbackReceievedMessages({message}, false, false);
  settle();
  ASSERT_EQ(conversations->getExistConversation("bob", XQConversation::CHAT)->unreadMessagesCount(), 1);
  // -1 means the listener was never called, which keeps a missing notification apart from a count
  // of 0.
  int unreadSeenByListener = -1;
  // The count is read inside the listener's call, so 0 proves the message was marked before the
  // listeners heard. Reading it after settle() would not show the order. The hook is set after the
  // first batch so that the "received" call does not run it.
  listener.onCall = [&] {
    unreadSeenByListener = conversations->getExistConversation("bob", XQConversation::CHAT)->unreadMessagesCount();
  };
  notifier->callbackMessageHasReadReceipts({message});
  settle();
  EXPECT_EQ(unreadSeenByListener, 0);
  EXPECT_EQ(listener.lines().back(), "read r1");
}

TEST_F(NotifierTest, ForwardingNotificationsReachTheListenersWithTheirArguments) {
  auto message = received("m1", "bob");
  auto edited = received("m2", "bob");
  // The edit notice takes the operator and time from the message's body, which is why they come
  // back as "edited m2 carol 77".
  edited->bodies().front()->setOperatorId("carol");
  edited->bodies().front()->setOperationTime(77);
  auto bodiless = std::make_shared<XQMessage>("m3", XQMessage::SINGLE);
  notifier->callbackReceievedCmdMessages({message});
  notifier->callbackReceievedPrivateMessages({message});
  notifier->callbackReceievedRecallMessages({{"bob", "m1", "", message, "bob"}});
  notifier->callbackMessageDeliveryReceipts({message});
  // Null entries are enough here, as the line records only how many acknowledgements came: "group
  // acks 2".
  notifier->callbackGroupReadAckReceipts({nullptr, nullptr});
  notifier->callbackMessageIdChanged("bob", "local", "server");
  notifier->callbackUpdateMessage(edited);
  notifier->callbackUpdateMessage(bodiless);  // nothing to tell without a body
  notifier->callbackUpdateMessage(nullptr);
  notifier->onUpdateConversationList({});
  // The operation string picks the notice: "pin" gives the pinned line and "pin_delete" the
  // unpinned one, each with message, conversation, operator and time.
  notifier->callbackMessagePinChanged("m1", "bob", "pin", "carol", 5);
  notifier->callbackMessagePinChanged("m1", "bob", "pin_delete", "carol", 6);
  settle();
  // The lines follow the order of the calls. The updates with the bodiless and the null message
  // leave no line between "edited" and "conversations".
  EXPECT_EQ(listener.lines(), (std::vector<std::string>{"cmd m1", "private m1", "recall bob:m1", "delivered m1",
                                                         "group acks 2", "id bob local server", "edited m2 carol 77",
                                                         "conversations 0", "pinned m1 bob carol 5",
                                                         "unpinned m1 bob carol 6"}));
}

// A batch still queued when its user logs out and the next one logs in reaches neither the next
// user's conversation list nor the next user's listeners.
TEST_F(NotifierTest, ReceivedBatchOfAnEndedLoginIsDropped) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Parks the only callback thread, so the batch posted next is certain to be still queued while
  // the users change.
  worker->executeTask([gate] { gate.wait(); });
  notifier->callbackReceievedMessages({received("r1", "mallory")}, false, false);
  // alice logs out, carol logs in
  ++session.generation;
  conversations->clearCachedConversations();
  store->close();
  // The login user is changed before the store is opened again, so the settings and the store both
  // belong to carol by the time the batch runs.
  configManager->loginInfo().loginUser() = "carol";
  openPlain("carol");
  // Released only after the whole switch: the batch was posted under alice's generation and runs
  // under carol's.
  release.set_value();
  settle();
  EXPECT_EQ(conversations->getExistConversation("mallory", XQConversation::CHAT), nullptr);
  EXPECT_TRUE(listener.lines().empty());
}

// The other notices still queued when their user logs out and the next one logs in reach
// neither the next user's listeners nor, for read receipts, the next user's store.
TEST_F(NotifierTest, ListenerNoticesOfAnEndedLoginAreDropped) {
  auto message = received("m1", "mallory");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  worker->executeTask([gate] { gate.wait(); });
  // The gate holds all of these notices back, so each is posted under one login and would be
  // delivered under the next.
  notifier->callbackReceievedCmdMessages({message});
  notifier->callbackReceievedPrivateMessages({message});
  notifier->callbackReceievedRecallMessages({{"mallory", "m1", "", message, "mallory"}});
  notifier->callbackMessageHasReadReceipts({message});
  notifier->callbackMessageDeliveryReceipts({message});
  notifier->callbackGroupReadAckReceipts({nullptr});
  notifier->callbackConversationHasReadReceipts("mallory", "alice");
  notifier->callbackMessageIdChanged("mallory", "local", "server");
  // This message has a body, so its silence comes from the ended login and not from the rule that
  // an update without a body tells nothing.
  notifier->callbackUpdateMessage(message);
  notifier->onUpdateConversationList({});
  notifier->callbackMessagePinChanged("m1", "mallory", "pin", "mallory", 5);
  // alice logs out, carol logs in
  ++session.generation;
  conversations->clearCachedConversations();
  store->close();
  configManager->loginInfo().loginUser() = "carol";
  openPlain("carol");
  release.set_value();
  settle();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(listener.lines().empty()) << listener.lines().front();
  EXPECT_EQ(conversations->getExistConversation("mallory", XQConversation::CHAT), nullptr);
}

}  // namespace
}  // namespace tenvik::test
