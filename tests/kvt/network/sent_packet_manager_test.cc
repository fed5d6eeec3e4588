/*
 * Drives a SentPacketManager through its public calls and judges it by the datagrams that come
 * out. A test hands frames to SendFrame or SendStreamFrameGroup, or lets WriteIfNotBlocked ask the
 * delegate for them, and the recording writer appends what leaves to one shared record, from which
 * a datagram is parsed back by index. Whether a frame leaves at once, waits in the queue or joins
 * an open packet depends on the fake pacer's delay and on the deferring and aggregation switches.
 * Time is virtual, so a paced frame moves on when the test advances the loop. The fixture's
 * collector, control frame source and outgoing stream are shared with the manager, so tests set
 * them up before the call that should pick them up.
 */
#include "kvt/network/sent_packet_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kvt/network/control_frame_manager.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/fake_incoming_packet_stream.h"
#include "tests/kvt/network/fake_outgoing_packet_stream.h"
#include "tests/kvt/network/sent_packet_manager_peer.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/protocol/frame_test_util.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// A stream frame of |stream_id| carrying |payload_size| bytes.
StreamFrame Stream(uint16_t stream_id, size_t payload_size) {
  // The fill byte is the same in each payload, so tests tell frames apart by stream id and size,
  // not by content.
  StreamFrame frame(stream_id);
  frame.set_payload(SliceOf(Bytes(payload_size, 0xAB)));
  return frame;
}

// Answers the pacing question with a delay the test chooses. The delay applies to retransmittable
// packets alone; anything else gets zero, which lets an acknowledgement pass while stream frames
// are held.
class FakePacer : public PacingSenderInterface {
 public:
  Delta TimeUntilSend(Time, uint32_t, bool retransmittable) override {
    return retransmittable ? delay : Delta::Zero();
  }
  Delta delay;
};

// Records every datagram written, parsed back.
struct WrittenDatagrams {
  // The entries of bytes and options at one index belong to the same Write call. The remotes list
  // grows separately, once per address update.
  std::vector<Bytes> bytes;
  std::vector<PacketOptions> options;
  std::vector<NetworkAddress> remotes;
};

// Keeps a pointer to a record it does not own. Writers that replace one another during a test
// therefore append to the same lists, and datagram indices run on across a change of writer.
class RecordingWriter : public PacketWriterInterface {
 public:
  explicit RecordingWriter(WrittenDatagrams* written) : written_(written) {}
  bool Write(memory::MemSliceSpan&& datagram, PacketOptions options) override {
    written_->bytes.push_back(datagram.ToRawBuffer());
    written_->options.push_back(options);
    // Success is reported for each datagram, so the tests never meet a blocked writer and the
    // delegate's OnWriteBlocked can stay empty.
    return true;
  }
  const NetworkAddress& remote() const override { return address_; }
  const NetworkAddress& local() const override { return address_; }
  void UpdateRemoteAddress(const NetworkAddress& remote) override { written_->remotes.push_back(remote); }
  // Both addresses are ignored: a clone differs from its source in nothing the tests look at and
  // keeps filling the same record.
  std::unique_ptr<PacketWriterInterface> Clone(const NetworkAddress&, const NetworkAddress&) const override {
    return std::make_unique<RecordingWriter>(written_);
  }

 private:
  WrittenDatagrams* written_;
  NetworkAddress address_;
};

// Notes what the manager reports and passes each sent packet on to the fake outgoing stream, so
// that a test can later acknowledge it there by number.
class SentPacketRecordingDelegate : public SentPacketManager::Delegate {
 public:
  explicit SentPacketRecordingDelegate(FakeOutgoingPacketStream* outgoing) : outgoing_(outgoing) {}
  void OnPacketSent(Time now, DataPacket* packet) override {
    sent.push_back(packet->pkt_no());
    outgoing_->Send(packet->pkt_no().value(), now, packet->size(), packet->IsRetransmittable());
  }
  void OnPacketNotSent(Time, const DataPacket& packet) override {
    // Stream frames are remembered by id, control frames just as a running total; both add up over
    // several failed packets.
    for (const StreamFrame& frame : packet.stream_frames()) not_sent_streams.push_back(frame.stream_id());
    not_sent_controls += packet.control_frames().size();
  }
  void OnWriteBlocked() override {}
  void OnCanWrite(Time now) override {
    // Counted before the callback runs, so a callback sees 1 on its first call and can use the
    // counter to act just once.
    ++can_write_calls;
    if (on_can_write) on_can_write(now);
  }
  std::vector<PacketNumber> sent;
  // The stream ids of the frames, and the count of control frames, in packets not sent.
  std::vector<uint16_t> not_sent_streams;
  size_t not_sent_controls = 0;
  int can_write_calls = 0;
  std::function<void(Time)> on_can_write;

