// A map that keeps up to N entries inline, searched linearly, and turns itself into a real map
// (hash or ordered) when an (N+1)-th key arrives. The engine's small keyed tables (paths by id,
// streams by id) use it so that the common small case allocates nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace internal {

// Initialises the real map by default construction.
template <typename NormalMap>
struct small_map_default_init {
  void operator()(NormalMap* map) const { new (map) NormalMap(); }
};

// Key equality through ==, used for ordered-map instances.
template <typename Key>
struct select_equal_key {
  bool operator()(const Key& a, const Key& b) const { return a == b; }
};

template <typename NormalMap, typename = void>
struct small_map_equal_key {
  using type = std::equal_to<typename NormalMap::key_type>;
};
template <typename NormalMap>
struct small_map_equal_key<NormalMap, std::void_t<typename NormalMap::key_compare>> {
  using type = select_equal_key<typename NormalMap::key_type>;
};

}  // namespace internal

template <typename NormalMap, int kArraySize = 4,
          typename EqualKey = typename internal::small_map_equal_key<NormalMap>::type,
          typename MapInit = internal::small_map_default_init<NormalMap>>
class SmallMap {
  static_assert(kArraySize > 0, "an inline capacity of at least one entry");

 public:
  using key_type = typename NormalMap::key_type;
  using mapped_type = typename NormalMap::mapped_type;
  using value_type = typename NormalMap::value_type;
  using size_type = size_t;

  template <bool kConst>
  class Iterator {
   public:
    using value_type = typename NormalMap::value_type;

   private:
    using MapIterator =
        std::conditional_t<kConst, typename NormalMap::const_iterator, typename NormalMap::iterator>;
    using Entry = std::conditional_t<kConst, const value_type, value_type>;

   public:
    using reference = Entry&;
    using pointer = Entry*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    // A mutable iterator converts to a const one.
    template <bool kOther, typename = std::enable_if_t<kConst && !kOther>>
    Iterator(const Iterator<kOther>& other) : array_iter_(other.array_iter_), map_iter_(other.map_iter_) {}

