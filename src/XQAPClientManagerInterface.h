#pragma once
// The network runtime's owner object as the core sees it: besides what the protocol client uses
// (the event loop and the chat transports), the server-configuration request over the access
// point, its listeners, the identity the access point knows this application by, and the
// data-report switch. The access-point client manager implements it; the core client makes it
// and hands it to the configuration manager.
#include <string>

#include "protocol/XQAPClientManagerInterface.h"

namespace tenvik {

class XQAPClientListener;

class XQAPClientManagerInterface : public protocol::XQAPClientManagerInterface {
 public:
  // Switches reporting on or off as the server configuration's |enable| says.
  virtual void enableDataReport(bool enable) = 0;
  // Registers |listener| (not owned) for configuration answers and address lists; a listener is
  // held once.
  virtual void addListener(XQAPClientListener* listener) = 0;
  // Unregisters |listener|; it is not called once this returns.
  virtual void removeListener(XQAPClientListener* listener) = 0;
  // Asks the access point for the server configuration of this application; the answer reaches
  // the listeners' onReceiveDNSConfig on the event-loop thread. Returns 0; nothing is sent while
  // the runtime is not started.
  virtual int sendConfRequest() = 0;
  // Replaces the |appKey|, |appId|, |vid| and |cid| the runtime knows this application by.
  virtual void set(const std::string& appKey, const std::string& appId, int vid, int cid) = 0;
};

}  // namespace tenvik