 private:
  FakeOutgoingPacketStream* outgoing_;
};

// Hands out the queued control frames from the front, in the order the test put them in.
class FakeControlFrameManager : public ControlFrameManagerInterface {
 public:
  bool WillingToWrite() const override { return !frames.empty(); }
  ControlFrame GetNextFrameForPiggybacking() override {
    // The frame is copied out first, because pop_front destroys the element that front() refers
    // to.
    ControlFrame frame = frames.front();
    frames.pop_front();
    return frame;
  }
  // Precondition: the deque is not empty, since front() on an empty deque is undefined.
  // WillingToWrite has to be asked first.
  uint32_t NextFrameSizeForPiggybacking() const override { return frames.front().SerializedSize(); }
  std::deque<ControlFrame> frames;
};

class FakeFeedbackManager : public CongestionFeedbackManagerInterface {
 public:
  bool IsTimeToSendCongestionFeedback(Time, Delta) const override { return due; }
  uint64_t PredictSerializedSizeAtMost() const override { return 20; }
  CongestionFeedbackFrame ComposeCongestionFeedbackFrame(Time) override {
    // Composing clears the flag, so one setting of due yields one feedback frame instead of one in
    // each later packet.
    due = false;
    return CongestionFeedbackFrame(stats, 7, AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)));
  }
  bool due = false;
  ConnectionStats stats;
};

// An encrypter that always fails.
class FailingEncrypter : public EncrypterInterface {
 public:
  bool EncryptPacket(uint64_t, strings::StringPiece, strings::StringPiece, char*, size_t*, size_t) override {
    return false;
  }
  // The size is reported without growth for encryption, which leaves EncryptPacket as the step
  // that fails.
  size_t GetCiphertextSize(size_t plaintext_size) const override { return plaintext_size; }
};

// Builds a manager on fakes. The members are destroyed in reverse order, so manager_ goes first,
// while the alarm, collector, delegate and pacer it was given as plain pointers still exist. Keep
// it last when adding members.
class SentPacketManagerTest : public testing::Test {
 protected:
  SentPacketManagerTest() { Make(P(1)); }

  void Make(PacketNumber first, Optional<uint64_t> connection_id = std::nullopt, const CrypterPair* crypters = nullptr) {
    // The old manager has to go before the new one is built. With the assignment alone, its
    // destructor would run after the new constructor, and that destructor disarms the send alarm
    // both of them use.
    manager_.reset();
    manager_ = std::make_unique<SentPacketManager>(
        &delegate_, loop_.clock(), send_alarm_.get(), &collector_, /*feedback_manager=*/nullptr, control_frame_manager_,
        first, std::make_unique<RecordingWriter>(&written_), &outgoing_, crypters, /*handshake_finished=*/true,
        connection_id, /*path_id=*/std::nullopt, &pacer_);
  }

  // The |index|-th datagram written, parsed.
  std::unique_ptr<DataPacket> Datagram(size_t index) {
    auto packet = std::make_unique<DataPacket>();
    // The packet is parsed without a crypter, so this suits plain writers. An index past the end
    // makes at() throw, and a parse failure marks the test as failed but still returns the packet.
    EXPECT_TRUE(packet->SerializeFrom(SliceOf(written_.bytes.at(index))));
    return packet;
  }

  VirtualEventLoop loop_;
  std::unique_ptr<FakeAlarm> send_alarm_ = loop_.CreateAlarm();
  std::unique_ptr<FakeAlarm> ack_alarm_ = loop_.CreateAlarm();
  FakeIncomingPacketStream incoming_;
  // The 10 ms are the ack delay against which the ack aggregation test measures its waiting time.
  AckCollector collector_{ack_alarm_.get(), loop_.clock(), nullptr, &incoming_, false, Ms(10)};
  FakeOutgoingPacketStream outgoing_;
  SentPacketRecordingDelegate delegate_{&outgoing_};
  FakePacer pacer_;
  FakeControlFrameManager control_frames_;
  // Make reads this pointer when it builds a manager. A test that wants another control frame
  // source sets it and then calls Make again.
  ControlFrameManagerInterface* control_frame_manager_ = &control_frames_;
  WrittenDatagrams written_;
  std::unique_ptr<SentPacketManager> manager_;
};

TEST_F(SentPacketManagerTest, DestroyedManagerLeavesTheSendAlarmDisarmed) {
  pacer_.delay = Ms(3);
  ASSERT_TRUE(manager_->SendFrame(loop_.Now(), Stream(3, 100)));
  ASSERT_TRUE(send_alarm_->IsSet());
  manager_.reset();
  EXPECT_FALSE(send_alarm_->IsSet());
  pacer_.delay = Delta::Zero();
  // Ten milliseconds go past the 3 ms deadline. An alarm still armed would fire into the destroyed
  // manager here.
  loop_.AdvanceBy(Ms(10));
  EXPECT_TRUE(written_.bytes.empty());
}

