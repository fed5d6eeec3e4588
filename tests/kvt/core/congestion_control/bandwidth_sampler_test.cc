#include "kvt/core/congestion_control/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kvt/base/connection_stats.h"
#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

class BandwidthSamplerTest : public ::testing::Test {
 protected:
  BandwidthSamplerTest() : sampler_(nullptr, 10) { stats_.reference_time = start_; }

  void Send(uint32_t number, Delta at, uint32_t in_flight, uint32_t bytes = 1000) {
    sampler_.OnPacketSent(start_ + at, PacketNumber(number), bytes, in_flight, true);
  }
  // Acknowledges |number| at |at|; |received| is the peer's receive time (ms after the reference),
  // negative for none.
  BandwidthSample Ack(uint32_t number, Delta at, int64_t received_ms = -1) {
    const Time receive = received_ms < 0 ? Time::Infinite() : Time::FromMilliseconds(received_ms);
    return sampler_.OnPacketAcknowledged(start_ + at, receive, PacketNumber(number), &stats_);
  }

  // A steady flow of |count| packets of 1000 B, packet n sent at n x |send_interval| (n from 1);
  // the peer receives each |one_way| later but no sooner than |receive_interval| after the
  // previous one, and its ACK returns |one_way| after that. ACKs due at a send time go first.
  // Returns the sample of the last packet; |on_sample| sees every sample.
  template <typename OnSample>
  BandwidthSample RunFlow(uint32_t count, Delta send_interval, Delta receive_interval, Delta one_way,
                          bool receive_times, OnSample on_sample) {
    struct Pending {
      uint32_t number;
      Delta received;
      Delta acked;
    };
    std::vector<Pending> pending;
    Delta last_received;
    uint32_t in_flight = 0;
    size_t next_ack = 0;
    BandwidthSample sample;
    auto ack_until = [&](Delta until) {
      while (next_ack < pending.size() && pending[next_ack].acked <= until) {
        const Pending& p = pending[next_ack++];
        sample = Ack(p.number, p.acked, receive_times ? p.received.ToMilliseconds() : -1);
        on_sample(sample);
        in_flight -= 1000;
      }
    };
    for (uint32_t n = 1; n <= count; ++n) {
      const Delta sent = send_interval * n;
      ack_until(sent);
      Send(n, sent, in_flight);
      in_flight += 1000;
      last_received = std::max(sent + one_way, last_received + receive_interval);
      pending.push_back({n, last_received, last_received + one_way});
    }
    ack_until(Delta::Infinite());
    return sample;
  }
  BandwidthSample RunFlow(uint32_t count, Delta send_interval, Delta receive_interval, Delta one_way,
                          bool receive_times) {
    return RunFlow(count, send_interval, receive_interval, one_way, receive_times, [](const BandwidthSample&) {});
  }

  Time start_ = Time::FromMilliseconds(1000000);
  ConnectionStats stats_;
  BandwidthSampler sampler_;
};

TEST_F(BandwidthSamplerTest, SampleWithoutReceiveTimeUsesTheSlowerOfSendAndAckRates) {
  // Sent every 1 ms (8 Mbit/s), delivered every 2 ms (4 Mbit/s), no receive times: the ACK rate
  // of the bottleneck is the sample.
  const BandwidthSample sample = RunFlow(200, Ms(1), Ms(2), Ms(20), false);
  EXPECT_TRUE(sample.state_at_send.is_valid);
  EXPECT_EQ(Bps(4000000), sample.bandwidth);
  EXPECT_TRUE(sample.raw_bandwidth.IsZero());
  EXPECT_TRUE(sample.long_term_bandwidth.IsZero());
  EXPECT_TRUE(sample.queueing_bandwidth.IsInfinite());
}


