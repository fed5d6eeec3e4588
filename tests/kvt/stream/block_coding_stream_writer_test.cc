#include "kvt/stream/block_coding_stream_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvt/stream/block_coding_stream_reader.h"
#include "kvt/stream/default_stream_serializer.h"
#include "kvt/stream/reed_solomon_fec_scheme.h"
#include "kvt/stream/stream_base.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"
#include "tests/kvt/stream/loopback_session.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {

class BlockCodingStreamWriterPeer {
 public:
  static time::Time::Delta erase_interval(const BlockCodingStreamWriter* writer) { return writer->erase_interval_; }
  static bool waiting_empty(const BlockCodingStreamWriter* writer) { return writer->waiting_.empty(); }
};

namespace {

using time::Time;
using Delta = time::Time::Delta;
using TriggerMode = StreamInterface::TriggerMode;

std::optional<BlockCodingFrameHeader> HeaderOf(const StreamFrame& frame) {
  if ((frame.flags() & kStreamFrameCodedFlag) == 0) return std::nullopt;
  MemSliceSpanWithCtx rest;
  BlockCodingFrameHeader header;
  if (!BlockCodingScheme::SerializeFrom(MemSliceSpanWithCtx(frame.payload().ToSingleBlock()), &rest, &header)) {
    return std::nullopt;
  }
  return header;
}

class BlockCodingStreamWriterTest : public ::testing::Test {
 protected:
  ~BlockCodingStreamWriterTest() override {
    if (stream_ != nullptr) stream_->Destroy();
  }
  // An outgoing unreliable stream with a Reed-Solomon block-coding writer, with a 32768-byte
  // send window when |flow_control|.
  void MakeStream(bool flow_control = false) {
    StreamBase::StreamConfig config;
    config.writer = StreamBase::StreamConfig::WriterConfig{};
    config.writer->writer_type = StreamBase::WriterType::kBlockCodingReedSolomon;
    config.writer->max_retry_times = 5;
    if (flow_control) config.flow_control = StreamBase::StreamConfig::FlowControlConfig{32768, 32768, 16777216, false};
    stream_ = new StreamBase(5, &visitor_, std::make_unique<DefaultStreamSerializer>(false), 5, {}, loop_.clock(),
                             config);
  }
  BlockCodingStreamWriter* writer() const { return static_cast<BlockCodingStreamWriter*>(stream_->writer()); }
  void Send(size_t bytes) { stream_->SendStreamData(CountingSpan(bytes), 0, 8, 0); }
  // Sends one frame and acknowledges it, so that later frames go out without the stream header.
  void PassHeaderPhase() {
    Send(10);
    std::vector<StreamFrame> frames = visitor_.written;
    SessionAck(stream_, &frames, loop_.Now());
    visitor_.written.clear();
  }
  bool SetGroups(uint16_t unique, uint16_t redundancy) {
    FecParameters parameters;
    parameters.group = FecParameters::GroupSettings{unique, redundancy, false};
    return stream_->SetFecParameters(parameters, Source::kSelf);
  }

  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
  StreamBase* stream_ = nullptr;
};

TEST_F(BlockCodingStreamWriterTest, WithoutRedundancyFramesGoOutPlain) {
  MakeStream();
  PassHeaderPhase();
  Send(100);
  Send(100);
  ASSERT_EQ(visitor_.written.size(), 2u);
  for (const StreamFrame& frame : visitor_.written) {
    EXPECT_EQ(frame.flags() & 0xFF00, 0);
    EXPECT_EQ(frame.payload_size(), 102u);
  }
}

// Fragmentation off means no limit: a frame is never split, and without redundancy it goes out
// uncoded and uncounted by the flow controller, as with fragmentation on.
TEST_F(BlockCodingStreamWriterTest, WithoutFragmentationAFrameGoesOutWholeAndUncounted) {
  for (const bool fragmentation : {true, false}) {
    SCOPED_TRACE(fragmentation);
    MakeStream(true);
    stream_->EnableFragmentation(fragmentation);
    PassHeaderPhase();
    const uint32_t window = stream_->flow_controller()->SendWindowSize();
    Send(100);
    ASSERT_EQ(visitor_.written.size(), 1u);
    EXPECT_EQ(visitor_.written[0].flags() & 0xFF00, 0);
    EXPECT_EQ(visitor_.written[0].payload_size(), 102u);
    EXPECT_EQ(stream_->flow_controller()->SendWindowSize(), window);
    stream_->Destroy();
    stream_ = nullptr;
    visitor_.written.clear();
  }
}

TEST_F(BlockCodingStreamWriterTest, ThirdSourceOfAGroupIsFollowedByItsRepairSymbol) {
  MakeStream();
  PassHeaderPhase();
  ASSERT_TRUE(SetGroups(3, 1));
  for (int i = 0; i < 3; ++i) Send(100);
  ASSERT_EQ(visitor_.written.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(visitor_.written[i].flags() & 0xFF00, kStreamFrameCodedFlag);
    EXPECT_EQ(HeaderOf(visitor_.written[i])->index, i);
    EXPECT_EQ(visitor_.written[i].ctx(), static_cast<uint32_t>(i + 1));
  }
  const StreamFrame& repair = visitor_.written[3];
  EXPECT_EQ(HeaderOf(repair)->index, 3);
  EXPECT_TRUE(repair.push());
  EXPECT_EQ(repair.accounting_flags(), StreamFrame::kFecRepairFrame);
  EXPECT_FALSE(repair.ctx());
  EXPECT_EQ(stream_->GetFecRedundancyRatio(), 33u);
}

TEST_F(BlockCodingStreamWriterTest, LargeFrameBecomesAWholeFrameGroupAfterTheOpenGroupCloses) {
  MakeStream();
  PassHeaderPhase();
  ASSERT_TRUE(SetGroups(3, 1));
  visitor_.max_frame_size = 1210;  // a piece limit of 1200
  Send(100);  // opens a group
  ASSERT_EQ(visitor_.written.size(), 1u);
  Send(2498);  // 2500 payload bytes
  // The open group closed first (one source: floor(1 x 1 / 3) = 0 repairs, nothing to send) and
  // the writer asked to be called again.
  ASSERT_EQ(visitor_.written.size(), 1u);
  ASSERT_FALSE(visitor_.ready_marks.empty());
  writer()->WriteHeadingFrame();
  // Then the frame goes out as three pieces and one repair.
  ASSERT_EQ(visitor_.written.size(), 5u);
  std::vector<uint32_t> sizes;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(visitor_.written[i].flags() & 0xFF00, kStreamFrameCodedFlag | kStreamFrameWholeFrameGroupFlag);
    EXPECT_EQ(HeaderOf(visitor_.written[i])->k, 3);
    EXPECT_EQ(visitor_.written[i].ctx(), 2u);
    sizes.push_back(visitor_.written[i].payload_size() - 8);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1200, 1200, 100}));
  EXPECT_EQ(HeaderOf(visitor_.written[4])->index, 3);
}

