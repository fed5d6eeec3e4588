// A hash map whose entries also keep their insertion order, oldest first; an entry can be moved
// to the newest end. The certificate holder and the LRU caches of the handshake keep their
// entries in one.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace quaro::kvt {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class SimpleLinkedHashMap {
 public:
  using Entries = std::list<std::pair<Key, Value>>;
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;

  SimpleLinkedHashMap() = default;
  SimpleLinkedHashMap(const SimpleLinkedHashMap&) = delete;
  SimpleLinkedHashMap& operator=(const SimpleLinkedHashMap&) = delete;

  // Returns the entry of |key|, or end().
  iterator find(const Key& key) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : it->second;
  }
  const_iterator find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : const_iterator(it->second);
  }
  // Appends (|key|, |value|) as the newest entry and returns it with true; when |key| is present
  // already, returns that entry unchanged with false.
  std::pair<iterator, bool> emplace(const Key& key, Value value) {
    auto it = index_.find(key);
    if (it != index_.end()) return {it->second, false};
    entries_.emplace_back(key, std::move(value));
    auto last = std::prev(entries_.end());
    index_.emplace(key, last);
    return {last, true};
  }
  // Removes the entry at |position|.
  void erase(iterator position) {
    index_.erase(position->first);
    entries_.erase(position);
  }
  // Removes the entry of |key|; returns the number removed.
  size_t erase(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    entries_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  // Removes the oldest entry (nothing when empty).
  void pop_front() {
    if (!entries_.empty()) erase(entries_.begin());
  }
  // Makes the entry at |position| the newest.
  void MoveToBack(iterator position) { entries_.splice(entries_.end(), entries_, position); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    index_.clear();
    entries_.clear();
  }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  Entries entries_;
  std::unordered_map<Key, iterator, Hash> index_;
};

}  // namespace quaro::kvt
