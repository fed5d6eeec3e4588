/*
 * Checks which stream, writer, reader and header a type number yields, and how the resulting
 * streams behave when frames are lost or a close begins. The factory tests run a stream alone
 * against a recording visitor, feed it acknowledgements and losses by hand, and move a virtual
 * clock. The serializer tests need no stream and pin the header's size, its sequence numbers and
 * the inputs it refuses. The remaining tests join two sessions by a lossy link, send from side a
 * and compare what side b's visitor collected. Time passes only when a test runs the loop or the
 * link, so checks placed before such a call see the state at the moment of sending.
 */
#include "kvt/stream/default_stream_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvt/stream/block_coding_stream_writer.h"
#include "kvt/stream/block_stream.h"
#include "kvt/stream/datagram_stream.h"
#include "kvt/stream/default_stream_serializer.h"
#include "kvt/stream/fec_parameters.h"
#include "kvt/stream/reliable_stream.h"
#include "kvt/stream/simple_stream_writer.h"
#include "kvt/stream/unreliable_stream.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"
#include "tests/kvt/stream/loopback_session.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;
using TriggerMode = StreamInterface::TriggerMode;

enum class Kind { kUnreliable, kDatagram, kReliable, kBlock };

// The casts are tried in order and the first match wins. The unreliable kind is the fallback: a
// stream that is none of the four, or a null one, fails the expectation but is still reported as
// kUnreliable.
Kind KindOf(StreamBase* stream) {
  if (dynamic_cast<ReliableStream*>(stream) != nullptr) return Kind::kReliable;
  if (dynamic_cast<DatagramStream*>(stream) != nullptr) return Kind::kDatagram;
  if (dynamic_cast<BlockStream*>(stream) != nullptr) return Kind::kBlock;
  EXPECT_NE(dynamic_cast<UnreliableStream*>(stream), nullptr);
  return Kind::kUnreliable;
}

// Expected traits of one type number. header_overhead is compared with the serializer's maximum
// overhead, not with the header of a particular frame.
struct TypeCase {
  uint16_t type_id;
  Kind kind;
  uint32_t header_overhead;
  bool flow_control;
  // Whether an outgoing stream of the type gets its writer, and an incoming one its reader.
  bool writer_built;
  bool reader_built;
};

// Logs the type and value of each call and changes one config field, so a test can tell both that
// the delegate was asked and that its answer reached the stream.
class StreamFactoryRecordingDelegate : public DefaultStreamFactory::Delegate {
 public:
  void AdjustReliableConfig(uint8_t type, uint64_t value, ReliableStream::Config* config) override {
    reliable.emplace_back(type, value);
    config->writer_type = 3;
  }
  void AdjustUnreliableConfig(uint8_t type, uint64_t value, UnreliableStream::Config* config) override {
    unreliable.emplace_back(type, value);
    // 0x0102 is 258, which does not fit a byte. A retry count of 2 in the finished writer shows
    // that only the low byte was kept.
    config->max_retry_times = 0x0102;
  }
  std::vector<std::pair<uint8_t, uint64_t>> reliable;
  std::vector<std::pair<uint8_t, uint64_t>> unreliable;
};

// Owns the streams it creates. The visitor points to the loop and the factory to the delegate, so
// each must be declared after the member it points to.
class DefaultStreamFactoryTest : public ::testing::Test {
 protected:
  // Passing no factory selects the member one, whose delegate alters configs; tests that need
  // default settings pass a factory of their own. Streams share the id 1, so the visitor's records
  // do not tell them apart by id.
  StreamBase* Create(uint16_t type_id, Direction direction = kDirectionOutgoing, uint64_t value = 0,
                     DefaultStreamFactory* factory = nullptr) {
    if (factory == nullptr) factory = &factory_;
    StreamBase* stream = factory->CreateStream(1, &visitor_, type_id, {}, loop_.clock(), direction, value, std::nullopt);
    // A refused type gives null, which must stay out of the list because the destructor calls
    // Destroy on each entry.
    if (stream != nullptr) streams_.push_back(stream);
    return stream;
  }
  // The destructor body runs before the members go away, so the visitor and loop still exist while
  // the streams are destroyed. A factory local to a test is already gone by then. A stream that
  // has reported its end to the visitor is still destroyed here, as the visitor only records that
  // notice.
  ~DefaultStreamFactoryTest() override {
    for (StreamBase* stream : streams_) stream->Destroy();
  }

  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
  StreamFactoryRecordingDelegate delegate_;
  DefaultStreamFactory factory_{&delegate_};
  std::vector<StreamBase*> streams_;
};

