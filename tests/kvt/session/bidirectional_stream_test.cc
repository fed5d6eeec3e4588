/*
 * Drives a BidirectionalStream through attaching its incoming half, setting parameters and closing
 * directions, and checks what reaches the session and the delegate. The fixture builds both halves
 * with a real stream factory over a fake session, which keeps the options sent, while a recording
 * delegate turns each callback into a short string. Tests compare those strings as a whole list,
 * so a missing, repeated or reordered callback fails. The delegate takes no half down itself, so a
 * half can still be inspected after its direction has closed.
 */
#include "kvt/network/bidirectional_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvt/stream/default_stream_factory.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"

namespace quaro::kvt::test {
namespace {

// Records what a bidirectional stream asks of its session, in order.
class BidirectionalStreamRecordingDelegate : public BidirectionalStream::Delegate {
 public:
  void DestroyOutgoingStreamByBidirectional(uint16_t id, ErrorCode, const std::string&, DestroyStreamOption) override {
    calls.push_back("out:" + std::to_string(id));
  }
  void DestroyIncomingStreamByBidirectional(uint16_t id, ErrorCode, const std::string&, DestroyStreamOption) override {
    calls.push_back("in:" + std::to_string(id));
  }
  void OnBidirectionalStreamCurrentDirectionChanged(uint16_t id, ErrorCode, const std::string&,
                                                    BidirectionalStream::NotifyMode mode, Direction closed) override {
    // Written as id/closed directions/notify mode. The expected strings below rely on the numeric
    // values: 1 is incoming, 2 outgoing, 3 both, and mode 0 is kNotifyVisitor, 1
    // kNotNotifyVisitor.
    calls.push_back("changed:" + std::to_string(id) + "/" + std::to_string(closed) + "/" + std::to_string(mode));
  }
  void OnBidirectionalStreamDestruct(const StreamRef& outgoing) override {
    // Reads through the reference, so the outgoing half must still be alive when the stream
    // reports its own destruction.
    calls.push_back("destruct:" + std::to_string(outgoing->stream_id()));
  }

  std::vector<std::string> calls;
};

class BidirectionalStreamTest : public ::testing::Test {
 protected:
  // A locally opened stream 4: both halves under id 4, the incoming one not yet attached.
  BidirectionalStream* MakeLocal() {
    StreamRef out = MakeStreamRef(
        factory_.CreateStream(4, &session_, 2, {}, loop_.clock(), kDirectionOutgoing, 0, uint16_t{4}));
    StreamRef in = MakeStreamRef(
        factory_.CreateStream(4, &session_, 2, {}, loop_.clock(), kDirectionIncoming, 0, uint16_t{4}));
    stream_.reset(new BidirectionalStream(&delegate_, 4, std::move(out), std::move(in)));
    return stream_.get();
  }

