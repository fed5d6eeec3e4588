/*
 * Checks how connection statistics become a congestion feedback frame, travel as bytes and land in
 * the peer_ fields of the receiver's ConnectionStats. A frame is built from stats, a clock value
 * and receive times, then parsed by a second frame whose Dump writes the peer values. Values that
 * were not measured travel as all-ones markers, and Dump turns those back into empty optionals.
 * The later tests cover ConnectionStats itself: Delta, which turns two counter snapshots into
 * rates, and ClearPeerStats.
 */
#include <gtest/gtest.h>

#include "kvt/base/connection_stats.h"
#include "kvt/protocol/congestion_feedback_frame.h"
#include "tests/kvt/protocol/frame_test_util.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

TEST(CongestionFeedbackFrameTest, BareRecordGivesTwentyBytesAndClearsPeerValues) {
  ConnectionStats stats;
  CongestionFeedbackFrame frame(stats, 1234, NoTimes());
  // 20 << 5 | 4, no times, loss 255, clock 1234, rates 0, no streams, jitter 0xFFFF, delay 0.
  const Bytes expected = {0x84, 0x02, 0x00, 0xFF, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Serialize(frame), expected);
  CongestionFeedbackFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(expected)));
  ConnectionStats peer;
  // These two are filled beforehand to show that Dump resets values the frame marks as unknown
  // (loss 0xFF, jitter 0xFFFF) instead of leaving old ones in place.
  peer.peer_loss_ratio = 0.5f;
  peer.peer_uplink_jitter_p95 = 7;
  parsed.Dump(&peer);
  EXPECT_FALSE(peer.peer_loss_ratio.has_value());
  EXPECT_FALSE(peer.peer_uplink_jitter_p95.has_value());
  // Padding rate and queueing delay have no unknown marker here: they come back as plain zero.
  EXPECT_EQ(peer.peer_padding_rate, Bandwidth::Zero());
  EXPECT_EQ(peer.peer_queueing_delay_ms, 0u);
}

TEST(CongestionFeedbackFrameTest, CarriesRatesStreamsAndReceiveTimes) {
  ConnectionStats stats;
  stats.loss_ratio = 0.125f;
  stats.bandwidth_estimate = Bandwidth::FromKBitsPerSecond(3000);
  // Despite its name this rate is in bits per second: 1500000 comes back below as 1500 kbit/s.
  stats.bytes_sent_rate = 1500000;
  stats.uplink_jitter.p95 = 12;
  stats.queued_bytes = 1000;
  stats.pacing_rate = Bandwidth::FromKBitsPerSecond(800);
  stats.send_stream_stats.streams[2].rate = 64000;
  // Stream id 0xFFFF is reported to the peer as its padding rate, 8 kbit/s, while stream 2 appears
  // among the peer's stream rates.
  stats.send_stream_stats.streams[0xFFFF].rate = 8000;
  AckFrame::ReceivedPacketTimes times(Delta::FromMicroseconds(-1));
  times.Emplace(PacketNumber(40), Delta::FromMilliseconds(95));
  times.Emplace(PacketNumber(42), Delta::FromMilliseconds(100));
  CongestionFeedbackFrame frame(stats, 77, times);
  // The first 20 bytes are the bare record of the test above; the rest comes from the streams and
  // the receive times.
  EXPECT_EQ(frame.SerializedSize(), 20 + 8 + 10 + 2);
  EXPECT_EQ(frame.queueing_delay_ms(), 10u);  // 1000 bytes at 800 kbit/s

  CongestionFeedbackFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(Serialize(frame))));
  // Loss travels as a whole percentage, so 0.125 is sent as 12 and the peer sees 0.12, not 0.125.
  EXPECT_EQ(parsed.loss_percent(), 12);
  EXPECT_EQ(parsed.feedback_clock_ms(), 77u);
  EXPECT_EQ(*parsed.receive_times().GetEntry(PacketNumber(40)), Delta::FromMilliseconds(95));
  EXPECT_EQ(*parsed.receive_times().GetEntry(PacketNumber(42)), Delta::FromMilliseconds(100));
  ConnectionStats peer;
  parsed.Dump(&peer);
  EXPECT_FLOAT_EQ(*peer.peer_loss_ratio, 0.12f);
  EXPECT_EQ(peer.peer_bandwidth_estimate, Bandwidth::FromKBitsPerSecond(3000));
  EXPECT_EQ(peer.peer_sending_rate, Bandwidth::FromKBitsPerSecond(1500));
  EXPECT_EQ(peer.peer_padding_rate, Bandwidth::FromKBitsPerSecond(8));
  EXPECT_EQ(peer.peer_stream_stats.streams.find(2)->second.rate, 64000);
  EXPECT_EQ(peer.peer_uplink_jitter_p95, 12u);
}