TEST_F(SentPacketManagerTest, PacedFrameIsQueuedUntilTheSendAlarm) {
  pacer_.delay = Ms(3);
  // True means the manager has taken the frame over, not that it was written. A temporary can be
  // moved into the queue, whereas the const frame below cannot, so that one is refused and stays
  // with its caller.
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), Stream(3, 100)));
  EXPECT_EQ(manager_->queued_frame_count(), 1u);
  ASSERT_TRUE(send_alarm_->IsSet());
  EXPECT_EQ(send_alarm_->deadline(), loop_.Now() + Ms(3));
  // A borrowed frame stays with its owner.
  const StreamFrame borrowed = Stream(4, 100);
  EXPECT_FALSE(manager_->SendFrame(loop_.Now(), borrowed));
  EXPECT_EQ(manager_->queued_frame_count(), 1u);
  EXPECT_TRUE(written_.bytes.empty());

  // The delay must be lifted before the clock moves: the alarm makes the manager try again, and a
  // pacer still asking for 3 ms would hold the frame once more.
  pacer_.delay = Delta::Zero();
  loop_.AdvanceBy(Ms(3));
  ASSERT_EQ(written_.bytes.size(), 1u);
  EXPECT_EQ(Datagram(0)->stream_frames()[0].stream_id(), 3);
  EXPECT_EQ(manager_->queued_frame_count(), 0u);
  // Once the queue is drained, the delegate is offered the remaining room, exactly once.
  EXPECT_EQ(delegate_.can_write_calls, 1);
}

TEST_F(SentPacketManagerTest, FullWindowDisarmsTheSendAlarm) {
  pacer_.delay = Ms(3);
  manager_->SendFrame(loop_.Now(), PingFrame());
  ASSERT_TRUE(send_alarm_->IsSet());
  // An infinite delay gives no moment to wake up at. The alarm the first ping armed for 3 ms is
  // therefore cancelled rather than left to fire, and both pings stay queued.
  pacer_.delay = Delta::Infinite();
  manager_->SendFrame(loop_.Now(), PingFrame());
  EXPECT_FALSE(send_alarm_->IsSet());
  EXPECT_EQ(manager_->queued_frame_count(), 2u);
}

TEST_F(SentPacketManagerTest, AckIsWrittenAtOnceWhileThePacerHoldsOtherFrames) {
  pacer_.delay = Ms(3);
  manager_->SendFrame(loop_.Now(), Stream(3, 100));
  AckCollector::SerializedBytes ack;
  // Receiving packet 40 gives the collector something to acknowledge; TakeAckFrame then moves it
  // out in serialized form, ready to be sent as a frame.
  collector_.OnDataPacketRecevied(loop_.Now(), P(40), PacketNumber(), kHasRetransmittableData);
  ASSERT_TRUE(collector_.TakeAckFrame(&ack, Time()));
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), std::move(ack)));
  ASSERT_EQ(written_.bytes.size(), 1u);
  const auto packet = Datagram(0);
  ASSERT_EQ(packet->ack_frames().size(), 1u);
  EXPECT_EQ(packet->ack_frames()[0].packets().Max(), P(40));
  // The waiting stream frame must not slip out with the ACK, since that would let data escape the
  // pacer.
  EXPECT_TRUE(packet->stream_frames().empty());
  EXPECT_EQ(manager_->queued_frame_count(), 1u);
}

TEST_F(SentPacketManagerTest, PacketNumberWrapsAfterTheLargest24BitValue) {
  // 16777215 is 2^24 - 1, the largest number that 24 bits hold. The first ping uses it, the second
  // wraps to 0, and the next in line is 1.
  Make(P(16777215));
  manager_->SendFrame(loop_.Now(), PingFrame());
  manager_->SendFrame(loop_.Now(), PingFrame());
  EXPECT_EQ(delegate_.sent, (std::vector<PacketNumber>{P(16777215), P(0)}));
  EXPECT_EQ(Datagram(1)->pkt_no(), P(0));
  EXPECT_EQ(manager_->next_packet_number(), P(1));
}