class DefaultStreamFactoryTypeTest : public DefaultStreamFactoryTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(DefaultStreamFactoryTypeTest, TypeSelectsKindHeaderAndFlowControl) {
  for (Direction direction : {kDirectionOutgoing, kDirectionIncoming}) {
    // A factory without a delegate shows the built-in defaults; the recording delegate would
    // replace the writer type and the retry count.
    DefaultStreamFactory plain;
    StreamBase* stream = Create(GetParam().type_id, direction, 0, &plain);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(KindOf(stream), GetParam().kind);
    EXPECT_EQ(stream->type_id(), GetParam().type_id);
    EXPECT_EQ(stream->serializer()->MaxSerializedOverhead(), GetParam().header_overhead);
    EXPECT_EQ(stream->flow_controller() != nullptr, GetParam().flow_control);
    // The writer is checked on outgoing streams and the reader on incoming ones, so nothing is
    // claimed about the opposite half.
    if (direction == kDirectionOutgoing) {
      EXPECT_EQ(stream->writer() != nullptr, GetParam().writer_built);
    } else {
      EXPECT_EQ(stream->reader() != nullptr, GetParam().reader_built);
    }
  }
}

// Type 7 is the one row with no header overhead, and the reliable rows are the ones with flow
// control. Type 258 is 0x0102: its low byte 2 selects the same kind as type 2, while type_id()
// must still return the full 258.
INSTANTIATE_TEST_SUITE_P(Types, DefaultStreamFactoryTypeTest,
                         ::testing::Values(TypeCase{0, Kind::kUnreliable, 10, false, true, true},
                                           TypeCase{1, Kind::kDatagram, 10, false, true, true},
                                           TypeCase{2, Kind::kReliable, 10, true, true, true},
                                           TypeCase{3, Kind::kBlock, 10, false, true, true},
                                           TypeCase{4, Kind::kReliable, 10, true, true, true},
                                           TypeCase{5, Kind::kUnreliable, 10, false, true, true},
                                           TypeCase{6, Kind::kReliable, 10, true, true, true},
                                           TypeCase{7, Kind::kUnreliable, 0, false, true, true},
                                           TypeCase{8, Kind::kUnreliable, 10, false, true, true},
                                           TypeCase{9, Kind::kReliable, 10, true, true, true},
                                           TypeCase{258, Kind::kReliable, 10, true, true, true}));

// A graceful close ends once the writer has given its last frame up, even when no acknowledgement
// or loss report follows: after its retries ran out, or expired without any report at all.
TEST_F(DefaultStreamFactoryTest, UnreliableGracefulCloseEndsWhenTheLastFrameIsGivenUp) {
  // With true the writer learns of each loss and uses up its retries. With false it hears nothing,
  // so only the passing of time can make it give the frame up.
  for (const bool report_losses : {true, false}) {
    SCOPED_TRACE(report_losses);
    DefaultStreamFactory plain;
    StreamBase* stream = Create(0, kDirectionOutgoing, 0, &plain);
    stream->SendStreamData(CountingSpan(10), 0, 8, 0);
    // The written frames are copied before the record is cleared. Acknowledging this first message
    // leaves the 100-byte one as the only frame the close has to wait for.
    std::vector<StreamFrame> header = visitor_.written;
    SessionAck(stream, &header, loop_.Now());
    visitor_.written.clear();
    stream->SendStreamData(CountingSpan(100), 0, 8, 0);
    stream->StartDestroying(Source::kSelf, ErrorCode::kNoError, "bye", DestroyStreamOption{});
    if (report_losses) {
      int losses = 0;
      // Each pass reports the newest frame as lost and expects a resend to appear in the emptied
      // record. The loop ends when no resend comes; the bound of 10 stops it if the writer never
      // gives up.
      for (; losses < 10 && !visitor_.written.empty(); ++losses) {
        const StreamFrame lost = visitor_.written.back();
        visitor_.written.clear();
        SessionLoss(stream, {lost});
      }
      EXPECT_EQ(losses, 6);  // sent once and resent five times
    }
    // Even with the retries used up the close is not reported within the same call; it takes the
    // clock moving forward to finish it.
    EXPECT_TRUE(visitor_.destroyed.empty());
    loop_.AdvanceBy(Delta::FromSeconds(10));
    ASSERT_EQ(visitor_.destroyed.size(), 1u);
    EXPECT_EQ(visitor_.destroyed[0].source, Source::kSelf);
    EXPECT_EQ(visitor_.destroyed[0].detail, "bye");
    // The visitor is shared by both passes, so the record must be emptied for the next pass to
    // count exactly one notice.
    visitor_.destroyed.clear();
  }
}

