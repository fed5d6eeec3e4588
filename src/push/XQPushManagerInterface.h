/*
 * Abstract contract through which callers read and change push settings without depending on the
 * class that carries the work out. Operations with a trailing XQError reference report their
 * outcome through it, so it has to be looked at before a returned value is used: on failure the
 * silent-mode calls give null or a possibly partial map, and the text getters give an empty
 * string. A silent mode goes in as an XQSilentModeParam and comes back as an XQSilentModeItem. The
 * virtual destructor lets an implementation be deleted through this type.
 */
#pragma once
// The user's push settings as the API layer sees them: the push display configuration, device
// tokens, ignored users and groups, silent modes of the user and of conversations, the
// notification language and the push template. Every call blocks on the caller's thread.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "src/message/XQPushConfigs.h"
#include "src/store/XQConversation.h"

namespace tenvik {

class XQPushManagerInterface {
 public:
  virtual ~XQPushManagerInterface() = default;

  virtual std::shared_ptr<XQPushConfigs> getPushConfigs() = 0;
  virtual std::shared_ptr<XQPushConfigs> getUserConfigsFromServer(XQError& error) = 0;
  virtual void updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<XQPushConfigs> configs, XQError& error) = 0;
  virtual void bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                   XQError& error) = 0;
  virtual void unBindUserDeviceToken(const std::string& notifierName, XQError& error) = 0;
  virtual void ignoreUsersPush(const std::vector<std::string>& userIds, bool ignore, XQError& error) = 0;
  virtual void ignoreGroupPush(const std::string& groupId, bool ignore, XQError& error) = 0;
  virtual void ignoreGroupsPush(const std::vector<std::string>& groupIds, bool ignore, XQError& error) = 0;
  virtual void updatePushNickName(const std::string& nickName, XQError& error) = 0;
  virtual void updatePushDisplayStyle(XQPushConfigs::XQPushDisplayStyle style, XQError& error) = 0;
  virtual void updatePushNoDisturbing(XQPushConfigs::XQPushDisplayStyle style,
                                      XQPushConfigs::XQPushNoDisturbStatus status, int startHour, int endHour,
                                      XQError& error) = 0;
  virtual void reportPushAction(const std::string& jsonText, XQError& error) = 0;
  virtual std::shared_ptr<XQSilentModeItem> setSilentModeForAll(std::shared_ptr<XQSilentModeParam> param,
                                                                XQError& error) = 0;
  virtual std::shared_ptr<XQSilentModeItem> getSilentModeForAll(XQError& error) = 0;
  virtual std::shared_ptr<XQSilentModeItem> setSilentModeForConversation(
      const std::string& conversationId, XQConversation::XQConversationType type,
      std::shared_ptr<XQSilentModeParam> param, XQError& error) = 0;
  virtual std::shared_ptr<XQSilentModeItem> getSilentModeForConversation(const std::string& conversationId,
                                                                         XQConversation::XQConversationType type,
                                                                         XQError& error) = 0;
  // A key containing user or group says which kind of conversation its value names, and at least
  // one of the two values must be non-empty. After an error the map can still hold the entries
  // read before it.
  virtual std::map<std::string, std::shared_ptr<XQSilentModeItem>> getSilentModeForConversations(
      const std::map<std::string, std::string>& conversations, XQError& error) = 0;
  virtual void setPreferredNotificationLanguage(const std::string& languageCode, XQError& error) = 0;
  virtual std::string getPreferredNotificationLanguage(XQError& error) = 0;
  virtual void setPushTemplate(const std::string& templateName, XQError& error) = 0;
  virtual std::string getPushTemplate(XQError& error) = 0;
  // Hands no data back: the remind types it downloads go into the stored conversations, and a
  // stored time stamp lets the next call ask for later changes.
  virtual void getSilentModeForAllConversations(XQError& error) = 0;
  virtual void onInit() = 0;
  virtual void onDestroy() = 0;
};

}  // namespace tenvik
