// An ordered set of packet numbers kept as sorted, disjoint, non-adjacent intervals. The
// acknowledgement machinery builds ACK frames from it and a path keeps its received packets in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "kvt/base/circular_deque.h"
#include "kvt/base/interval.h"
#include "kvt/base/packet_number.h"

namespace quaro::kvt {

class PacketNumberQueue {
 public:
  using IntervalList = CircularDeque<Interval<PacketNumber>>;
  using const_iterator = IntervalList::const_iterator;
  using const_reverse_iterator = IntervalList::const_reverse_iterator;

  PacketNumberQueue() = default;

  // Inserts |number|; false for an uninitialised number.
  bool Add(PacketNumber number);
  // Inserts [|lower|, |higher|) at either end of the set; a placement in the middle is refused
  // with a warning. False for uninitialised numbers or a refused range.
  bool AddRange(PacketNumber lower, PacketNumber higher);
  // Removes every number below |higher|; true when the set became empty or its minimum changed.
  bool RemoveUpTo(PacketNumber higher);
  // Removes every number above |lower|; true when the set became empty or its maximum changed.
  bool RemoveDownTo(PacketNumber lower);
  // Removes every number in [|lower|, |higher|).
  void RemoveRange(PacketNumber lower, PacketNumber higher);
  // Returns whether |number| is in the set.
  bool Contains(PacketNumber number) const;

  bool Empty() const { return intervals_.empty(); }
  // The smallest number; the set must not be empty.
  PacketNumber Min() const { return intervals_.front().min(); }
  // The largest number; the set must not be empty.
  PacketNumber Max() const { return intervals_.back().max() - 1; }
  // The number of intervals.
  size_t NumIntervals() const { return intervals_.size(); }
  // The number of packet numbers, summed over the intervals.
  uint64_t NumPacketsSlow() const;
  // The length of the newest interval; the set must not be empty.
  uint32_t LastIntervalLength() const { return intervals_.back().Length(); }
  void Clear() { intervals_.clear(); }

  const_iterator begin() const { return intervals_.begin(); }
  const_iterator end() const { return intervals_.end(); }
  const_reverse_iterator rbegin() const { return intervals_.rbegin(); }
  const_reverse_iterator rend() const { return intervals_.rend(); }

  friend bool operator==(const PacketNumberQueue& a, const PacketNumberQueue& b);
  // Writes each interval: numbers of intervals shorter than 3 one by one, others as "min...max".
  friend std::ostream& operator<<(std::ostream& os, const PacketNumberQueue& queue);

 private:
  IntervalList intervals_;
};

}  // namespace quaro::kvt
