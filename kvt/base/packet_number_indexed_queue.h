// One record per packet number over a window of consecutive packet numbers, with constant-time
// lookup: the record of p sits at position (p - first packet). Used for receive-time deltas,
// received-packet records, send-time connection states and per-packet statistics.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include "kvt/base/circular_deque.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/packet_number.h"

namespace quaro::kvt {

// |PlaceholderArgs| are the constructor arguments of T for the slots of packet numbers that hold
// no record; without them T is default-constructed.
template <typename T, typename... PlaceholderArgs>
class PacketNumberIndexedQueue {
 public:
  struct EntryWrapper {
    template <typename... Args>
    explicit EntryWrapper(bool is_present, Args&&... args) : data(std::forward<Args>(args)...), present(is_present) {}
    T data;
    bool present;
  };

  class ConstIterator {
   public:
    using Inner = typename CircularDeque<EntryWrapper>::const_iterator;
    ConstIterator(const PacketNumberIndexedQueue* queue, Inner it) : queue_(queue), it_(it) {}
    const EntryWrapper& operator*() const { return *it_; }
    const EntryWrapper* operator->() const { return &*it_; }
    ConstIterator& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const ConstIterator& a, const ConstIterator& b) { return a.it_ == b.it_; }
    // The packet number of the slot this iterator is at.
    PacketNumber pkt_no() const {
      return queue_->first_packet_ + static_cast<uint32_t>(it_ - queue_->entries_.begin());
    }

   private:
    const PacketNumberIndexedQueue* queue_;
    Inner it_;
  };

  // Keeps |args| to build placeholder records.
  explicit PacketNumberIndexedQueue(PlaceholderArgs... args) : placeholder_args_(std::move(args)...) {}
  PacketNumberIndexedQueue(const PacketNumberIndexedQueue&) = default;
  PacketNumberIndexedQueue(PacketNumberIndexedQueue&&) = default;
  PacketNumberIndexedQueue& operator=(const PacketNumberIndexedQueue&) = default;
  PacketNumberIndexedQueue& operator=(PacketNumberIndexedQueue&&) = default;

  // Stores a record built from |args| for |number| above the last packet; false (nothing changed)
  // for a number at or below it or an uninitialised one.
  template <typename... Args>
  bool Emplace(PacketNumber number, Args&&... args) {
    if (!number.IsInitialized()) {
      KVT_LOG(2) << "Try to insert an uninitialized packet number";
      return false;
    }
    if (IsEmpty()) {
      entries_.emplace_back(true, std::forward<Args>(args)...);
      number_of_present_entries_ = 1;
      first_packet_ = number;
      return true;
    }
    if (number <= last_packet()) return false;
    AppendPresent(number, std::forward<Args>(args)...);
    return true;
  }

  // Stores a record built from |args| for |number| anywhere, extending the window at either end
  // and replacing a record already present; false for an uninitialised number and for one half
  // the number space away, which is neither before nor after the window nor inside it.
  template <typename... Args>
  bool EmplaceAnyOrder(PacketNumber number, Args&&... args) {
    if (!number.IsInitialized()) {
      KVT_LOG(2) << "Try to insert an uninitialized packet number";
      return false;
    }
    if (IsEmpty()) return Emplace(number, std::forward<Args>(args)...);
    if (number > last_packet()) {
      AppendPresent(number, std::forward<Args>(args)...);
      return true;
    }
    if (number < first_packet_) {
      const uint32_t gap = first_packet_ - number - 1;
      first_packet_ = number;
      ++number_of_present_entries_;
      for (uint32_t i = 0; i < gap; ++i) EmplaceMissingElemFrontImpl();
      entries_.emplace_front(true, std::forward<Args>(args)...);
      return true;
    }
    const uint32_t offset = number - first_packet_;
    if (offset >= entries_.size()) return false;
    EntryWrapper& entry = entries_[offset];
    if (!entry.present) ++number_of_present_entries_;
    entry.data = T(std::forward<Args>(args)...);
    entry.present = true;
    return true;
  }

  // Returns the wrapper of the present record of |number|, or null.
  const EntryWrapper* GetEntryWrapper(PacketNumber number) const {
    if (!number.IsInitialized() || IsEmpty() || number < first_packet_) return nullptr;
    const uint32_t offset = number - first_packet_;
    if (offset >= entries_.size()) return nullptr;
    const EntryWrapper& entry = entries_[offset];
    return entry.present ? &entry : nullptr;
  }
  EntryWrapper* GetEntryWrapper(PacketNumber number) {
    return const_cast<EntryWrapper*>(std::as_const(*this).GetEntryWrapper(number));
  }

