#pragma once
// What the library tells the host about the connection and the login: the host derives from
// QuaroChatClientDelegate, overrides the events it wants (every one does nothing by default) and
// registers it with QuaroChatClient::addDelegate. Delegates are held weakly.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatError.h"

namespace quarochat {

enum class QuaroChatConnectionState : int32_t {
  Connected = 0,
  Disconnected = 1,
};

// The device that took over the login and the extension text it logged in with.
struct QuaroChatLoginExtensionInfo {
  std::string deviceName;
  std::string extensionInfo;
};

class QuaroChatClientDelegate {
 public:
  virtual ~QuaroChatClientDelegate() = default;

  // The connection to the chat server is now |state|.
  virtual void connectionStateDidChange(QuaroChatConnectionState state) { (void)state; }
  // The automatic login at start-up ended: no |error| when it succeeded.
  virtual void autoLoginDidCompleteWithError(const std::optional<QuaroChatError>& error) { (void)error; }
  // The same user logged in on another device, which ended this login; the next two calls follow
  // with that device's name, then with its name and login extension text.
  virtual void userAccountDidLoginFromOtherDevice() {}
  virtual void userAccountDidLoginFromOtherDeviceWithName(const std::string& deviceName) { (void)deviceName; }
  virtual void userAccountDidLoginFromOtherDeviceWithInfo(const QuaroChatLoginExtensionInfo& info) { (void)info; }
  // The account was removed on the server; the login has ended.
  virtual void userAccountDidRemoveFromServer() {}
  // The account is forbidden by the server; the login has ended.
  virtual void userDidForbidByServer() {}
  // The server ended the login for the reason |error|, or the connection cannot be made again
  // within it (ServerDecryptionFailed: the service asks for a key that no authenticated channel
  // confirms); the sends still open fail with |error| too. A new login starts afresh.
  virtual void userAccountDidForcedToLogout(const QuaroChatError& error) { (void)error; }
  // The login's token expires soon (|code| TokenWillExpire): renew it with renewToken.
  virtual void tokenWillExpire(QuaroChatErrorCode code) { (void)code; }
  // The login's token expired (|code| TokenExpired) or the server refused it (kTokenRefused, 401);
  // the user is logged out.
  virtual void tokenDidExpire(QuaroChatErrorCode code) { (void)code; }
  // The user's local history could not be read at the login (a damaged file, an emptied one, or
  // its key is unusable): the database was moved aside under |setAsideFiles| (the database
  // first, then its key database when that was unreadable too) for recovery, and the user goes
  // on with an empty history. When the database the library had made was gone, |setAsideFiles|
  // names only what was left beside it (its log), and is empty when nothing was. Called once, at
  // the login that found it.
  virtual void localHistoryDidSetAside(const std::vector<std::string>& setAsideFiles) { (void)setAsideFiles; }
  virtual void onOfflineMessageSyncStart() {}
  virtual void onOfflineMessageSyncFinish() {}
};

}  // namespace quarochat
