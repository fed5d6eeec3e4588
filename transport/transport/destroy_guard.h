// Deferred deletion for the TCP transports: a scope object around every callback a transport
// passes up. When the transport is asked to go away (Destroy()) while such a callback runs, it is
// deleted when the outermost guard ends, never while its own code is still on the stack.
#pragma once

#include <functional>
#include <utility>

namespace quaro::transport {

// The two flags a guarded transport carries.
struct DestroyGuardState {
  bool in_callback = false;
  bool destroy_requested = false;
};

// |T| exposes its DestroyGuardState as guard_state() and lets DestroyGuard<T> delete it.
template <typename T>
class DestroyGuard {
 public:
  // Guards |object|; |before_delete| runs just before a deferred deletion.
  explicit DestroyGuard(T* object, std::function<void()> before_delete = nullptr)
      : object_(object), before_delete_(std::move(before_delete)) {
    DestroyGuardState& state = object_->guard_state();
    outermost_ = !state.in_callback;
    state.in_callback = true;
  }
  DestroyGuard(const DestroyGuard&) = delete;
  DestroyGuard& operator=(const DestroyGuard&) = delete;

  ~DestroyGuard() {
    if (!outermost_) return;
    DestroyGuardState& state = object_->guard_state();
    state.in_callback = false;
    if (!state.destroy_requested) return;
    if (before_delete_) before_delete_();
    delete object_;
  }

  // The destroy step of a guarded |object|: deletes it at once outside a callback; inside one it
  // only marks it (the caller also drops its observer so that nothing more reaches it).
  // Returns true when |object| was deleted.
  static bool DestroyOrDefer(T* object) {
    DestroyGuardState& state = object->guard_state();
    if (!state.in_callback) {
      delete object;
      return true;
    }
    state.destroy_requested = true;
    return false;
  }

 private:
  T* object_;
  std::function<void()> before_delete_;
  bool outermost_ = false;
};

}  // namespace quaro::transport
