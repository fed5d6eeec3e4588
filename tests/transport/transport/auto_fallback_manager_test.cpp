// The automatic fallback: its options, when it applies the fallback configuration, and when it
// returns to the direct one.
#include "transport/transport/auto_fallback_manager.h"

#include <gtest/gtest.h>

#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/TransportEventRecorder.h"
#include "transport/transport/network_transport_helper.h"

namespace quaro::transport::test {

class AutoFallbackManagerPeer {
 public:
  static const AutoFallbackConfig& Config(AutoFallbackManager& m) { return m.config_; }
  static bool TimerRunning(AutoFallbackManager& m) { return m.fallback_timer_ != nullptr; }
};

namespace {

using xq::test::LibeventTransportDelegate;

class RecordingExecutor : public IAutoFallbackExecutor {
 public:
  void SetProxy(const ProxyConfiguration& config,
                std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter>) override {
    proxy_types.push_back(config.proxy_type);
  }
  std::vector<int> proxy_types;
};

struct OptionCase {
  const char* json;
  int patient_time;
  bool never_backwards;
};

class AutoFallbackManagerTest : public ::testing::Test {
 protected:
  AutoFallbackManagerTest() {
    delegate_->Run([this] {
      helper_ = std::make_unique<NetworkTransportHelper>(delegate_);
      manager_ = std::make_unique<AutoFallbackManager>(helper_.get());
      manager_->SetExecutor(&executor_);
    });
  }
  ~AutoFallbackManagerTest() override {
    delegate_->Run([this] {
      manager_.reset();
      helper_.reset();
    });
  }

  AutoFallbackConfiguration Config(int type, const std::string& json) {
    AutoFallbackConfiguration config;
    config.type = type;
    config.json = json;
    return config;
  }

  std::shared_ptr<LibeventTransportDelegate> delegate_ = std::make_shared<LibeventTransportDelegate>();
  std::unique_ptr<NetworkTransportHelper> helper_;
  std::unique_ptr<AutoFallbackManager> manager_;
  RecordingExecutor executor_;
};

class AutoFallbackOptionsTest : public AutoFallbackManagerTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(AutoFallbackOptionsTest, ReadsOptions) {
  const OptionCase& c = GetParam();
  delegate_->Run([&] {
    manager_->SetConfig(1, c.json);
    EXPECT_EQ(AutoFallbackManagerPeer::Config(*manager_).patient_time, c.patient_time);
    EXPECT_EQ(AutoFallbackManagerPeer::Config(*manager_).never_backwards, c.never_backwards);
  });
}

INSTANTIATE_TEST_SUITE_P(Options, AutoFallbackOptionsTest,
                         ::testing::Values(OptionCase{"", 2000, false}, OptionCase{"not json", 2000, false},
                                           OptionCase{"{}", 2000, false},
                                           OptionCase{R"({"patient_time": 20000000})", 18000000, false},
                                           OptionCase{R"({"patient_time": -5})", 18000000, false},
                                           OptionCase{R"({"patient_time": 300, "never_backwards": true})", 300, true}));

TEST_F(AutoFallbackManagerTest, AppliesFallbackUntilADatagramArrives) {
  delegate_->Run([&] { manager_->SetAutoFallback(Config(1, R"({"patient_time": 20})")); });
  ASSERT_TRUE(xq::test::TransportEventRecorder::WaitOnLoop(
      *delegate_, [&] { return executor_.proxy_types.size() >= 3; }));
  delegate_->Run([&] {
    // Stop first (direct, 4), then the fallback (16) every patient time.
    EXPECT_EQ(executor_.proxy_types[0], 4);
    EXPECT_EQ(executor_.proxy_types[1], 16);
    executor_.proxy_types.clear();
    manager_->OnUdpDataReceived();
    manager_->OnUdpDataReceived();
    EXPECT_EQ(executor_.proxy_types, std::vector<int>{4});
    EXPECT_FALSE(AutoFallbackManagerPeer::TimerRunning(*manager_));
    // The same configuration again restarts nothing.
    executor_.proxy_types.clear();
    manager_->SetAutoFallback(Config(1, R"({"patient_time": 20})"));
    EXPECT_TRUE(executor_.proxy_types.empty());
    EXPECT_FALSE(AutoFallbackManagerPeer::TimerRunning(*manager_));
  });
}

TEST_F(AutoFallbackManagerTest, StaysOnTheProxyWhenNeverBackwardsInTcpProxyMode) {
  delegate_->Run([&] {
    manager_->SetAutoFallback(Config(2, R"({"never_backwards": true})"));
    helper_->SignalProxyChanged.emit(0, 10005, "", "");
    executor_.proxy_types.clear();
    manager_->OnUdpDataReceived();
    EXPECT_TRUE(executor_.proxy_types.empty());
  });
}

TEST_F(AutoFallbackManagerTest, TypeZeroNeverStartsTheTimer) {
  delegate_->Run([&] {
    manager_->SetAutoFallback(Config(0, R"({"patient_time": 10})"));
    EXPECT_FALSE(AutoFallbackManagerPeer::TimerRunning(*manager_));
    EXPECT_EQ(manager_->GetProxyConfig().proxy_type, 4);
  });
}

}  // namespace
}  // namespace quaro::transport::test
