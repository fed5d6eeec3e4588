/*
 * Exercises reference-counted memory blocks, the slices that view part of a block, and the span
 * that chains slices into one byte sequence. Copying a slice or span shares blocks, while the
 * clone calls copy bytes. The span keeps its slices in a ring that starts inline and moves to the
 * heap as it grows, so tests check both the bytes in order and the ring's internal position.
 * Several ownership rules are only fully checked when the tests run under ASan.
 */
#include "transport/memory/mem_slice_span.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quaro::memory {
namespace test {

// Reads private ring state of the span, which needs friend access; the name and namespace must
// therefore match what the span's header declares.
class MemSliceSpanPeer {
 public:
  static uint8_t Head(const MemSliceSpan& span) { return span.head_; }
  static uint16_t Capacity(const MemSliceSpan& span) { return span.capacity_; }
};

namespace {

using Peer = MemSliceSpanPeer;

// A block holding |text|, with no reference yet.
MemBuf* Block(const std::string& text) {
  return MemBuf::Create(text.data(), static_cast<uint32_t>(text.size()));
}

// Joins the slices in logical order, so a wrong ring position shows up as wrong text.
std::string Text(const MemSliceSpan& span) {
  const std::vector<uint8_t> bytes = span.ToRawBuffer();
  return std::string(bytes.begin(), bytes.end());
}

TEST(MemSliceTest, SharesBlockOnCopyAndFreesItWithTheLastReference) {
  MemBuf* block = Block("hello");
  {
    MemSlice a(block);
    EXPECT_EQ(block->RefCount(), 1);
    MemSlice b = a;
    EXPECT_EQ(block->RefCount(), 2);
    // A move hands over the reference without raising the count and leaves the source without a
    // block.
    MemSlice c = std::move(b);
    EXPECT_EQ(block->RefCount(), 2);
    EXPECT_EQ(b.Buffer(), nullptr);
    EXPECT_EQ(b.Length(), 0u);
    a = c;  // same block: the count must not drop to zero on the way
    const MemSlice& same = a;  // a self-assignment the compiler does not flag
    a = same;
    // The two references left are those of a and c; b gave its own away.
    EXPECT_EQ(block->RefCount(), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.Data()), a.Length()), "hello");
  }
  // ASan reports a leak or a double free should the count be wrong.
}

TEST(MemSliceTest, RelativeEndStopsAtCapacityAndOnOverflow) {
  // The block has room for 16 bytes, of which the slice shows 4.
  MemSlice slice(MemBuf::Create(16), 4);
  EXPECT_EQ(slice.Length(), 4u);
  slice.AdjustBeginPointer(2);
  // The end is counted from the begin offset: 2 + 100 lies past the block and is cut to 16.
  uint8_t* end = slice.SetRelativeEndPointer(100);
  EXPECT_EQ(slice.EndOffset(), 16u);
  EXPECT_EQ(end, slice.Buffer()->Data() + 16);
  slice.SetRelativeEndPointer(0xFFFFFFFFu);  // begin + n overflows: the view becomes empty
  EXPECT_EQ(slice.EndOffset(), 2u);
  // From begin 2, five bytes put the end at 7.
  slice.SetRelativeEndPointer(5);
  EXPECT_EQ(slice.Length(), 5u);
  EXPECT_EQ(MemSlice().SetRelativeEndPointer(5), nullptr);
}

TEST(MemSliceTest, WholeBlockViewStopsAtFourMebibytes) {
  // Five mebibytes exceed the limit on this constructor's view. Initialize and Reset, used below,
  // show the whole block instead.
  MemSlice slice(MemBuf::Create(5u << 20));
  EXPECT_EQ(slice.Length(), 4194304u);
  MemSlice full;
  full.Initialize(MemBuf::Create(5u << 20));
  EXPECT_EQ(full.Length(), 5u << 20);
  full.Reset(MemBuf::Create(3));
  EXPECT_EQ(full.Length(), 3u);
}