// Types 10 and 12 lie just past the known range of 0 to 9 and yield null rather than a default
// kind. The static serializer lookup refuses 12 in the same way.
TEST_F(DefaultStreamFactoryTest, UnknownTypeGivesNoStream) {
  EXPECT_EQ(Create(12), nullptr);
  EXPECT_EQ(Create(10), nullptr);
  EXPECT_EQ(DefaultStreamFactory::CreateSerializer(12), nullptr);
  EXPECT_EQ(factory_.MaxStreamHeaderSize(), 50u);
}

TEST_F(DefaultStreamFactoryTest, DelegateTunesOnlyOutgoingStreamsOfItsTypes) {
  // The value 100 + type differs for each type, so the log proves which value was handed over with
  // which type.
  for (uint16_t type = 0; type <= 9; ++type) Create(type, kDirectionOutgoing, 100 + type);
  for (uint16_t type = 0; type <= 9; ++type) Create(type, kDirectionIncoming);
  // Types 8 and 9 are of the unreliable and reliable kinds yet do not consult the delegate, nor do
  // types 1 and 3. The incoming streams would have logged the value 0. These checks must come
  // before the two extra streams below, which add entries of their own.
  EXPECT_EQ(delegate_.reliable, (std::vector<std::pair<uint8_t, uint64_t>>{{2, 102}, {4, 104}, {6, 106}}));
  EXPECT_EQ(delegate_.unreliable, (std::vector<std::pair<uint8_t, uint64_t>>{{0, 100}, {5, 105}, {7, 107}}));
  // The delegate gave type 2 the XOR block-coding writer; type 0 took the low byte of its retry
  // count.
  StreamBase* reliable = Create(2, kDirectionOutgoing);
  EXPECT_NE(dynamic_cast<BlockCodingStreamWriter*>(reliable->writer()), nullptr);
  StreamBase* unreliable = Create(0, kDirectionOutgoing);
  ASSERT_NE(unreliable->writer(), nullptr);
  EXPECT_EQ(static_cast<SimpleStreamWriter*>(unreliable->writer())->cache()->max_retry_times(), 2);
}

TEST(DefaultStreamSerializerTest, OffsetHeaderGrowsWithTheBytesSent) {
  // With true the header carries the stream offset after the 2-byte sequence number. Offset 0
  // takes one more byte, hence 3 for the first frame.
  DefaultStreamSerializer serializer(true);
  memory::MemSliceSpan out;
  // Asking for the size does not use up a sequence number or move the offset: the frame serialized
  // next still gets sequence 0 and the 3-byte header.
  EXPECT_EQ(serializer.SerializedSize(CountingSpan(64)), 3u + 64u);
  // Starts at 9 so that the 0 expected below can only come from the call having written it.
  uint32_t sequence = 9;
  ASSERT_TRUE(serializer.SerializeToAndGetSeq(CountingSpan(64), &out, &sequence));
  EXPECT_EQ(sequence, 0u);
  EXPECT_EQ(out.Total(), 67u);
  ASSERT_TRUE(serializer.SerializeToAndGetSeq(CountingSpan(1), &out, &sequence));
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(out.Total(), 1u + 4u);  // offset 64 takes a 2-byte VarInt62
  uint64_t offset = 0;
  EXPECT_TRUE(serializer.ParseOffset(out, &offset));
  EXPECT_EQ(offset, 64u);
  memory::MemSlice payload;
  // The payload is the single byte sent, so parsing removed all 4 header bytes, including the
  // longer offset.
  ASSERT_TRUE(serializer.SerializeFrom(out, &payload));
  EXPECT_EQ(payload.Length(), 1u);
}

