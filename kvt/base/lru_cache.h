// A cache of owned values with a maximum size that drops the least recently used entry first. The
// server's compressed-certificate cache and the client's certificate-result cache are these.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "kvt/base/simple_linked_hash_map.h"

namespace quaro::kvt {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LRUCache {
 public:
  // A cache of at most |max_size| entries.
  explicit LRUCache(size_t max_size) : max_size_(max_size) {}
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // Returns the value of |key| (made the most recent), or null.
  Value* Lookup(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    entries_.MoveToBack(it);
    return it->second.get();
  }
  // Stores |value| under |key| as the most recent entry (replacing an entry with that key), then
  // drops the least recent entries while there are more than the maximum.
  void Insert(const Key& key, std::unique_ptr<Value> value) {
    entries_.erase(key);
    entries_.emplace(key, std::move(value));
    while (entries_.size() > max_size_) entries_.pop_front();
  }

  size_t MaxSize() const { return max_size_; }
  size_t Size() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  SimpleLinkedHashMap<Key, std::unique_ptr<Value>, Hash> entries_;
  size_t max_size_;
};

}  // namespace quaro::kvt