  // Declaration order matters: |session_| takes the address of |loop_|, and |stream_| comes last
  // so that it is destroyed first, while the delegate it calls on destruction still exists.
  VirtualEventLoop loop_;
  FakeStreamBaseVisitor session_{&loop_};
  DefaultStreamFactory factory_;
  BidirectionalStreamRecordingDelegate delegate_;
  BidirectionalStreamPtr stream_;
};

TEST_F(BidirectionalStreamTest, PeerParametersSetBeforeAttachReachTheIncomingHalfInOrder) {
  BidirectionalStream* stream = MakeLocal();
  EXPECT_FALSE(stream->incoming_attached());
  FecParameters fec;
  fec.group = FecParameters::GroupSettings{4, 1, false};
  stream->SetPriority(3, Source::kPeer);
  EXPECT_TRUE(stream->SetFecParameters(fec, Source::kPeer));
  EXPECT_TRUE(stream->SetFecParametersEx(FecParametersEx{8, 2}, Source::kPeer));
  stream->SetMaxRetryTimes(2, Source::kPeer);
  stream->SetExpiration(time::Time::Delta::FromMilliseconds(500), Source::kPeer);
  stream->SetPriority(5, Source::kPeer);  // replaces the first priority
  // Counted after the setters, so that the checks below see just the options sent by attaching.
  const size_t before = session_.options_sent.size();

  // The incoming half was made under id 4 and takes the peer's id 7 here; the stream as a whole
  // keeps id 4.
  StreamBase* incoming = stream->AttachIncomingStream(7);
  ASSERT_NE(incoming, nullptr);
  EXPECT_EQ(incoming->stream_id(), 7);
  EXPECT_EQ(stream->stream_id(), 4);
  EXPECT_TRUE(stream->incoming_attached());
  // FEC parameters, extended FEC parameters, retry count, expiration, priority.
  const uint64_t keys[] = {StreamBase::kOptionFecParameters, StreamBase::kOptionFecParametersEx,
                           StreamBase::kOptionMaxRetryTimes, StreamBase::kOptionExpiration,
                           StreamBase::kOptionPriority};
  // Six settings yield five sends, because the two priorities collapse into one. Priority was also
  // the first one set, yet it is expected last. The assertion must stop the test on a mismatch,
  // since the loop indexes up to before + 4.
  ASSERT_EQ(session_.options_sent.size(), before + 5);
  for (size_t i = 0; i < 5; ++i) {
    uint64_t value = 0;
    EXPECT_TRUE(session_.options_sent[before + i].GetOption(keys[i], &value)) << i;
    if (keys[i] == StreamBase::kOptionPriority) {
      EXPECT_EQ(value, 5u);
    }
  }
  // The incoming half can be attached once; a second id is refused.
  EXPECT_EQ(stream->AttachIncomingStream(9), nullptr);
}

TEST_F(BidirectionalStreamTest, ClosingOneDirectionAndThenBoth) {
  BidirectionalStream* stream = MakeLocal();
  ASSERT_NE(stream->AttachIncomingStream(7), nullptr);
  EXPECT_EQ(stream->StreamFlowStatus(), kDirectionBidirectional);

  stream->CloseDirection(kDirectionOutgoing, ErrorCode::kNoError, "", BidirectionalStream::kNotifyVisitor, {});
  EXPECT_EQ(stream->StreamFlowStatus(), kDirectionIncoming);
  // Closing the same direction again must be silent: the list below holds one notification and one
  // teardown for the two calls.
  stream->CloseDirection(kDirectionOutgoing, ErrorCode::kNoError, "", BidirectionalStream::kNotifyVisitor, {});
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"changed:4/2/0", "out:4"}));

  // Writing after the outgoing direction closed is refused without touching the half.
  const std::string data = "abc";
  // Taken after the close, so a refused write that still used up send buffer would show as a
  // difference.
  const uint32_t room = stream->outgoing()->GetAvailableSendBuffer();
  const StreamWriteResult result =
      stream->SendStreamData(memory::MemSliceSpan(data.data(), data.size()), 0, 4, 0);
  EXPECT_EQ(result.code(), WriteResult::kBrokenPipe);
  EXPECT_EQ(stream->outgoing()->GetAvailableSendBuffer(), room);

  delegate_.calls.clear();
  // Both directions are asked for but outgoing is already closed, so the delegate hears of
  // incoming alone (1, not 3) and no second "out:4" appears. The teardown names id 7, the one
  // given at attach.
  stream->CloseDirection(kDirectionBidirectional, ErrorCode::kReset, "x", BidirectionalStream::kNotNotifyVisitor, {});
  EXPECT_EQ(stream->StreamFlowStatus(), kDirectionNone);
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"changed:4/1/1", "in:7"}));
  EXPECT_EQ(stream->AttachIncomingStream(9), nullptr);
}

TEST_F(BidirectionalStreamTest, ClosingBothAtOnceTellsTheDelegateBeforeTakingOutgoingThenIncomingDown) {
  BidirectionalStream* stream = MakeLocal();
  stream->CloseDirection(kDirectionBidirectional, ErrorCode::kReset, "", BidirectionalStream::kNotifyVisitor, {});
  // Nothing was attached, so the incoming half is still taken down under its initial id 4.
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"changed:4/3/0", "out:4", "in:4"}));
  // Peer parameters are dropped once the incoming direction is closed.
  EXPECT_FALSE(stream->SetFecParameters(FecParameters{}, Source::kPeer));
  stream_.reset();
  EXPECT_EQ(delegate_.calls.back(), "destruct:4");
}

TEST_F(BidirectionalStreamTest, SelfParametersGoToTheOutgoingHalfWhileItIsOpen) {
  BidirectionalStream* stream = MakeLocal();
  stream->SetPriority(2, Source::kSelf);
  EXPECT_EQ(stream->priority(), 2);
  stream->CloseDirection(kDirectionOutgoing, ErrorCode::kNoError, "", BidirectionalStream::kNotifyVisitor, {});
  stream->SetPriority(6, Source::kSelf);
  // The outgoing half is closed, so the 6 is dropped and the earlier value stays.
  EXPECT_EQ(stream->priority(), 2);
  // StreamDirection does not follow closes; StreamFlowStatus is the one that tells which
  // directions are still open.
  EXPECT_EQ(stream->StreamDirection(), kDirectionBidirectional);
}

}  // namespace
}  // namespace quaro::kvt::test