TEST(MemSliceTest, ResetToTheBlockItAloneHoldsKeepsTheBlock) {
  MemSlice slice(Block("hello"));
  slice.AdjustBeginPointer(2);
  slice.Reset(slice.Buffer());  // ASan reports a use after free should the block go first
  ASSERT_NE(slice.Buffer(), nullptr);
  EXPECT_EQ(slice.Buffer()->RefCount(), 1);
  // Reset also returns the view to the whole block, so the two bytes skipped before are visible
  // again.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slice.Data()), slice.Length()), "hello");
}

TEST(MemSliceTest, DebugStringWritesHexWithoutLeadingZeros) {
  const uint8_t bytes[] = {0x00, 0x1f, 0xab};
  MemSlice slice(MemBuf::Create(bytes, 3));
  EXPECT_EQ(slice.ToDebugString(), "0x0 0x1f 0xab");
  EXPECT_EQ(MemSlice().ToDebugString(), "");
}

TEST(MemSliceTest, ClonesCopyBytesIntoNewBlocks) {
  MemSlice slice(Block("abcdef"));
  // The view now runs from offset 1 to 4, that is "bcd".
  slice.AdjustBeginPointer(1);
  slice.SetRelativeEndPointer(3);
  // Clone copies the whole six-byte block and keeps the offsets; CloneSlicedMem below copies just
  // the three visible bytes.
  MemSlice clone = slice.Clone();
  EXPECT_NE(clone.Buffer(), slice.Buffer());
  EXPECT_EQ(clone.BeginOffset(), 1u);
  EXPECT_EQ(clone.EndOffset(), 4u);
  EXPECT_EQ(clone.Buffer()->Capacity(), 6u);
  MemBufPtr sliced(slice.CloneSlicedMem());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sliced->Data()), sliced->Capacity()), "bcd");
}

TEST(MemSliceSpanTest, RawBytesMakeOneSliceAndNothingMakesAnEmptySpan) {
  // The length decides: a valid pointer with length zero creates no slice.
  MemSliceSpan empty("abc", 0);
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty.Total(), 0u);
  MemSliceSpan span("0123456789", 10);
  EXPECT_EQ(span.Count(), 1u);
  EXPECT_EQ(span.Total(), 10u);
  EXPECT_EQ(span[0].Length(), 10u);
}

TEST(MemSliceSpanTest, LargeRawInputIsCutIntoFourMebibyteSlices) {
  // 9 MiB and 3 bytes split into 4 MiB, 4 MiB and a rest of 1 MiB and 3 bytes.
  std::vector<uint8_t> bytes((9u << 20) + 3, 7);
  MemSliceSpan span(bytes.data(), bytes.size());
  EXPECT_EQ(span.Count(), 3u);
  EXPECT_EQ(span.Total(), bytes.size());
  EXPECT_EQ(span.ToRawBuffer(), bytes);
  MemSliceSpan single = span.ToSingleBlock();
  EXPECT_EQ(single.Count(), 1u);
  EXPECT_EQ(single.Total(), bytes.size());
  // Joining is not bound by the cut size used for raw input, so one slice can hold all the bytes.
  EXPECT_EQ(single[0].Length(), bytes.size());
}

TEST(MemSliceSpanTest, GrowsToHeapRingKeepingOrder) {
  MemSliceSpan span;
  // The fifth slice no longer fits the four inline slots and doubles the ring to 8; the ninth
  // doubles it again to 16.
  for (int i = 0; i < 5; ++i) span.EmplaceBack(Block(std::string(1, char('a' + i))));
  EXPECT_EQ(Peer::Capacity(span), 8u);
  EXPECT_EQ(Peer::Head(span), 0u);
  EXPECT_EQ(Text(span), "abcde");
  for (int i = 5; i < 9; ++i) span.EmplaceBack(Block(std::string(1, char('a' + i))));
  EXPECT_EQ(Peer::Capacity(span), 16u);
  EXPECT_EQ(Text(span), "abcdefghi");
  EXPECT_EQ(span.Total(), 9u);
}