TEST_F(BlockCodingStreamWriterTest, SplitFrameThatWouldExpireBeforeItsGroupArrivesIsDropped) {
  MakeStream();
  PassHeaderPhase();
  writer()->SetExpiration(Delta::FromMilliseconds(300));
  visitor_.max_frame_size = 1210;
  visitor_.rtt = Delta::FromMilliseconds(100);
  visitor_.stats.loss_ratio = 0.30f;  // four sources without repair at 26 %: 3 round trips
  ASSERT_TRUE(SetGroups(4, 0));
  visitor_.write_result = WriteResult::kPending;
  Send(50);    // waits in the waiting queue
  Send(3600);  // four pieces, queued
  Send(50);
  visitor_.write_result = WriteResult::kOk;
  loop_.AdvanceBy(Delta::FromMilliseconds(160));
  visitor_.written.clear();
  writer()->OnCanWrite();
  while (writer()->WriteHeadingFrame() != 0) {
  }
  // 160 ms old with a 300 ms expiry, the large frame cannot wait the reserved time (capped at
  // half the expiry): it is dropped and the next frame goes.
  std::vector<uint32_t> contexts;
  for (const StreamFrame& frame : visitor_.written) contexts.push_back(*frame.ctx());
  EXPECT_EQ(contexts, (std::vector<uint32_t>{1, 3}));
}

struct EraseCase {
  int64_t expiration_ms;
  int64_t interval_ms;
};

class BlockCodingStreamWriterEraseTest : public BlockCodingStreamWriterTest,
                                         public ::testing::WithParamInterface<EraseCase> {};

TEST_P(BlockCodingStreamWriterEraseTest, EraseIntervalFollowsTheExpiration) {
  MakeStream();
  writer()->SetExpiration(Delta::FromMilliseconds(GetParam().expiration_ms));
  EXPECT_EQ(BlockCodingStreamWriterPeer::erase_interval(writer()), Delta::FromMilliseconds(GetParam().interval_ms));
}