TEST_F(SentPacketManagerTest, RunningOutOfPacketNumbersStopsDataAndNoNumberIsUsedTwiceUnderOneKey) {
  constexpr uint32_t kAll = SentPacketManager::kPacketNumbersPerKey;
  constexpr uint32_t kReserved = SentPacketManager::kReservedPacketNumbers;
  Make(P(100));
  // Sets the count so that kReserved + 1 numbers are left. The stream frame below uses one, which
  // leaves exactly the reserve, and from there on data is refused.
  SentPacketManagerPeer::set_packets_under_key(manager_.get(), kAll - kReserved - 1);
  EXPECT_FALSE(manager_->packet_numbers_running_out());
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), Stream(3, 100)));
  ASSERT_EQ(written_.bytes.size(), 1u);
  EXPECT_TRUE(manager_->packet_numbers_running_out());
  EXPECT_EQ(manager_->packet_numbers_left(), kReserved);

  // Data waits; the reserved numbers still carry an acknowledgement.
  EXPECT_FALSE(manager_->CanWrite(loop_.Now(), kHasRetransmittableData));
  const StreamFrame borrowed = Stream(4, 100);
  EXPECT_FALSE(manager_->SendFrame(loop_.Now(), borrowed));
  collector_.OnDataPacketRecevied(loop_.Now(), P(40), PacketNumber(), kHasRetransmittableData);
  AckCollector::SerializedBytes ack;
  ASSERT_TRUE(collector_.TakeAckFrame(&ack, Time()));
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), std::move(ack)));
  ASSERT_EQ(written_.bytes.size(), 2u);
  // The data packet took 100, so the ACK gets 101. The peer class changes the count of numbers
  // used, not the next number itself.
  EXPECT_EQ(Datagram(1)->pkt_no(), P(101));

  // The last number of the key goes out; after it nothing is numbered at all.
  SentPacketManagerPeer::set_packets_under_key(manager_.get(), kAll - 1);
  for (int i = 0; i < 2; ++i) {
    // Packets 41 and 42 differ so that the collector has something new to acknowledge in each
    // round; otherwise TakeAckFrame could come back empty.
    collector_.OnDataPacketRecevied(loop_.Now(), P(41 + i), PacketNumber(), kHasRetransmittableData);
    ASSERT_TRUE(collector_.TakeAckFrame(&ack, Time()));
    manager_->SendFrame(loop_.Now(), std::move(ack));
  }
  ASSERT_EQ(written_.bytes.size(), 3u);
  EXPECT_EQ(Datagram(2)->pkt_no(), P(102));
  EXPECT_EQ(manager_->packet_numbers_left(), 0u);
  // The second ACK was turned away before it took a number, so 103 is still unused.
  EXPECT_EQ(manager_->next_packet_number(), P(103));
  EXPECT_EQ(delegate_.sent.size(), 3u);

  // A new key numbers afresh.
  manager_->OnOneRttHandshakeFinished(uint8_t{1}, std::make_unique<RecordingWriter>(&written_), nullptr);
  EXPECT_EQ(manager_->packet_numbers_left(), kAll);
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), Stream(3, 100)));
  ASSERT_EQ(written_.bytes.size(), 4u);
  // The count per key starts again at zero, but the packet number carries on from where it stood:
  // 103, not 1.
  EXPECT_EQ(Datagram(3)->pkt_no(), P(103));
}

TEST_F(SentPacketManagerTest, LargestAckedFieldIsTheOwnNumberUntilSomethingIsAcknowledged) {
  Make(P(7));
  manager_->SendFrame(loop_.Now(), PingFrame());
  // Nothing is acknowledged yet, so the field repeats the packet's own number, 7.
  EXPECT_EQ(Datagram(0)->largest_acked(), P(7));
  outgoing_.Ack(7);
  manager_->SendFrame(loop_.Now(), PingFrame());
  // Now 7 is a real acknowledgement. Packet 8 would carry 8 here if the fallback to its own number
  // were still in use.
  EXPECT_EQ(Datagram(1)->largest_acked(), P(7));
  EXPECT_EQ(Datagram(1)->pkt_no(), P(8));
}

// The first two fields describe the packet to send; the last is what its header is expected to
// show.
struct ConnectionIdCase {
  uint32_t packet_number;
  bool padding;
  bool carries_connection_id;
};

class SentPacketManagerConnectionIdTest : public SentPacketManagerTest,
                                          public testing::WithParamInterface<ConnectionIdCase> {};

TEST_P(SentPacketManagerConnectionIdTest, OptimizedHeaderCarriesTheConnectionIdOnlyNowAndThen) {
  Make(P(GetParam().packet_number), uint64_t{0x1122334455667788});
  manager_->set_header_overhead_optimization(true);
  manager_->SendFrame(loop_.Now(), Stream(GetParam().padding ? StreamFrame::kPaddingStreamId : 3, 50));
  const auto packet = Datagram(0);
  // The routing bit is set in all the cases, including the one whose header leaves the id out, so
  // the bit does not tell whether an id is present.
  EXPECT_TRUE(packet->header_word() & DataPacket::kRoutingTypeBit);
  EXPECT_EQ(packet->has_connection_id(), GetParam().carries_connection_id);
  if (GetParam().carries_connection_id) {
    EXPECT_EQ(packet->connection_id(), 0x1122334455667788u);
  }
}