TEST_F(BandwidthSamplerTest, AcknowledgementsAtTheSameTimeCountAsTwoMsApart) {
  Send(1, Ms(1), 0);
  Ack(1, Ms(50));
  // Sent into an idle path at the moment of that ACK, then acknowledged in that same moment.
  Send(2, Ms(50), 0);
  Send(3, Ms(50), 1000);
  Ack(2, Ms(50));
  const BandwidthSample sample = Ack(3, Ms(50));
  // 2000 bytes acknowledged since packet 3's send x 4000; its send rate is infinite.
  EXPECT_EQ(Bps(8000000), sample.bandwidth);
}


TEST_F(BandwidthSamplerTest, IdleSendStartsTheNextInterval) {
  Send(1, Ms(0), 0);
  Ack(1, Ms(100));
  // Idle for a second, then a packet sent into an empty path: its sample measures from its own
  // send and acknowledgement, not from the ACK a second earlier.
  Send(2, Ms(1100), 0);
  Send(3, Ms(1101), 1000);
  Ack(2, Ms(1150));
  const BandwidthSample sample = Ack(3, Ms(1151));
  // Ack rate: 2000 B (packets 2 and 3) over the 51 ms since packet 2's idle send.
  EXPECT_EQ(Bps(int64_t{2000} * 8 * 1000000 / 51000), sample.bandwidth);
}

TEST_F(BandwidthSamplerTest, ReceiveTimesGiveThePeersReceiveRate) {
  // The ACKs come back bunched (every 4 ms in pairs) but the peer's clock shows a 4 Mbit/s
  // bottleneck: the receive rate is the sample.
  const BandwidthSample sample = RunFlow(200, Ms(1), Ms(2), Ms(20), true);
  EXPECT_EQ(Bps(4000000), sample.bandwidth);
  EXPECT_EQ(Bps(4000000), sample.raw_bandwidth);
  EXPECT_EQ(sampler_.total_bytes_acked(), sampler_.total_acked_without_random_loss());
}


TEST_F(BandwidthSamplerTest, LongTermRateIsGivenOnlyByTheSampleClosingAnInterval) {
  std::vector<Bandwidth> long_term;
  // 1000 B every 10 ms: 800 kbit/s at the peer.
  RunFlow(100, Ms(10), Ms(10), Ms(25), true, [&](const BandwidthSample& sample) {
    if (!sample.long_term_bandwidth.IsZero()) long_term.push_back(sample.long_term_bandwidth);
  });
  // 100 receives over 990 ms: intervals close at 410 ms and 820 ms (400 ms is not enough).
  ASSERT_EQ(2u, long_term.size());
  EXPECT_EQ(Bps(800000), long_term[0]);
}


TEST_F(BandwidthSamplerTest, ReceiveGapRestartsTheLongTermInterval) {
  int closed = 0;
  // The peer receives every 300 ms: every gap exceeds 220 ms and restarts the interval.
  RunFlow(20, Ms(300), Ms(300), Ms(25), true,
          [&](const BandwidthSample& sample) { closed += !sample.long_term_bandwidth.IsZero(); });
  EXPECT_EQ(0, closed);
}

TEST_F(BandwidthSamplerTest, ShorterReceiveGapsKeepTheLongTermInterval) {
  int closed = 0;
  // At 200 ms spacing the interval survives and closes after three gaps (600 ms).
  RunFlow(10, Ms(200), Ms(200), Ms(25), true,
          [&](const BandwidthSample& sample) { closed += !sample.long_term_bandwidth.IsZero(); });
  EXPECT_EQ(3, closed);
}


TEST_F(BandwidthSamplerTest, AppLimitedPhaseEndsWhenItsLastPacketIsAcknowledged) {
  Send(1, Ms(1), 0);
  sampler_.OnAppLimited(start_ + Ms(1));
  EXPECT_TRUE(sampler_.is_app_limited());
  Send(2, Ms(2), 1000);
  EXPECT_TRUE(Ack(2, Ms(50)).state_at_send.is_app_limited);
  // Packet 2 was sent after the phase's end packet 1: acknowledging it ends the phase.
  EXPECT_FALSE(sampler_.is_app_limited());
  Send(3, Ms(3), 0);
  EXPECT_FALSE(Ack(3, Ms(51)).state_at_send.is_app_limited);
}