INSTANTIATE_TEST_SUITE_P(Intervals, BlockCodingStreamWriterEraseTest,
                         ::testing::Values(EraseCase{10000, 1000}, EraseCase{150, 100}, EraseCase{-5, 500}));

TEST_F(BlockCodingStreamWriterTest, LimitsLowerTheGroupSettingsAndRefuseLargerOnes) {
  MakeStream();
  ASSERT_TRUE(SetGroups(5, 2));
  EXPECT_EQ(stream_->GetFecRedundancyRatio(), 40u);
  EXPECT_TRUE(stream_->SetFecParametersEx(FecParametersEx{2, 1}, Source::kSelf));
  EXPECT_EQ(writer()->encoder().configured_unique(), 2);
  EXPECT_EQ(writer()->encoder().configured_redundancy(), 1);
  EXPECT_FALSE(SetGroups(3, 1));
  FecParametersEx limits;
  ASSERT_TRUE(stream_->GetFecParametersEx(&limits));
  EXPECT_EQ(limits, (FecParametersEx{2, 1}));
  EXPECT_TRUE(stream_->SetFecParametersEx(FecParametersEx{0, 0}, Source::kSelf));
  EXPECT_TRUE(SetGroups(3, 1));
}

TEST_F(BlockCodingStreamWriterTest, AdaptiveParametersHandTheChoiceToTheController) {
  MakeStream();
  FecParameters parameters;
  parameters.group = FecParameters::GroupSettings{0, 0, true};
  parameters.delay = Delta::FromMilliseconds(40);
  ASSERT_TRUE(stream_->SetFecParameters(parameters, Source::kSelf));
  EXPECT_TRUE(writer()->adaptive());
  FecParameters out;
  ASSERT_TRUE(stream_->GetFecParameters(&out));
  EXPECT_EQ(out.group, (FecParameters::GroupSettings{1, 0, true}));
  EXPECT_EQ(out.delay, Delta::FromMilliseconds(40));
  ASSERT_TRUE(SetGroups(2, 1));
  EXPECT_FALSE(writer()->adaptive());
}

// Without redundancy the encoder passes a payload through with no symbol header: the frame
// must not claim to be coded, or the reader would look for a header that is not there.
TEST_F(BlockCodingStreamWriterTest, AnEmptyFrameWithoutRedundancyGoesOutUncoded) {
  MakeStream();
  PassHeaderPhase();
  CachedFrame empty;
  empty.sequence = 1;
  empty.flags = CachedFrame::kPush;
  writer()->WriteNewFrame(std::move(empty));
  ASSERT_EQ(visitor_.written.size(), 1u);
  EXPECT_EQ(visitor_.written[0].flags() & 0xFF00, 0);
  EXPECT_EQ(visitor_.written[0].payload_size(), 0u);
  EXPECT_FALSE(writer()->GetFecParameters(nullptr));
}

TEST_F(BlockCodingStreamWriterTest, GroupClosedByAcknowledgementDropsItsWaitingFrames) {
  MakeStream();
  PassHeaderPhase();
  ASSERT_TRUE(SetGroups(2, 2));
  Send(100);
  visitor_.write_result = WriteResult::kPending;
  Send(100);  // closes the group: its source and two repairs wait
  visitor_.write_result = WriteResult::kOk;
  ASSERT_EQ(visitor_.written.size(), 1u);
  ASSERT_FALSE(BlockCodingStreamWriterPeer::waiting_empty(writer()));
  writer()->OnCanWrite();  // the second source goes out, the repairs still wait
  ASSERT_EQ(visitor_.written.size(), 2u);
  std::vector<StreamFrame> acked = visitor_.written;
  visitor_.write_result = WriteResult::kPending;
  writer()->WriteHeadingFrame();
  visitor_.write_result = WriteResult::kOk;
  SessionAck(stream_, &acked, loop_.Now());  // two of four symbols: the group is delivered
  EXPECT_TRUE(BlockCodingStreamWriterPeer::waiting_empty(writer()));
  writer()->OnCanWrite();
  EXPECT_EQ(visitor_.written.size(), 2u);
}

TEST_F(BlockCodingStreamWriterTest, LostSourceIsResentAsTheSameSymbol) {
  MakeStream();
  PassHeaderPhase();
  ASSERT_TRUE(SetGroups(3, 1));
  Send(100);
  ASSERT_EQ(visitor_.written.size(), 1u);
  SessionLoss(stream_, {visitor_.written[0]});
  ASSERT_EQ(visitor_.written.size(), 2u);
  EXPECT_EQ(HeaderOf(visitor_.written[1]), HeaderOf(visitor_.written[0]));
  EXPECT_NE(visitor_.written[1].accounting_flags() & StreamFrame::kRetransmittedFrame, 0);
}