  // Returns the present record of |number|, or null.
  T* GetEntry(PacketNumber number) {
    EntryWrapper* entry = GetEntryWrapper(number);
    return entry == nullptr ? nullptr : &entry->data;
  }
  const T* GetEntry(PacketNumber number) const {
    const EntryWrapper* entry = GetEntryWrapper(number);
    return entry == nullptr ? nullptr : &entry->data;
  }

  // Removes the record of |number|; true when one was present.
  bool Remove(PacketNumber number) {
    return Remove(number, [](const T&) {});
  }

  // Calls |on_remove| with the record of |number| and removes it; true when one was present.
  template <typename Function>
  bool Remove(PacketNumber number, Function on_remove) {
    EntryWrapper* entry = GetEntryWrapper(number);
    if (entry == nullptr) return false;
    on_remove(entry->data);
    entry->present = false;
    --number_of_present_entries_;
    if (number == first_packet_) Cleanup();
    return true;
  }

  // Removes the records of [|lower|, |higher|).
  void RemoveRange(PacketNumber lower, PacketNumber higher) {
    if (!lower.IsInitialized() || !higher.IsInitialized() || IsEmpty()) return;
    if (lower <= first_packet_ && higher > last_packet()) {
      entries_.clear();
      number_of_present_entries_ = 0;
      first_packet_.Invalidate();
      return;
    }
    const PacketNumber start = lower > first_packet_ ? lower : first_packet_;
    const PacketNumber last_plus_one = last_packet() + 1;
    const PacketNumber end = higher < last_plus_one ? higher : last_plus_one;
    for (PacketNumber number = start; number < end; ++number) {
      EntryWrapper* entry = GetEntryWrapper(number);
      if (entry == nullptr) continue;
      entry->present = false;
      --number_of_present_entries_;
    }
    if (start <= first_packet_ && end > first_packet_) Cleanup();
  }

  // Drops every slot below |number|.
  void RemoveUpTo(PacketNumber number) {
    while (!entries_.empty() && first_packet_.IsInitialized() && first_packet_ < number) {
      if (entries_.front().present) --number_of_present_entries_;
      entries_.pop_front();
      ++first_packet_;
    }
    Cleanup();
  }

  bool IsEmpty() const { return number_of_present_entries_ == 0; }
  size_t number_of_present_entries() const { return number_of_present_entries_; }
  // The number of slots, placeholders included.
  size_t entry_slots_used() const { return entries_.size(); }
  PacketNumber first_packet() const { return first_packet_; }

  // The packet number of the last slot; uninitialised when the queue is empty.
  PacketNumber last_packet() const {
    if (IsEmpty()) return PacketNumber();
    return first_packet_ + static_cast<uint32_t>(entries_.size() - 1);
  }

  // The newest packet number that has a record; uninitialised when the queue is empty.
  PacketNumber last_present_packet() const {
    if (IsEmpty()) return PacketNumber();
    PacketNumber number = last_packet();
    while (GetEntryWrapper(number) == nullptr) --number;
    return number;
  }

  ConstIterator begin() const { return ConstIterator(this, entries_.begin()); }
  ConstIterator end() const { return ConstIterator(this, entries_.end()); }

 private:
  template <typename... Args>
  void AppendPresent(PacketNumber number, Args&&... args) {
    const uint32_t gap = number - last_packet() - 1;
    for (uint32_t i = 0; i < gap; ++i) EmplaceMissingElemBackImpl();
    entries_.emplace_back(true, std::forward<Args>(args)...);
    ++number_of_present_entries_;
  }

  void EmplaceMissingElemBackImpl() {
    std::apply([this](const auto&... args) { entries_.emplace_back(false, args...); }, placeholder_args_);
  }
  void EmplaceMissingElemFrontImpl() {
    std::apply([this](const auto&... args) { entries_.emplace_front(false, args...); }, placeholder_args_);
  }

  // Trims absent records from the front so that the first slot holds a present record.
  void Cleanup() {
    while (!entries_.empty() && !entries_.front().present) {
      entries_.pop_front();
      ++first_packet_;
    }
    if (entries_.empty()) first_packet_.Invalidate();
  }

  std::tuple<PlaceholderArgs...> placeholder_args_;
  CircularDeque<EntryWrapper> entries_;
  size_t number_of_present_entries_ = 0;
  PacketNumber first_packet_;
};

}  // namespace quaro::kvt