TEST_F(BandwidthSamplerTest, LostPacketReturnsItsSendStateAndCountsBytes) {
  Send(1, Ms(1), 0, 1200);
  const SendState state = sampler_.OnPacketLost(PacketNumber(1));
  EXPECT_TRUE(state.is_valid);
  EXPECT_EQ(1200u, state.total_bytes_sent);
  EXPECT_EQ(1200u, sampler_.total_bytes_lost());
  EXPECT_FALSE(sampler_.OnPacketLost(PacketNumber(9)).is_valid);
  sampler_.RemoveObsoletePackets(PacketNumber(2));
  EXPECT_FALSE(Ack(1, Ms(50)).state_at_send.is_valid);
}

// A packet declared lost while an older one is still unacknowledged keeps its state; when it is
// acknowledged after all, its bytes stay counted as lost only, so sent - acked - lost is still the
// bytes in flight.
TEST_F(BandwidthSamplerTest, ALostPacketAcknowledgedLateCountsItsBytesOnce) {
  for (uint32_t n = 1; n <= 4; ++n) Send(n, Ms(n), (n - 1) * 1200, 1200);
  Ack(2, Ms(50));
  EXPECT_TRUE(sampler_.OnPacketLost(PacketNumber(3)).is_valid);
  EXPECT_EQ(1200u, sampler_.total_bytes_lost());
  EXPECT_EQ(2400u, sampler_.total_bytes_sent() - sampler_.total_bytes_acked() - sampler_.total_bytes_lost());

  EXPECT_TRUE(Ack(3, Ms(55)).state_at_send.is_valid);
  sampler_.OnPacketLost(PacketNumber(3));
  EXPECT_EQ(1200u, sampler_.total_bytes_acked());
  EXPECT_EQ(1200u, sampler_.total_bytes_lost());
  Ack(1, Ms(56));
  Ack(4, Ms(57));
  EXPECT_EQ(4800u, sampler_.total_bytes_sent());
  EXPECT_EQ(3600u, sampler_.total_bytes_acked());
  EXPECT_EQ(1200u, sampler_.total_bytes_lost());
}

TEST_F(BandwidthSamplerTest, QueuedReceivesGiveAQueueingRate) {
  // Sent at 8 Mbit/s into a 4 Mbit/s bottleneck: the one-way delay grows by 1 ms per packet.
  const BandwidthSample sample = RunFlow(300, Ms(1), Ms(2), Ms(20), true);
  ASSERT_TRUE(sampler_.queueing_delay_ms().has_value());
  EXPECT_GE(*sampler_.queueing_delay_ms(), 51);
  EXPECT_EQ(Bps(4000000), sample.queueing_bandwidth);
}


TEST_F(BandwidthSamplerTest, AckAggregationIsTheExcessOverTheEstimate) {
  for (uint32_t n = 1; n <= 20; ++n) Send(n, Ms(n), (n - 1) * 1000);
  Ack(1, Ms(50));
  EXPECT_EQ(0u, sampler_.OnAckEventEnd(Bps(4000000), 1));  // the first event opens the epoch
  // 19000 more bytes 1 ms later, when 4 Mbit/s would have delivered 500.
  for (uint32_t n = 2; n <= 20; ++n) Ack(n, Ms(51));
  EXPECT_EQ(19500u, sampler_.OnAckEventEnd(Bps(4000000), 1));
  EXPECT_EQ(19500u, sampler_.max_ack_height());
  EXPECT_EQ(0u, sampler_.OnAckEventEnd(Bps(4000000), 2));  // nothing new acknowledged
}

}  // namespace
}  // namespace quaro::kvt::test
