/*
 * Checks a list of delegates that it does not keep alive, each registered with a queue on which
 * its events run. An event goes to every live registration, so the tests send, drain the queues
 * with an empty sync and then read what the recorders saw. Further tests change the list during a
 * delivery, from another thread and while an executor blocks the sender, and walk a snapshot of
 * it. The last one lets a queue's own task drop the final reference to that queue.
 */
#include "api/utils/QuaroChatMulticastDelegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace quaro {
namespace {

class TestDelegate {
 public:
  virtual ~TestDelegate() = default;
  // The empty body lets a delegate leave the event out, as Other does.
  virtual void onEvent(int) {}
};

// Records the events it got, in order; the recording is read only after the queues are drained.
class DelegateRecorder : public TestDelegate {
 public:
  void onEvent(int value) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(value);
    // The hook runs with the recorder's mutex held, so it must not call seen() on the same
    // recorder: the mutex is not recursive.
    if (hook) hook(value);
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::function<void(int)> hook;

 private:
  std::mutex mutex;
  std::vector<int> events;
};

class Other : public TestDelegate {};

using Multicast = QuaroChatMulticastDelegate<TestDelegate>;

void send(Multicast& multicast, int value) {
  // The value is captured by copy, because the delivery may run on another thread after this
  // function has returned.
  multicast.invoke([value](TestDelegate& delegate) { delegate.onEvent(value); });
}

TEST(QuaroChatMulticastDelegateTest, EachRegistrationGetsEveryEventInOrderOnItsQueue) {
  auto first = std::make_shared<QuaroChatDispatchQueue>("first");
  auto second = std::make_shared<QuaroChatDispatchQueue>("second");
  auto a = std::make_shared<DelegateRecorder>();
  auto b = std::make_shared<DelegateRecorder>();
  std::atomic<bool> onSecondQueue{false};
  b->hook = [&](int) { onSecondQueue = second->isCurrent(); };
  Multicast multicast;
  multicast.addDelegate(a, first);
  multicast.addDelegate(b, second);
  multicast.addDelegate(a, second);    // twice: two copies
  multicast.addDelegate(nullptr, first);
  multicast.addDelegate(a, nullptr);   // a null queue adds nothing
  EXPECT_EQ(multicast.count(), 3u);
  for (int i = 0; i < 50; ++i) send(multicast, i);
  // An empty sync is a barrier: it returns once the events queued before it have run. Each queue
  // needs its own.
  first->sync({});
  second->sync({});
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(b->seen(), expected);
  // Only the number is checked for a, since its two registrations run on different queues and
  // their events may interleave: 2 times 50 gives 100.
  EXPECT_EQ(a->seen().size(), 100u);
  EXPECT_TRUE(onSecondQueue);
}

TEST(QuaroChatMulticastDelegateTest, RemovalByQueueOrEverywhereAndReleasedDelegatesDropOut) {
  auto first = std::make_shared<QuaroChatDispatchQueue>("first");
  auto second = std::make_shared<QuaroChatDispatchQueue>("second");
  auto a = std::make_shared<DelegateRecorder>();
  auto gone = std::make_shared<DelegateRecorder>();
  auto other = std::make_shared<Other>();
  Multicast multicast;
  multicast.addDelegate(a, first);
  multicast.addDelegate(a, second);
  multicast.addDelegate(gone, first);
  multicast.addDelegate(other, first);
  EXPECT_EQ(multicast.count(), 4u);

  multicast.removeDelegate(a.get(), second.get());
  gone.reset();
  EXPECT_EQ(multicast.count(), 3u);  // the released one counts until the next event
  send(multicast, 1);
  // Of three entries, the event swept out the released one, leaving a on the first queue and
  // other.
  EXPECT_EQ(multicast.count(), 2u);
  multicast.removeDelegate(a.get());
  send(multicast, 2);
  first->sync({});
  second->sync({});
  // Event 1 was sent when a was left on the first queue only, so it arrives once; event 2 came
  // after the second removal and does not arrive.
  EXPECT_EQ(a->seen(), (std::vector<int>{1}));
  EXPECT_EQ(multicast.count(), 1u);
  multicast.removeDelegate(nullptr);
  multicast.removeAllDelegates();
  EXPECT_EQ(multicast.count(), 0u);
  send(multicast, 3);  // nobody listening: dropped without error
}

TEST(QuaroChatMulticastDelegateTest, DelegatesMayAddAndRemoveDelegatesWhileAnEventIsDelivered) {
  auto queue = std::make_shared<QuaroChatDispatchQueue>("q");
  Multicast multicast;
  auto remover = std::make_shared<DelegateRecorder>();
  auto victim = std::make_shared<DelegateRecorder>();
  auto late = std::make_shared<DelegateRecorder>();
  remover->hook = [&](int value) {
    // The remover receives event 2 as well; without this check it would send another one each
    // time, without end.
    if (value != 1) return;
    multicast.removeDelegate(victim.get());
    multicast.addDelegate(late, queue);
    send(multicast, 2);  // an event sent from inside a delivery
  };
  multicast.addDelegate(remover, queue);
  multicast.addDelegate(victim, queue);
  send(multicast, 1);
  queue->sync({});
  // Event 2 is sent while event 1 is being delivered, so it may be queued behind the first sync;
  // the second one waits for it.
  queue->sync({});
  EXPECT_EQ(remover->seen(), (std::vector<int>{1, 2}));
  EXPECT_EQ(victim->seen(), (std::vector<int>{1}));  // queued before its removal
  EXPECT_EQ(late->seen(), (std::vector<int>{2}));
}

// A host executor that hands each task to the host's loop and waits until the loop has run it;
// the delegate on that loop removes another registration inside its event. The sender must not
// hold the list while it waits on the host's executor.
TEST(QuaroChatMulticastDelegateTest, AnExecutorWaitingForTheHostsLoopDoesNotStopItsDelegateChangingTheList) {
  struct HostLoop {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    // Declared last because members are initialised in order, and the thread uses the ones above
    // as soon as it starts.
    std::thread thread{[this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock<std::mutex> lock(mutex);
          wake.wait(lock, [this] { return stopping || !tasks.empty(); });
          // Leaves only when no task is left, so tasks still queued at shutdown run first.
          if (tasks.empty()) return;
          task = std::move(tasks.front());
          tasks.pop_front();
        }
        // Runs with the mutex released, so a task may post further tasks.
        task();
      }
    }};
    void post(std::function<void()> task) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
      }
      wake.notify_one();
    }
    ~HostLoop() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
      }
      wake.notify_one();
      thread.join();
    }
  };
  // On the heap: a sender that never comes back is left behind with what it uses.
  auto* loop = new HostLoop;
  auto* multicast = new Multicast;
  auto hostQueue = std::make_shared<QuaroChatDispatchQueue>("host", [loop](std::function<void()> task) {
    // The promise is shared because std::function needs a callable that can be copied, and a
    // promise cannot be.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    loop->post([task = std::move(task), ran] {
      task();
      ran->set_value();
    });
    // The sender blocks here while the hook on the loop's thread calls removeDelegate. If the
    // sender still held the list's lock, neither thread could go on.
    done.wait();
  });
  auto remover = std::make_shared<DelegateRecorder>();
  auto removed = std::make_shared<DelegateRecorder>();
  remover->hook = [multicast, removed](int) { multicast->removeDelegate(removed.get()); };
  multicast->addDelegate(remover, hostQueue);
  multicast->addDelegate(removed, hostQueue);

  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> sent = returned->get_future();
  std::thread sender([multicast, returned] {
    send(*multicast, 1);
    returned->set_value();
  });
  // The wait is bounded so that a deadlock fails the test instead of hanging it. The sender is
  // then detached, because destroying a joinable thread ends the program.
  if (sent.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    sender.detach();
    FAIL() << "the sender never came back from the host's executor";
  }
  sender.join();
  EXPECT_EQ(remover->seen(), std::vector<int>{1});
  EXPECT_EQ(multicast->count(), 1u);
  delete multicast;
  // The queue's executor posts to the loop, so the queue is let go before the loop is deleted.
  hostQueue.reset();
  delete loop;
}

