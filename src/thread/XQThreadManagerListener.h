#pragma once
// What the host application hears of chat threads: notifications of threads changing and the
// current user being removed from a thread. The messaging manager and the API layer's thread
// bridge implement it; the thread manager calls it on the session's callback thread and never
// owns it. Every operation does nothing unless a listener overrides it.
#include <memory>

#include "src/message/XQThreadEvent.h"

namespace tenvik {

// Why the current user is no longer in a thread.
enum XQThreadLeaveReason : int {
  // Another member removed the current user from the thread.
  THREAD_LEAVE_REASON_BE_KICKED = 1,
};

class XQThreadManagerListener {
 public:
  virtual ~XQThreadManagerListener() = default;

  // A thread |thread| was created.
  virtual void onCreatThread(std::shared_ptr<XQThreadEvent> thread) { (void)thread; }
  // A thread |thread| of the current user changed.
  virtual void onUpdateMyThread(std::shared_ptr<XQThreadEvent> thread) { (void)thread; }
  // The service announced the thread notification |event| ("create", "update", "delete",
  // "update_msg" or another operation text).
  virtual void onThreadNotifyChange(std::shared_ptr<XQThreadEvent> event) { (void)event; }
  // The current user left the thread of |event| for |reason|.
  virtual void onLeaveThread(std::shared_ptr<XQThreadEvent> event, XQThreadLeaveReason reason) {
    (void)event;
    (void)reason;
  }
  // A member joined the thread |event|.
  virtual void onMemberJoined(std::shared_ptr<XQThreadEvent> event) { (void)event; }
  // A member left the thread |event|.
  virtual void onMemberLeave(std::shared_ptr<XQThreadEvent> event) { (void)event; }
};

}  // namespace tenvik