TEST(DefaultStreamSerializerTest, OneByteFrameHasNoHeader) {
  const DefaultStreamSerializer serializer(false);
  memory::MemSliceSpan input = SpanOf("x");
  memory::MemSliceSpan output;
  uint32_t sequence = 0;
  // Without an offset the header is 2 bytes, so a 1-byte frame must be refused both when reading
  // the payload and when reading only the sequence number.
  EXPECT_FALSE(serializer.SerializeFrom(input, &output));
  EXPECT_FALSE(serializer.ParseSeq(input, &sequence));
  // A header with nothing behind it carries no data.
  EXPECT_FALSE(serializer.SerializeFrom(SpanOf(std::string("\x01\x00", 2)), &output));
}

TEST(DefaultStreamSerializerTest, SequenceWrapsAfter65536Frames) {
  DefaultStreamSerializer serializer(false);
  memory::MemSliceSpan out;
  uint32_t sequence = 0;
  // The first frame has sequence 0, so 65536 frames end at 65535, the largest value of 16 bits;
  // one more starts again at 0.
  for (int i = 0; i < 65536; ++i) serializer.SerializeToAndGetSeq(CountingSpan(1), &out, &sequence);
  EXPECT_EQ(sequence, 65535u);
  serializer.SerializeToAndGetSeq(CountingSpan(1), &out, &sequence);
  EXPECT_EQ(sequence, 0u);
}

// Stream kinds over a loopback link.
class StreamKindsTest : public ::testing::Test {
 protected:
  StreamKindsTest() {
    // The visitor is registered as soon as side b sees a new stream. Messages of all streams land
    // in one list in order of arrival, so a test with several streams cannot tell them apart
    // except by their text.
    link_.b().on_incoming_stream = [this](StreamBase* stream) {
      stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[this](const memory::MemSlice& data) {
                                              received_.push_back(TextOf(data));
                                              return true;
                                            }},
                                            TriggerMode::kLevelTriggered);
    };
  }
  // Counts side a's sent frames that carry the retransmission flag. Frames the link dropped are
  // included, as the count is taken from what was sent, not from what arrived.
  int Resent() {
    int resent = 0;
    for (const StreamFrame& frame : link_.a().sent_frames) {
      if (frame.accounting_flags() & StreamFrame::kRetransmittedFrame) ++resent;
    }
    return resent;
  }

  LoopbackLink link_{11};
  std::vector<std::string> received_;
};

TEST_F(StreamKindsTest, UnreliableGracefulCloseWaitsForTheWriterToDrain) {
  StreamBase* stream = link_.a().CreateOutgoingStream(5, 0);
  stream->SendStreamData(SpanOf("one"), 0, 8, 0);
  stream->SendStreamData(SpanOf("two"), 0, 8, 0);
  stream->StartDestroying(Source::kSelf, ErrorCode::kNoError, "", DestroyStreamOption{});
  // The two messages are still unacknowledged here, so the graceful close has to stay pending
  // until the link runs.
  EXPECT_TRUE(link_.a().destroyed.empty());
  link_.RunFor(Delta::FromMilliseconds(200));
  ASSERT_EQ(link_.a().destroyed.size(), 1u);
  EXPECT_EQ(received_, (std::vector<std::string>{"one", "two"}));
  // The peer's stream is closed in turn.
  ASSERT_EQ(link_.b().destroyed.size(), 1u);
  EXPECT_EQ(link_.b().destroyed[0].source, Source::kPeer);
}

