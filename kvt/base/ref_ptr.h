// A counted reference to an object with AddRef and Release (a connection builder): each copy
// holds one count; the object decides what its last Release does.
#pragma once

#include <utility>

namespace quaro::kvt {

template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  // Takes a new count on |object| (may be null).
  explicit RefPtr(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
  RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~RefPtr() { reset(); }

  void reset() {
    if (T* object = std::exchange(object_, nullptr); object != nullptr) object->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace quaro::kvt
