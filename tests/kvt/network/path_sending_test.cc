/*
 * Checks what a single path does with the frames it is asked to send: pack them into packets,
 * queue them, refuse them or hand them back as lost. Tests call the path's send methods directly
 * and read the outcome from the packets recorded on the in-memory link, the visitor's log and the
 * path's statistics. The blocked fixture swaps in a fake congestion controller with a zero window,
 * so frames pile up until a test opens the window or lets them expire. Expired and unsealed frames
 * come back on the path's tick, so those tests must advance the loop.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kvt/protocol/crypter.h"
#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {
namespace {

// A path whose congestion window is closed: every paced send is refused.
class BlockedPathTest : public PathTest {
 protected:
  // The path takes ownership of the fake, and the raw pointer kept here lets a test open the
  // window later. It stays valid only while the path keeps this sender.
  void MakeBlockedPath() {
    MakePath();
    auto sender = std::make_unique<FakeSendAlgorithm>();
    sender->window = 0;
    sender_ = sender.get();
    PathPeer::SetSender(path_.get(), std::move(sender));
  }
  // Null until MakeBlockedPath has run, so tests call that before they touch the window.
  FakeSendAlgorithm* sender_ = nullptr;
};

TEST_F(PathTest, PaddingBelowAFrameOverheadSendsNothingAndTheSmallestIsAnEmptyPaddingFrame) {
  info_.connection_id = 9;
  MakePath();
  // With this connection id the overhead is 22 bytes: a budget of 21 cannot hold even an empty
  // frame, and 22 holds exactly that. The next test works with an overhead of 14.
  EXPECT_EQ(path_->TimeToSendPadding(Now(), 21), 0u);
  EXPECT_EQ(path_->TimeToSendPadding(Now(), 22), 22u);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]->stream_frames().size(), 1u);
  EXPECT_EQ(sent[0]->stream_frames()[0].stream_id(), StreamFrame::kPaddingStreamId);
  EXPECT_EQ(sent[0]->stream_frames()[0].payload_size(), 0u);
  EXPECT_EQ(link_.recorded(0)[0].size(), 22u);
}

TEST_F(PathTest, PaddingIsZeroFilledAndAnApplicationDataPacketTakesWhatTheConnectionGives) {
  MakePath();
  ASSERT_EQ(path_->TimeToSendPadding(Now(), 100), 100u);
  const std::vector<uint8_t>& bytes = link_.recorded(0).back();
  // The first 14 bytes are packet and frame overhead, so the check for zeros begins at the
  // payload.
  for (size_t i = 14; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  KvtConfig config;
  config.enable_application_data_for_padding = true;
  path_->SetFromConfig(config);
  // The connection is told the room left after the overhead, 86 of the 100 bytes, and fills in the
  // frame's stream id and payload itself.
  visitor_.on_padding = [](StreamFrame* frame, uint32_t capacity) {
    EXPECT_EQ(capacity, 100u - 14u);
    memory::MemBufPtr block(memory::MemBuf::Create(30));
    frame->set_stream_id(6);
    frame->set_payload(memory::MemSlice(block.release(), 30));
  };
  // The packet shrinks to what was supplied: 14 bytes of overhead and 30 of payload make 44, with
  // no zeros added to reach 100.
  EXPECT_EQ(path_->TimeToSendPadding(Now(), 100), 44u);
  EXPECT_EQ(Sent().back()->stream_frames()[0].stream_id(), 6);
}

TEST_F(BlockedPathTest, EleventhPendingFramePushesTheOldestOutAsLostAtTheNextTick) {
  MakeBlockedPath();
  for (int i = 0; i < 11; ++i) {
    EXPECT_TRUE(path_->SendStreamData(Now(), Frame(8, 50), Path::SendMode::kQueueWhenBlocked));
  }
  // A direct send is refused outright and leaves nothing behind, so the queue still holds 11
  // frames.
  EXPECT_FALSE(path_->SendStreamData(Now(), Frame(8, 50), Path::SendMode::kDirect));
  EXPECT_EQ(PathPeer::pending_frames(path_.get()).size(), 11u);
  // Queueing does not enforce the limit of ten. This call does, by dropping the oldest frame and
  // reporting it lost.
  PathPeer::pending_frames(path_.get()).EraseInvalidFrames(Now());
  EXPECT_TRUE(visitor_.Saw("lost stream 8 x1"));
  EXPECT_EQ(PathPeer::pending_frames(path_.get()).size(), 10u);
  // Older than 50 ms at the next tick: all of them come back, in one call.
  loop_.AdvanceBy(Ms(200));
  EXPECT_TRUE(visitor_.Saw("lost stream 8 x10"));
  // One disable and enable pair for each of the two hand-backs, the direct erase above and the
  // tick.
  EXPECT_EQ(visitor_.Count("disable writing"), 2);
  EXPECT_EQ(visitor_.Count("enable writing"), 2);
}

TEST_F(BlockedPathTest, FramesSentAgainForExpiredPendingFramesShareOnePacketAtOnce) {
  MakeBlockedPath();
  path_->SendControlFrame(ControlFrame(ControlFrameType::kBlocked, 1, 8, 10), Path::SendMode::kQueueWhenBlocked);
  // Opened before the tick so that the direct sends made from the loss callback are accepted.
  // Nothing calls OnCanWrite here, so the queued frame stays put and expires.
  sender_->window = 100000;
  visitor_.on_control_lost = [this](const ControlFrame&) {
    path_->SendControlFrame(ControlFrame(ControlFrameType::kWindowUpdate, 2, 8, 5000), Path::SendMode::kDirect);
    path_->SendControlFrame(ControlFrame(ControlFrameType::kWindowUpdate, 3, 9, 5000), Path::SendMode::kDirect);
  };
  // Older than 50 ms at the next tick: the frame comes back as lost and the connection sends again.
  loop_.AdvanceBy(Ms(200));
  ASSERT_TRUE(visitor_.Saw("control lost"));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Exactly the two frames from the callback. A third would mean that the expired frame had gone
  // out as well as being reported lost.
  EXPECT_EQ(sent[0]->control_frames().size(), 2u);
}

TEST_F(BlockedPathTest, PendingFramesLeaveThroughThePacerWhenTheWindowOpens) {
  MakeBlockedPath();
  path_->SendStreamData(Now(), Frame(8, 50), Path::SendMode::kQueueWhenBlocked);
  path_->SendControlFrame(ControlFrame(ControlFrameType::kWindowUpdate, 1, 8, 5000), Path::SendMode::kQueueWhenBlocked);
  EXPECT_TRUE(Sent().empty());
  sender_->window = 100000;
  // Opening the window sends nothing by itself; this call drains the queue. The frames leave in
  // the order they were queued, each in its own packet.
  path_->OnCanWrite(Now());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->stream_frames().size(), 1u);
  EXPECT_EQ(sent[1]->control_frames().size(), 1u);
  const ConnectionStats& stats = path_->GetStats();
  EXPECT_EQ(stats.total_pending_bytes, stats.accepted_pending_bytes);
}

TEST_F(PathTest, AGroupOfOneFrameCountsLikeASingleFrame) {
  MakePath();
  const StreamFrame frame = Frame(8, 200);
  path_->SendStreamData(Now(), frame, Path::SendMode::kDirect);
  // A copy, because GetStats refers to live counters and the second send would otherwise move the
  // baseline too.
  const ConnectionStats single = path_->GetStats();
  const StreamFrame* group[] = {&frame};
  path_->SendStreamDataGroup(Now(), group, Path::SendMode::kDirect);
  const ConnectionStats& both = path_->GetStats();
  EXPECT_EQ(both.total_input_bytes, 2 * single.total_input_bytes);
  EXPECT_EQ(both.accepted_input_bytes, 2 * single.accepted_input_bytes);
  EXPECT_EQ(both.packets_sent, 2 * single.packets_sent);
}

TEST_F(PathTest, AGroupIsPackedIntoAsFewPacketsAsFit) {
  MakePath();
  const StreamFrame a = Frame(8, 400);
  const StreamFrame b = Frame(8, 400);
  const StreamFrame c = Frame(9, 400);
  // The group holds pointers only, so the frames must outlive the call.
  const StreamFrame* group[] = {&a, &b, &c};
  EXPECT_TRUE(path_->SendStreamDataGroup(Now(), group, Path::SendMode::kDirect));
  // All three frames carry 1200 bytes of payload, too much for one packet, but two of them fit
  // together.
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(BlockedPathTest, CanWriteOnAClosingPathDoesNothingEvenWithPendingFrames) {
  MakeBlockedPath();
  path_->SendStreamData(Now(), Frame(8, 50), Path::SendMode::kQueueWhenBlocked);
  ASSERT_TRUE(path_->StartClosingState());
  // With the window open, only the closing state can hold back the pending frame and refuse the
  // sends below.
  sender_->window = 100000;
  path_->OnCanWrite(Now());
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(visitor_.can_write_calls, 0);
  EXPECT_FALSE(path_->SendStreamData(Now(), Frame(8, 50), Path::SendMode::kQueueWhenBlocked));
  // Closing refuses new data even in the mode that would otherwise queue it.
  EXPECT_FALSE(path_->CanWrite(Now(), kHasRetransmittableData));
}

TEST_F(PathTest, NoPaddingBeforeTheFirstAcknowledgement) {
  MakePath();
  // A minimum equal to the maximum asks for a steady 1000000 bits per second. Over the 600 ms of
  // the loop that would be about 75000 bytes of padding, so any leak would be plain to see.
  path_->SetPaddingLimits(Bandwidth::FromBitsPerSecond(1000000), Bandwidth::FromBitsPerSecond(1000000));
  for (int i = 0; i < 10; ++i) {
    path_->OnCanWrite(Now());
    loop_.AdvanceBy(Ms(60));
  }
  // Only the one-byte probes of probe timeouts (7 bytes of padding frame) may appear: the path's
  // congestion feedback is in flight and unanswered here.
  for (const auto& packet : Sent()) EXPECT_TRUE(packet->padding_bytes() == 0 || packet->padding_bytes() == 7);
}

TEST_F(PathTest, ClosingHandsQueuedAndInFlightFramesBackAsLostPerStream) {
  MakePath();
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  path_->SendStreamData(Now(), Frame(9, 100), Path::SendMode::kDirect);
  path_->SendControlFrame(ControlFrame(ControlFrameType::kBlocked, 1, 8, 10), Path::SendMode::kDirect);
  path_->ClosePath(ErrorCode::kReset, "bye");
  // Losses are gathered per stream: the two packets of stream 8 give one report with a count of
  // two.
  EXPECT_TRUE(visitor_.Saw("lost stream 8 x2"));
  EXPECT_TRUE(visitor_.Saw("lost stream 9 x1"));
  EXPECT_TRUE(visitor_.Saw("control lost"));
  // Only the abandon event sent after the hand-back is in flight.
  ASSERT_EQ(Sent().back()->path_event_frames().size(), 1u);
  EXPECT_EQ(path_->outgoing_packet_stream().bytes_in_flight(), Sent().back()->size());
}

// An encrypter that seals nothing: every packet fails to serialize.
class UnsealingEncrypter : public EncrypterInterface {
 public:
  bool EncryptPacket(uint64_t, strings::StringPiece, strings::StringPiece, char*, size_t*, size_t) override {
    return false;
  }
  // Reports no growth from sealing, so packets are sized as usual and the failure comes only when
  // EncryptPacket is called.
  size_t GetCiphertextSize(size_t plaintext_size) const override { return plaintext_size; }
};

TEST_F(PathTest, FramesOfAPacketThatCouldNotBeSealedAreHandedBackAsLostAtTheNextTick) {
  auto crypters = std::make_shared<CrypterPair>();
  crypters->encrypter = std::make_shared<UnsealingEncrypter>();
  // Built here instead of through MakePath so that the path gets the failing encrypter.
  path_.reset(Path::Create(Unowned(&platform_), info_, link_.MakeWriter(0), crypters, &visitor_,
                           std::make_unique<PathHandler>(), nullptr, nullptr));
  // True means that the path has taken the frame, not that it reached the link. The failure shows
  // up later as a loss report.
  EXPECT_TRUE(path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect));
  path_->SendControlFrame(ControlFrame(ControlFrameType::kBlocked, 1, 8, 10), Path::SendMode::kDirect);
  EXPECT_FALSE(visitor_.Saw("lost stream"));  // not from inside the connection's own write
  loop_.AdvanceBy(Ms(200));
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(visitor_.Saw("lost stream 8 x1"));
  EXPECT_TRUE(visitor_.Saw("control lost"));
}

TEST_F(PathTest, PathEventsAreNotSentOnAClosedPathButControlAndCloseFramesAlwaysAre) {
  MakePath();
  // The acknowledged abandon event is what moves the path to the closed state.
  path_->OnPathEventFrameAcked(Now(), PathEventFrame::Abandon(2, ErrorCode::kReset, ""));
  ASSERT_EQ(path_->state(), Path::kClosed);
  path_->SendPathEventFrame(Now(), PathEventFrame::Abandon(2, ErrorCode::kReset, "x"));
  EXPECT_TRUE(Sent().empty());
  path_->SendCloseFrame(Now(), CloseFrame(0, ErrorCode::kSessionClosed, "done"));
  path_->SendControlFrame(ControlFrame(ControlFrameType::kFinish, 1, 8, 10), Path::SendMode::kDirect);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(PathTest, ApplicationParamsReachTheSenderAndThePacer) {
  MakePath();
  auto sender = std::make_unique<FakeSendAlgorithm>();
  FakeSendAlgorithm* fake = sender.get();
  PathPeer::SetSender(path_.get(), std::move(sender));
  path_->SetApplicationParams(Bandwidth::FromBitsPerSecond(100000), Bandwidth::FromBitsPerSecond(900000));
  // The fake records each configuration it is handed. It was installed just before, so the first
  // entry comes from the call above; the size is asserted before the entry is read.
  ASSERT_EQ(fake->configs.size(), 1u);
  ASSERT_TRUE(fake->configs[0].application_params.has_value());
  EXPECT_EQ(fake->configs[0].application_params->max_source, Bandwidth::FromBitsPerSecond(900000));
  path_->SetPaddingLimits(Bandwidth::FromBitsPerSecond(5), Bandwidth::FromBitsPerSecond(50));
  ASSERT_EQ(fake->configs.size(), 2u);
  EXPECT_TRUE(fake->configs[1].padding_limits.has_value());
}

}  // namespace
}  // namespace quaro::kvt::test
