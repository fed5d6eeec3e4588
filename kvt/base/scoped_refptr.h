// A counted reference to an object with AddRef and Release (a connection builder): each copy
// holds one count; the object decides what its last Release does.
#pragma once

#include <utility>

namespace quaro::kvt {

template <typename T>
class scoped_refptr {
 public:
  scoped_refptr() = default;
  // Takes a new count on |object| (may be null).
  explicit scoped_refptr(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  scoped_refptr(const scoped_refptr& other) : scoped_refptr(other.object_) {}
  scoped_refptr(scoped_refptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  scoped_refptr& operator=(scoped_refptr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~scoped_refptr() { reset(); }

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
