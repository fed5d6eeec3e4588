#pragma once
// What the managers and the public layer hear of the chat connection: connects, disconnects
// with their error, pongs, token events, the opening of the user's database and the progress of
// the offline sync. Registered with the session manager (through the client), not owned; every
// call runs on the session's "CallbackTaskQueue" thread. Every operation does nothing by default.
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQError.h"

namespace tenvik {

class XQConnectionListener {
 public:
  virtual ~XQConnectionListener() = default;

  // The connection is up and the login accepted; |info| is empty.
  virtual void onConnect(const std::string& info) { (void)info; }
  // The connection ended with |error|; for 206 and 220 |info| names the other device and
  // |reason| carries its login extension text.
  virtual void onDisconnect(std::shared_ptr<XQError> error, const std::string& info, const std::string& reason) {
    (void)error;
    (void)info;
    (void)reason;
  }
  // The server (or a connection the client cannot make again) ended the login for |error|; the
  // login is over when this is called. |info| and |reason| as for onDisconnect. By default it is
  // heard as a disconnect with |error|.
  virtual void onLoginEnded(std::shared_ptr<XQError> error, const std::string& info, const std::string& reason) {
    onDisconnect(std::move(error), info, reason);
  }
  virtual void onPong() {}
  // The login token needs attention: |error| 108 when it expired.
  virtual void onTokenNotification(std::shared_ptr<XQError> error) { (void)error; }
  // The server pushed a new |token| valid until |expireTs| (ms since the epoch).
  virtual void onReceiveToken(const std::string& token, long long expireTs) {
    (void)token;
    (void)expireTs;
  }
  // The user's database was opened at login with the outcome |error|.
  virtual void onDatabaseOpened(std::shared_ptr<XQError> error) { (void)error; }
  // The user's database could not be read at the login and was kept aside under |setAsidePaths|
  // (the database first, then its key database when that was unreadable too), or was gone (the
  // list then holds only what was left beside it, if anything); the user goes on with an empty
  // history. Told once, at that login.
  virtual void onDatabaseSetAside(const std::vector<std::string>& setAsidePaths) { (void)setAsidePaths; }
  virtual void onOfflineMessageSyncStart() {}
  virtual void onOfflineMessageSyncFinish() {}
};

}  // namespace tenvik
