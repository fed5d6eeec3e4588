/*
 * Keeps a set of packet numbers as a sorted list of half-open intervals, so a long run costs one
 * entry. Insertion tries the newest end first, then the oldest; only single numbers may land in
 * between, found by a walk from the back. Removal trims or drops intervals at either end, or cuts
 * a hole. Order comes from the wrapping comparison of PacketNumber, so it holds only while the
 * numbers span less than half the space.
 */
#include "kvt/base/packet_number_queue.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

bool PacketNumberQueue::Add(PacketNumber number) {
  if (!number.IsInitialized()) return false;
  const PacketNumber next = number + 1;
  if (intervals_.empty()) {
    intervals_.push_front(Interval<PacketNumber>(number, next));
    return true;
  }
  // The common cases: the next number in order, or one at either end.
  Interval<PacketNumber>& last = intervals_.back();
  if (last.max() == number) {
    last.SetMax(next);
    return true;
  }
  if (last.max() < number) {
    intervals_.push_back(Interval<PacketNumber>(number, next));
    return true;
  }
  Interval<PacketNumber>& first = intervals_.front();
  if (first.min() > next) {
    intervals_.push_front(Interval<PacketNumber>(number, next));
    return true;
  }
  if (first.min() == next) {
    first.SetMin(number);
    return true;
  }
  // A reordered number usually belongs near the newest end.
  for (size_t i = intervals_.size(); i-- > 0;) {
    Interval<PacketNumber>& interval = intervals_[i];
    if (interval.Contains(number)) return true;
    // No merge with the interval above is needed: had it started at next, the previous step would
    // have joined the two.
    if (interval.max() == number) {
      interval.SetMax(next);
      return true;
    }
    if (interval.min() == next) {
      interval.SetMin(number);
      // The number may have closed a gap of one: adding 3 to [1, 3) and [4, 6) makes the upper one
      // [3, 6), then the lower one grows to [1, 6) and the upper one is erased.
      if (i > 0 && intervals_[i - 1].max() == number) {
        intervals_[i - 1].SetMax(interval.max());
        intervals_.erase(intervals_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return true;
    }
    if (interval.max() < next) {
      intervals_.insert(intervals_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                        Interval<PacketNumber>(number, next));
      return true;
    }
  }
  return true;
}

bool PacketNumberQueue::AddRange(PacketNumber lower, PacketNumber higher) {
  if (!lower.IsInitialized() || !higher.IsInitialized()) return false;
  // An empty range counts as added.
  if (lower >= higher) return true;
  if (intervals_.empty()) {
    intervals_.push_front(Interval<PacketNumber>(lower, higher));
    return true;
  }
  Interval<PacketNumber>& last = intervals_.back();
  if (last.max() == lower) {
    last.SetMax(higher);
    return true;
  }
  if (last.max() < lower) {
    intervals_.push_back(Interval<PacketNumber>(lower, higher));
    return true;
  }
  Interval<PacketNumber>& first = intervals_.front();
  if (first.min() == higher) {
    first.SetMin(lower);
    return true;
  }
  if (first.min() > higher) {
    intervals_.push_front(Interval<PacketNumber>(lower, higher));
    return true;
  }
  // A range overlapping an end lands here too: with only [5, 8) stored, [7, 10) is refused and the
  // set stays as it was.
  KVT_LOG(2) << "AddRange only supports adding packets above or below the "
             << "current min:" << Min() << " and max:" << Max() << ", but adding [" << lower << ","
             << higher << ")";
  return false;
}

bool PacketNumberQueue::RemoveUpTo(PacketNumber higher) {
  if (!higher.IsInitialized() || intervals_.empty()) return false;
  const PacketNumber old_min = Min();
  while (!intervals_.empty()) {
    Interval<PacketNumber>& first = intervals_.front();
    if (first.Empty() || first.max() <= higher) {
      intervals_.pop_front();
      continue;
    }
    if (first.min() < higher) first.SetMin(higher);
    break;
  }
  // The empty test comes first because Min() needs an interval. With [1, 4) and [6, 9), a bound of
  // 7 leaves [7, 9), and the minimum moving from 1 to 7 gives true.
  return intervals_.empty() || !(old_min == Min());
}

bool PacketNumberQueue::RemoveDownTo(PacketNumber lower) {
  if (!lower.IsInitialized() || intervals_.empty()) return false;
  const PacketNumber old_max = Max();
  while (!intervals_.empty()) {
    Interval<PacketNumber>& last = intervals_.back();
    if (last.Empty() || last.min() > lower) {
      intervals_.pop_back();
      continue;
    }
    // The bound itself stays in the set, unlike in RemoveUpTo, hence the exclusive end of lower +
    // 1.
    if (last.max() > lower) last.SetMax(lower + 1);
    break;
  }
  return intervals_.empty() || !(old_max == Max());
}

void PacketNumberQueue::RemoveRange(PacketNumber lower, PacketNumber higher) {
  if (!lower.IsInitialized() || !higher.IsInitialized()) return;
  if (lower >= higher || intervals_.empty()) return;
  if (Min() >= lower && Max() < higher) {
    intervals_.clear();
    return;
  }
  // Equal bounds mean nothing to erase. Removing [3, 12) from [1, 5), [7, 9) and [11, 15) cuts the
  // first to [1, 3), erases the second and cuts the third to [12, 15).
  size_t erase_begin = intervals_.size();
  size_t erase_end = intervals_.size();
  for (size_t i = 0; i < intervals_.size(); ++i) {
    Interval<PacketNumber>& interval = intervals_[i];
    // Removing [4, 6) from [1, 9) leaves [1, 4) and [6, 9). The walk can stop here, as no other
    // disjoint interval can meet the range.
    if (interval.min() < lower && higher < interval.max()) {
      const PacketNumber old_max = interval.max();
      interval.SetMax(lower);
      intervals_.insert(intervals_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                        Interval<PacketNumber>(higher, old_max));
      break;
    }
    if (interval.min() < lower && lower < interval.max()) {
      interval.SetMax(lower);
    } else if (interval.min() < higher && higher < interval.max()) {
      interval.SetMin(higher);
    } else if (interval.min() >= lower && interval.max() <= higher) {
      // Wholly inside: erased together once the walk ends.
      if (erase_begin == intervals_.size()) erase_begin = i;
      erase_end = i + 1;
    }
  }
  if (erase_begin < erase_end && erase_end <= intervals_.size()) {
    intervals_.erase(intervals_.begin() + static_cast<std::ptrdiff_t>(erase_begin),
                     intervals_.begin() + static_cast<std::ptrdiff_t>(erase_end));
  }
}

bool PacketNumberQueue::Contains(PacketNumber number) const {
  if (!number.IsInitialized() || intervals_.empty()) return false;
  // Numbers outside the overall bounds skip the linear search below.
  if (intervals_.front().min() > number || number >= intervals_.back().max()) return false;
  return std::any_of(intervals_.begin(), intervals_.end(),
                     [number](const Interval<PacketNumber>& interval) { return interval.Contains(number); });
}

uint64_t PacketNumberQueue::NumPacketsSlow() const {
  uint64_t total = 0;
  for (const auto& interval : intervals_) total += interval.Length();
  return total;
}

bool operator==(const PacketNumberQueue& a, const PacketNumberQueue& b) {
  // Sizes are compared first because std::equal with three iterators does not check the second
  // list's length.
  return a.intervals_.size() == b.intervals_.size() &&
         std::equal(a.intervals_.begin(), a.intervals_.end(), b.intervals_.begin());
}

std::ostream& operator<<(std::ostream& os, const PacketNumberQueue& queue) {
  for (const auto& interval : queue.intervals_) {
    if (!(interval.min() < interval.max())) {
      KVT_LOG(2) << "Interval Range minimum (" << interval.min() << "Not less than max (" << interval.max()
                 << ")";
      os << interval.min() << "..." << (interval.max() - 1) << " ";
      continue;
    }
    // The stored end is exclusive, so [1, 3) prints as 1 2 and [5, 9) as 5...8.
    if (interval.Length() < 3) {
      for (PacketNumber number = interval.min(); number < interval.max(); ++number) os << number << " ";
    } else {
      os << interval.min() << "..." << (interval.max() - 1) << " ";
    }
  }
  return os;
}

}  // namespace quaro::kvt