// A coded message that could not go out before the frame size shrank below it is coded afresh
// in smaller pieces; it is not forgotten.
TEST_F(BlockCodingStreamWriterTest, WaitingSourceLargerThanAShrunkFrameIsSentAgainInPieces) {
  MakeStream();
  PassHeaderPhase();
  ASSERT_TRUE(SetGroups(1, 1));
  visitor_.write_result = WriteResult::kPending;
  Send(500);  // its source and repair wait, neither sent
  ASSERT_TRUE(visitor_.written.empty());
  visitor_.max_frame_size = 300;
  visitor_.write_result = WriteResult::kOk;
  writer()->OnCanWrite();
  writer()->BatchWrite();
  uint32_t source_bytes = 0;
  for (const StreamFrame& frame : visitor_.written) {
    const std::optional<BlockCodingFrameHeader> header = HeaderOf(frame);
    if (header && header->is_source()) source_bytes += frame.payload_size() - BlockCodingFrameHeader::kSize;
  }
  EXPECT_GE(source_bytes, 500u);
  EXPECT_TRUE(BlockCodingStreamWriterPeer::waiting_empty(writer()));
}

// The frame size shrinks while part of a group still waits, behind the resend of a lost source
// of that group or not: the sources that were sent and the ones that never were are coded afresh
// alike, none is forgotten.
class BlockCodingStreamWriterShrinkTest : public BlockCodingStreamWriterTest,
                                          public ::testing::WithParamInterface<bool> {};

