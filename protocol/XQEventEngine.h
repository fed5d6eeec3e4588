#pragma once
// The network runtime's event loop as the protocol client sees it: a queue of tasks run one at a
// time, in order, on the loop thread ("ap"), where the chat transports live.
#include <functional>

namespace tenvik::protocol {

class XQEventEngine {
 public:
  virtual ~XQEventEngine() = default;
  // Queues |task| for the loop thread and wakes the loop.
  virtual void addTask(std::function<void()>&& task) = 0;
};

}  // namespace tenvik::protocol