// With the optimization on, packets 10 and 15 carry the id and 11 does not. The last case sends 11
// again with a padding frame, which brings the id back.
INSTANTIATE_TEST_SUITE_P(Packets, SentPacketManagerConnectionIdTest,
                         testing::Values(ConnectionIdCase{10, false, true}, ConnectionIdCase{11, false, false},
                                         ConnectionIdCase{15, false, true}, ConnectionIdCase{11, true, true}));

TEST_F(SentPacketManagerTest, WithoutTheOptimizationEveryPacketCarriesTheConnectionId) {
  // Number 11 is the one that goes without the id when the optimization is on, so finding the id
  // here shows the effect of the switch and not of the number.
  Make(P(11), uint64_t{42});
  manager_->SendFrame(loop_.Now(), PingFrame());
  const auto packet = Datagram(0);
  EXPECT_TRUE(packet->has_connection_id());
  EXPECT_FALSE(packet->header_word() & DataPacket::kRoutingTypeBit);
}

TEST_F(SentPacketManagerTest, DuplicateCountWritesTheDatagramAgain) {
  StreamFrame frame = Stream(3, 100);
  // The count is of extra copies: 2 gives three datagrams. They are byte for byte equal, so they
  // share one packet number, and the delegate hears of one packet.
  frame.set_duplicate_count(2);
  frame.set_packet_options(0x0004);
  manager_->SendFrame(loop_.Now(), std::move(frame));
  ASSERT_EQ(written_.bytes.size(), 3u);
  EXPECT_EQ(written_.bytes[0], written_.bytes[2]);
  EXPECT_EQ(written_.bytes[1], written_.bytes[2]);
  EXPECT_EQ(written_.options, (std::vector<PacketOptions>{0x0004, 0x0004, 0x0004}));
  EXPECT_EQ(delegate_.sent.size(), 1u);
}

TEST_F(SentPacketManagerTest, WriteOpportunityPacksItsStreamFramesIntoSharedPackets) {
  manager_->set_stream_frame_aggregation(true);
  // During a write opportunity the frames gather in an open packet. SendFrame returns true
  // although nothing is written yet; the packet goes out after the callback has returned.
  delegate_.on_can_write = [this](Time now) {
    for (uint16_t id = 1; id <= 3; ++id) EXPECT_TRUE(manager_->SendFrame(now, Stream(id, 300)));
    EXPECT_TRUE(manager_->aggregating());
    EXPECT_TRUE(written_.bytes.empty());
  };
  manager_->WriteIfNotBlocked();
  // 8 + 3 x 306 bytes fit one packet of 1000.
  ASSERT_EQ(written_.bytes.size(), 1u);
  EXPECT_EQ(Datagram(0)->stream_frames().size(), 3u);
  EXPECT_FALSE(manager_->aggregating());
}

TEST_F(SentPacketManagerTest, AggregatedPacketStopsAtFifteenFrames) {
  manager_->set_stream_frame_aggregation(true);
  delegate_.on_can_write = [this](Time now) {
    // Twenty frames of 16 bytes, header included, come to 8 + 320 = 328 bytes and would fit by
    // size. It is the limit on the number of frames that splits them into 15 and 5.
    for (uint16_t id = 1; id <= 20; ++id) manager_->SendFrame(now, Stream(id, 10));
  };
  manager_->WriteIfNotBlocked();
  ASSERT_EQ(written_.bytes.size(), 2u);
  EXPECT_EQ(Datagram(0)->stream_frames().size(), 15u);
  EXPECT_EQ(Datagram(1)->stream_frames().size(), 5u);
}

