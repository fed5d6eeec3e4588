/*
 * Fills the client options and passes level changes on to the shared SDK log. Construction does
 * not touch the log, so the default level is merely stored until setLogLevel is called.
 */
#include "src/options/XQChatConfigs.h"

namespace tenvik {

XQChatConfigs::XQChatConfigs(const std::string& resourcePath, const std::string& workPath,
                             const std::string& appKey, const std::string& appId, uint32_t deviceId)
    : resourcePath(resourcePath), workPath(workPath), appKey(appKey), appId(appId), deviceId(deviceId) {}

void XQChatConfigs::setLogLevel(XQLogLevel level) {
  logLevel = level;
  XQLog::getInstance(XQLog::kSdkLog)->setLogLevel(level);
}

void XQChatConfigs::setNetCallback(std::shared_ptr<XQNetCallback> callback) {
  netCallback = std::move(callback);
}

}  // namespace tenvik
