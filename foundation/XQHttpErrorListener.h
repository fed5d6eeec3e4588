#pragma once
// Told by the HTTP failure monitor when REST requests keep failing, so that the server
// configuration is fetched again. The session manager implements it; the monitor never owns it.
namespace tenvik {

class XQHttpErrorListener {
 public:
  virtual ~XQHttpErrorListener() = default;
  // The server configuration should be fetched again; called on the thread that reported the
  // failure, with the monitor's listener set locked, so it must return quickly.
  virtual void onNeedFetchDNS() = 0;
};

}  // namespace tenvik