TEST_F(SentPacketManagerTest, FramesHeldBackDuringAggregationFollowInOrder) {
  manager_->set_stream_frame_aggregation(true);
  delegate_.on_can_write = [this](Time now) {
    // The alarm later drains the queue and offers another opportunity. Without this guard the
    // callback would send the three frames a second time.
    if (delegate_.can_write_calls > 1) return;
    // This frame brings the packet to 8 + 606 = 614 bytes. Another 606 would make 1220, more than
    // 1000, so the next call has to close the packet first.
    EXPECT_TRUE(manager_->SendFrame(now, Stream(1, 600)));
    pacer_.delay = Ms(3);
    EXPECT_TRUE(manager_->SendFrame(now, Stream(2, 600)));  // the full packet leaves, this one waits
    EXPECT_TRUE(manager_->SendFrame(now, Stream(3, 100)));  // waits behind it
  };
  manager_->WriteIfNotBlocked();
  ASSERT_EQ(written_.bytes.size(), 1u);
  EXPECT_EQ(manager_->queued_frame_count(), 2u);
  pacer_.delay = Delta::Zero();
  loop_.AdvanceBy(Ms(3));
  // The two waiting frames leave in two packets of their own, which with the first makes three, in
  // the order in which they were handed in.
  ASSERT_EQ(written_.bytes.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(Datagram(i)->stream_frames()[0].stream_id(), i + 1);
  EXPECT_EQ(delegate_.sent, (std::vector<PacketNumber>{P(1), P(2), P(3)}));
}

TEST_F(SentPacketManagerTest, QueuedFrameSentDuringAggregationFollowsTheOpenPacket) {
  manager_->set_stream_frame_aggregation(true);
  delegate_.on_can_write = [this](Time now) {
    manager_->SendFrame(now, Stream(1, 100));
    // Deferring sends frame 2 to the queue while frame 1 sits in the open packet. When frame 3
    // arrives with deferring off, both have to leave before it, or the order would break.
    manager_->set_deferring(true);
    manager_->SendFrame(now, Stream(2, 100));
    manager_->set_deferring(false);
    manager_->SendFrame(now, Stream(3, 100));
  };
  manager_->WriteIfNotBlocked();
  // The open packet is written before the queued frame takes a packet of its own.
  ASSERT_EQ(written_.bytes.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(Datagram(i)->stream_frames()[0].stream_id(), i + 1);
}

TEST_F(SentPacketManagerTest, SecondAckDuringAggregationGetsAPacketOfItsOwn) {
  manager_->set_stream_frame_aggregation(true);
  delegate_.on_can_write = [this](Time now) {
    // Each ACK is taken before the next packet is received, so there are two separate ACK frames
    // and not one that covers both numbers.
    for (const uint32_t number : {40u, 50u}) {
      collector_.OnDataPacketRecevied(now, P(number), PacketNumber(), kHasRetransmittableData);
      AckCollector::SerializedBytes ack;
      ASSERT_TRUE(collector_.TakeAckFrame(&ack, now));
      manager_->SendFrame(now, std::move(ack));
    }
  };
  manager_->WriteIfNotBlocked();
  // A packet holds one ACK: the second must not replace the first.
  ASSERT_EQ(written_.bytes.size(), 2u);
  EXPECT_EQ(Datagram(0)->ack_frames()[0].packets().Max(), P(40));
  EXPECT_EQ(Datagram(1)->ack_frames()[0].packets().Max(), P(50));
}

TEST_F(SentPacketManagerTest, FrameGroupFillsPacketsAsFarAsTheyFit) {
  std::vector<StreamFrame> frames;
  for (uint16_t id = 1; id <= 3; ++id) frames.push_back(Stream(id, 400));
  const std::vector<const StreamFrame*> group = {&frames[0], &frames[1], &frames[2]};
  EXPECT_TRUE(manager_->SendStreamFrameGroup(loop_.Now(), group));
  ASSERT_EQ(written_.bytes.size(), 2u);
  // Two frames make 8 + 2 x 406 = 820 bytes. The third would bring 1226, so it opens a second
  // packet.
  EXPECT_EQ(Datagram(0)->stream_frames().size(), 2u);
  EXPECT_EQ(Datagram(1)->stream_frames().size(), 1u);
  // The caller keeps its frames.
  EXPECT_EQ(frames[0].payload_size(), 400u);

  pacer_.delay = Ms(1);
  // A held group is refused as a whole and not queued, because its frames are borrowed. The caller
  // still has them and must offer them again.
  EXPECT_FALSE(manager_->SendStreamFrameGroup(loop_.Now(), group));
  EXPECT_EQ(written_.bytes.size(), 2u);
}

TEST_F(SentPacketManagerTest, PendingControlAckAndFeedbackRideAlong) {
  FakeFeedbackManager feedback;
  manager_->set_congestion_feedback_manager(&feedback);
  feedback.due = true;
  control_frames_.frames = {ControlFrame(ControlFrameType::kWindowUpdate, 1, 3, 5000),
                            ControlFrame(ControlFrameType::kBlocked, 2, 3, 6000)};
  collector_.OnDataPacketRecevied(loop_.Now(), P(40), PacketNumber(), kHasRetransmittableData);
  // One stream frame opens a packet, and whatever is pending joins it: two control frames, one ACK
  // and one feedback frame.
  manager_->SendFrame(loop_.Now(), Stream(3, 100));
  const auto packet = Datagram(0);
  EXPECT_EQ(packet->control_frames().size(), 2u);
  ASSERT_EQ(packet->ack_frames().size(), 1u);
  EXPECT_EQ(packet->feedback_frames().size(), 1u);
  EXPECT_EQ(packet->stream_frames().size(), 1u);
  // The ACK was taken out of the collector when it was added, so it will not be sent a second time
  // on its own.
  EXPECT_FALSE(collector_.HasPendingAcks());
}

// Taking a control frame counts it as sent: one larger than a packet's free room is left for the
// next packet, not taken and lost.
TEST_F(SentPacketManagerTest, AControlFrameLargerThanThePacketsRoomWaitsForTheNextPacket) {
  ControlFrameManager control_frames(nullptr);
  control_frame_manager_ = &control_frames;
  // The manager gets its control frame source when it is built, so the pointer set above takes
  // effect only with a new manager.
  Make(P(1));
  Options options;
  for (uint64_t key = 1; key <= 3; ++key) options.SetOption(key, uint64_t{1} << 40);
  const ControlFrame option(options, 3);
  // Guards the setup: with an option frame of 20 bytes or less, the frame would fit beside the
  // data and the test would show nothing.
  ASSERT_GT(option.SerializedSize(), 20);
  control_frames.WriteOrBufferControlFrame(option);
  // 8 + 6 + 966 bytes leave 20 of 1000 free: room for a control frame, not for this one.
  manager_->SendFrame(loop_.Now(), Stream(3, 966));
  EXPECT_TRUE(Datagram(0)->control_frames().empty());
  // Still willing to write means that the frame was never taken out, so it has not been counted as
  // sent.
  EXPECT_TRUE(control_frames.WillingToWrite());
  manager_->SendFrame(loop_.Now(), Stream(3, 100));
  const auto packet = Datagram(1);
  ASSERT_EQ(packet->control_frames().size(), 1u);
  EXPECT_EQ(packet->control_frames()[0], option);
  EXPECT_FALSE(control_frames.WillingToWrite());
}

TEST_F(SentPacketManagerTest, AckAggregationHoldsThePiggybackedAckBack) {
  collector_.set_ack_aggregation_when_piggybacking(true);
  collector_.OnDataPacketRecevied(loop_.Now(), P(40), PacketNumber(), kHasRetransmittableData);
  manager_->SendFrame(loop_.Now(), Stream(3, 100));
  // The ACK is fresh and is held back although there is room. It stays with the collector, to be
  // joined by later ones.
  EXPECT_TRUE(Datagram(0)->ack_frames().empty());
  loop_.AdvanceBy(Ms(8));  // past three quarters of the 10 ms ack delay
  manager_->SendFrame(loop_.Now(), Stream(3, 100));
  EXPECT_EQ(Datagram(1)->ack_frames().size(), 1u);
}

TEST_F(SentPacketManagerTest, DeferredFramesWaitInTheQueueUntilTakenOrFlushed) {
  manager_->set_deferring(true);
  const StreamFrame borrowed = Stream(4, 100);
  // While deferring, even a borrowed frame is accepted. That differs from pacing, where the
  // manager returns false and leaves it with its owner.
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), borrowed));
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), ControlFrame(ControlFrameType::kFinish, 1, 4, 100)));
  EXPECT_TRUE(written_.bytes.empty());
  // Taking the frames empties the queue and hands them to the caller in the order they were sent,
  // the stream frame first.
  SentPacketManager::QueuedFrames frames = manager_->TakeQueuedFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.front().type(), FrameType::kStreamFrame);
  EXPECT_EQ(manager_->queued_frame_count(), 0u);

  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), PingFrame()));
  manager_->set_deferring(false);
  // The ping was queued while deferring was on, so it is the explicit flush that has to write it.
  EXPECT_TRUE(manager_->FlushQueuedFrames(loop_.Now()));
  EXPECT_EQ(written_.bytes.size(), 1u);
}

