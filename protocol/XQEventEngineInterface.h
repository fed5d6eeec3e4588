#pragma once
// The network runtime's event loop as the protocol client sees it: a queue of tasks run one at a
// time, in order, on the loop thread ("ap"), where the chat transports live. Implemented by the
// runtime's tenvik::XQEventEngine (and by test loops).
#include <functional>

namespace tenvik::protocol {

class XQEventEngineInterface {
 public:
  virtual ~XQEventEngineInterface() = default;
  // Queues |task| for the loop thread and wakes the loop. A loop that does not take tasks (not
  // set up, or stopped) destroys |task| unrun, so whatever it holds is released at once.
  virtual void addTask(std::function<void()>&& task) = 0;
};

}  // namespace tenvik::protocol
