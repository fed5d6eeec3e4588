// The core client facade: every call goes to the implementation.
#include "src/client/XQChatClient.h"

#include "foundation/XQLog.h"
#include "src/client/XQChatClientImpl.h"

namespace tenvik {

XQChatClient* XQChatClient::create(std::shared_ptr<XQChatConfigs> options,
                                   std::optional<XQAPClientManager::Deployment> deployment) {
  auto* client = new XQChatClient();
  // This has to come before init: init calls the access point factory once, near its start, so a
  // deployment set afterwards would leave the manager already made with the built-in values.
  if (deployment) client->setDeployment(*deployment);
  client->init(std::move(options));
  return client;
}

// The implementation is made here and not in init, because setDeployment stores its factory in it
// before init runs. Its component pointers stay null until init.
XQChatClient::XQChatClient() : mImpl(std::make_unique<XQChatClientImpl>()) {}

// Defaulted here and not in the header: the unique_ptr must see the complete XQChatClientImpl to
// delete it, and the header only declares that class.
XQChatClient::~XQChatClient() = default;

void XQChatClient::init(std::shared_ptr<XQChatConfigs> options) { mImpl->init(std::move(options)); }

// Has two parts. The certificate and the substrings table are applied at once through static
// calls, as no manager exists yet; the rest waits in a factory until init. A refused certificate
// or table is only logged: the factory is still installed, and the caller gets no error.
void XQChatClient::setDeployment(const XQAPClientManager::Deployment& deployment) {
  // Trusted before the first connection of this client is made.
  if (!XQAPClientManager::applyOnPremisesRootCertificate(deployment.onPremisesRootCertificate)) {
    XQLog::error() << "the deployment's on-premises root certificate is no PEM certificate; it is not trusted";
  }
  if (!XQAPClientManager::applyCommonCertSubstrings(deployment.commonCertSubstrings)) {
    XQLog::error() << "the deployment's common certificate-substrings table is not the published one; it is not used";
  }
  // Captures the deployment by value, since the factory runs later, inside init, when the caller's
  // object may be gone. Init passes the work path and the device uuid of the options as the two
  // arguments.
  mImpl->setApClientManagerFactory([deployment](const std::string& workPath, const std::string& installId) {
    auto manager = std::make_shared<XQAPClientManager>(workPath, installId);
    // The deployment must be in the manager before it is returned, because init may start the
    // manager right after the factory call, when the DNS configuration is enabled.
    manager->setDeployment(deployment);
    return manager;
  });
}

// The crash monitor and the session hear of each report, but the access point manager only of a
// type above 0. With type 0 and changed true, for example, the first two are told and the access
// point manager is not.
void XQChatClient::onNetworkChanged(XQNetworkType type, bool changed) { mImpl->onNetworkChanged(type, changed); }

// The getters that return a plain pointer lend an object the implementation holds in a unique_ptr:
// callers must not delete it or use it after the client is gone. Before init they return null.
XQChatManager* XQChatClient::getChatManager() { return mImpl->getChatManager(); }
XQGroupManager* XQChatClient::getGroupManager() { return mImpl->getGroupManager(); }
XQThreadManager* XQChatClient::getThreadManager() { return mImpl->getThreadManager(); }
XQChatroomManager* XQChatClient::getChatroomManager() { return mImpl->getChatroomManager(); }
XQContactManager* XQChatClient::getContactManager() { return mImpl->getContactManager(); }
// A shared_ptr from a getter can keep its component in memory after the client's end, but by then
// the client has logged out and released the parts around it.
std::shared_ptr<XQPresenceManager> XQChatClient::getPresenceManager() { return mImpl->getPresenceManager(); }
XQPushManager* XQChatClient::getPushManager() { return mImpl->getPushManager(); }
XQReactionManager* XQChatClient::getReactionManager() { return mImpl->getReactionManager(); }
std::shared_ptr<XQStatisticsManager> XQChatClient::getStatisticsManager() { return mImpl->getStatisticsManager(); }
std::shared_ptr<XQUserInfoManager> XQChatClient::getUserInfoManager() { return mImpl->getUserInfoManager(); }
std::shared_ptr<XQTranslateManager> XQChatClient::getTranslateManager() { return mImpl->getTranslateManager(); }
// Unlike its neighbours, this getter takes the client mutex. A login holds that mutex while it
// waits for the server, so a call from another thread can block until the login ends.
std::shared_ptr<XQSessionManager> XQChatClient::getSessionManager() { return mImpl->getSessionManager(); }
std::shared_ptr<XQDatabase> XQChatClient::getDatabase() { return mImpl->getDatabase(); }
std::shared_ptr<XQConfigManager> XQChatClient::getConfigManager() { return mImpl->getConfigManager(); }
std::shared_ptr<XQChatConfigs> XQChatClient::getChatConfigs() { return mImpl->getChatConfigs(); }

// The four connection listener calls go straight to the session manager without a null check, so
// init must have run first.
void XQChatClient::addConnectionListener(XQConnectionListener* listener) { mImpl->addConnectionListener(listener); }
void XQChatClient::removeConnectionListener(XQConnectionListener* listener) {
  mImpl->removeConnectionListener(listener);
}
void XQChatClient::addConnectionCallbackListener(XQConnectionCallbackListener* listener) {
  mImpl->addConnectionCallbackListener(listener);
}
void XQChatClient::removeConnectionCallbackListener(XQConnectionCallbackListener* listener) {
  mImpl->removeConnectionCallbackListener(listener);
}
// Goes to the SDK log instance and not to mImpl, so it works before init and does not depend on
// this client's life. The client's destructor does not take the callback out: remove it before
// deleting it. Lines of the message log, a separate instance, are not covered.
void XQChatClient::addLogCallback(XQLogCallbackInterface* callback) {
  XQLog::getInstance(XQLog::kSdkLog)->addLogCallback(callback);
}
void XQChatClient::removeLogCallback(XQLogCallbackInterface* callback) {
  XQLog::getInstance(XQLog::kSdkLog)->removeLogCallback(callback);
}
void XQChatClient::addMultiDevicesListener(XQMultiDevicesListener* listener) {
  if (listener) mImpl->addMultiDevicesListener(listener);
}
void XQChatClient::removeMultiDevicesListener(XQMultiDevicesListener* listener) {
  if (listener) mImpl->removeMultiDevicesListener(listener);
}
// The implementation's destructor makes the same call, so listeners still registered at the
// client's end need no removal of their own.
void XQChatClient::clearAllMultiDevicesListeners() { mImpl->clearAllMultiDevicesListeners(); }

// The login type tells the shared implementation how to read the credential string: 0 for a
// password here, 1 for a token in loginWithToken. A wrong constant would still compile, as both
// credentials are plain strings.
std::shared_ptr<XQError> XQChatClient::login(const std::string& userName, const std::string& password) {
  return mImpl->login(userName, password, XQSessionManager::LOGIN_PASSWORD);
}
std::shared_ptr<XQError> XQChatClient::loginWithToken(const std::string& userName, const std::string& token) {
  return mImpl->login(userName, token, XQSessionManager::LOGIN_TOKEN);
}
std::shared_ptr<XQError> XQChatClient::loginWithQuaroToken(const std::string& userName, const std::string& token) {
  return loginWithToken(userName, token);
}
std::shared_ptr<XQError> XQChatClient::autoLogin(const std::string& userName, const std::string& credential,
                                                 bool isToken) {
  return mImpl->autoLogin(userName, credential, isToken);
}
void XQChatClient::logout() { mImpl->logout(); }
std::shared_ptr<XQError> XQChatClient::createAccount(const std::string& userName, const std::string& password) {
  return mImpl->createAccount(userName, password);
}
std::shared_ptr<XQError> XQChatClient::changeAppkey(const std::string& appKey) { return mImpl->changeAppkey(appKey); }
std::shared_ptr<XQError> XQChatClient::changeAppId(const std::string& appId) { return mImpl->changeAppId(appId); }
XQLoginInfo& XQChatClient::getLoginInfo() { return mImpl->getLoginInfo(); }
// The token comes back through the parameter and the outcome through the returned error, so check
// the error before using the token.
std::shared_ptr<XQError> XQChatClient::getUserToken(std::string& token, bool refresh) {
  return mImpl->getUserToken(token, refresh);
}
std::shared_ptr<XQError> XQChatClient::getUserTokenFromServer(const std::string& userName,
                                                              const std::string& password, std::string& token) {
  return mImpl->getUserTokenFromServer(userName, password, token);
}
void XQChatClient::getTokenExpiredTs(const std::string& token, int64_t& expireTs, XQError& error) {
  mImpl->getTokenExpiredTs(token, expireTs, error);
}
void XQChatClient::renewToken(const std::string& token) { mImpl->renewToken(token); }
std::vector<std::shared_ptr<XQDeviceInfo>> XQChatClient::getLoggedInDevicesFromServer(const std::string& userName,
                                                                                      const std::string& password,
                                                                                      XQError& error) {
  return mImpl->getLoggedInDevicesFromServer(userName, password, error);
}
std::vector<std::shared_ptr<XQDeviceInfo>> XQChatClient::getLoggedInDevicesFromServerWithToken(
    const std::string& userName, const std::string& token, XQError& error) {
  return mImpl->getLoggedInDevicesFromServerWithToken(userName, token, error);
}
// The kick operations return nothing; the error parameter is the one place where the caller learns
// the outcome.
void XQChatClient::kickDevice(const std::string& userName, const std::string& password, const std::string& resource,
                              XQError& error) {
  mImpl->kickDevice(userName, password, resource, error);
}
void XQChatClient::kickAllDevices(const std::string& userName, const std::string& password, XQError& error) {
  mImpl->kickAllDevices(userName, password, error);
}
void XQChatClient::kickDeviceWithToken(const std::string& userName, const std::string& token,
                                       const std::string& resource, XQError& error) {
  mImpl->kickDeviceWithToken(userName, token, resource, error);
}
void XQChatClient::kickAllDevicesWithToken(const std::string& userName, const std::string& token, XQError& error) {
  mImpl->kickAllDevicesWithToken(userName, token, error);
}
std::string XQChatClient::getLogFilesPath(XQError& error) { return mImpl->getLogFilesPath(error); }
void XQChatClient::setPresence(const std::string& location) { mImpl->setPresence(location); }
std::shared_ptr<XQError> XQChatClient::check(const std::string& userName, const std::string& password,
                                             XQChatConfigs::CheckType type) {
  // Starts with an unknown server error, which stays when the implementation returns null, so the
  // caller can read the result without a null check. The other forwarders pass on the
  // implementation's pointer as it is.
  auto result = std::make_shared<XQError>(XQError::SERVER_UNKNOWN_ERROR, "");
  if (std::shared_ptr<XQError> checked = mImpl->check(userName, password, type)) result = std::move(checked);
  return result;
}
bool XQChatClient::isCheckLogin() { return mImpl->isCheckLogin(); }
bool XQChatClient::logoutCheckLogin() { return mImpl->logoutCheckLogin(); }
bool XQChatClient::isConnected() { return mImpl->isConnected(); }
bool XQChatClient::isLoggedIn() { return mImpl->isLoggedIn(); }
bool XQChatClient::isLogout() { return mImpl->isLogout(); }
void XQChatClient::reconnect() { mImpl->reconnect(); }
void XQChatClient::disconnect() { mImpl->disconnect(); }
void XQChatClient::forceDisconnect() { mImpl->forceDisconnect(); }
void XQChatClient::sendPing() { mImpl->sendPing(); }
bool XQChatClient::sendPing(bool waitPong, int timeoutMs) { return mImpl->sendPing(waitPong, timeoutMs); }

}  // namespace tenvik
