// Base of objects that may be asked to go away while they are inside one of their own callbacks
// (access-point clients, transports): Destroy() deletes at once when no callback runs, otherwise
// the object deletes itself when the callback returns. Owners hold them with DestroyDeleter.
#pragma once

#include <cstdint>

namespace quaro::commons {

class IDestroyInterface {
 public:
  IDestroyInterface() = default;
  IDestroyInterface(const IDestroyInterface&) = delete;
  IDestroyInterface& operator=(const IDestroyInterface&) = delete;

  // Deletes this object now when it is in no callback (busy count 0 or below); otherwise only
  // marks it, and the object deletes itself when it leaves the callback (FinishCallback).
  void Destroy() {
    if (busy_ <= 0) {
      delete this;
      return;
    }
    destroy_pending_ = true;
  }

  bool destroy_pending() const { return destroy_pending_; }

 protected:
  virtual ~IDestroyInterface() = default;

  // Called by the derived object around each of its callbacks.
  void EnterCallback() { ++busy_; }
  // Leaves a callback; returns true when the object was deleted (the caller then returns at once
  // without touching it).
  bool LeaveCallback() {
    if (--busy_ <= 0 && destroy_pending_) {
      delete this;
      return true;
    }
    return false;
  }

 private:
  int32_t busy_ = 0;
  bool destroy_pending_ = false;
};

// The deleter of std::unique_ptr<T, DestroyDeleter> for objects released through Destroy().
struct DestroyDeleter {
  template <typename T>
  void operator()(T* object) const {
    if (object != nullptr) object->Destroy();
  }
};

}  // namespace quaro::commons