TEST(QuaroChatMulticastDelegateTest, CountsAndTheEnumeratorSeeOnlyLiveDelegatesOfTheAskedKind) {
  auto queue = std::make_shared<QuaroChatDispatchQueue>("first");
  auto other = std::make_shared<QuaroChatDispatchQueue>("second");
  auto recorder = std::make_shared<DelegateRecorder>();
  auto plain = std::make_shared<Other>();
  auto gone = std::make_shared<DelegateRecorder>();
  Multicast multicast;
  multicast.addDelegate(recorder, queue);
  multicast.addDelegate(gone, queue);
  multicast.addDelegate(plain, other);
  multicast.addDelegate(recorder, other);
  gone.reset();
  EXPECT_EQ(multicast.count(), 4u);  // live or not
  // Registrations are counted, not objects: recorder counts twice, and the released one no longer
  // has a kind to match.
  EXPECT_EQ(multicast.countOfClass<DelegateRecorder>(), 2u);
  EXPECT_EQ(multicast.countOfClass<TestDelegate>(), 3u);
  EXPECT_EQ(multicast.countForSelector(&TestDelegate::onEvent), 3u);
  EXPECT_TRUE(multicast.hasDelegateThatRespondsToSelector(&TestDelegate::onEvent));

  auto walk = multicast.delegateEnumerator();
  multicast.removeAllDelegates();  // the snapshot keeps what it copied
  EXPECT_EQ(walk.count(), 4u);
  EXPECT_EQ(walk.countOfClass<Other>(), 1u);
  std::shared_ptr<TestDelegate> delegate;
  std::shared_ptr<QuaroChatDispatchQueue> delegateQueue;
  ASSERT_TRUE(walk.getNextDelegate(&delegate, &delegateQueue));
  EXPECT_EQ(delegate, recorder);
  EXPECT_EQ(delegateQueue, queue);
  ASSERT_TRUE(walk.getNextDelegateOfClass<DelegateRecorder>(&delegate, nullptr));  // passes the gone one and plain
  EXPECT_EQ(delegate, recorder);
  // Both ways of stepping move the same position, so the second recorder entry was the last.
  EXPECT_FALSE(walk.getNextDelegate(&delegate, &delegateQueue));

  Multicast empty;
  EXPECT_FALSE(empty.hasDelegateThatRespondsToSelector(&TestDelegate::onEvent));
  auto none = empty.delegateEnumerator();
  EXPECT_FALSE(none.getNextDelegateForSelector(nullptr, nullptr, &TestDelegate::onEvent));
}

