// A base for objects that call out to an owner that may destroy them (streams, sessions,
// connections, paths): a destroy request made during such a call is carried out only when the
// outermost guarded call has returned.
#pragma once

namespace quaro::kvt {

class DelayedDestructor {
 public:
  // Wraps an outgoing call or a callback that may destroy |object|; nested guards leave the
  // flags to the outermost one, which carries out a pending destruction on exit.
  class DestructorGuard {
   public:
    explicit DestructorGuard(DelayedDestructor* object)
        : object_(object), set_in_callback_(!object->in_callback_) {
      object_->in_callback_ = true;
    }
    ~DestructorGuard() {
      if (!set_in_callback_) return;
      object_->in_callback_ = false;
      if (object_->destroy_pending_) {
        object_->destroy_pending_ = false;
        object_->Destroy();
      }
    }
    DestructorGuard(const DestructorGuard&) = delete;
    DestructorGuard& operator=(const DestructorGuard&) = delete;

   private:
    DelayedDestructor* object_;
    bool set_in_callback_;
  };

  DelayedDestructor(const DelayedDestructor&) = delete;
  DelayedDestructor& operator=(const DelayedDestructor&) = delete;

  // Deletes this object now, or, inside a guarded call, when the outermost guard exits. The
  // object must have been created with new.
  void Destroy() {
    if (in_callback_) {
      destroy_pending_ = true;
      return;
    }
    delete this;
  }

  bool in_callback() const { return in_callback_; }
  bool destroy_pending() const { return destroy_pending_; }

 protected:
  DelayedDestructor() = default;
  virtual ~DelayedDestructor() = default;

 private:
  bool in_callback_ = false;
  bool destroy_pending_ = false;
};

}  // namespace quaro::kvt
