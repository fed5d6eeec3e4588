/*
 * Keeps a message as a ring of reference-holding slices, in four slots inside the object or in a
 * heap ring once those are full. Appending and prepending go through PlaceBack and PlaceFront,
 * which construct the slice in raw slot memory and keep total_ and count_ in step; popping
 * destroys it by hand and lowers the same counters. Slots() picks the storage by capacity_ alone,
 * so capacity_ and the union member it selects have to change together. Just the count_ slots from
 * head_ on, modulo capacity_, hold live slices.
 */
#include "transport/memory/mem_slice_span.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quaro::memory {
namespace {

// Returns raw memory with no slice constructed in it; callers fill it with placement new and
// release it with std::free once its slices are destroyed or moved out.
MemSlice* AllocateSlots(uint16_t capacity) {
  void* storage = std::malloc(sizeof(MemSlice) * capacity);
  if (storage == nullptr) std::abort();  // out of memory, as with operator new
  return static_cast<MemSlice*>(storage);
}

constexpr uint64_t kMaxSpanBytes =
    uint64_t{MemSliceSpan::kMaxSlices} * MemSlice::kMaxWholeBlockView;

}  // namespace

MemSliceSpan::MemSliceSpan(const void* bytes, size_t n) {
  // An input that would need more than 255 blocks is refused whole, so the loop below never meets
  // the slice limit halfway.
  if (n == 0 || bytes == nullptr || n > kMaxSpanBytes) return;
  // A whole-block view stops at 4 MiB, so larger inputs take one block per 4 MiB.
  const auto* data = static_cast<const uint8_t*>(bytes);
  for (size_t offset = 0; offset < n; offset += MemSlice::kMaxWholeBlockView) {
    const auto chunk = static_cast<uint32_t>(
        std::min<size_t>(n - offset, MemSlice::kMaxWholeBlockView));
    EmplaceBack(MemBuf::Create(data + offset, chunk));
  }
}

MemSliceSpan::MemSliceSpan(const MemSlice& slice) { EmplaceBack(slice); }

MemSliceSpan::MemSliceSpan(MemSlice&& slice) { EmplaceBack(std::move(slice)); }

MemSliceSpan::MemSliceSpan(MemBuf* buffer) { EmplaceBack(buffer); }

MemSliceSpan::MemSliceSpan(const MemSliceSpan& other) { CopyFrom(other); }

MemSliceSpan::MemSliceSpan(MemSliceSpan&& other) noexcept { TakeFrom(other); }

MemSliceSpan& MemSliceSpan::operator=(const MemSliceSpan& other) {
  if (this == &other) return *this;
  // CopyFrom constructs into the slots without destroying what they hold, so the old slices go
  // first. Without the self check this would empty the source as well.
  FreeSlices();
  CopyFrom(other);
  return *this;
}

MemSliceSpan& MemSliceSpan::operator=(MemSliceSpan&& other) noexcept {
  if (this == &other) return *this;
  FreeSlices();
  TakeFrom(other);
  return *this;
}

MemSliceSpan::~MemSliceSpan() { FreeSlices(); }

void MemSliceSpan::CopyFrom(const MemSliceSpan& other) {
  // Same ring layout, so every slice lands in the slot it has in |other|.
  total_ = other.total_;
  head_ = other.head_;
  count_ = other.count_;
  capacity_ = other.capacity_;
  // capacity_ is set by now because SlotAt reads it through Slots(); the ring has to exist before
  // the first slice is copied.
  if (capacity_ != kInlineSlots) heap_slots_ = AllocateSlots(capacity_);
  for (size_t i = 0; i < count_; ++i) new (&SlotAt(i)) MemSlice(other.SlotAt(i));
}

void MemSliceSpan::TakeFrom(MemSliceSpan& other) {
  total_ = other.total_;
  head_ = other.head_;
  count_ = other.count_;
  capacity_ = other.capacity_;
  // Inline slices live inside |other| and are moved one by one, while a heap ring changes owner by
  // its pointer alone.
  if (capacity_ == kInlineSlots) {
    for (size_t i = 0; i < count_; ++i) {
      MemSlice& source = other.SlotAt(i);
      new (&SlotAt(i)) MemSlice(std::move(source));
      source.~MemSlice();
    }
  } else {
    heap_slots_ = other.heap_slots_;
  }
  // Resetting without FreeSlices completes the handover: the destructor of |other| then finds
  // nothing to release.
  other.total_ = 0;
  other.head_ = 0;
  other.count_ = 0;
  other.capacity_ = kInlineSlots;
}

