// A one-shot deadline alarm whose arming the platform supplies: subclasses arm and disarm a real
// timer (SetImpl / CancelImpl), and the timer calls Fire. The kvt engine keeps one per timed
// duty (retransmission, ack, idle ...). Used on its owner's thread only.
#pragma once

#include <functional>
#include <utility>

#include "transport/time/time.h"

namespace quaro::base {

class Alarm {
 public:
  // Receives the alarm when it fires.
  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void OnAlarm() = 0;
  };

  // Makes an alarm that calls |visitor|'s OnAlarm when it fires (nothing for null).
  explicit Alarm(Visitor* visitor = nullptr);
  virtual ~Alarm() = default;

  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Replaces the callback with |callback|.
  void SetCallback(std::function<void()> callback) { callback_ = std::move(callback); }
  // Replaces the callback with a call of |method| on |object|.
  template <typename T>
  void SetCallback(void (T::*method)(), T* object) {
    callback_ = [method, object] { (object->*method)(); };
  }

  // Arms the alarm for |deadline|.
  void Set(time::Time deadline);
  // Disarms a set alarm; nothing otherwise.
  void Cancel();
  // True while a deadline is pending (neither never set, cancelled nor fired).
  bool IsSet() const;
  // Moves the deadline to |deadline| unless it moves by less than |granularity| (compared in
  // whole milliseconds); a deadline of 0 or less cancels.
  void Update(time::Time deadline, time::Time::Delta granularity);
  // When set, moves the deadline by |delta| under the same |granularity| rule.
  void Update(time::Time::Delta delta, time::Time::Delta granularity);
  // Called by the platform timer: when set, marks the alarm done and runs the callback.
  void Fire();

  time::Time deadline() const { return deadline_; }

 protected:
  // Arms the platform timer for deadline().
  virtual void SetImpl() = 0;
  // Disarms the platform timer.
  virtual void CancelImpl() = 0;
  // Re-arms the platform timer for a changed deadline(); by default cancels and sets again.
  virtual void UpdateImpl();

 private:
  std::function<void()> callback_;
  time::Time deadline_;
};

}  // namespace quaro::base
