/*
 * Checks that a callback passes each outcome to the function it was built with, and that the
 * owner's observer handle cuts it off once disabled or destroyed. While the handle is live, a call
 * runs the matching function and returns its answer; afterwards it runs nothing and answers false.
 * The threaded tests hold one call open with a pair of promises, start the owner's destruction on
 * a second thread and watch the handle's lifetime through a weak pointer. They release the held
 * call only when that lifetime refuses calls or is gone, so the order does not depend on sleeps.
 */
#include "src/message/XQCallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/XQError.h"

namespace tenvik {
namespace {

// Counts what reached the owner through its callbacks.
struct Owner {
  XQCallbackObserverHandle handle;
  std::atomic<int> successes{0};
  std::atomic<int> failures{0};
  // Holds the last percentage received, not a count like the two fields above.
  std::atomic<int> progress{0};

  // The functions capture a raw this, so a callback that outlives its Owner relies on the handle
  // to keep them from running. The given result is what both outcome functions answer.
  std::shared_ptr<XQCallback> makeCallback(bool result = true) {
    return std::make_shared<XQCallback>(
        handle, [this, result] { ++successes; return result; },
        [this, result](std::shared_ptr<XQError>) { ++failures; return result; },
        [this](int percent) { progress = percent; });
  }
};

TEST(XQCallbackTest, LiveOwnerGetsEachOutcomeAndItsResult) {
  Owner owner;
  // Two rounds of one success and one failure bring each counter to 2. The false round shows that
  // the function's own answer is relayed, not a fixed true for a delivered call.
  for (bool result : {true, false}) {
    auto callback = owner.makeCallback(result);
    EXPECT_EQ(callback->onSuccess(), result);
    EXPECT_EQ(callback->onFail(std::make_shared<XQError>()), result);
  }
  owner.makeCallback()->onProgress(40);
  EXPECT_EQ(owner.successes, 2);
  EXPECT_EQ(owner.failures, 2);
  EXPECT_EQ(owner.progress, 40);
}

TEST(XQCallbackTest, FailureFunctionGetsTheSameErrorObject) {
  XQCallbackObserverHandle handle;
  auto error = std::make_shared<XQError>();
  std::shared_ptr<XQError> seen;
  XQCallback callback(handle, [] { return true; }, [&](std::shared_ptr<XQError> e) {
    seen = e;
    return true;
  });
  callback.onFail(error);
  // Comparing shared pointers compares addresses, so an equal copy of the error would fail here.
  EXPECT_EQ(seen, error);
}

TEST(XQCallbackTest, CallbackWithoutProgressFunctionIgnoresProgress) {
  XQCallbackObserverHandle handle;
  XQCallback callback(handle, [] { return true; }, [](std::shared_ptr<XQError>) { return true; });
  callback.onProgress(50);
  EXPECT_TRUE(callback.onSuccess());
}

TEST(XQCallbackTest, MissingOutcomeFunctionAnswersFalseWithoutThrowing) {
  struct Case {
    bool withSuccess;
    bool withFailure;
  } cases[] = {{false, true}, {true, false}, {false, false}};
  XQCallbackObserverHandle handle;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "success " << c.withSuccess << ", failure " << c.withFailure);
    // Naming the function type lets the nullptr arm of the conditional become an empty function of
    // that same type.
    XQCallback callback(handle, c.withSuccess ? XQCallback::SuccessFunction([] { return true; }) : nullptr,
                        c.withFailure ? XQCallback::FailureFunction([](std::shared_ptr<XQError>) { return true; })
                                      : nullptr,
                        nullptr);
    bool succeeded = false;
    bool failed = false;
    // The macro yields no value, so the answer is stored from inside it and compared further down.
    EXPECT_NO_THROW(succeeded = callback.onSuccess());
    EXPECT_NO_THROW(failed = callback.onFail(std::make_shared<XQError>()));
    EXPECT_NO_THROW(callback.onProgress(30));
    // The supplied functions answer true, so the expected answer equals whether one was supplied:
    // for {false, true}, onSuccess() gives false and onFail() gives true.
    EXPECT_EQ(succeeded, c.withSuccess);
    EXPECT_EQ(failed, c.withFailure);
  }
}

// An owner that tears down in its destructor what its callbacks use, the way the API managers
// and the store do: it disables its handle first.
struct TearingOwner {
  XQCallbackObserverHandle handle;
  std::unique_ptr<int> state = std::make_unique<int>(7);
  // Waiting for the handle's own destructor would be too late: handle is declared before state and
  // so is destroyed after it. Without the explicit disable() first, a running call could find
  // state already gone.
  ~TearingOwner() {
    handle.disable();
    state.reset();
  }
};