TEST_F(StreamKindsTest, UnreliableInstantCloseEndsAtOnce) {
  StreamBase* stream = link_.a().CreateOutgoingStream(5, 0);
  stream->SendStreamData(SpanOf("one"), 0, 8, 0);
  // These option flags end the stream inside the call: the notice is expected without running the
  // link, although the message is unacknowledged.
  stream->StartDestroying(Source::kSelf, ErrorCode::kNoError, "", DestroyStreamOption{true, true, false});
  EXPECT_EQ(link_.a().destroyed.size(), 1u);
}

TEST_F(StreamKindsTest, PeerExpirationOptionReachesAnUnreliableWriter) {
  StreamBase* stream = link_.a().CreateOutgoingStream(5, 0);
  stream->SendStreamData(SpanOf("one"), 0, 8, 0);
  // The peer's stream exists only once the first message has crossed the link, so the link must
  // run before incoming(5) is asked for it.
  link_.RunFor(Delta::FromMilliseconds(100));
  StreamBase* remote = link_.b().incoming(5);
  ASSERT_NE(remote, nullptr);
  // Source::kPeer makes the receiving side set limits for the other end. They travel back over the
  // link, which is why it runs again before the sender's cache is read.
  remote->SetExpiration(Delta::FromMilliseconds(250), Source::kPeer);
  remote->SetMaxRetryTimes(1, Source::kPeer);
  link_.RunFor(Delta::FromMilliseconds(100));
  const StreamCache* cache = static_cast<SimpleStreamWriter*>(stream->writer())->cache();
  EXPECT_EQ(cache->expiration(), Delta::FromMilliseconds(250));
  EXPECT_EQ(cache->max_retry_times(), 1);
}

TEST_F(StreamKindsTest, PeerRetryCountBeyondAByteMeansUnlimitedRetries) {
  StreamBase* stream = link_.a().CreateOutgoingStream(5, 0);
  Options options;
  // 300 is 256 + 44. A count received as an option is not cut to its low byte, unlike the one the
  // delegate puts into the config.
  options.SetOption(StreamBase::kOptionMaxRetryTimes, 300);  // its low byte would allow 44
  stream->OnRemoteOption(options);
  const StreamCache* cache = static_cast<SimpleStreamWriter*>(stream->writer())->cache();
  EXPECT_EQ(cache->max_retry_times(), CachedFrame::kUnlimitedRetries);
}

TEST_F(StreamKindsTest, UnreliableStreamResendsLostMessagesAndDeliversEachOnce) {
  link_.loss_rate = 0.3;
  link_.jitter = Delta::FromMilliseconds(30);
  StreamBase* stream = link_.a().CreateOutgoingStream(5, 0);
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("message " + std::to_string(i));
    stream->SendStreamData(SpanOf(sent.back()), 0, 8, 0);
    link_.RunFor(Delta::FromMilliseconds(5));
  }
  link_.RunFor(Delta::FromSeconds(3));
  EXPECT_GT(Resent(), 0);
  // Jitter of 30 ms against sends 5 ms apart, and resends, can reorder messages, so both lists are
  // sorted. The comparison still catches duplicates, because a repeated message makes the lists
  // differ in length.
  std::sort(received_.begin(), received_.end());
  std::sort(sent.begin(), sent.end());
  // Five retries at 30% loss: every message arrives, and none twice.
  EXPECT_EQ(received_, sent);
}

TEST_F(StreamKindsTest, DatagramAndBlockStreamsNeverResendLostFrames) {
  link_.loss_rate = 0.5;
  StreamBase* datagram = link_.a().CreateOutgoingStream(5, 1);
  StreamBase* block = link_.a().CreateOutgoingStream(6, 3);
  for (int i = 0; i < 40; ++i) {
    datagram->SendStreamData(SpanOf("d" + std::to_string(i)), 0, 8, 0);
    block->SendStreamData(SpanOf("b" + std::to_string(i)), 0, 8, 0);
    link_.RunFor(Delta::FromMilliseconds(5));
  }
  link_.RunFor(Delta::FromSeconds(1));
  EXPECT_EQ(Resent(), 0);
  // 40 messages on each stream make 80. Fewer arriving proves that frames were really lost,
  // without which the absence of resends would mean nothing.
  EXPECT_LT(received_.size(), 80u);
}

