/*
 * Drives stream_buffer with a recording slicer to check how a byte stream is cut into frames
 * across several receives. The slicer gets the bytes at hand and returns how many it used up, 0
 * when it needs more, or a negative number on error. Bytes it leaves are cached and offered again
 * in front of the next input. The constructor's size limits that cache, not the size of a frame
 * that arrives whole.
 */
#include "transport/commons/stream_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaro::commons {
namespace {

// Frames of one length byte followed by that many bytes.
class StreamBufferTest : public ::testing::Test {
 protected:
  // The returned slicer captures the fixture, so frames and call counts from several buffers in
  // one test add up in the same members.
  stream_buffer::slicer Slicer() {
    return [this](const char* bytes, size_t n) -> int {
      ++slicer_calls_;
      if (fail_) return -1;
      size_t offset = 0;
      // Stops at the first frame whose body is not complete, so its length byte stays unconsumed
      // as well. The cast to uint8_t keeps lengths from 128 up from turning negative where char is
      // signed.
      while (offset < n && offset + 1 + static_cast<uint8_t>(bytes[offset]) <= n) {
        frames_.emplace_back(bytes + offset + 1, static_cast<uint8_t>(bytes[offset]));
        offset += 1 + static_cast<uint8_t>(bytes[offset]);
      }
      return static_cast<int>(offset);
    };
  }
  // The body must be shorter than 256 bytes, since its size goes into a single byte.
  static std::string Frame(const std::string& body) {
    return std::string(1, static_cast<char>(body.size())) + body;
  }

  std::vector<std::string> frames_;
  int slicer_calls_ = 0;
  bool fail_ = false;
};

TEST_F(StreamBufferTest, CachesPartialFrameUntilTheRestArrives) {
  stream_buffer buffer(Slicer(), 1024);
  const std::string third = Frame("third");
  // 4 + 4 + 3 = 11 bytes: the slicer consumes the first 8, and the length byte of the third frame
  // plus "th" stay cached.
  const std::string read1 = Frame("one") + Frame("two") + third.substr(0, 3);
  ASSERT_TRUE(buffer.receive(read1.data(), read1.size()));
  EXPECT_EQ(frames_, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(buffer.cached(), 3u);
  const std::string read2 = third.substr(3) + Frame("four");
  ASSERT_TRUE(buffer.receive(read2.data(), read2.size()));
  EXPECT_EQ(frames_, (std::vector<std::string>{"one", "two", "third", "four"}));
  EXPECT_EQ(buffer.cached(), 0u);
}

TEST_F(StreamBufferTest, ByteByByteFeedReassemblesFrames) {
  stream_buffer buffer(Slicer(), 64);
  // The empty frame is a lone zero length byte, which must count as a complete frame and not as
  // missing data.
  const std::string stream = Frame("ab") + Frame("") + Frame("cde");
  for (char c : stream) ASSERT_TRUE(buffer.receive(&c, 1));
  EXPECT_EQ(frames_, (std::vector<std::string>{"ab", "", "cde"}));
}

TEST_F(StreamBufferTest, RejectsEmptyInputAndSlicerErrors) {
  stream_buffer buffer(Slicer(), 64);
  // Null or zero-length input is turned down before the slicer runs, hence the call count of 0.
  EXPECT_FALSE(buffer.receive(nullptr, 4));
  EXPECT_FALSE(buffer.receive("x", 0));
  EXPECT_EQ(slicer_calls_, 0);
  stream_buffer no_slicer(nullptr, 64);
  EXPECT_FALSE(no_slicer.receive("x", 1));
  fail_ = true;
  // The frame itself is complete, so the failure comes from the slicer's -1 alone.
  EXPECT_FALSE(buffer.receive("\x01z", 2));
}

TEST_F(StreamBufferTest, SlicerClaimingTooMuchConsumesWhatItWasGiven) {
  int calls = 0;
  // A claim of 1000 for 3 bytes is held to 3. Nothing is left to slice, so there is no second
  // call.
  stream_buffer buffer([&](const char*, size_t) { ++calls; return 1000; }, 64);
  EXPECT_TRUE(buffer.receive("abc", 3));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(buffer.cached(), 0u);
}

TEST_F(StreamBufferTest, ReportsOverflowInsteadOfDroppingBytes) {
  // A tail larger than the whole cache cannot be kept.
  stream_buffer buffer(Slicer(), 8);
  // 15 bytes of a 21-byte frame: the slicer uses none of them, and 15 do not fit in a cache of 8.
  const std::string big = Frame(std::string(20, 'x')).substr(0, 15);
  EXPECT_FALSE(buffer.receive(big.data(), big.size()));

  // A cache holding an incomplete frame and filled to its limit refuses more.
  stream_buffer full(Slicer(), 8);
  const std::string start = Frame(std::string(20, 'y')).substr(0, 6);
  ASSERT_TRUE(full.receive(start.data(), start.size()));
  // 6 bytes are cached, so two more fill the cache to 8 and the call still reports failure because
  // the other two had no room.
  EXPECT_FALSE(full.receive("yyyy", 4));  // only two of four bytes fit
  EXPECT_EQ(full.cached(), 8u);
  EXPECT_FALSE(full.receive("y", 1));
  EXPECT_TRUE(frames_.empty());
  // A complete frame passes straight through even when it is larger than the cache.
  const std::string whole = Frame(std::string(20, 'z'));
  stream_buffer small(Slicer(), 8);
  EXPECT_TRUE(small.receive(whole.data(), whole.size()));
  EXPECT_EQ(frames_, std::vector<std::string>{std::string(20, 'z')});
}

TEST_F(StreamBufferTest, GivesBackTheRoomOfALongPacketOnceItHasGone) {
  // Packets of exactly 1 MiB; the cache takes up to 2 MiB.
  constexpr size_t kPacket = 1024 * 1024;
  size_t packets = 0;
  stream_buffer buffer(
      [&](const char*, size_t n) {
        // Reports 0 until a whole packet is there, which forces the first half into the cache.
        if (n < kPacket) return 0;
        ++packets;
        return static_cast<int>(kPacket);
      },
      2 * kPacket);
  const std::string half(kPacket / 2, 'x');
  ASSERT_TRUE(buffer.receive(half.data(), half.size()));
  EXPECT_GE(buffer.storage(), half.size());
  // The rest of the packet and one byte of the next.
  const std::string rest = half + "y";
  // Half a packet is cached, so this completes 1 MiB and leaves one byte. Storage must then fall
  // below 256 KiB instead of staying at packet size.
  ASSERT_TRUE(buffer.receive(rest.data(), rest.size()));
  EXPECT_EQ(packets, 1u);
  EXPECT_EQ(buffer.cached(), 1u);
  EXPECT_LT(buffer.storage(), kPacket / 4);
}

TEST_F(StreamBufferTest, PurgeFromInsideTheSlicerStopsSlicing) {
  // The slicer needs the buffer's address, which exists only after construction, so it reaches the
  // buffer through a pointer that is set before the first receive.
  stream_buffer* self = nullptr;
  int calls = 0;
  stream_buffer buffer(
      [&](const char*, size_t n) {
        ++calls;
        self->purge();
        // Claims one byte of four, so without the purge the slicer would be called again for the
        // other three.
        return static_cast<int>(n > 1 ? 1 : 0);
      },
      64);
  self = &buffer;
  EXPECT_TRUE(buffer.receive("abcd", 4));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(buffer.cached(), 0u);
}

}  // namespace
}  // namespace quaro::commons