TEST(QuaroChatMulticastDelegateTest, ConcurrentSendersAndRegistrationsLoseNothing) {
  auto queue = std::make_shared<QuaroChatDispatchQueue>("q");
  Multicast multicast;
  auto steady = std::make_shared<DelegateRecorder>();
  multicast.addDelegate(steady, queue);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto passing = std::make_shared<DelegateRecorder>();
      multicast.addDelegate(passing, queue);
      multicast.removeDelegate(passing.get());
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 250; ++i) send(multicast, i);
    });
  }
  // The senders finish before stop is set, so the list can keep changing while they send. The sync
  // comes after both joins, when every event has been queued.
  for (auto& sender : senders) sender.join();
  stop = true;
  churn.join();
  queue->sync({});
  // steady is registered before the first sender starts and is not removed, so it gets all 4 times
  // 250 events.
  EXPECT_EQ(steady->seen().size(), 1000u);
}

TEST(QuaroChatDispatchQueueTest, ReleasingAQueueFromItsOwnTaskDoesNotHang) {
  auto queue = std::make_shared<QuaroChatDispatchQueue>("self");
  std::promise<void> done;
  auto* raw = queue.get();
  // The raw pointer was taken first because this capture moves ownership out of queue and leaves
  // it empty.
  raw->async([held = std::move(queue), &done]() mutable {
    held.reset();  // the last owner lets go on the queue's own thread
    done.set_value();
  });
  // The timeout turns a queue that waits for its own thread into a failure instead of a hang.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace quaro
