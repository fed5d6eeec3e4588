/*
 * Drives a KeyExchangeManager whose workers compute shared keys on their own threads, and checks
 * who computes, who answers, and what becomes of requests that wait too long or are cut off by a
 * stop. Most tests follow one pattern: closing the gate of the platform clock holds a worker in
 * its clock read, the test inspects or changes the state, and opening the gate lets the worker go
 * on. Workers' answers are delivered while the test runs the platform's loop, so answers_ is
 * filled on the test's own thread and needs no lock. Results are checked by computing the client's
 * half against the manager's public value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvt/crypto/auto_updating_key_exchange_private_key_source.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/key_exchange_calculator.h"
#include "kvt/crypto/key_exchange_manager.h"
#include "kvt/crypto/pure_content_shared_key.h"
#include "kvt/crypto/synchronous_key_exchange.h"
#include "tests/kvt/crypto/crypto_test_util.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/sentinel_platform.h"

namespace quaro::kvt::test {

// Reads the manager's calculators_ directly, so a test can see how requests were spread while none
// has been answered yet.
class KeyExchangeManagerPeer {
 public:
  // The requests each worker holds, in worker order.
  static std::vector<uint32_t> PendingRequests(const KeyExchangeManager& manager) {
    std::vector<uint32_t> pending;
    for (const auto& calculator : manager.calculators_) pending.push_back(calculator->pending_requests());
    return pending;
  }
};

namespace {

using time::Time;

// The cast is not checked at run time: a key passed here must really be a PureContentSharedKey.
std::string SecretHex(const SharedKeyInterface& key) {
  const auto& bytes = static_cast<const PureContentSharedKey&>(key).bytes();
  return ToHex(std::string(bytes.begin(), bytes.end()));
}

// What the client side of |exchange| agrees on with the server's |server_public| value.
std::string ClientSecret(const SynchronousKeyExchange& exchange, std::string_view server_public) {
  std::unique_ptr<const SharedKeyInterface> key;
  // "refused" is not hex, so a client that cannot compute shows up as a mismatch and never equals
  // the empty secret of a failed answer.
  if (!exchange.CalculateSharedKeySync(server_public, &key)) return "refused";
  return SecretHex(*key);
}

// One call of OnSharedKeyCalculated, with the thread that made it.
struct Answer {
  bool ok = false;
  std::string secret;  // hex; empty without a key
  std::thread::id thread;
};

// Appends each answer to a list of the test. Both pointers are borrowed and must outlive the
// callback. The destroyed flag lets a test tell a callback that was dropped unanswered from one
// that still waits somewhere.
class RecordingCallback : public KeyExchangeManager::SharedKeyCallback {
 public:
  explicit RecordingCallback(std::vector<Answer>* answers, bool* destroyed = nullptr)
      : answers_(answers), destroyed_(destroyed) {}
  ~RecordingCallback() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  void OnSharedKeyCalculated(bool ok, std::unique_ptr<const SharedKeyInterface> key) override {
    answers_->push_back({ok, key ? SecretHex(*key) : std::string(), std::this_thread::get_id()});
  }

 private:
  std::vector<Answer>* answers_;
  bool* destroyed_;
};

class KeyExchangeCalculatorTest : public ::testing::Test {
 protected:
  // With an infinite interval the keys stay as they are until a test calls OnKeyUpdatingTimer
  // itself, so a public value read twice in a test is the same.
  KeyExchangeCalculatorTest() : source_(&platform_, Time::Delta::Infinite(), nullptr) {}

  // A fresh client exchange of kind |type|.
  std::unique_ptr<SynchronousKeyExchange> NewClient(KvtTag type) {
    return CreateLocalSynchronousKeyExchange(type, &client_random_);
  }

  // Declared before source_, which keeps company with its address: members are built in this order
  // and destroyed in reverse, so the platform outlasts the source.
  SentinelPlatform platform_;
  AutoUpdatingKeyExchangePrivateKeySource source_;
  SimpleRandom client_random_{21};
  std::vector<Answer> answers_;
};

TEST_F(KeyExchangeCalculatorTest, WorkersComputeInTurnAndAnswerOnTheOwnersThread) {
  constexpr int kWorkers = 3;
  LogCapture capture;
  KeyExchangeManager manager(&platform_, kWorkers, 100, &source_);
  EXPECT_TRUE(manager.AsyncSupport());
  EXPECT_EQ(platform_.sentinels_created(), 1 + kWorkers);  // the probe, then one per worker
  EXPECT_FALSE(Logged(capture, "back to single thread"));

  // Closed before the first request, so that no worker can finish one before the pending counts
  // are read.
  auto gate = platform_.clock().Close();
  const KvtTag kinds[] = {kTIDH, kMECC, kP256};
  std::vector<std::unique_ptr<SynchronousKeyExchange>> clients;
  // Seven requests for three workers, one more than two full rounds: worker 0 gets requests 0, 3
  // and 6, worker 1 gets 1 and 4, worker 2 gets 2 and 5. The uneven rest shows where the turn
  // begins.
  for (int i = 0; i < 2 * kWorkers + 1; ++i) {
    clients.push_back(NewClient(kinds[i % 3]));
    ASSERT_NE(clients.back(), nullptr);
    manager.CalculateSharedKeyPreferAsync(kinds[i % 3], clients.back()->public_value(),
                                          std::make_unique<RecordingCallback>(&answers_));
  }
  // Every worker holds its first request at the gate: none is computed on this thread, and each
  // worker got its turn.
  ASSERT_TRUE(platform_.clock().WaitForHeldReads(kWorkers));
  EXPECT_EQ(platform_.clock().other_threads().size(), static_cast<size_t>(kWorkers));
  EXPECT_EQ(platform_.clock().other_threads().count(std::this_thread::get_id()), 0u);
  // A request held at the gate still counts as pending, which is why the sum is the full seven.
  EXPECT_EQ(KeyExchangeManagerPeer::PendingRequests(manager), (std::vector<uint32_t>{3, 2, 2}));
  EXPECT_TRUE(answers_.empty());

  gate.Open();
  // Stops the test if an answer is missing, since the loop below indexes answers_ by the number of
  // clients.
  ASSERT_TRUE(platform_.loop().RunUntil([&] { return answers_.size() == clients.size(); }));
  // Each worker answers its own requests in order; across workers the order is free.
  std::multiset<std::string> expected;
  // Multisets ignore order but still count equal entries, so a lost answer replaced by a doubled
  // one would be noticed.
  std::multiset<std::string> got;
  for (size_t i = 0; i < clients.size(); ++i) {
    expected.insert(ClientSecret(*clients[i], manager.PublicValue(kinds[i % 3])));
    EXPECT_TRUE(answers_[i].ok);
    EXPECT_EQ(answers_[i].thread, std::this_thread::get_id());
    got.insert(answers_[i].secret);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(KeyExchangeCalculatorTest, ARequestThatWaitedForTheTimeOutIsRefused) {
  KeyExchangeManager manager(&platform_, 1, 100, &source_);
  ASSERT_TRUE(manager.AsyncSupport());
  // The manager's limit of 100 is in milliseconds and is itself too late: 99999 us still computes,
  // 100000 us is refused.
  const struct {
    int64_t waited_us;
    bool computed;
  } cases[] = {{0, true}, {99999, true}, {100000, false}, {250000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waited_us);
    auto client = NewClient(kMECC);
    // Emptied for each case, so that a size of 1 below means this case's answer and not the one
    // before.
    answers_.clear();
    auto gate = platform_.clock().Close();
    ASSERT_TRUE(manager.CalculateSharedKeyAsync(kMECC, client->public_value(),
                                                std::make_unique<RecordingCallback>(&answers_)));
    ASSERT_TRUE(platform_.clock().WaitForHeldReads(1));
    // The clock moves after the request was handed over and while the worker is held in its read,
    // so the wait it measures is the waited_us of the case.
    platform_.clock().Advance(Time::Delta::FromMicroseconds(c.waited_us));
    gate.Open();
    ASSERT_TRUE(platform_.loop().RunUntil([&] { return answers_.size() == 1; }));
    EXPECT_EQ(answers_[0].ok, c.computed);
    // A late request is still answered, with ok false and no key, which the callback records as an
    // empty secret.
    EXPECT_EQ(answers_[0].secret, c.computed ? ClientSecret(*client, manager.PublicValue(kMECC)) : "");
  }
}

TEST_F(KeyExchangeCalculatorTest, KeyRotationReachesEveryWorker) {
  constexpr int kWorkers = 2;
  KeyExchangeManager manager(&platform_, kWorkers, 100, &source_);
  const std::string old_public(manager.PublicValue(kTIDH));
  // Rotates by calling the timer's handler directly, as the infinite interval never brings it
  // about. The next line makes sure the manager already shows the new value before requests are
  // sent.
  source_.OnKeyUpdatingTimer();
  ASSERT_NE(manager.PublicValue(kTIDH), old_public);

  std::vector<std::unique_ptr<SynchronousKeyExchange>> clients;
  // One request per worker, handed out in turn. A worker left with the old key would give a secret
  // that no client reaches with the new public value.
  for (int i = 0; i < kWorkers; ++i) {
    clients.push_back(NewClient(kTIDH));
    manager.CalculateSharedKeyPreferAsync(kTIDH, clients.back()->public_value(),
                                          std::make_unique<RecordingCallback>(&answers_));
  }
  ASSERT_TRUE(platform_.loop().RunUntil([&] { return answers_.size() == clients.size(); }));
  // Each worker computed with the new key: the clients agree with the new public value.
  std::multiset<std::string> expected;
  std::multiset<std::string> got;
  for (size_t i = 0; i < clients.size(); ++i) {
    expected.insert(ClientSecret(*clients[i], manager.PublicValue(kTIDH)));
    got.insert(answers_[i].secret);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(KeyExchangeCalculatorTest, StopWaitsForTheWorkerAndLeavesTheManagerSynchronous) {
  KeyExchangeManager manager(&platform_, 1, 100, &source_);
  auto client = NewClient(kP256);
  bool destroyed = false;
  auto gate = platform_.clock().Close();
  manager.CalculateSharedKeyPreferAsync(kP256, client->public_value(),
                                        std::make_unique<RecordingCallback>(&answers_, &destroyed));
  // Waits until the worker has really begun the request. Otherwise the stop could find it still
  // queued, which is a different case.
  ASSERT_TRUE(platform_.clock().WaitForHeldReads(1));

  // The worker is held mid-request: stopping must wait for it.
  std::promise<void> stopped;
  std::future<void> stopped_future = stopped.get_future();
  // StopCalculators blocks until the worker is done, and the worker waits for the gate, so the
  // stop needs its own thread while this one opens the gate.
  std::thread stopper([&] {
    manager.StopCalculators();
    stopped.set_value();
  });
  // A timeout is the wanted result. A slow machine cannot break this check, because the stop
  // cannot finish while the gate is closed.
  EXPECT_EQ(stopped_future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.Open();
  // Joining also makes what the other threads wrote, such as destroyed, visible here before it is
  // read.
  stopper.join();
  // The worker finished its request before it ended; the answer went with its calculator.
  EXPECT_EQ(platform_.loop().signals(), 1);
  EXPECT_TRUE(destroyed);
  // Gives the loop a chance to deliver anything left over; the false result says that nothing
  // arrived.
  EXPECT_FALSE(platform_.loop().RunUntil([&] { return !answers_.empty(); }, std::chrono::milliseconds(0)));
  EXPECT_TRUE(answers_.empty());

  EXPECT_FALSE(manager.AsyncSupport());
  // Without workers the call returns false and leaves the callback unanswered: the count of one
  // after the next request covers this call too.
  EXPECT_FALSE(manager.CalculateSharedKeyAsync(kP256, client->public_value(),
                                               std::make_unique<RecordingCallback>(&answers_)));
  manager.CalculateSharedKeyPreferAsync(kP256, client->public_value(), std::make_unique<RecordingCallback>(&answers_));
  ASSERT_EQ(answers_.size(), 1u);  // answered before returning
  EXPECT_EQ(answers_[0].secret, ClientSecret(*client, manager.PublicValue(kP256)));
}

TEST_F(KeyExchangeCalculatorTest, DestroyingTheManagerWithQueuedRequestsDropsThem) {
  bool destroyed[3] = {false, false, false};
  {
    KeyExchangeManager manager(&platform_, 1, 100, &source_);
    auto client = NewClient(kMECC);
    auto gate = platform_.clock().Close();
    for (bool& flag : destroyed) {
      manager.CalculateSharedKeyPreferAsync(kMECC, client->public_value(),
                                            std::make_unique<RecordingCallback>(&answers_, &flag));
    }
    // The single worker now holds the first request, with the other two queued behind it.
    ASSERT_TRUE(platform_.clock().WaitForHeldReads(1));
    gate.Open();
  }
  // After the gate opened the worker may have computed some of the three, but the loop has not run
  // since, so all the callbacks must go unanswered with the manager.
  EXPECT_TRUE(destroyed[0] && destroyed[1] && destroyed[2]);
  // The condition never holds, so the loop handles whatever is ready and gives up at once.
  platform_.loop().RunUntil([] { return false; }, std::chrono::milliseconds(0));
  EXPECT_TRUE(answers_.empty());
}

}  // namespace
}  // namespace quaro::kvt::test