    Iterator& operator++() {
      if (array_iter_ != nullptr) {
        ++array_iter_;
      } else {
        ++map_iter_;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator copy = *this;
      ++*this;
      return copy;
    }
    reference operator*() const { return array_iter_ != nullptr ? *array_iter_ : *map_iter_; }
    pointer operator->() const { return &**this; }

    friend bool operator==(const Iterator& a, const Iterator& b) {
      if (a.array_iter_ != nullptr || b.array_iter_ != nullptr) return a.array_iter_ == b.array_iter_;
      return a.map_iter_ == b.map_iter_;
    }

   private:
    friend class SmallMap;
    template <bool>
    friend class Iterator;
    explicit Iterator(Entry* array_iter) : array_iter_(array_iter) {}
    explicit Iterator(MapIterator map_iter) : map_iter_(map_iter) {}

    Entry* array_iter_ = nullptr;
    MapIterator map_iter_{};
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  SmallMap() = default;
  SmallMap(const SmallMap& other) : functor_(other.functor_) { InitFrom(other); }
  SmallMap& operator=(const SmallMap& other) {
    if (this != &other) {
      Destroy();
      InitFrom(other);
    }
    return *this;
  }
  ~SmallMap() { Destroy(); }

  // Returns the entry of |key|, or end().
  iterator find(const key_type& key) {
    if (UsingFullMap()) return iterator(map()->find(key));
    for (int i = 0; i < size_; ++i) {
      if (equal_(Array()[i].first, key)) return iterator(Array() + i);
    }
    return iterator(Array() + size_);
  }
  const_iterator find(const key_type& key) const { return const_cast<SmallMap*>(this)->find(key); }

  // Returns the value of |key|, adding a default value when |key| is missing.
  mapped_type& operator[](const key_type& key) {
    if (UsingFullMap()) return (*map())[key];
    // Most recently added entries are the likeliest to be looked up again.
    for (int i = size_ - 1; i >= 0; --i) {
      if (equal_(Array()[i].first, key)) return Array()[i].second;
    }
    if (size_ == kArraySize) {
      ConvertToRealMap();
      return (*map())[key];
    }
    value_type* entry = new (Array() + size_) value_type(key, mapped_type());
    ++size_;
    return entry->second;
  }

  // Adds |entry| unless its key is present; returns its position and whether it was added.
  std::pair<iterator, bool> insert(const value_type& entry) {
    if (UsingFullMap()) {
      auto [it, added] = map()->insert(entry);
      return {iterator(it), added};
    }
    for (int i = 0; i < size_; ++i) {
      if (equal_(Array()[i].first, entry.first)) return {iterator(Array() + i), false};
    }
    if (size_ == kArraySize) {
      ConvertToRealMap();
      auto [it, added] = map()->insert(entry);
      return {iterator(it), added};
    }
    value_type* added = new (Array() + size_) value_type(entry);
    ++size_;
    return {iterator(added), true};
  }

  // Removes the entry at |position|; an inline removal moves the last entry into its slot.
  iterator erase(const iterator& position) {
    if (UsingFullMap()) return iterator(map()->erase(position.map_iter_));
    const int i = static_cast<int>(position.array_iter_ - Array());
    KVT_CHECK_REPORT((i) <= (size_));
    Array()[i].~value_type();
    --size_;
    if (i != size_) {
      new (Array() + i) value_type(std::move(Array()[size_]));
      Array()[size_].~value_type();
      return iterator(Array() + i);
    }
    return end();
  }

  // Removes |key|; returns the number of entries removed (0 or 1).
  size_t erase(const key_type& key) {
    iterator it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }

  size_t count(const key_type& key) const { return find(key) == end() ? 0 : 1; }

  size_t size() const { return UsingFullMap() ? map()->size() : static_cast<size_t>(size_); }
  bool empty() const { return UsingFullMap() ? map()->empty() : size_ == 0; }

  iterator begin() { return UsingFullMap() ? iterator(map()->begin()) : iterator(Array()); }
  iterator end() { return UsingFullMap() ? iterator(map()->end()) : iterator(Array() + size_); }
  const_iterator begin() const { return const_cast<SmallMap*>(this)->begin(); }
  const_iterator end() const { return const_cast<SmallMap*>(this)->end(); }

  // Destroys every entry and returns to inline mode.
  void clear() {
    Destroy();
    size_ = 0;
  }

  // Whether the entries live in the real map.
  bool UsingFullMap() const { return size_ < 0; }

  // The real map; only meaningful in map mode.
  NormalMap* map() {
    KVT_CHECK_REPORT(UsingFullMap());
    return std::launder(reinterpret_cast<NormalMap*>(storage_.map));
  }
  const NormalMap* map() const { return const_cast<SmallMap*>(this)->map(); }

 private:
  value_type* Array() { return std::launder(reinterpret_cast<value_type*>(storage_.array)); }

  // Moves the full inline array into a newly initialised real map.
  void ConvertToRealMap() {
    alignas(value_type) unsigned char temp[sizeof(value_type) * kArraySize];
    auto* moved = reinterpret_cast<value_type*>(temp);
    for (int i = 0; i < kArraySize; ++i) {
      new (moved + i) value_type(std::move(Array()[i]));
      Array()[i].~value_type();
    }
    size_ = -1;
    functor_(reinterpret_cast<NormalMap*>(storage_.map));
    for (int i = 0; i < kArraySize; ++i) {
      map()->insert(std::move(moved[i]));
      moved[i].~value_type();
    }
  }

  void Destroy() {
    if (UsingFullMap()) {
      map()->~NormalMap();
    } else {
      for (int i = 0; i < size_; ++i) Array()[i].~value_type();
    }
  }

  void InitFrom(const SmallMap& other) {
    size_ = other.size_;
    if (other.UsingFullMap()) {
      new (storage_.map) NormalMap(*other.map());
    } else {
      auto& source = const_cast<SmallMap&>(other);
      for (int i = 0; i < size_; ++i) new (Array() + i) value_type(source.Array()[i]);
    }
  }

  // Inline entries, or -1 while the real map is in use.
  int size_ = 0;
  MapInit functor_;
  EqualKey equal_;
  union Storage {
    alignas(value_type) unsigned char array[sizeof(value_type) * kArraySize];
    alignas(NormalMap) unsigned char map[sizeof(NormalMap)];
  } storage_;
};

}  // namespace quaro::kvt
