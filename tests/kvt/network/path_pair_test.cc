/*
 * Runs two real paths against each other over a simulated link and checks the outcome of whole
 * transfers. Client and server share one virtual loop, one platform and one link, and each sends
 * on its own link direction. A test sets loss, jitter and rate first, then makes the paths, queues
 * messages and runs the loop until both sides are done or time is up. The second test stops in
 * mid-transfer to read the statistics.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kvt/network/path.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/in_memory_link.h"
#include "tests/kvt/network/path_test_endpoint.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// The two sides mirror each other: side 0 starts at 1000 and expects 500000, side 1 the reverse.
// If they disagreed, each would judge the other's packets against the wrong start.
Path::InitialInfo InfoFor(int side) {
  Path::InitialInfo info;
  info.self_initial_packet_number = PacketNumber(side == 0 ? 1000 : 500000);
  info.peer_initial_packet_number = PacketNumber(side == 0 ? 500000 : 1000);
  info.initial_rtt = Ms(40);
  info.connection_id = 42;
  return info;
}

class PathPairTest : public testing::Test {
 protected:
  void MakePaths(const KvtConfig* config = nullptr) {
    client_ = std::make_unique<PathTestEndpoint>(&platform_, loop_.clock(), &link_, 0, InfoFor(0), config);
    server_ = std::make_unique<PathTestEndpoint>(&platform_, loop_.clock(), &link_, 1, InfoFor(1), config);
  }
  // Runs the loop until both ends delivered everything or |limit| passed; returns the time taken.
  Delta RunUntilDone(Delta limit) {
    const Time start = loop_.Now();
    // Time moves in 10 ms steps, so the result can overshoot by up to one step. Reaching the limit
    // is not an error here; callers must check AllSentAndAcked themselves.
    while (loop_.Now() - start < limit && !(client_->AllSentAndAcked() && server_->AllSentAndAcked())) {
      loop_.AdvanceBy(Ms(10));
    }
    return loop_.Now() - start;
  }

  // The loop comes first because the members below hold pointers to it. Members are destroyed in
  // reverse order, so both endpoints go before the link, platform and loop.
  VirtualEventLoop loop_;
  FakePlatform platform_{&loop_, 11};
  InMemoryLink link_{&loop_, 7};
  std::unique_ptr<PathTestEndpoint> client_;
  std::unique_ptr<PathTestEndpoint> server_;
};

TEST_F(PathPairTest, PathsCarryStreamFramesBothWaysAndRetransmitLostOnesUnderLossAndReordering) {
  for (int side = 0; side < 2; ++side) {
    link_.direction(side).loss = 0.05;
    link_.direction(side).jitter = Ms(15);
    link_.direction(side).rate = Bandwidth::FromBitsPerSecond(4000000);
  }
  MakePaths();
  client_->QueueMessages(3, 3000, 900);
  server_->QueueMessages(5, 1500, 700);
  const Delta taken = RunUntilDone(Delta::FromSeconds(120));
  EXPECT_TRUE(client_->AllSentAndAcked());
  EXPECT_TRUE(server_->AllSentAndAcked());
  // Exact counts show that lost messages were made good and that repeats were not counted twice.
  EXPECT_EQ(server_->received_count(), 3000u);
  EXPECT_EQ(client_->received_count(), 1500u);
  EXPECT_GT(client_->retransmitted(), 0u);
  EXPECT_GT(link_.dropped(0), 0u);
  // 2.7 MB at 4 Mbit/s take 5.4 s at best: the sender uses a fair share of the link.
  EXPECT_LT(taken, Delta::FromSeconds(20));
  // The sender's estimate converges toward the bottleneck.
  const int64_t estimate = client_->path()->BandwidthEstimate().ToBitsPerSecond();
  // The bounds lie 2 Mbit/s either side of the 4 Mbit/s bottleneck, leaving room for loss and
  // jitter.
  EXPECT_GT(estimate, 2000000);
  EXPECT_LT(estimate, 6000000);
}

TEST_F(PathPairTest, LinkStatisticsAndDetectorsFillWhatTheSendersRead) {
  link_.direction(0).loss = 0.1;
  link_.direction(0).jitter = Ms(20);
  link_.direction(0).rate = Bandwidth::FromBitsPerSecond(2000000);
  MakePaths();
  client_->QueueMessages(3, 2000, 900);
  // 2000 messages of 900 bytes need at least 7.2 s at 2 Mbit/s, so after 4 s the client is still
  // sending and its statistics describe a busy link.
  RunUntilDone(Delta::FromSeconds(4));
  const ConnectionStats& stats = client_->path()->GetStats();
  ASSERT_TRUE(stats.loss_ratio.has_value());
  EXPECT_GT(*stats.loss_ratio, 0.0f);
  EXPECT_GT(stats.smoothed_loss_ratio, 0.0f);
  ASSERT_TRUE(stats.uplink_jitter.p95.has_value());
  EXPECT_TRUE(stats.rtt_jitter.p95.has_value());
  EXPECT_TRUE(stats.ack_jitter.max.has_value());
  EXPECT_TRUE(stats.burst_loss_ratio.has_value());
  EXPECT_GT(stats.packet_count, 0u);
  EXPECT_TRUE(stats.link_stats_time.IsInitialized());
  EXPECT_GT(stats.bandwidth_estimate.ToBitsPerSecond(), 0);
  EXPECT_GT(stats.smoothed_rtt_ms, 0u);
  EXPECT_GT(stats.bytes_sent_rate, 0);
  EXPECT_TRUE(stats.delay_value_ms.has_value());
  // The peer's feedback arrives too.
  EXPECT_TRUE(client_->path()->GetStats().peer_bandwidth_estimate.has_value() ||
              server_->path()->GetStats().peer_bandwidth_estimate.has_value());
}

}  // namespace
}  // namespace quaro::kvt::test
