#pragma once
// Why a chat connection ended, as the protocol client and the blocking connection report it to
// the session (ConnectionListener::onDisconnect) and as the frame parser reports bad frames.
#include <string>

namespace tenvik::protocol {

enum ConnectionError : int {
  ConnNoError = 0,
  ConnIoError = 1,
  ConnNoStatus = 2,
  ConnStreamClosed = 3,
  ConnConnectionRefused = 4,
  ConnHostNotFound = 5,
  ConnConnectTimeout = 6,
  ConnAuthenticationFailed = 11,
  ConnUserRemoved = 12,
  ConnUserLoginAnotherDevice = 13,
  ConnLocalDisconnect = 14,
  ConnNotConnected = 15,
  ConnUserBindAnotherDevice = 16,
  ConnUserForbidden = 17,
  ConnUserLoginTooManyDevices = 18,
  ConnUserPasswordChanged = 19,
  ConnUserKickedByOtherDevice = 20,
  ConnTransferEncryptionFailure = 21,
  ConnUserDeviceResourceChanged = 22,
  ConnAppActiveNumbersLimit = 23,
  ConnWrongParam = 24,
  ConnAutoRegisterUserReachServerLimit = 25,
  ConnTokenExpired = 26,
  ConnInvalidToken = 27,
  ConnUserNotFound = 28,
};

// The disconnect record: the code, and for server-side removals the replacing device's name
// (`info`) and the server's reason (`reason`).
class ConnectionErrorInfo {
 public:
  ConnectionErrorInfo() = default;
  ConnectionErrorInfo(ConnectionError code, std::string info = {}, std::string reason = {})
      : code(code), info(std::move(info)), reason(std::move(reason)) {}
  virtual ~ConnectionErrorInfo() = default;

  // The client itself refused to go on with the login exchange for |reason| (a server key that
  // nothing confirms, credentials that would travel unprotected): every reconnect of the same
  // login would be refused the same way.
  static ConnectionErrorInfo refusedByClient(ConnectionError code, std::string reason) {
    ConnectionErrorInfo refusal(code, std::string(), std::move(reason));
    refusal.clientRefused = true;
    return refusal;
  }

  ConnectionError code = ConnNoError;
  std::string info;
  std::string reason;
  bool clientRefused = false;
};

// A server certificate description passed to ConnectionListener::onTLSConnect.
struct CertInfo {
  std::string subject;
  std::string issuer;
};

}  // namespace tenvik::protocol
