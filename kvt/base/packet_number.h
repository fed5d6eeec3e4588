// The packet number of a kvt datagram: 24 bits that wrap around, compared and stepped only by
// serial-number arithmetic, with a valid bit telling an initialised number from the default.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>

namespace quaro::kvt {

class PacketNumber {
 public:
  static constexpr uint32_t kValidBit = 1u << 31;
  // Set for numbers of the 16-bit space; the engine makes every number in the 24-bit space.
  static constexpr uint32_t k16BitSpaceBit = 1u << 30;
  static constexpr uint32_t kMask = 0xFFFFFF;
  static constexpr uint32_t kHalfRange = 0x7FFFFF;
  static constexpr uint32_t kMask16 = 0xFFFF;
  static constexpr uint32_t kHalfRange16 = 0x7FFF;

  // An uninitialised packet number (word 0).
  constexpr PacketNumber() = default;
  // The packet number |value| & 0xFFFFFF of the 24-bit space.
  constexpr explicit PacketNumber(uint32_t value) : word_((value & kMask) | kValidBit) {}

  // The packet number of a data packet whose header word is |header_word| (its high 24 bits).
  static constexpr PacketNumber FromHeaderWord(uint32_t header_word) { return PacketNumber(header_word >> 8); }
  // The packet number whose whole word, flags included, is |word|.
  static constexpr PacketNumber FromWord(uint32_t word) {
    PacketNumber number;
    number.word_ = word;
    return number;
  }

  constexpr bool IsInitialized() const { return (word_ & kValidBit) != 0; }
  // The number without flags (16 or 24 low bits).
  constexpr uint32_t value() const { return word_ & mask(); }
  constexpr uint32_t word() const { return word_; }
  constexpr uint32_t mask() const { return (word_ & k16BitSpaceBit) != 0 ? kMask16 : kMask; }
  constexpr uint32_t half_range() const { return (word_ & k16BitSpaceBit) != 0 ? kHalfRange16 : kHalfRange; }

  // Clears the valid bit only, keeping the number.
  constexpr void Invalidate() { word_ &= ~kValidBit; }

  // Becomes |other| when |other| is valid and this is not valid or |other| is greater.
  void UpdateMax(PacketNumber other) {
    if (other.IsInitialized() && (!IsInitialized() || other > *this)) *this = other;
  }

  // The successor: the number plus one, wrapping within the space, flags kept.
  constexpr PacketNumber& operator++() {
    word_ = (word_ & ~mask()) | ((word_ + 1) & mask());
    return *this;
  }
  constexpr PacketNumber operator++(int) {
    PacketNumber copy = *this;
    ++*this;
    return copy;
  }
  // The predecessor: the number minus one, wrapping within the space, flags kept.
  constexpr PacketNumber& operator--() {
    word_ = (word_ & ~mask()) | ((word_ - 1) & mask());
    return *this;
  }
  constexpr PacketNumber operator--(int) {
    PacketNumber copy = *this;
    --*this;
    return copy;
  }
  friend constexpr PacketNumber operator+(PacketNumber a, uint32_t n) {
    a.word_ = (a.word_ & ~a.mask()) | ((a.word_ + n) & a.mask());
    return a;
  }
  friend constexpr PacketNumber operator-(PacketNumber a, uint32_t n) {
    a.word_ = (a.word_ & ~a.mask()) | ((a.word_ - n) & a.mask());
    return a;
  }
  // The distance from |b| up to |a|, modulo the space of |a|.
  friend constexpr uint32_t operator-(PacketNumber a, PacketNumber b) { return (a.word_ - b.word_) & a.mask(); }

  // Equal numbers, whatever their valid bits.
  friend constexpr bool operator==(PacketNumber a, PacketNumber b) { return ((a.word_ ^ b.word_) & a.mask()) == 0; }
  friend constexpr bool operator<(PacketNumber a, PacketNumber b) {
    return !(a == b) && ((b.word_ - a.word_) & a.mask()) < a.half_range();
  }
  friend constexpr bool operator>(PacketNumber a, PacketNumber b) {
    return !(a == b) && ((a.word_ - b.word_) & a.mask()) < a.half_range();
  }
  // Includes equality; numbers half the space apart are neither less nor greater.
  friend constexpr bool operator>=(PacketNumber a, PacketNumber b) {
    return ((a.word_ - b.word_) & a.mask()) < a.half_range();
  }
  friend constexpr bool operator<=(PacketNumber a, PacketNumber b) {
    return ((b.word_ - a.word_) & a.mask()) < a.half_range();
  }

  // Writes the number in decimal, or "uninitialized".
  friend std::ostream& operator<<(std::ostream& os, PacketNumber number);

 private:
  uint32_t word_ = 0;
};

// Calls |visit| with each number of [|lower|, |upper|) that lies among the |count| numbers from
// |first| on, in the order a walk upward from |lower| meets them. The work is bounded by |count|
// however many numbers [|lower|, |upper|) holds; an empty range (|upper| not after |lower|) visits
// nothing.
template <typename Visit>
void ForEachNumberWithin(PacketNumber lower, PacketNumber upper, PacketNumber first, uint32_t count, Visit&& visit) {
  if (!(lower < upper) || count == 0) return;
  const uint64_t space = uint64_t{lower.mask()} + 1;
  const uint64_t length = upper - lower;
  const uint64_t start = (first - lower) & lower.mask();
  const uint64_t window = std::min<uint64_t>(count, space);
  // A window that begins before |lower| and reaches past it is met first by its tail.
  if (start + window > space) {
    const uint64_t tail_end = std::min(start + window - space, length);
    for (uint64_t step = 0; step < tail_end; ++step) visit(lower + static_cast<uint32_t>(step));
  }
  const uint64_t end = std::min(start + window, length);
  for (uint64_t step = start; step < end; ++step) visit(lower + static_cast<uint32_t>(step));
}

}  // namespace quaro::kvt

template <>
struct std::hash<quaro::kvt::PacketNumber> {
  size_t operator()(quaro::kvt::PacketNumber number) const noexcept { return number.value(); }
};
