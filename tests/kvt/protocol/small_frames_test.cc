#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kvt/protocol/close_frame.h"
#include "kvt/protocol/control_frame.h"
#include "kvt/protocol/path_event_frame.h"
#include "tests/kvt/protocol/frame_test_util.h"

namespace quaro::kvt::test {
namespace {

// Frame header words: length << 5 | type.
TEST(CloseFrameTest, MatchesItsByteVectorsAndRoundTrips) {
  const struct {
    CloseFrame frame;
    Bytes bytes;
  } cases[] = {
      {CloseFrame(0, ErrorCode::kReset, "x"), {0xE3, 0x00, 0x00, 0x00, 0x02, 0x00, 'x'}},  // 7 << 5 | 3
      {CloseFrame(9, ErrorCode::kTimedOut, ""), {0xC3, 0x00, 0x09, 0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Serialize(c.frame), c.bytes);
    CloseFrame parsed;
    ASSERT_TRUE(parsed.SerializeFrom(SliceOf(c.bytes)));
    EXPECT_EQ(parsed, c.frame);
    memory::MemSlice slice;
    ASSERT_TRUE(c.frame.SerializeTo(&slice));
    EXPECT_EQ(BytesOf(slice), c.bytes);
  }
}

TEST(CloseFrameTest, RefusesShortOrOverlongFrames) {
  CloseFrame frame;
  EXPECT_FALSE(frame.SerializeFrom(SliceOf({0xA3, 0x00, 0x00, 0x00, 0x02})));        // length 5
  EXPECT_FALSE(frame.SerializeFrom(SliceOf({0xE3, 0x00, 0x00, 0x00, 0x02, 0x00})));  // says 7, holds 6
  EXPECT_FALSE(CloseFrame(1, ErrorCode::kReset, std::string(2100, 'x')).SerializeTo(static_cast<DataWriter*>(nullptr)));
  EXPECT_TRUE(Serialize(CloseFrame(1, ErrorCode::kReset, std::string(2100, 'x'))).empty());
  EXPECT_TRUE(Serialize(CloseFrame(0, ErrorCode::kReset, "x"), 6).empty());
}

TEST(ControlFrameTest, MatchesItsByteVectorsAndRoundTrips) {
  Options options;
  options.SetOption(1, 5);
  const struct {
    ControlFrame frame;
    Bytes bytes;
  } cases[] = {
      // A window update for stream 9 at offset 70000: 11 bytes, 11 << 5 | 5.
      {ControlFrame(ControlFrameType::kWindowUpdate, 3, 9, 70000),
       {0x65, 0x01, 0x00, 0x03, 0x00, 0x09, 0x00, 0x80, 0x01, 0x11, 0x70}},
      {ControlFrame(options, 4), {0x25, 0x01, 0x03, 0x00, 0x00, 0x04, 0x00, 0x01, 0x05}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Serialize(c.frame), c.bytes);
    ControlFrame parsed;
    ASSERT_TRUE(parsed.SerializeFrom(SliceOf(c.bytes)));
    EXPECT_EQ(parsed, c.frame);
  }
  EXPECT_EQ(cases[0].frame.byte_offset(), 70000u);
  EXPECT_EQ(cases[1].frame.option(), options);
  EXPECT_TRUE(ControlFrame(ControlFrameType::kFinish, 0, 1, uint64_t{1} << 62).value().empty());
}

TEST(ControlFrameTest, RefusesUnknownTypesAndShortFrames) {
  ControlFrame frame;
  EXPECT_FALSE(frame.SerializeFrom(SliceOf({0xE5, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00})));  // type 4
  EXPECT_FALSE(frame.SerializeFrom(SliceOf({0xC5, 0x00, 0x00, 0x00, 0x00, 0x00})));        // length 6
  EXPECT_TRUE(frame.SerializeFrom(SliceOf({0xE5, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00})));   // empty value
  EXPECT_EQ(frame.byte_offset(), 0u);
}

// Options whose wire form takes exactly |size| bytes (2 or more): entries of three bytes (a
// two-byte key, a one-byte value) and one or two entries of two bytes.
Options OptionsOfSize(size_t size) {
  Options options;
  const size_t twoByteEntries = size % 3 == 0 ? 0 : (size % 3 == 2 ? 1 : 2);
  for (size_t i = 0; i < twoByteEntries; ++i) options.SetOption(i, 0);
  for (size_t i = 0; i < (size - 2 * twoByteEntries) / 3; ++i) options.SetOption(64 + i, 0);
  return options;
}

TEST(ControlFrameTest, AnOptionFramePastTheFrameLengthIsRefused) {
  const ControlFrame longest(OptionsOfSize(2047 - 7), 1);
  ASSERT_EQ(longest.value().size(), 2040u);
  const Bytes bytes = Serialize(longest);
  ASSERT_EQ(bytes.size(), 2047u);
  ControlFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(bytes)));
  EXPECT_EQ(parsed, longest);
  EXPECT_TRUE(Serialize(ControlFrame(OptionsOfSize(2048 - 7), 1)).empty());
  EXPECT_TRUE(Serialize(ControlFrame(OptionsOfSize(4000), 1)).empty());
}

TEST(PathEventFrameTest, MatchesItsByteVectorsAndRoundTrips) {
  Options options;
  options.SetOption(2, 7);
  const struct {
    PathEventFrame frame;
    Bytes bytes;
    const char* text;
  } cases[] = {
      // A validate answer for path 1 with ack 5: flags 0x28, 11 bytes.
      {PathEventFrame::ValidateAnswer(1, PacketNumber(5)),
       {0x66, 0x01, 0x28, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00},
       "Validate, path_id=1, ack=5"},
      {PathEventFrame::ValidateRequest(std::nullopt, PacketNumber(0x123456), std::nullopt, std::string("\xAB", 1)),
       {0x86, 0x01, 0x50, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x01, 0x00, 0xAB},
       "Validate, syn=1193046, detail=ab"},
      {PathEventFrame::Abandon(2, ErrorCode::kTimedOut, "gone"),
       {0xE6, 0x01, 0x49, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 'g', 'o', 'n', 'e'},
       "Abandon, path_id=2, error_code=kTimedOut, detail=gone"},
      {PathEventFrame::Option(3, options),
       {0xA6, 0x01, 0x4A, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x07},
       "Option, path_id=3, options=2:7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Serialize(c.frame), c.bytes) << c.text;
    EXPECT_EQ(c.frame.SerializedSize(), c.bytes.size());
    PathEventFrame parsed;
    ASSERT_TRUE(parsed.SerializeFrom(SliceOf(c.bytes))) << c.text;
    EXPECT_EQ(parsed, c.frame);
    EXPECT_EQ(parsed.ToDebugString(), c.text);
  }
}

TEST(PathEventFrameTest, RefusesShortFramesAndTrailingBytes) {
  PathEventFrame frame;
  // One byte beyond the last field (frame length 12 for an 11-byte frame plus one byte).
  EXPECT_FALSE(frame.SerializeFrom(SliceOf({0x86, 0x01, 0x28, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00})));
  EXPECT_FALSE(frame.SerializeFrom(SliceOf({0xC6, 0x00, 0x08, 0x01, 0x00, 0x00})));  // path id cut short
  EXPECT_FALSE(frame.SerializeFrom(SliceOf({0x46, 0x00})));                          // length 2
  EXPECT_FALSE(frame.SerializeFrom(SliceOf({0xA6, 0x00, 0x40, 0x01, 0x00})));        // no room for the detail
  EXPECT_EQ(PathEventFrame(static_cast<PathEventFrame::EventType>(5), std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt)
                .ToDebugString(),
            "Unknown");
}

// A close or abandon detail is the peer's text: its log form keeps printable ASCII and escapes
// every other byte, so a detail cannot end the log line and forge the next.
TEST(PathEventFrameTest, LogFormsEscapeWhatAPeersDetailHoldsBesidesPrintableText) {
  const std::string detail = "bye\n[KVT] forged\x1b[2J";
  const std::string shown = "bye\\x0a[KVT] forged\\x1b[2J";
  EXPECT_EQ(PathEventFrame::Abandon(2, ErrorCode::kTimedOut, detail).ToDebugString(),
            "Abandon, path_id=2, error_code=kTimedOut, detail=" + shown);
  std::ostringstream close;
  close << CloseFrame(0, ErrorCode::kReset, detail);
  EXPECT_EQ(close.str(), "stream id: 0, error: kReset, detail: " + shown);
}

// The frame length field holds at most 2047 bytes: a longer detail is refused, not cut.
TEST(PathEventFrameTest, DetailPastTheFrameLengthIsRefused) {
  const size_t fixed = PathEventFrame::Abandon(1, ErrorCode::kReset, "").SerializedSize();
  const PathEventFrame longest = PathEventFrame::Abandon(1, ErrorCode::kReset, std::string(2047 - fixed, 'x'));
  ASSERT_EQ(longest.SerializedSize(), 2047u);
  EXPECT_EQ(Serialize(longest).size(), 2047u);
  EXPECT_TRUE(Serialize(PathEventFrame::Abandon(1, ErrorCode::kReset, std::string(2048 - fixed, 'x'))).empty());
  EXPECT_TRUE(Serialize(PathEventFrame::Abandon(1, ErrorCode::kReset, std::string(70000, 'x'))).empty());
}

}  // namespace
}  // namespace quaro::kvt::test
