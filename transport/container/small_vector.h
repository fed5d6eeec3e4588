// A vector that keeps its first N elements inside the object and moves to the heap beyond, for
// the short lists on the hot paths of the transport library and the kvt engine (address bytes,
// frames of one packet, ack batches). Trivially copyable elements are moved as bytes and grow
// with realloc; other elements are moved one by one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quaro::container {

// The smallest power of two strictly greater than |a| (1 for 0).
constexpr uint64_t NextPowerOf2(uint64_t a) {
  a |= (a >> 1);
  a |= (a >> 2);
  a |= (a >> 4);
  a |= (a >> 8);
  a |= (a >> 16);
  a |= (a >> 32);
  return a + 1;
}

// The type-independent part: where the elements are, how many, and how many fit.
class SmallVectorBase {
 public:
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 protected:
  SmallVectorBase(void* first_inline, uint32_t capacity)
      : data_(first_inline), capacity_(capacity) {}

  // The largest capacity the 32-bit counters can describe.
  static constexpr uint64_t kMaxCapacity = std::numeric_limits<uint32_t>::max();

  // Capacity for growing to at least |minimum| elements from the current capacity.
  static uint32_t PodGrowthCapacity(uint64_t minimum, uint64_t capacity) {
    return ClampCapacity(std::max<uint64_t>(minimum, 2 * capacity + 1), minimum);
  }
  static uint32_t ObjectGrowthCapacity(uint64_t minimum, uint64_t capacity) {
    return ClampCapacity(std::max<uint64_t>(minimum, NextPowerOf2(capacity + 2)), minimum);
  }
  static uint32_t ClampCapacity(uint64_t wanted, uint64_t minimum) {
    // More elements than 32 bits can count, like running out of memory, cannot be recovered.
    if (minimum > kMaxCapacity) std::abort();
    return static_cast<uint32_t>(std::min(wanted, kMaxCapacity));
  }
  static void* Allocate(size_t bytes) {
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) std::abort();
    return memory;
  }

  void* data_;
  uint32_t size_ = 0;
  uint32_t capacity_;
};

namespace internal {

// Where the first inline element sits relative to the start of SmallVectorBase.
template <typename T>
struct SmallVectorLayout {
  alignas(SmallVectorBase) char base[sizeof(SmallVectorBase)];
  alignas(T) char first[sizeof(T)];
};

}  // namespace internal

// The element operations, shared by every inline size N.
template <typename T>
class SmallVectorImpl : public SmallVectorBase {
  static constexpr bool kPlainData = std::is_trivially_copyable_v<T>;

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;
  using size_type = size_t;

  SmallVectorImpl(const SmallVectorImpl&) = delete;

  T* data() { return static_cast<T*>(data_); }
  const T* data() const { return static_cast<const T*>(data_); }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  // True while the elements sit in the inline room.
  bool is_small() const { return data_ == FirstInline(); }