TEST_F(StreamKindsTest, BlockStreamWithImmediatePacketsResendsLikeAnUnreliableStream) {
  link_.loss_rate = 0.3;
  StreamBase* block = link_.a().CreateOutgoingStream(6, 3);
  FecParameters parameters;
  parameters.immediate_packets = true;
  // The call returns false yet still takes effect: the same stream type resent nothing in the
  // previous test and does resend here. It is made before the first message is sent.
  EXPECT_FALSE(block->SetFecParameters(parameters, Source::kSelf));  // the simple writer has no FEC
  for (int i = 0; i < 40; ++i) {
    block->SendStreamData(SpanOf("b" + std::to_string(i)), 0, 8, 0);
    link_.RunFor(Delta::FromMilliseconds(5));
  }
  link_.RunFor(Delta::FromSeconds(2));
  EXPECT_GT(Resent(), 0);
  EXPECT_EQ(received_.size(), 40u);
}

// These kinds send each message as one stream frame: a message the frame cannot hold is refused
// at once, and every message taken reaches the peer.
TEST_F(StreamKindsTest, AMessageOneFrameCannotHoldIsRefusedAndEveryTakenOneArrives) {
  // Block-coding streams with fragmentation off send a message as one coded symbol (repair
  // symbols of each pair of messages follow), so the symbol header shares the frame.
  struct Case {
    uint16_t type;
    // Selects the setup that turns fragmentation off and adds a repair group of two messages and
    // one repair symbol.
    bool coded_whole;
    // Largest size that must be accepted. Only refusals are checked against it, so a larger
    // message may be taken as long as it arrives.
    size_t fits;
  };
  for (const Case& c : {Case{0, false, 2030}, Case{1, false, 2030}, Case{3, false, 2030}, Case{7, false, 2030},
                        Case{5, true, 2029}, Case{8, true, 2029}}) {
    SCOPED_TRACE(c.type);
    // The link and the list are shared by the cases, so messages of the previous case must go. The
    // stream id 20 + type keeps the streams apart as well.
    received_.clear();
    StreamBase* stream = link_.a().CreateOutgoingStream(static_cast<uint16_t>(20 + c.type), c.type);
    ASSERT_NE(stream, nullptr);
    if (c.coded_whole) {
      stream->EnableFragmentation(false);
      FecParameters parameters;
      parameters.group = FecParameters::GroupSettings{2, 1, false};
      ASSERT_TRUE(stream->SetFecParameters(parameters, Source::kSelf));
    }
    std::vector<size_t> taken;
    // The sizes are all different, so a size alone identifies a message. They cluster around 2029
    // and 2030, where the limits of the two setups lie.
    for (const size_t size : {1000, 2000, 2029, 2030, 2036, 2039, 2041, 2042, 2047, 2048, 3000, 65535}) {
      const StreamWriteResult result = stream->SendStreamData(CountingSpan(size), 0, 8, 0);
      if (result.code() == WriteResult::kOk) {
        taken.push_back(size);
      } else {
        EXPECT_EQ(result.code(), WriteResult::kMsgTooBig) << size;
        EXPECT_GT(size, c.fits);
      }
      link_.RunFor(Delta::FromMilliseconds(20));
    }
    link_.RunFor(Delta::FromSeconds(1));
    // The sizes 1000, 2000 and 2029 fit in each case, so at least 3 must be taken. This keeps the
    // comparison below from passing on two empty lists.
    EXPECT_GE(taken.size(), 3u);
    std::vector<size_t> arrived;
    for (const std::string& message : received_) arrived.push_back(message.size());
    // Compares order as well as content. A refused message that arrived anyway, or a repaired one
    // delivered twice, would show up here.
    EXPECT_EQ(arrived, taken);
  }
}

}  // namespace
}  // namespace quaro::kvt::test
