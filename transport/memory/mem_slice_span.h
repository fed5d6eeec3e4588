// An ordered chain of MemSlices that together carry one message (for example a header slice in
// front of a payload slice). Up to four slices live inside the span; more move to a heap ring
// that doubles as needed. Copying a span shares its blocks and never copies data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/memory/mem_buf.h"
#include "transport/memory/mem_slice.h"

namespace quaro::memory {

namespace test {
class MemSliceSpanPeer;
}  // namespace test

class MemSliceSpan {
 public:
  static constexpr uint16_t kInlineSlots = 4;
  // The slice count is a u8: a span holds at most 255 slices.
  static constexpr uint32_t kMaxSlices = 255;

  // Walks the slices from the head, wrapping around the ring.
  template <typename Slice>
  class BasicIterator {
   public:
    Slice& operator*() const { return slots_[index_]; }
    Slice* operator->() const { return &slots_[index_]; }
    BasicIterator& operator++() {
      index_ = static_cast<uint8_t>((index_ + 1u) % capacity_);
      ++steps_;
      return *this;
    }
    bool operator==(const BasicIterator& other) const {
      return slots_ == other.slots_ && steps_ == other.steps_;
    }

   private:
    friend class MemSliceSpan;
    BasicIterator(Slice* slots, uint8_t index, uint8_t steps, uint16_t capacity)
        : slots_(slots), index_(index), steps_(steps), capacity_(capacity) {}

    Slice* slots_;
    uint8_t index_;
    uint8_t steps_;
    uint16_t capacity_;
  };
  using Iterator = BasicIterator<MemSlice>;
  using ConstIterator = BasicIterator<const MemSlice>;

  MemSliceSpan() = default;
  // One slice over a new block holding a copy of the |n| bytes at |bytes| (several slices of at
  // most 4 MiB each for larger inputs); empty for n = 0 or n >= 4 GiB.
  MemSliceSpan(const void* bytes, size_t n);
  // One slice sharing |slice|'s block (empty slices are not added).
  explicit MemSliceSpan(const MemSlice& slice);
  explicit MemSliceSpan(MemSlice&& slice);
  // One slice over the whole of |buffer| (null: empty span).
  explicit MemSliceSpan(MemBuf* buffer);
  MemSliceSpan(const MemSliceSpan& other);
  MemSliceSpan(MemSliceSpan&& other) noexcept;
  MemSliceSpan& operator=(const MemSliceSpan& other);
  MemSliceSpan& operator=(MemSliceSpan&& other) noexcept;
  ~MemSliceSpan();

  // Releases every slice's reference, frees a heap ring and returns the span to the empty,
  // inline state, so a span is never left counting released slices.
  void FreeSlices();
  // Releases all slices and returns to the empty, inline state.
  void Reset();
  // Resets, then holds |slice| alone unless it is empty.
  void Reset(const MemSlice& slice);

  // Appends a slice over the whole of |buffer|; returns it, or null when |buffer| is null or the
  // span already holds 255 slices (a block nobody else references is then freed).
  MemSlice* EmplaceBack(MemBuf* buffer);
  // Appends a copy of |slice|; returns it, or null when the span is full.
  MemSlice* EmplaceBack(const MemSlice& slice);
  // Appends |slice|, taking its reference; returns it, or null when the span is full.
  MemSlice* EmplaceBack(MemSlice&& slice);
  // Prepends a slice over the whole of |buffer|; returns it, or null as EmplaceBack does.
  MemSlice* EmplaceFront(MemBuf* buffer);
  // Prepends a copy of |slice|; returns it, or null when the span is full.
  MemSlice* EmplaceFront(const MemSlice& slice);
  // Prepends |slice|, taking its reference; returns it, or null when the span is full.
  MemSlice* EmplaceFront(MemSlice&& slice);

  // Removes the last slice (nothing on an empty span).
  void PopBack();
  // Removes the first slice (nothing on an empty span).
  void PopHead();

  // The last slice; the span must not be empty.
  MemSlice& GetLastBlock();
  const MemSlice& GetLastBlock() const;
  // The |i|-th slice from the front; |i| must be below Count().
  MemSlice& operator[](size_t i);
  const MemSlice& operator[](size_t i) const;
  // Iteration from the head slice to the last.
  Iterator begin();
  Iterator end();
  ConstIterator begin() const;
  ConstIterator end() const;

  // One contiguous slice holding all bytes; shares the block when there is at most one slice.
  MemSliceSpan ToSingleBlock() const;
  // Returns a new block (no reference) of Total() bytes holding the viewed bytes in order.
  MemBuf* CloneSpannedMem() const;
  // A deep copy: every slice's whole block is copied.
  MemSliceSpan Clone() const;
  // All viewed bytes in order.
  std::vector<uint8_t> ToRawBuffer() const;

  // Drops |n| bytes from the front; bytes beyond the total are ignored.
  void AdjustBeginPointer(uint32_t n);
  // Makes room for |n| bytes in front of the head slice inside its own block and returns their
  // address; null when the span is empty, the head block is shared or there is no such room.
  uint8_t* ReserveMemFromHead(uint32_t n);

  uint32_t Total() const { return total_; }
  uint32_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }

 private:
  friend class test::MemSliceSpanPeer;

  MemSlice* Slots() {
    return capacity_ == kInlineSlots ? reinterpret_cast<MemSlice*>(inline_slots_) : heap_slots_;
  }
  const MemSlice* Slots() const {
    return capacity_ == kInlineSlots ? reinterpret_cast<const MemSlice*>(inline_slots_)
                                     : heap_slots_;
  }
  MemSlice& SlotAt(size_t i) { return Slots()[(head_ + i) % capacity_]; }
  const MemSlice& SlotAt(size_t i) const { return Slots()[(head_ + i) % capacity_]; }

  // Makes room for one more slice; false when the span is full.
  bool PrepareInsert();
  void GrowData();
  MemSlice* PlaceBack(MemSlice&& slice);
  MemSlice* PlaceFront(MemSlice&& slice);
  void CopyFrom(const MemSliceSpan& other);
  void TakeFrom(MemSliceSpan& other);

  uint32_t total_ = 0;
  uint8_t head_ = 0;
  uint8_t count_ = 0;
  uint16_t capacity_ = kInlineSlots;
  union {
    alignas(MemSlice) unsigned char inline_slots_[kInlineSlots * sizeof(MemSlice)];
    MemSlice* heap_slots_;
  };
};

}  // namespace quaro::memory
