/*
 * Pins the stream frame's wire form in both directions: fields set through the setters must
 * serialise to exact bytes, and those bytes must parse into a frame that writes them again. The
 * vectors show the layout: a little-endian header word, the stream id, a flags word, an option
 * block and a meta block that each follow their own length, and the payload last. Other cases
 * check that the setters keep flags and header size in step with the blocks, that malformed input
 * is refused, and that payload memory is shared rather than copied.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kvt/protocol/stream_frame.h"
#include "tests/kvt/protocol/frame_test_util.h"

namespace quaro::kvt::test {
namespace {

StreamFrame FrameWith(uint16_t stream_id, size_t option, size_t meta, const Bytes& payload) {
  StreamFrame frame(stream_id);
  frame.set_opt(Bytes(option, 0x0A));
  frame.set_meta(Bytes(meta, 0x0B));
  // An empty |payload| leaves the frame without any payload slice, whereas zero-sized option and
  // meta blocks still go through their setters.
  if (!payload.empty()) frame.set_payload(SliceOf(payload));
  return frame;
}

TEST(StreamFrameTest, MatchesItsByteVectors) {
  const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const struct {
    StreamFrame frame;
    Bytes bytes;
  } cases[] = {
      // No blocks, 10 payload bytes: 16 bytes, header 16 << 5 | 1.
      {FrameWith(3, 0, 0, ten), {0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {FrameWith(0xFFFF, 2, 1, {0x55}),
       {0x81, 0x01, 0xFF, 0xFF, 0x03, 0x00, 0x02, 0x0A, 0x0A, 0x01, 0x0B, 0x55}},
      {FrameWith(1, 0, 0, {}), {0xC1, 0x00, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Serialize(c.frame), c.bytes);
    StreamFrame parsed;
    ASSERT_TRUE(parsed.SerializeFrom(SliceOf(c.bytes)));
    EXPECT_EQ(Serialize(parsed), c.bytes);  // parse and re-serialise reproduce the bytes
    EXPECT_EQ(parsed.opt(), c.frame.opt());
    EXPECT_EQ(parsed.meta(), c.frame.meta());
  }
}

TEST(StreamFrameTest, LongMetaBlocksUseATwoByteLength) {
  StreamFrame short_meta = FrameWith(1, 0, 255, {});
  EXPECT_EQ(short_meta.flags(), StreamFrame::kMetaFlag);
  EXPECT_EQ(short_meta.SerializedHeaderSize(), 6 + 1 + 255);
  // 256 is the first size that one length byte cannot hold, so the header grows by two bytes: 6 +
  // 1 + 255 = 262 becomes 6 + 2 + 256 = 264.
  StreamFrame long_meta = FrameWith(1, 0, 256, {});
  EXPECT_EQ(long_meta.flags(), StreamFrame::kMetaFlag | StreamFrame::kLongMetaFlag);
  EXPECT_EQ(long_meta.SerializedHeaderSize(), 6 + 2 + 256);
  StreamFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(Serialize(long_meta))));
  EXPECT_EQ(parsed.meta().size(), 256u);
  // Clearing the block must drop both meta flags; a long-meta flag left behind would announce a
  // length that is not there.
  long_meta.set_meta({});
  EXPECT_EQ(long_meta.flags(), 0);
  EXPECT_EQ(long_meta.SerializedHeaderSize(), 6);
}

TEST(StreamFrameTest, EmptyOptionClearsItsFlag) {
  StreamFrame frame = FrameWith(1, 3, 0, {});
  // Six fixed bytes, one length byte and three option bytes.
  EXPECT_EQ(frame.SerializedHeaderSize(), 10);
  frame.set_opt({});
  EXPECT_EQ(frame.flags(), 0);
  EXPECT_EQ(frame.SerializedHeaderSize(), 6);
}

TEST(StreamFrameTest, RefusesMalformedFrames) {
  const Bytes cases[] = {
      {0xA1, 0x00, 0x01, 0x00, 0x00, 0x00},              // length 5
      {0xE1, 0x00, 0x01, 0x00, 0x00, 0x00},              // length 7, 6 bytes
      {0xC1, 0x00, 0x01, 0x00, 0x01, 0x00},              // option flag without room for its length
      {0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x09, 0x00},  // option longer than the frame
      {0xE1, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x01},        // long meta length cut short
  };
  for (const auto& bytes : cases) {
    StreamFrame frame;
    EXPECT_FALSE(frame.SerializeFrom(SliceOf(bytes)));
  }
  EXPECT_TRUE(Serialize(FrameWith(1, 300, 0, {})).empty());  // an option block over 255 bytes
}

TEST(StreamFrameTest, ParsedPayloadSharesTheDatagramBlock) {
  // The header word 0x01C1 is 14 << 5 | 1, so the frame ends after 'h'; 'x' and 'y' belong to the
  // datagram but not to this payload.
  Bytes datagram = {0xC1, 0x01, 0x07, 0x00, 0x04, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'x', 'y'};
  memory::MemSlice slice = SliceOf(datagram);
  StreamFrame frame;
  ASSERT_TRUE(frame.SerializeFrom(slice));
  EXPECT_TRUE(frame.push());
  ASSERT_EQ(frame.payload().Count(), 1u);
  EXPECT_EQ(frame.payload()[0].Buffer(), slice.Buffer());
  EXPECT_EQ(BytesOf(frame.payload()[0]), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  std::ostringstream text;
  text << frame;
  EXPECT_EQ(text.str(), "stream id: 7, push: 1, opt: 0, meta: 0, payload: 8, size: 14");
}

TEST(StreamFrameTest, SerializeToBackChainsHeaderAndSharedPayload) {
  memory::MemSlice payload = SliceOf({1, 2, 3});
  StreamFrame frame(5);
  frame.set_payload(payload);
  memory::MemSliceSpan span;
  ASSERT_TRUE(frame.SerializeToBack(&span));
  ASSERT_EQ(span.Count(), 2u);
  EXPECT_EQ(span[1].Buffer(), payload.Buffer());
  // Flattened, the header slice and the payload slice must equal the contiguous form byte for
  // byte.
  EXPECT_EQ(span.ToRawBuffer(), Serialize(frame));
}

// A span holds at most 255 slices; a header it refuses is released once and the span is left as it was.
TEST(StreamFrameTest, SerializeToBackIntoAFullSpanFails) {
  memory::MemSliceSpan span;
  for (uint32_t i = 0; i < memory::MemSliceSpan::kMaxSlices; ++i) ASSERT_NE(span.EmplaceBack(SliceOf({1})), nullptr);
  StreamFrame frame(5);
  frame.set_payload(SliceOf({1, 2, 3}));
  EXPECT_FALSE(frame.SerializeToBack(&span));
  EXPECT_EQ(span.Count(), memory::MemSliceSpan::kMaxSlices);
  // Each filler slice holds one byte, so the byte total equals the slice count; a header left
  // behind would raise it.
  EXPECT_EQ(span.Total(), memory::MemSliceSpan::kMaxSlices);
}

}  // namespace
}  // namespace quaro::kvt::test
