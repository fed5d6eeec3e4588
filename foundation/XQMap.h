#pragma once
// A std::map shared between threads: every element operation takes the container's recursive
// lock. begin(), end() and the iterators that find returns are used only while the caller holds
// the lock (runLocked, or between lock and unlock).
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>

#include "foundation/XQSTLBase.h"

namespace tenvik {

template <typename K, typename V, typename C = std::less<K>,
          typename A = std::allocator<std::pair<const K, V>>>
class XQMap : public XQSTLBase {
 public:
  using Container = std::map<K, V, C, A>;
  using key_type = K;
  using mapped_type = V;
  using value_type = typename Container::value_type;
  using size_type = typename Container::size_type;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;

  explicit XQMap(const C& comp = C(), const A& alloc = A()) : mMap(comp, alloc) {}
  // Inserts |values| in list order; of pairs with equal keys the first one stays.
  XQMap(std::initializer_list<value_type> values) : mMap(values) {}
  XQMap(const Container& values) : mMap(values) {}  // NOLINT: implicit like the plain map
  XQMap(const XQMap& other) : XQSTLBase(), mMap(other.copy()) {}
  XQMap(XQMap&& other) : XQSTLBase() {
    Guard guard(other.mutex());
    mMap.swap(other.mMap);
  }
  virtual ~XQMap() = default;

  // Replaces the elements by a copy of |other|'s, holding both locks in address order.
  XQMap& operator=(const XQMap& other) {
    if (this != &other) {
      withBothLocked(other, [&] { mMap = other.mMap; });
    }
    return *this;
  }
  XQMap& operator=(XQMap&& other) {
    if (this != &other) {
      withBothLocked(other, [&] {
        mMap = std::move(other.mMap);
        other.mMap.clear();
      });
    }
    return *this;
  }

  // Returns a copy of the elements, taken under the lock.
  Container copy() const {
    Guard guard(mutex());
    return mMap;
  }

  iterator find(const K& key) {
    Guard guard(mutex());
    return mMap.find(key);
  }
  const_iterator find(const K& key) const {
    Guard guard(mutex());
    return mMap.find(key);
  }
  size_type count(const K& key) const {
    Guard guard(mutex());
    return mMap.count(key);
  }
  bool contains(const K& key) const {
    Guard guard(mutex());
    return mMap.find(key) != mMap.end();
  }
  // Inserts |value| unless its key is present (an existing key keeps its value).
  std::pair<iterator, bool> insert(const value_type& value) {
    Guard guard(mutex());
    return mMap.insert(value);
  }
  std::pair<iterator, bool> insert(value_type&& value) {
    Guard guard(mutex());
    return mMap.insert(std::move(value));
  }
  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    Guard guard(mutex());
    return mMap.emplace(std::forward<Args>(args)...);
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    Guard guard(mutex());
    return mMap.insert_or_assign(key, std::forward<M>(value));
  }
  V& operator[](const K& key) {
    Guard guard(mutex());
    return mMap[key];
  }
  V& at(const K& key) {
    Guard guard(mutex());
    return mMap.at(key);
  }
  const V& at(const K& key) const {
    Guard guard(mutex());
    return mMap.at(key);
  }
  size_type erase(const K& key) {
    Guard guard(mutex());
    return mMap.erase(key);
  }
  iterator erase(iterator pos) {
    Guard guard(mutex());
    return mMap.erase(pos);
  }
  iterator erase(const_iterator pos) {
    Guard guard(mutex());
    return mMap.erase(pos);
  }
  void clear() {
    Guard guard(mutex());
    mMap.clear();
  }
  size_type size() const {
    Guard guard(mutex());
    return mMap.size();
  }
  bool empty() const {
    Guard guard(mutex());
    return mMap.empty();
  }

  iterator begin() { return mMap.begin(); }
  iterator end() { return mMap.end(); }
  const_iterator begin() const { return mMap.begin(); }
  const_iterator end() const { return mMap.end(); }

 private:
  Container mMap;
};

}  // namespace tenvik