TEST_F(SentPacketManagerTest, FailedSerializationKeepsThePacketNumber) {
  CrypterPair crypters;
  crypters.encrypter = std::make_shared<FailingEncrypter>();
  Make(P(5), std::nullopt, &crypters);
  // The frame counts as accepted, hence true, even though encryption then fails and no datagram is
  // written.
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), PingFrame()));
  EXPECT_TRUE(written_.bytes.empty());
  EXPECT_TRUE(delegate_.sent.empty());
  EXPECT_EQ(manager_->next_packet_number(), P(5));
  // A plain writer from the handshake works again with the same number.
  manager_->OnOneRttHandshakeFinished(uint8_t{3}, std::make_unique<RecordingWriter>(&written_), nullptr);
  manager_->SendFrame(loop_.Now(), PingFrame());
  ASSERT_EQ(written_.bytes.size(), 1u);
  // Number 5 may be used here because nothing ever left under it. Skipping it would leave a gap in
  // the sequence.
  EXPECT_EQ(Datagram(0)->pkt_no(), P(5));
}

TEST_F(SentPacketManagerTest, APacketThatFailsToSerializeHandsItsFramesBack) {
  CrypterPair crypters;
  crypters.encrypter = std::make_shared<FailingEncrypter>();
  Make(P(5), std::nullopt, &crypters);
  // This control frame is pulled into the packet with the stream data before encryption is tried,
  // so it has already left its source when the failure comes.
  control_frames_.frames.push_back(ControlFrame(ControlFrameType::kWindowUpdate, 1, 4, 4096));
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), Stream(3, 100)));
  EXPECT_TRUE(written_.bytes.empty());
  // Neither the stream's data nor the piggybacked control frame vanish unreported.
  EXPECT_EQ(delegate_.not_sent_streams, std::vector<uint16_t>{3});
  EXPECT_EQ(delegate_.not_sent_controls, 1u);
  EXPECT_TRUE(delegate_.sent.empty());
}

