/*
 * Keeps a list of named observers and calls those whose name equals that of a posted notification,
 * on the posting thread and in the order they were added. The list lives in a State shared by the
 * center, while a Subscription refers to it weakly, so ending one after its center is gone does
 * nothing. The mutex in State guards the list and the id counter, but is not held while observers
 * run.
 */
#include "quarochat/QuaroChatNotificationCenter.h"

#include <mutex>
#include <utility>
#include <vector>

namespace quarochat {

struct QuaroChatNotificationCenter::State {
  struct Entry {
    uint64_t id;
    std::string name;
    Observer observer;
  };
  std::mutex mutex;
  // Starts at 1 because a Subscription uses id 0 for holding no entry.
  uint64_t nextId = 1;
  std::vector<Entry> entries;  // in the order added

  void remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(entries, [id](const Entry& entry) { return entry.id == id; });
  }
};

QuaroChatNotificationCenter::Subscription::Subscription(Subscription&& other) noexcept
    : mState(std::move(other.mState)), mId(other.mId) {
  // The moved-from object must not remove the entry that now belongs to this one.
  other.mId = 0;
}

QuaroChatNotificationCenter::Subscription& QuaroChatNotificationCenter::Subscription::operator=(
    Subscription&& other) noexcept {
  // Without this check a self-move would end its own subscription in reset().
  if (this != &other) {
    reset();
    mState = std::move(other.mState);
    mId = other.mId;
    other.mId = 0;
  }
  return *this;
}

void QuaroChatNotificationCenter::Subscription::reset() {
  if (auto state = mState.lock(); state && mId != 0) state->remove(mId);
  mState.reset();
  mId = 0;
}

QuaroChatNotificationCenter::QuaroChatNotificationCenter() : mState(std::make_shared<State>()) {}

QuaroChatNotificationCenter::~QuaroChatNotificationCenter() = default;

QuaroChatNotificationCenter& QuaroChatNotificationCenter::defaultCenter() {
  // Never destroyed: subscriptions ended at the exit of the process still find their state.
  static auto* center = new QuaroChatNotificationCenter();
  return *center;
}

QuaroChatNotificationCenter::Subscription QuaroChatNotificationCenter::addObserver(const std::string& name,
                                                                                   Observer observer) {
  if (!observer) return Subscription();
  std::lock_guard<std::mutex> lock(mState->mutex);
  const uint64_t id = mState->nextId++;
  mState->entries.push_back(State::Entry{id, name, std::move(observer)});
  return Subscription(mState, id);
}

void QuaroChatNotificationCenter::postNotification(const QuaroChatNotification& notification) {
  std::vector<Observer> observers;
  {
    // Copies the matching observers, so one removed after this block still receives the current
    // notification, and one added later does not.
    std::lock_guard<std::mutex> lock(mState->mutex);
    for (const auto& entry : mState->entries) {
      if (entry.name == notification.name) observers.push_back(entry.observer);
    }
  }
  // Outside the lock: an observer may add or remove observers.
  for (const auto& observer : observers) observer(notification);
}

}  // namespace quarochat
