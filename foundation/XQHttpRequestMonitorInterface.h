#pragma once
// The process-wide counter of REST results that every XQHttpRequest reports to
// (XQHttpRequest::gHttpRequestMonitorPtr); the session manager makes it and listens to it.
namespace tenvik {

class XQHttpErrorListener;

class XQHttpRequestMonitorInterface {
 public:
  // Counts |result|, an HTTP status or a negative REST result code.
  virtual void addHttpRequestResult(long result) = 0;
  // Registers |listener| (not owned); null is ignored, a listener is registered once.
  virtual void addListener(XQHttpErrorListener* listener) = 0;
  // Unregisters |listener|; null or an unknown listener changes nothing.
  virtual void removeListener(XQHttpErrorListener* listener) = 0;
  // Unregisters every listener.
  virtual void clearListeners() = 0;
  virtual ~XQHttpRequestMonitorInterface() = default;
};

}  // namespace tenvik
