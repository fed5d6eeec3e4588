#pragma once
// Orders the sends of one group's or chat room's blocking operations against the room's leave.
// An operation registers its wait before its frame goes out, so a leave can go out, be answered
// and drop the room in between; the server would then hear the operation after a leave that the
// client took as done. Through this gate an operation that has not gone out when a leave goes
// out is held until the leave ends and goes out only if the leave failed, and an operation whose
// wait was ended (the room dropped, the waits cancelled) before it went out never goes out.
// Used by the per-group operations object and by the chat-room manager's protocol side.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tenvik {

class XQMucSendGate {
 public:
  XQMucSendGate() = default;
  XQMucSendGate(const XQMucSendGate&) = delete;
  XQMucSendGate& operator=(const XQMucSendGate&) = delete;

  // The mark an operation takes before it looks at the room object and registers its wait: an
  // ending after this call ends the operation.
  uint64_t mark();
  // Sends, through |send|, the operation that took |mark| (a leave of the room when |leaves|) and
  // returns true; while a leave is out it first waits for that leave's end. Returns false and
  // sends nothing when the waits were ended since |mark|: |endCode| is then the code they ended
  // with. |send| runs under the gate's lock, so no ending or leave comes between the check and
  // the frame.
  bool send(uint64_t mark, bool leaves, const std::function<void()>& send, int& endCode);
  // Whether the waits were ended since |mark|; |endCode| is then the code they ended with.
  bool endedSince(uint64_t mark, int& endCode);
  // The leave that went out has ended (on success after the room was dropped): the operations
  // held behind it go on.
  void leaveEnded();
  // Ends every operation that took its mark before this call and has not gone out: it never goes
  // out and ends with |code| (not joined when the room was dropped, the cancel code when
  // cancelled).
  void end(int code);

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  uint64_t mEndings = 0;
  int mEndCode = 0;
  bool mLeaveOut = false;
};

}  // namespace tenvik