  // Appends a copy of |value|.
  void push_back(const T& value) { emplace_back(value); }
  // Appends |value|, moved in.
  void push_back(T&& value) { emplace_back(std::move(value)); }
  // Constructs an element from |args| at the end and returns it.
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ < capacity_) {
      T* slot = ::new (static_cast<void*>(end())) T(std::forward<Args>(args)...);
      ++size_;
      return *slot;
    }
    // |args| may refer to an element of this vector: build the value before the storage moves.
    T value(std::forward<Args>(args)...);
    grow(0);
    T* slot = ::new (static_cast<void*>(end())) T(std::move(value));
    ++size_;
    return *slot;
  }
  // Removes the last element.
  void pop_back() {
    --size_;
    end()->~T();
  }

  // Makes room for at least |n| elements.
  void reserve(size_t n) {
    if (capacity_ < n) grow(n);
  }
  // Shrinks (destroying the tail, last first) or grows (value-initialised elements) to |n|.
  void resize(size_t n) {
    if (n < size_) return DestroyTail(n);
    if (n > capacity_) grow(n);
    for (T* p = end(); p != begin() + n; ++p) ::new (static_cast<void*>(p)) T();
    size_ = static_cast<uint32_t>(n);
  }
  // As resize(n), new elements copied from |value|.
  void resize(size_t n, const T& value) {
    if (n < size_) return DestroyTail(n);
    if (n > capacity_) {
      T copy(value);
      grow(n);
      std::uninitialized_fill(end(), begin() + n, copy);
    } else {
      std::uninitialized_fill(end(), begin() + n, value);
    }
    size_ = static_cast<uint32_t>(n);
  }
  // Replaces the contents with |count| copies of |value|.
  void assign(size_t count, const T& value) {
    T copy(value);
    clear();
    if (count > capacity_) grow(count);
    std::uninitialized_fill(begin(), begin() + count, copy);
    size_ = static_cast<uint32_t>(count);
  }
  // Replaces the contents with |values|.
  void assign(std::initializer_list<T> values) {
    clear();
    append(values.begin(), values.end());
  }
  // Appends copies of [|first|, |last|).
  template <typename InputIt>
  void append(InputIt first, InputIt last) {
    const auto count = static_cast<size_t>(std::distance(first, last));
    reserve(size_ + count);
    std::uninitialized_copy(first, last, end());
    size_ += static_cast<uint32_t>(count);
  }
  // Appends copies of |values|.
  void append(std::initializer_list<T> values) { append(values.begin(), values.end()); }
  // Appends the elements of [|first|, |last|), moved out.
  template <typename InputIt>
  void append_move(InputIt first, InputIt last) {
    append(std::make_move_iterator(first), std::make_move_iterator(last));
  }

  // Destroys every element (last first); the storage stays.
  void clear() { DestroyTail(0); }

  // Removes the element at |position|, moving the later ones down; returns |position|.
  iterator erase(const_iterator position) {
    T* target = begin() + (position - begin());
    std::move(target + 1, end(), target);
    pop_back();
    return target;
  }

  SmallVectorImpl& operator=(const SmallVectorImpl& other) {
    if (this == &other) return *this;
    const size_t other_size = other.size_;
    if (other_size <= size_) {
      std::copy(other.begin(), other.end(), begin());
      DestroyTail(other_size);
      return *this;
    }
    if (capacity_ < other_size) {
      clear();
      grow(other_size);
    } else {
      std::copy(other.begin(), other.begin() + size_, begin());
    }
    std::uninitialized_copy(other.begin() + size_, other.end(), begin() + size_);
    size_ = static_cast<uint32_t>(other_size);
    return *this;
  }

  SmallVectorImpl& operator=(SmallVectorImpl&& other) noexcept {
    if (this == &other) return *this;
    if (!other.is_small()) {
      // Take the heap block over; the source falls back to its inline room with no capacity,
      // so its next insertion allocates.
      clear();
      FreeHeap();
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = other.FirstInline();
      other.size_ = 0;
      other.capacity_ = 0;
      return *this;
    }
    const size_t other_size = other.size_;
    if (other_size <= size_) {
      std::move(other.begin(), other.end(), begin());
      DestroyTail(other_size);
    } else {
      if (capacity_ < other_size) {
        clear();
        grow(other_size);
      } else {
        std::move(other.begin(), other.begin() + size_, begin());
      }
      std::uninitialized_move(other.begin() + size_, other.end(), begin() + size_);
      size_ = static_cast<uint32_t>(other_size);
    }
    other.clear();
    return *this;
  }

  friend bool operator==(const SmallVectorImpl& a, const SmallVectorImpl& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 protected:
  explicit SmallVectorImpl(uint32_t inline_capacity)
      : SmallVectorBase(FirstInline(), inline_capacity) {}

  ~SmallVectorImpl() {
    DestroyTail(0);
    FreeHeap();
  }

  void* FirstInline() const {
    return const_cast<char*>(reinterpret_cast<const char*>(this)) +
           offsetof(internal::SmallVectorLayout<T>, first);
  }

  void FreeHeap() {
    if (!is_small()) std::free(data_);
  }

  void DestroyTail(size_t new_size) {
    while (size_ > new_size) pop_back();
  }

  // Moves the elements to storage for at least |minimum| elements (0: the next growth step).
  void grow(size_t minimum) {
    if constexpr (kPlainData) {
      grow_pod(minimum);
    } else {
      const uint32_t capacity = ObjectGrowthCapacity(minimum, capacity_);
      T* storage = static_cast<T*>(Allocate(size_t{capacity} * sizeof(T)));
      std::uninitialized_move(begin(), end(), storage);
      for (T* p = end(); p != begin();) (--p)->~T();
      FreeHeap();
      data_ = storage;
      capacity_ = capacity;
    }
  }

  // The growth of plain data: the bytes are copied out of the inline room, or the heap block is
  // resized in place.
  void grow_pod(size_t minimum) {
    const uint32_t capacity = PodGrowthCapacity(minimum, capacity_);
    if (is_small()) {
      void* storage = Allocate(size_t{capacity} * sizeof(T));
      if (size_ > 0) std::memcpy(storage, data_, size_t{size_} * sizeof(T));
      data_ = storage;
    } else {
      void* storage = std::realloc(data_, size_t{capacity} * sizeof(T));
      if (storage == nullptr) std::abort();
      data_ = storage;
    }
    capacity_ = capacity;
  }
};

// A SmallVectorImpl with room for N elements inside the object.
template <typename T, unsigned N>
class SmallVector : public SmallVectorImpl<T> {
  static_assert(N > 0, "a small vector needs inline room");

 public:
  SmallVector() : SmallVectorImpl<T>(N) {}
  // |count| copies of |value|.
  SmallVector(size_t count, const T& value) : SmallVectorImpl<T>(N) { this->assign(count, value); }
  SmallVector(std::initializer_list<T> values) : SmallVectorImpl<T>(N) { this->append(values); }
  SmallVector(const SmallVector& other) : SmallVectorImpl<T>(N) {
    SmallVectorImpl<T>::operator=(other);
  }
  SmallVector(SmallVector&& other) noexcept : SmallVectorImpl<T>(N) {
    SmallVectorImpl<T>::operator=(std::move(other));
  }
  SmallVector& operator=(const SmallVector& other) {
    SmallVectorImpl<T>::operator=(other);
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    SmallVectorImpl<T>::operator=(std::move(other));
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> values) {
    this->assign(values);
    return *this;
  }

 private:
  alignas(T) char inline_[N * sizeof(T)];
};

}  // namespace quaro::container
