// A small signal/slot template for the transport library's own objects: a signal keeps an ordered
// list of (object, member) connections and calls them in order on emit; an object deriving from
// has_slots is disconnected from every signal when it is destroyed. The single-thread policy
// thread::st takes no lock (everything runs on the delegate's loop thread).
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <set>

namespace quaro {

namespace thread {
// Single-thread policy: no locking.
struct st {};
}  // namespace thread

template <typename Policy>
class has_slots;

namespace internal {

template <typename Policy>
class _signal_base {
 public:
  virtual ~_signal_base() = default;
  virtual void slot_disconnect(has_slots<Policy>* slot) = 0;
};

}  // namespace internal

template <typename Policy>
class has_slots {
 public:
  has_slots() = default;
  has_slots(const has_slots&) = delete;
  has_slots& operator=(const has_slots&) = delete;
  virtual ~has_slots() { disconnect_all(); }

  void signal_connect(internal::_signal_base<Policy>* sender) { senders_.insert(sender); }
  void signal_disconnect(internal::_signal_base<Policy>* sender) { senders_.erase(sender); }
  // Disconnects this object from every signal it is connected to.
  void disconnect_all() {
    auto senders = std::move(senders_);
    senders_.clear();
    for (auto* sender : senders) sender->slot_disconnect(this);
  }

 private:
  std::set<internal::_signal_base<Policy>*> senders_;
};

template <typename Policy, typename... Args>
class signal : public internal::_signal_base<Policy> {
 public:
  signal() = default;
  signal(const signal&) = delete;
  signal& operator=(const signal&) = delete;
  ~signal() override {
    for (auto& c : connections_) c.slot->signal_disconnect(this);
  }

  // Appends a connection calling |method| of |object| and records this signal in |object|.
  template <typename T>
  void connect(T* object, void (T::*method)(Args...)) {
    connections_.push_back({static_cast<has_slots<Policy>*>(object),
                            [object, method](Args... args) { (object->*method)(args...); }});
    object->signal_connect(this);
  }

  // Removes every connection of |object|.
  void disconnect(has_slots<Policy>* object) {
    slot_disconnect(object);
    object->signal_disconnect(this);
  }

  // Calls every connection in connection order; a slot may disconnect itself meanwhile.
  void emit(Args... args) {
    auto connections = connections_;
    for (auto& c : connections) {
      if (std::any_of(connections_.begin(), connections_.end(), [&](const Entry& e) { return e.slot == c.slot; })) {
        c.call(args...);
      }
    }
  }
  void operator()(Args... args) { emit(args...); }

  void slot_disconnect(has_slots<Policy>* slot) override {
    connections_.remove_if([slot](const Entry& e) { return e.slot == slot; });
  }

  size_t connection_count() const { return connections_.size(); }

 private:
  struct Entry {
    has_slots<Policy>* slot;
    std::function<void(Args...)> call;
  };
  std::list<Entry> connections_;
};

}  // namespace quaro
