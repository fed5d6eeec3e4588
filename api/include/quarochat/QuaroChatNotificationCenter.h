#pragma once
// The library's in-process notification centre: observers registered under a name hear every
// notification posted under it, on the posting thread, in the order they were added. A
// subscription ends when its handle is reset or destroyed.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quarochat {

struct QuaroChatNotification {
  std::string name;
  std::any object;  // what the poster attached (see the notification's name)
};

class QuaroChatNotificationCenter {
 public:
  using Observer = std::function<void(const QuaroChatNotification&)>;
  struct State;

  // Keeps an observer registered while it lives.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Removes the observer; it is not called once this returns, unless from a post already
    // running on another thread.
    void reset();

   private:
    friend class QuaroChatNotificationCenter;
    Subscription(std::weak_ptr<State> state, uint64_t id) : mState(std::move(state)), mId(id) {}
    std::weak_ptr<State> mState;
    uint64_t mId = 0;
  };

  QuaroChatNotificationCenter();
  ~QuaroChatNotificationCenter();
  QuaroChatNotificationCenter(const QuaroChatNotificationCenter&) = delete;
  QuaroChatNotificationCenter& operator=(const QuaroChatNotificationCenter&) = delete;

  // The process's centre, where the library posts its notifications.
  static QuaroChatNotificationCenter& defaultCenter();

  // Registers |observer| for the notifications named |name|; nothing for an empty observer.
  [[nodiscard]] Subscription addObserver(const std::string& name, Observer observer);
  // Calls every observer of |notification|'s name with it, on this thread.
  void postNotification(const QuaroChatNotification& notification);

 private:
  std::shared_ptr<State> mState;
};

}  // namespace quarochat