TEST_P(BlockCodingStreamWriterShrinkTest, UnsentSourcesOfAGroupAbandonedForAShrunkFrameAreSentAgain) {
  const bool first_source_lost = GetParam();
  MakeStream();
  PassHeaderPhase();
  ASSERT_TRUE(SetGroups(3, 1));
  Send(500);  // the group's first source goes out
  ASSERT_EQ(visitor_.written.size(), 1u);
  visitor_.write_result = WriteResult::kPending;
  Send(500);  // the second source waits in the group
  Send(500);  // the third is queued behind it
  if (first_source_lost) SessionLoss(stream_, {visitor_.written[0]});  // its resend waits first
  visitor_.max_frame_size = 300;
  visitor_.write_result = WriteResult::kOk;
  writer()->OnCanWrite();
  writer()->BatchWrite();
  std::set<uint32_t> sent;
  for (size_t i = 1; i < visitor_.written.size(); ++i) {
    const std::optional<BlockCodingFrameHeader> header = HeaderOf(visitor_.written[i]);
    if (header && header->is_source() && visitor_.written[i].ctx()) sent.insert(*visitor_.written[i].ctx());
  }
  EXPECT_EQ(sent, (std::set<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(BlockCodingStreamWriterPeer::waiting_empty(writer()));
}

INSTANTIATE_TEST_SUITE_P(FirstSource, BlockCodingStreamWriterShrinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Lost" : "Sent"); });

// Reader.

class BlockCodingStreamReaderTest : public ::testing::Test {
 protected:
  BlockCodingStreamReaderTest() {
    StreamBase::StreamConfig config;
    config.reader = StreamBase::StreamConfig::ReaderConfig{StreamBase::WriterType::kBlockCodingReedSolomon};
    stream_ = new StreamBase(5, &visitor_, std::make_unique<DefaultStreamSerializer>(false), 5, {}, loop_.clock(),
                             config);
    stream_->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[this](const memory::MemSlice& data) {
                                             received_.push_back(TextOf(data));
                                             return true;
                                           }},
                                           TriggerMode::kLevelTriggered);
  }
  ~BlockCodingStreamReaderTest() override { stream_->Destroy(); }
  // The stream payload of sequence |sequence| carrying |text|.
  static MemSliceSpanWithCtx Payload(uint16_t sequence, const std::string& text) {
    std::string bytes = {static_cast<char>(sequence & 0xFF), static_cast<char>(sequence >> 8)};
    return MemSliceSpanWithCtx(SpanOf(bytes + text));
  }
  static StreamFrame Coded(const MemSliceSpanWithCtx& symbol, const BlockCodingFrameHeader& header, bool push) {
    MemSliceSpanWithCtx coded;
    BlockCodingScheme::SerializeTo(symbol, header, &coded);
    StreamFrame frame(5);
    frame.set_payload(MemSliceSpanWithCtx(coded.ToSingleBlock()));
    frame.set_flags(static_cast<uint16_t>(kStreamFrameCodedFlag | (push ? StreamFrame::kPushFlag : 0)));
    return frame;
  }

  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
  StreamBase* stream_;
  std::vector<std::string> received_;
};

TEST_F(BlockCodingStreamReaderTest, RebuiltAndPlainPayloadsReachTheStream) {
  ReedSolomonFecScheme scheme;
  const std::vector<MemSliceSpanWithCtx> sources = {Payload(0, "zero"), Payload(1, "one")};
  const std::vector<MemSliceSpanWithCtx> repairs = scheme.Encode(sources, 1);
  stream_->reader()->OnStreamFrameReceived(Coded(sources[0], {0, 0, 2, 1}, false));
  stream_->reader()->OnStreamFrameReceived(Coded(repairs[0], {0, 2, 2, 1}, true));
  // A frame without the coded flag on a coded stream is read as it is.
  StreamFrame plain(5);
  plain.set_payload(MemSliceSpanWithCtx(Payload(2, "two").ToSingleBlock()));
  stream_->reader()->OnStreamFrameReceived(plain);
  EXPECT_EQ(received_, (std::vector<std::string>{"zero", "one", "two"}));
}

// Block-coded streams over a lossy loopback link.

struct CodedLinkCase {
  const char* name;
  uint16_t type;
  uint16_t unique;
  uint16_t redundancy;
  double loss;
  size_t max_message;
};

class BlockCodingStreamLinkTest : public ::testing::TestWithParam<CodedLinkCase> {};

TEST_P(BlockCodingStreamLinkTest, CodedStreamDeliversEveryMessageOnceDespiteLoss) {
  LoopbackLink link(GetParam().type * 7 + GetParam().unique);
  link.loss_rate = GetParam().loss;
  link.jitter = Delta::FromMilliseconds(10);
  std::vector<std::string> received;
  link.b().on_incoming_stream = [&](StreamBase* stream) {
    stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[&](const memory::MemSlice& data) {
                                            received.push_back(TextOf(data));
                                            return true;
                                          }},
                                          TriggerMode::kLevelTriggered);
  };
  StreamBase* stream = link.a().CreateOutgoingStream(3, GetParam().type);
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(stream->writer(), nullptr);
  FecParameters parameters;
  parameters.group = FecParameters::GroupSettings{GetParam().unique, GetParam().redundancy, false};
  ASSERT_TRUE(stream->SetFecParameters(parameters, Source::kSelf));
  std::mt19937 rng(GetParam().type);
  std::vector<std::string> sent;
  for (int i = 0; i < 120; ++i) {
    std::string message = std::to_string(i) + ":";
    message.resize(std::uniform_int_distribution<size_t>(message.size() + 1, GetParam().max_message)(rng), 'x');
    sent.push_back(message);
    ASSERT_EQ(stream->SendStreamData(SpanOf(message), 0, 8, 0).code(), WriteResult::kOk);
    link.RunFor(Delta::FromMilliseconds(3));
  }
  link.RunFor(Delta::FromSeconds(20));
  const bool reliable = GetParam().type == 6 || GetParam().type == 9;
  if (reliable) {
    std::string all_sent;
    for (const std::string& message : sent) all_sent += message;
    std::string all_received;
    for (const std::string& piece : received) all_received += piece;
    EXPECT_TRUE(all_received == all_sent);
  } else {
    // Each message at most once; repair symbols and retries bring (nearly) all of them.
    std::multiset<std::string> got(received.begin(), received.end());
    for (const std::string& message : got) EXPECT_EQ(got.count(message), 1u);
    EXPECT_GE(received.size(), sent.size() * 95 / 100);
  }
  int repairs = 0;
  for (const StreamFrame& frame : link.a().sent_frames) repairs += (frame.accounting_flags() & StreamFrame::kFecRepairFrame) ? 1 : 0;
  EXPECT_GT(repairs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, BlockCodingStreamLinkTest,
    ::testing::Values(CodedLinkCase{"UnreliableReedSolomon", 5, 4, 2, 0.1, 800},
                      CodedLinkCase{"UnreliableReedSolomonWholeFrames", 5, 3, 1, 0.05, 4000},
                      CodedLinkCase{"ReliableReedSolomon", 6, 5, 2, 0.2, 3000},
                      CodedLinkCase{"UnreliableXor", 8, 4, 1, 0.05, 800},
                      CodedLinkCase{"ReliableXor", 9, 3, 1, 0.15, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaro::kvt::test
