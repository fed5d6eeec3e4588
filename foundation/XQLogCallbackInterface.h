#pragma once
// Receiver of the SDK log's lines, implemented by the API layer to forward them to the host
// application. Registered with XQLog::addLogCallback by pointer and never owned by the log.
#include <string>

namespace tenvik {

class XQLogCallbackInterface {
 public:
  virtual ~XQLogCallbackInterface() = default;
  // Receives one saved |line|, time prefix included, without line end and unmasked; called on
  // the log's callback thread while the callback set is locked.
  virtual void onLogCallback(const std::string& line) = 0;
};

}  // namespace tenvik