void MemSliceSpan::FreeSlices() {
  for (size_t i = 0; i < count_; ++i) SlotAt(i).~MemSlice();
  if (capacity_ != kInlineSlots) std::free(heap_slots_);
  // The counters are reset here too: a span left pointing at released slices would release
  // them again when it is reset or destroyed.
  total_ = 0;
  head_ = 0;
  count_ = 0;
  capacity_ = kInlineSlots;
}

void MemSliceSpan::Reset() { FreeSlices(); }

void MemSliceSpan::Reset(const MemSlice& slice) {
  Reset();
  if (!slice.Empty()) EmplaceBack(slice);
}

// Doubles the ring and straightens it: with capacity 4 and head_ 2, slots 2, 3, 0, 1 become slots
// 0 to 3 of the new ring. References and iterators to the old slots are invalid afterwards.
void MemSliceSpan::GrowData() {
  const auto capacity = static_cast<uint16_t>(capacity_ * 2);
  MemSlice* slots = AllocateSlots(capacity);
  for (size_t i = 0; i < count_; ++i) {
    MemSlice& source = SlotAt(i);
    new (&slots[i]) MemSlice(std::move(source));
    source.~MemSlice();
  }
  if (capacity_ != kInlineSlots) std::free(heap_slots_);
  heap_slots_ = slots;  // overwrites the inline slots, which are all moved out by now
  head_ = 0;
  capacity_ = capacity;
}

bool MemSliceSpan::PrepareInsert() {
  // Tested before growing, so the capacity stops at 256 and head_ still fits its u8.
  if (count_ >= kMaxSlices) return false;
  if (count_ == capacity_) GrowData();
  return true;
}

MemSlice* MemSliceSpan::PlaceBack(MemSlice&& slice) {
  // A slice without a block never enters a span; the full-span case drops |slice| (and so
  // releases its reference) in the caller.
  if (slice.Buffer() == nullptr || !PrepareInsert()) return nullptr;
  MemSlice* placed = new (&Slots()[(head_ + count_) % capacity_]) MemSlice(std::move(slice));
  total_ += placed->Length();
  ++count_;
  return placed;
}

MemSlice* MemSliceSpan::PlaceFront(MemSlice&& slice) {
  if (slice.Buffer() == nullptr || !PrepareInsert()) return nullptr;
  // Steps back one slot, wrapping from 0 to the end: on a ring of 8, head_ 0 becomes 7.
  // PrepareInsert has to run first, as growing changes both head_ and capacity_.
  head_ = count_ == 0 ? 0 : static_cast<uint8_t>(head_ == 0 ? capacity_ - 1 : head_ - 1);
  ++count_;
  MemSlice* placed = new (&Slots()[head_]) MemSlice(std::move(slice));
  total_ += placed->Length();
  return placed;
}

MemSlice* MemSliceSpan::EmplaceBack(MemBuf* buffer) { return PlaceBack(MemSlice(buffer)); }

MemSlice* MemSliceSpan::EmplaceBack(const MemSlice& slice) { return PlaceBack(MemSlice(slice)); }

MemSlice* MemSliceSpan::EmplaceBack(MemSlice&& slice) {
  // |slice| may be an element of this very span, which GrowData would move out and destroy before
  // PlaceBack reads it, so it is taken into a local first. The caller's slice thus gives up its
  // reference even when the span is full.
  MemSlice taken(std::move(slice));
  return PlaceBack(std::move(taken));
}

MemSlice* MemSliceSpan::EmplaceFront(MemBuf* buffer) { return PlaceFront(MemSlice(buffer)); }

MemSlice* MemSliceSpan::EmplaceFront(const MemSlice& slice) {
  return PlaceFront(MemSlice(slice));
}