TEST(XQCallbackTest, OwnerThatDisablesFirstTearsDownOnlyAfterARunningCallAndThenHearsNothing) {
  auto owner = std::make_unique<TearingOwner>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> seen{0};
  std::atomic<int> calls{0};
  auto callback = std::make_shared<XQCallback>(
      owner->handle,
      [&, raw = owner.get()] {
        // Only the first call blocks. A second one let in by mistake would otherwise set the
        // promise twice, which throws, instead of just raising the count.
        if (calls++ == 0) {
          entered.set_value();
          released.wait();
        }
        // Still the owner's own state: the owner has not torn it down yet.
        seen = raw->state ? *raw->state : -1;
        return true;
      },
      [](std::shared_ptr<XQError>) { return true; });
  // Taken before the destroyer starts, because reaching through owner later would race with its
  // destruction.
  std::weak_ptr<XQCallbackObserverHandle::Lifetime> lifetime = owner->handle.lifetime();
  std::thread worker([&] { EXPECT_TRUE(callback->onSuccess()); });
  // The worker must be inside its call first; otherwise the owner could disable the handle before
  // it and the worker would get false.
  entered.get_future().wait();
  std::thread destroyer([&] { owner.reset(); });
  // The destructor has begun (its handle refuses calls) while the first call still runs.
  for (auto alive = lifetime.lock(); alive && alive->enabled(); alive = lifetime.lock()) {
    std::this_thread::yield();
  }
  // The first call is still held and is released only on the next line, so a refusal that waited
  // for it would hang the test.
  EXPECT_FALSE(callback->onSuccess()) << "a call after the owner began to go reaches nothing";
  release.set_value();
  worker.join();
  destroyer.join();
  // 7 means the held call still found the state after destruction had begun; -1 would mean it had
  // been torn down under the call.
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(callback->onSuccess());
}

TEST(XQCallbackTest, EveryCallbackGoesSilentOnceItsOwnerIsGone) {
  // Shared with the functions by value, so a call that wrongly got through would be counted rather
  // than touch a dead local.
  auto successes = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<XQCallback>> callbacks;
  {
    // The handle dies with this inner block while the callbacks live on in the vector.
    XQCallbackObserverHandle handle;
    for (int i = 0; i < 3; ++i) {
      callbacks.push_back(std::make_shared<XQCallback>(
          handle, [successes] { ++*successes; return true; },
          [successes](std::shared_ptr<XQError>) { ++*successes; return true; },
          [successes](int) { ++*successes; }));
    }
  }
  for (auto& callback : callbacks) {
    EXPECT_FALSE(callback->onSuccess());
    EXPECT_FALSE(callback->onFail(std::make_shared<XQError>()));
    callback->onProgress(10);
  }
  EXPECT_EQ(*successes, 0);
}

TEST(XQCallbackTest, OwnerDestructionWaitsForACallRunningOnAnotherThread) {
  auto owner = std::make_unique<Owner>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ownerGone{false};
  // Starts true so that the final check passes only if the held call really ran on and stored
  // false.
  std::atomic<bool> goneDuringCall{true};
  auto callback = std::make_shared<XQCallback>(
      owner->handle,
      [&] {
        entered.set_value();
        released.wait();
        goneDuringCall = ownerGone.load();
        return true;
      },
      [](std::shared_ptr<XQError>) { return true; });

  std::weak_ptr<XQCallbackObserverHandle::Lifetime> lifetime = owner->handle.lifetime();
  std::thread worker([&] { EXPECT_TRUE(callback->onSuccess()); });
  entered.get_future().wait();
  std::thread destroyer([&] {
    owner.reset();
    // Set only after reset() has returned, so a held call that reads true would prove the
    // destructor did not wait.
    ownerGone = true;
  });
  // Let the call finish only once the owner's destruction has begun.
  for (auto alive = lifetime.lock(); alive && alive->enabled(); alive = lifetime.lock()) {
    std::this_thread::yield();
  }
  release.set_value();
  worker.join();
  destroyer.join();
  EXPECT_FALSE(goneDuringCall);
  EXPECT_FALSE(callback->onSuccess());
}

TEST(XQCallbackTest, OwnerDestroyedFromItsOwnCallbackDoesNotWaitForItself) {
  // Built in place because Owner holds atomics, which can be neither copied nor moved.
  std::optional<Owner> owner(std::in_place);
  std::shared_ptr<XQCallback> callback = std::make_shared<XQCallback>(
      owner->handle,
      [&] {
        // Destroys the owner on the thread that is running its callback; a destructor that waited
        // for this call too would never return. The lambda refers to the optional, which stays a
        // valid object once emptied.
        owner.reset();
        return true;
      },
      [](std::shared_ptr<XQError>) { return true; });
  // The running call still delivers its own answer; only the next one is refused.
  EXPECT_TRUE(callback->onSuccess());
  EXPECT_FALSE(callback->onSuccess());
}

TEST(XQCallbackTest, NoCallReachesTheOwnerAfterItsDestructionReturned) {
  constexpr int kThreads = 4;
  auto owner = std::make_unique<Owner>();
  std::atomic<bool> ownerGone{false};
  std::atomic<int> lateCalls{0};
  auto probe = std::make_shared<XQCallback>(
      owner->handle,
      [&] {
        // Touches only locals of the test, so a late call is counted instead of reaching into a
        // destroyed owner.
        if (ownerGone) ++lateCalls;
        return true;
      },
      [](std::shared_ptr<XQError>) { return true; });
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kThreads; ++i) {
    callers.emplace_back([&] {
      while (!stop) probe->onSuccess();
    });
  }
  owner.reset();
  // The callers keep calling until stop is set, so a call let through after reset() returned can
  // be seen and counted here.
  ownerGone = true;
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(lateCalls, 0);
}

}  // namespace
}  // namespace tenvik