TEST(MemSliceSpanTest, EmplaceFrontWrapsToLastSlot) {
  MemSliceSpan span(Block("b"));
  MemSlice* front = span.EmplaceFront(Block("a"));
  // Stepping back from slot 0 wraps to slot 3, the last of the four inline slots.
  EXPECT_EQ(Peer::Head(span), 3u);
  EXPECT_EQ(&span[0], front);
  EXPECT_EQ(Text(span), "ab");
  // Growing a wrapped ring puts the head slice first again.
  span.EmplaceBack(Block("c"));
  span.EmplaceBack(Block("d"));
  // The ring is full with four slices, so this fifth one makes it grow while its head is not at
  // slot 0.
  span.EmplaceFront(Block("_"));
  EXPECT_EQ(Peer::Capacity(span), 8u);
  EXPECT_EQ(Text(span), "_abcd");
  std::string walked;
  // The iterators must follow the ring order too, not the order of the slots in memory.
  for (MemSlice& slice : span) walked += static_cast<char>(*slice.Data());
  EXPECT_EQ(walked, "_abcd");
  const MemSliceSpan& view = span;
  std::string const_walked;
  for (const MemSlice& slice : view) const_walked += static_cast<char>(*slice.Data());
  EXPECT_EQ(const_walked, "_abcd");
  EXPECT_EQ(*view.GetLastBlock().Data(), 'd');
}

TEST(MemSliceSpanTest, PopHeadThenEmplaceFrontRestartsAtSlotZero) {
  MemSliceSpan span(Block("x"));
  span.PopHead();
  EXPECT_TRUE(span.Empty());
  // Removing the only slice still advances the head, so an empty span need not have its head at
  // slot 0.
  EXPECT_EQ(Peer::Head(span), 1u);
  span.EmplaceFront(Block("y"));
  EXPECT_EQ(Peer::Head(span), 0u);
  EXPECT_EQ(Text(span), "y");
  span.PopBack();
  span.PopBack();  // nothing left: no effect
  span.PopHead();
  EXPECT_EQ(span.Total(), 0u);
}

TEST(MemSliceSpanTest, AdjustBeginPointerDropsWholeAndPartialSlices) {
  MemSliceSpan span(Block("abc"));
  span.EmplaceBack(Block("defg"));
  // Three bytes use up "abc" and drop its slice; the other two move the begin of "defg" to offset
  // 2.
  span.AdjustBeginPointer(5);
  EXPECT_EQ(span.Count(), 1u);
  EXPECT_EQ(span[0].BeginOffset(), 2u);
  EXPECT_EQ(span.Total(), 2u);
  EXPECT_EQ(Text(span), "fg");
  // Asking for more than is left empties the span instead of failing.
  span.AdjustBeginPointer(100);
  EXPECT_TRUE(span.Empty());
  EXPECT_EQ(span.Total(), 0u);
}

TEST(MemSliceSpanTest, ReserveMemFromHeadNeedsUnsharedRoomInFront) {
  MemSlice slice(Block("hhhpayload"));
  // Skipping three bytes leaves exactly that much room before the payload.
  slice.AdjustBeginPointer(3);
  {
    MemSliceSpan shared(slice);  // |slice| still holds the block
    // Another holder could see the bytes in front change, so a shared block gives no room.
    EXPECT_EQ(shared.ReserveMemFromHead(2), nullptr);
  }
  MemSliceSpan span(std::move(slice));
  // Four bytes exceed the room of three; the refusal leaves the span fit for the next call.
  EXPECT_EQ(span.ReserveMemFromHead(4), nullptr);
  uint8_t* room = span.ReserveMemFromHead(3);
  ASSERT_NE(room, nullptr);
  std::memcpy(room, "HDR", 3);
  // The total grows by the reserved bytes at once: 7 + 3 = 10.
  EXPECT_EQ(span.Total(), 10u);
  EXPECT_EQ(Text(span), "HDRpayload");
  EXPECT_EQ(MemSliceSpan().ReserveMemFromHead(0), nullptr);
}

