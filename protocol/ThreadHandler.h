#pragma once
// The thread manager's view of thread notices. Does nothing by default.
#include <string>

namespace tenvik::protocol {

class ThreadHandler {
 public:
  virtual ~ThreadHandler() = default;
  // The data text `data` of a thread notice.
  virtual void handleThreadEvent(std::string data) { (void)data; }
};

}  // namespace tenvik::protocol
