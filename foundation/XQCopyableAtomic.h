#pragma once
// A value that threads read and replace without a lock and that copies like a plain value: the
// download state and length of an attachment, which a download changes while the store or
// another download reads it.
#include <atomic>

namespace tenvik {

template <typename T>
class XQCopyableAtomic {
 public:
  XQCopyableAtomic(T value = T()) : mValue(value) {}  // NOLINT: converts like the plain value
  XQCopyableAtomic(const XQCopyableAtomic& other) : mValue(other.load()) {}
  XQCopyableAtomic& operator=(const XQCopyableAtomic& other) {
    mValue.store(other.load());
    return *this;
  }
  XQCopyableAtomic& operator=(T value) {
    mValue.store(value);
    return *this;
  }
  operator T() const { return load(); }  // NOLINT: reads like the plain value
  T load() const { return mValue.load(); }

 private:
  std::atomic<T> mValue;
};

}  // namespace tenvik