TEST(MemSliceSpanTest, CopyKeepsBlocksAliveAndCloneCopiesThem) {
  MemSliceSpan copy;
  MemBuf* block = Block("data");
  {
    MemSliceSpan span(block);
    // Six slices in all push the span onto the heap ring, so copying is tested beyond the inline
    // slots.
    for (int i = 0; i < 5; ++i) span.EmplaceBack(Block("+"));
    copy = span;
    EXPECT_EQ(block->RefCount(), 2);
    MemSliceSpan deep = span.Clone();
    EXPECT_NE(deep[0].Buffer(), block);
    EXPECT_EQ(Text(deep), "data+++++");
  }
  // Only the copy still holds the block once the source span is gone.
  EXPECT_EQ(block->RefCount(), 1);
  EXPECT_EQ(Text(copy), "data+++++");
  EXPECT_EQ(copy.Total(), 9u);
}

TEST(MemSliceSpanTest, MoveLeavesSourceEmptyAndInline) {
  // Two slices stay inline and six need the heap ring, which covers both ways of moving.
  for (int slices : {2, 6}) {
    MemSliceSpan span;
    for (int i = 0; i < slices; ++i) span.EmplaceBack(Block("z"));
    MemSliceSpan moved(std::move(span));
    EXPECT_EQ(moved.Count(), static_cast<uint32_t>(slices));
    EXPECT_TRUE(span.Empty());
    EXPECT_EQ(Peer::Capacity(span), MemSliceSpan::kInlineSlots);
    span.EmplaceBack(Block("again"));  // the source stays usable
    moved = std::move(span);
    EXPECT_EQ(Text(moved), "again");
  }
}

TEST(MemSliceSpanTest, ToSingleBlockSharesOneSliceAndJoinsSeveral) {
  MemSliceSpan one(Block("one"));
  MemSliceSpan same = one.ToSingleBlock();
  // With a single slice there is nothing to join, so the block is shared and no bytes are copied.
  EXPECT_EQ(same[0].Buffer(), one[0].Buffer());
  one.EmplaceBack(Block("two"));
  MemSliceSpan joined = one.ToSingleBlock();
  EXPECT_EQ(joined.Count(), 1u);
  EXPECT_EQ(Text(joined), "onetwo");
}

TEST(MemSliceSpanTest, RefusesSliceBeyondTheLimitWithoutLeaking) {
  MemSliceSpan span;
  for (uint32_t i = 0; i < MemSliceSpan::kMaxSlices; ++i) {
    ASSERT_NE(span.EmplaceBack(Block("s")), nullptr);
  }
  // The ring grows by doubling from 4 to 256, although no more than 255 slices are accepted. This
  // capacity does not fit in eight bits.
  EXPECT_EQ(Peer::Capacity(span), 256u);
  // The refused block must still be released, since the caller keeps no pointer to it.
  EXPECT_EQ(span.EmplaceBack(Block("t")), nullptr);
  EXPECT_EQ(span.EmplaceFront(Block("t")), nullptr);
  EXPECT_EQ(span.Count(), 255u);
  EXPECT_EQ(span.Total(), 255u);
  // The cast gives the null argument the block pointer type; a null block is refused and adds no
  // slice.
  EXPECT_EQ(MemSliceSpan().EmplaceBack(static_cast<MemBuf*>(nullptr)), nullptr);
}

TEST(MemSliceSpanTest, FreeSlicesLeavesAReusableEmptySpan) {
  MemSliceSpan span;
  for (int i = 0; i < 6; ++i) span.EmplaceBack(Block("f"));
  span.FreeSlices();
  EXPECT_TRUE(span.Empty());
  EXPECT_EQ(span.Total(), 0u);
  span.Reset(MemSlice(Block("r")));
  EXPECT_EQ(Text(span), "r");
  // Resetting to a slice without a block leaves no slice at all, rather than one of length zero.
  span.Reset(MemSlice());
  EXPECT_TRUE(span.Empty());
}

}  // namespace
}  // namespace test
}  // namespace quaro::memory
