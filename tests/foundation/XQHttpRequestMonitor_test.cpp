// The HTTP failure monitor: the sixth counted failure of an unbroken run tells every listener,
// a success starts the run again, and the statuses it ignores neither break nor extend a run.
#include "foundation/XQHttpRequestMonitor.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tenvik {

class XQHttpRequestMonitorPeer {
 public:
  static int failedTimes(const XQHttpRequestMonitor& monitor) { return monitor.mFailedTimes.load(); }
};

namespace test {
namespace {

class CountingListener : public XQHttpErrorListener {
 public:
  void onNeedFetchDNS() override { ++calls; }
  std::atomic<int> calls{0};
};

struct RunCase {
  const char* name;
  std::vector<long> results;
  int signals;
};

std::vector<long> repeat(std::vector<long> block, int times) {
  std::vector<long> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), block.begin(), block.end());
  return out;
}

class MonitorRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(MonitorRunTest, SignalsOnEverySixthCountedFailure) {
  XQHttpRequestMonitor monitor;
  CountingListener listener;
  monitor.addListener(&listener);
  for (long result : GetParam().results) monitor.addHttpRequestResult(result);
  EXPECT_EQ(listener.calls, GetParam().signals);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MonitorRunTest,
    ::testing::Values(
        RunCase{"FiveFailuresSuccessFiveFailures", {-3, -4, 502, -1, 302, 200, -3, -4, 502, -1, 302}, 0},
        RunCase{"SixFailures", repeat({-2}, 6), 1},
        RunCase{"TwelveFailures", repeat({-5}, 12), 2},
        RunCase{"IgnoredStatusNeitherBreaksNorCounts", {-3, -3, -3, 404, -3, -3, -3}, 1},
        RunCase{"IgnoredStatusesNeverSignal", repeat({400, 401, 403, 404, 413, 429, 500, 503}, 20), 0},
        RunCase{"AnyTwoHundredResets", {-6, -6, -6, -6, -6, 204, -6, -6, -6, -6, -6, 299, -6}, 0},
        RunCase{"OtherStatusesCount", {100, 301, 402, 418, 501, 502}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XQHttpRequestMonitorTest, CountRestartsAfterSignalWithoutListeners) {
  XQHttpRequestMonitor monitor;
  for (int i = 0; i < 5; ++i) monitor.addHttpRequestResult(-3);
  EXPECT_EQ(XQHttpRequestMonitorPeer::failedTimes(monitor), 5);
  monitor.addHttpRequestResult(-3);
  EXPECT_EQ(XQHttpRequestMonitorPeer::failedTimes(monitor), 0);
}

TEST(XQHttpRequestMonitorTest, ListenersAreRegisteredOnceAndRemovable) {
  XQHttpRequestMonitor monitor;
  CountingListener kept, removed;
  monitor.addListener(nullptr);
  monitor.addListener(&kept);
  monitor.addListener(&kept);
  monitor.addListener(&removed);
  monitor.removeListener(&removed);
  monitor.removeListener(nullptr);
  for (int i = 0; i < 6; ++i) monitor.increaseFailedTimes();
  EXPECT_EQ(kept.calls, 1);
  EXPECT_EQ(removed.calls, 0);
  monitor.clearListeners();
  for (int i = 0; i < 6; ++i) monitor.increaseFailedTimes();
  EXPECT_EQ(kept.calls, 1);
}

TEST(XQHttpRequestMonitorTest, ConcurrentFailuresSignalOncePerSix) {
  XQHttpRequestMonitor monitor;
  CountingListener listener;
  monitor.addListener(&listener);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 600;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) monitor.addHttpRequestResult(-3);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(listener.calls, kThreads * kPerThread / 6);
}

}  // namespace
}  // namespace test
}  // namespace tenvik