MemSlice* MemSliceSpan::EmplaceFront(MemSlice&& slice) {
  MemSlice taken(std::move(slice));
  return PlaceFront(std::move(taken));
}

void MemSliceSpan::PopBack() {
  if (count_ == 0) return;
  MemSlice& last = SlotAt(count_ - 1u);
  total_ -= last.Length();
  last.~MemSlice();
  --count_;
}

void MemSliceSpan::PopHead() {
  if (count_ == 0) return;
  MemSlice& first = SlotAt(0);
  total_ -= first.Length();
  first.~MemSlice();
  head_ = static_cast<uint8_t>((head_ + 1u) % capacity_);
  --count_;
}

MemSlice& MemSliceSpan::GetLastBlock() { return SlotAt(count_ - 1u); }

const MemSlice& MemSliceSpan::GetLastBlock() const { return SlotAt(count_ - 1u); }

MemSlice& MemSliceSpan::operator[](size_t i) { return SlotAt(i); }

const MemSlice& MemSliceSpan::operator[](size_t i) const { return SlotAt(i); }

MemSliceSpan::Iterator MemSliceSpan::begin() {
  return Iterator(Slots(), head_, 0, capacity_);
}

MemSliceSpan::Iterator MemSliceSpan::end() {
  // On a full ring this index equals that of begin(), for example (1 + 4) % 4 = 1, so iterators
  // compare their step count instead.
  return Iterator(Slots(), static_cast<uint8_t>((head_ + count_) % capacity_), count_,
                  capacity_);
}

MemSliceSpan::ConstIterator MemSliceSpan::begin() const {
  return ConstIterator(Slots(), head_, 0, capacity_);
}

MemSliceSpan::ConstIterator MemSliceSpan::end() const {
  return ConstIterator(Slots(), static_cast<uint8_t>((head_ + count_) % capacity_), count_,
                       capacity_);
}

MemSliceSpan MemSliceSpan::ToSingleBlock() const {
  if (count_ <= 1) return *this;
  MemSliceSpan single;
  // View the whole copy even past 4 MiB, so the slice always covers the span's total.
  single.PlaceBack(MemSlice(CloneSpannedMem(), total_));
  return single;
}

MemBuf* MemSliceSpan::CloneSpannedMem() const {
  MemBuf* buffer = MemBuf::Create(total_);
  uint8_t* out = buffer->Data();
  for (size_t i = 0; i < count_; ++i) {
    const MemSlice& slice = SlotAt(i);
    if (slice.Length() > 0) std::memcpy(out, slice.Data(), slice.Length());
    out += slice.Length();
  }
  return buffer;
}

MemSliceSpan MemSliceSpan::Clone() const {
  MemSliceSpan copy;
  for (size_t i = 0; i < count_; ++i) copy.PlaceBack(SlotAt(i).Clone());
  return copy;
}

std::vector<uint8_t> MemSliceSpan::ToRawBuffer() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(total_);
  for (size_t i = 0; i < count_; ++i) {
    const MemSlice& slice = SlotAt(i);
    bytes.insert(bytes.end(), slice.Data(), slice.Data() + slice.Length());
  }
  return bytes;
}

void MemSliceSpan::AdjustBeginPointer(uint32_t n) {
  // With slices of 3 and 5 bytes and n = 4, the first is popped, n becomes 1 and the second is cut
  // to 4 bytes. A slice used up exactly is popped too.
  while (n > 0 && count_ > 0) {
    MemSlice& first = SlotAt(0);
    const uint32_t length = first.Length();
    if (n < length) {
      first.AdjustBeginPointer(n);
      total_ -= n;
      return;
    }
    PopHead();
    n -= length;
  }
}

uint8_t* MemSliceSpan::ReserveMemFromHead(uint32_t n) {
  if (count_ == 0 || total_ == 0) return nullptr;
  MemSlice& first = SlotAt(0);
  // Bytes in front of the view may be visible to other holders of the block, so it must have no
  // second reference. begin_ is the room available: n = 8 needs begin_ of at least 8.
  if (first.Buffer()->RefCount() > 1 || n > first.begin_) return nullptr;
  first.begin_ -= n;
  total_ += n;
  return first.Data();
}

}  // namespace quaro::memory
