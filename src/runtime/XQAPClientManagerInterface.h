#pragma once
// The network runtime's owner object as the core sees it: besides what the protocol client uses
// (the event loop and the chat transports), starting and stopping the runtime, the
// server-configuration request over the access point and its listeners, the identity the access
// point knows this application by, the data-report switch, analytics payloads and the crash
// records of earlier runs. The access-point client manager implements it; the core client makes
// it and hands it to the configuration manager and the report service.
#include <string>

#include "protocol/XQAPClientManagerInterface.h"
#include "src/options/XQChatConfigs.h"

namespace tenvik {

class XQAPClientListener;
class XQAPClientDataReportListener;

class XQAPClientManagerInterface : public protocol::XQAPClientManagerInterface {
 public:
  // Stores |appKey|, |areaCode| and |appId| and, unless it runs already, starts the runtime: the
  // event loop on its thread "ap" and the access point of the area.
  virtual void init(const std::string& appKey, XQChatConfigs::AreaCode areaCode, const std::string& appId) = 0;
  // Queues the analytics |payload| (an analytics envelope) for the report client; dropped while
  // there is none.
  virtual void sendDataReport(const std::string& payload) = 0;
  // Switches reporting on or off as the server configuration's |enable| says.
  virtual void enableDataReport(bool enable) = 0;
  // Registers |listener| (not owned) for configuration answers and address lists; a listener is
  // held once.
  virtual void addListener(XQAPClientListener* listener) = 0;
  // Unregisters |listener|; it is not called once this returns.
  virtual void removeListener(XQAPClientListener* listener) = 0;
  // Registers |listener| (not owned) for the reporting switches; a listener is held once.
  virtual void addDataReportListener(XQAPClientDataReportListener* listener) = 0;
  // Unregisters |listener|; it is not called once this returns.
  virtual void removeDataReportListener(XQAPClientDataReportListener* listener) = 0;
  // Asks the access point for the server configuration of this application; the answer reaches
  // the listeners' onReceiveDNSConfig on the event-loop thread. Returns 0; nothing is sent while
  // the runtime is not started.
  virtual int sendConfRequest() = 0;
  // Stops the runtime (the loop thread is joined) and releases the access point and the report
  // client; the identity, the cached configuration and the listeners stay for a later init.
  virtual void clear() = 0;
  // The device's network changed: the access point detects its IP stacks anew.
  virtual void onNetworkChanged() = 0;
  // Replaces the |appKey|, |appId|, |vid| and |cid| the runtime knows this application by.
  virtual void set(const std::string& appKey, const std::string& appId, int vid, int cid) = 0;
  // Reports the crash records that earlier runs left in |crashFolder| and uploads their dumps;
  // blocks the caller while it uploads.
  virtual void reportCrashEvent(const std::string& crashFolder) = 0;
};

}  // namespace tenvik
