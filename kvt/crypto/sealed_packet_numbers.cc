/*
 * Stores sealed numbers as a map of disjoint inclusive ranges, so numbers sealed in sequence cost
 * one entry however many there are. Insert merges with both neighbours to keep it so.
 */
#include "kvt/crypto/sealed_packet_numbers.h"

#include <limits>

namespace quaro::kvt {

bool SealedPacketNumbers::Contains(uint64_t packet_number) const {
  // The only range that can hold the number is the one before the first range starting above it.
  auto after = ranges_.upper_bound(packet_number);
  if (after == ranges_.begin()) return false;
  --after;
  return packet_number <= after->second;
}

bool SealedPacketNumbers::Insert(uint64_t packet_number) {
  if (Contains(packet_number)) return false;
  auto next = ranges_.upper_bound(packet_number);
  const bool joins_next = next != ranges_.end() && packet_number != std::numeric_limits<uint64_t>::max() &&
                          next->first == packet_number + 1;
  if (next != ranges_.begin()) {
    auto previous = std::prev(next);
    // The zero check keeps the subtraction from wrapping.
    if (packet_number != 0 && previous->second == packet_number - 1) {
      // With 1-3 and 5-7 held, inserting 4 leaves the single range 1-7.
      previous->second = joins_next ? next->second : packet_number;
      if (joins_next) ranges_.erase(next);
      return true;
    }
  }
  if (joins_next) {
    // A map key can't be changed in place, so the range is re-added under its new start: 5-7
    // becomes 4-7.
    const uint64_t last = next->second;
    ranges_.erase(next);
    ranges_.emplace(packet_number, last);
  } else {
    ranges_.emplace(packet_number, packet_number);
  }
  return true;
}

}  // namespace quaro::kvt