TEST_F(SentPacketManagerTest, HandshakeStateAndPathIdReachTheHeader) {
  // Built by hand because Make always passes a finished handshake; here the manager starts before
  // it, without a path id.
  manager_ = std::make_unique<SentPacketManager>(&delegate_, loop_.clock(), send_alarm_.get(), &collector_, nullptr,
                                                 nullptr, P(1), std::make_unique<RecordingWriter>(&written_),
                                                 &outgoing_, nullptr, /*handshake_finished=*/false, std::nullopt,
                                                 std::nullopt, &pacer_);
  manager_->SendFrame(loop_.Now(), PingFrame());
  EXPECT_TRUE(Datagram(0)->header_word() & DataPacket::kBeforeHandshakeBit);
  EXPECT_FALSE(Datagram(0)->header_word() & DataPacket::kPathIdValidBit);
  // The end of the handshake supplies the path id and a new writer in one call. The header of the
  // next packet shows both changes.
  manager_->OnOneRttHandshakeFinished(uint8_t{3}, std::make_unique<RecordingWriter>(&written_), nullptr);
  manager_->SendFrame(loop_.Now(), PingFrame());
  const auto packet = Datagram(1);
  EXPECT_FALSE(packet->header_word() & DataPacket::kBeforeHandshakeBit);
  EXPECT_TRUE(packet->header_word() & DataPacket::kPathIdValidBit);
  EXPECT_EQ(packet->path_id(), 3);
}

TEST_F(SentPacketManagerTest, WithoutTheCongestionLimitThePacerIsNotAsked) {
  pacer_.delay = Ms(3);
  manager_->SendFrame(loop_.Now(), PingFrame());
  ASSERT_TRUE(send_alarm_->IsSet());
  // Lifting the limit acts at once: the alarm is cancelled, the queued ping is written, and the
  // delegate gets one chance to write.
  manager_->SetCongestionControlLimit(false);
  EXPECT_FALSE(send_alarm_->IsSet());
  EXPECT_EQ(written_.bytes.size(), 1u);
  EXPECT_EQ(delegate_.can_write_calls, 1);
  // The pacer would still answer 3 ms, so a second datagram proves that it was not consulted.
  manager_->SendFrame(loop_.Now(), PingFrame());
  EXPECT_EQ(written_.bytes.size(), 2u);
}

TEST_F(SentPacketManagerTest, FrameTooLargeForAnyPacketIsRefusedWithoutAnEmptyDatagram) {
  LogCapture capture;
  // A reason of 1200 bytes exceeds the 1000 of a packet. The refusal comes before a number is
  // used, so the next one is still 1.
  EXPECT_FALSE(manager_->SendFrame(loop_.Now(), CloseFrame(0, ErrorCode::kReset, std::string(1200, 'x'))));
  EXPECT_TRUE(written_.bytes.empty());
  EXPECT_EQ(manager_->next_packet_number(), P(1));
  // An oversize stream frame still goes out alone.
  EXPECT_TRUE(manager_->SendFrame(loop_.Now(), Stream(3, 1200)));
  EXPECT_EQ(written_.bytes.size(), 1u);
}

TEST_F(SentPacketManagerTest, MigrationMovesTheWriterToTheNewPeerAddress) {
  manager_->OnConnectionMigration(NetworkAddress());
  // The address is a default one, so the test checks that the writer was told once, not which
  // address it got.
  EXPECT_EQ(written_.remotes.size(), 1u);
}

}  // namespace
}  // namespace quaro::kvt::test