TEST(CongestionFeedbackFrameTest, QueueingDelayIsFormedIn64Bits) {
  ConnectionStats stats;
  stats.queued_bytes = 1000000;  // 1000000 * 8000 overflows 32 bits
  stats.pacing_rate = Bandwidth::FromKBitsPerSecond(8000);
  // The delay is bytes * 8000 / (bits per second): 8,000,000,000 / 8,000,000 = 1000 ms.
  EXPECT_EQ(CongestionFeedbackFrame(stats, 0, NoTimes()).queueing_delay_ms(), 1000u);
  stats.pacing_rate = Bandwidth::Zero();
  // A pacing rate of zero must not divide by zero. The result equals that of 1000 bit/s:
  // 8,000,000,000 / 1000 = 8,000,000 ms.
  EXPECT_EQ(CongestionFeedbackFrame(stats, 0, NoTimes()).queueing_delay_ms(), 8000000u);
  stats.queued_bytes = UINT32_MAX;
  stats.pacing_rate = Bandwidth::FromBitsPerSecond(1);
  // The quotient is far beyond 32 bits, so it is held at UINT32_MAX rather than wrapped to a small
  // delay.
  EXPECT_EQ(CongestionFeedbackFrame(stats, 0, NoTimes()).queueing_delay_ms(), UINT32_MAX);
}

TEST(CongestionFeedbackFrameTest, RefusesTruncatedFrames) {
  // The 0x0284 in front announces 20 bytes. The last two cases have that length, so what they lack
  // shows up just when the stream or time count is followed.
  const Bytes cases[] = {
      {0x84, 0x02, 0x00, 0xFF, 0xD2, 0x04},                            // shorter than its length
      {0x84, 0x02, 0x00, 0xFF, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00,    // one stream announced, none there
       0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
      {0x84, 0x02, 0x01, 0xFF, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00,    // times announced, none there
       0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
  };
  for (const auto& bytes : cases) {
    CongestionFeedbackFrame frame;
    EXPECT_FALSE(frame.SerializeFrom(SliceOf(bytes)));
  }
}

TEST(ConnectionStatsTest, DeltaTurnsCountersIntoRates) {
  ConnectionStats earlier;
  earlier.bytes_sent = 1000;
  earlier.bytes_received = 5000;  // went backwards below: rate 0
  earlier.packets_sent = 10;
  earlier.smoothed_source_bytes_sent_rate = 1000;
  ConnectionStats now;
  now.bytes_sent = 126000;  // 125000 bytes in 1 s: 1 Mbit/s
  now.bytes_received = 4000;
  now.packets_sent = 110;
  now.source_bytes_sent = 250;  // 2000 bit/s
  now.control_frame_bytes_sent[4] = 500;
  now.send_stream_stats.AddBytes(3, 1000);
  now.send_stream_stats.AddBytes(4, 0);
  // Byte counters become bits per second and packet counters packets per second. A counter that is
  // missing from the earlier snapshot, such as stream 3, counts from zero: 1000 bytes in 1 s is
  // 8000 bit/s.
  now.Delta(earlier, Delta::FromSeconds(1));
  EXPECT_EQ(now.bytes_sent_rate, 1000000);
  EXPECT_EQ(now.bytes_received_rate, 0);
  EXPECT_EQ(now.packets_sent_rate, 100u);
  EXPECT_EQ(now.source_bytes_sent_rate, 2000);
  // The smoothed rate moves three tenths of the way from the earlier value to the new one: 1000 +
  // 0.3 * (2000 - 1000) = 1300.
  EXPECT_EQ(now.smoothed_source_bytes_sent_rate, 1300);
  EXPECT_EQ(now.control_frame_sent_rate[4], 4000);
  EXPECT_EQ(now.send_stream_stats.streams.find(3)->second.rate, 8000);
  EXPECT_EQ(now.send_stream_stats.streams.count(4), 0u);  // nothing sent: removed
  now.Delta(earlier, Delta::Zero());                      // no interval: nothing changes
  EXPECT_EQ(now.bytes_sent_rate, 1000000);
  // Under a whole millisecond (a peer's update interval of 0) the packet rate would divide by 0.
  now.Delta(earlier, Delta::FromMicroseconds(500));
  // Computed over 500 us, the rate would be 2,000,000,000 bit/s; the old value shows that the call
  // left the rates alone.
  EXPECT_EQ(now.bytes_sent_rate, 1000000);
  EXPECT_EQ(now.packets_sent_rate, 100u);
}

TEST(ConnectionStatsTest, ClearPeerStatsKeepsTheQueueingDelay) {
  ConnectionStats stats;
  stats.peer_bandwidth_estimate = Bandwidth::FromKBitsPerSecond(1);
  stats.peer_loss_ratio = 0.1f;
  // Set to a nonzero value so that keeping it can be told from resetting it; the other peer values
  // must become empty.
  stats.peer_queueing_delay_ms = 5;
  stats.peer_stream_stats.AddBytes(1, 10);
  stats.ClearPeerStats();
  EXPECT_FALSE(stats.peer_bandwidth_estimate.has_value());
  EXPECT_FALSE(stats.peer_loss_ratio.has_value());
  EXPECT_TRUE(stats.peer_stream_stats.streams.empty());
  EXPECT_EQ(stats.peer_queueing_delay_ms, 5u);
}

}  // namespace
}  // namespace quaro::kvt::test
