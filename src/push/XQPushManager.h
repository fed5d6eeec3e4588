#pragma once
// The core's push settings manager: reads and caches the user's push configuration, updates it
// (display name, style, no-disturb hours, ignored users and groups, device tokens), reports push
// actions, sets and reads silent modes of the user and of conversations, the notification
// language and the push template, and downloads every conversation's silent mode. Each call is a
// blocking REST exchange on the caller's thread; only the cached configuration is shared state.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/XQJsonReader.h"
#include "foundation/XQRequestReport.h"
#include "src/config/XQConfigManager.h"
#include "src/push/XQConversationRemindUpdater.h"
#include "src/push/XQPushManagerInterface.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

class XQPushManager : public XQPushManagerInterface {
 public:
  // The time-out interval of each request, in seconds.
  static constexpr long kRequestTimeoutSeconds = 10;
  // Entries asked for per page of the conversation silent-mode download.
  static constexpr int kDownloadPageSize = 100;

  XQPushManager(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQSessionManager> sessionManager,
                XQConversationRemindUpdater* chatManager, std::shared_ptr<XQDatabase> database);
  ~XQPushManager() override;
  XQPushManager(const XQPushManager&) = delete;
  XQPushManager& operator=(const XQPushManager&) = delete;

  // ---- push configuration ----------------------------------------------------------------------

  // The configuration of the last read (null before one, after a failed one and after logout).
  std::shared_ptr<XQPushConfigs> getPushConfigs() override;
  // GETs the user's configuration and caches it (a failure clears the cache); null on failure.
  std::shared_ptr<XQPushConfigs> getUserConfigsFromServer(XQError& error) override;
  void updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<XQPushConfigs> configs, XQError& error) override;
  void bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                           XQError& error) override;
  void unBindUserDeviceToken(const std::string& notifierName, XQError& error) override;
  void ignoreUsersPush(const std::vector<std::string>& userIds, bool ignore, XQError& error) override;
  void ignoreGroupPush(const std::string& groupId, bool ignore, XQError& error) override;
  void ignoreGroupsPush(const std::vector<std::string>& groupIds, bool ignore, XQError& error) override;
  void updatePushNickName(const std::string& nickName, XQError& error) override;
  void updatePushDisplayStyle(XQPushConfigs::XQPushDisplayStyle style, XQError& error) override;
  void updatePushNoDisturbing(XQPushConfigs::XQPushDisplayStyle style, XQPushConfigs::XQPushNoDisturbStatus status,
                              int startHour, int endHour, XQError& error) override;
  // POSTs the caller's JSON |jsonText| to "/push/report"; 6 when no attempt succeeds.
  void reportPushAction(const std::string& jsonText, XQError& error) override;

  // ---- silent modes, language, template ----------------------------------------------------------

  std::shared_ptr<XQSilentModeItem> setSilentModeForAll(std::shared_ptr<XQSilentModeParam> param,
                                                        XQError& error) override;
  std::shared_ptr<XQSilentModeItem> getSilentModeForAll(XQError& error) override;
  std::shared_ptr<XQSilentModeItem> setSilentModeForConversation(const std::string& conversationId,
                                                                 XQConversation::XQConversationType type,
                                                                 std::shared_ptr<XQSilentModeParam> param,
                                                                 XQError& error) override;
  std::shared_ptr<XQSilentModeItem> getSilentModeForConversation(const std::string& conversationId,
                                                                 XQConversation::XQConversationType type,
                                                                 XQError& error) override;
  // |conversations| maps a key holding "user" or "group" to the list text of those ids.
  std::map<std::string, std::shared_ptr<XQSilentModeItem>> getSilentModeForConversations(
      const std::map<std::string, std::string>& conversations, XQError& error) override;
  void setPreferredNotificationLanguage(const std::string& languageCode, XQError& error) override;
  std::string getPreferredNotificationLanguage(XQError& error) override;
  void setPushTemplate(const std::string& templateName, XQError& error) override;
  std::string getPushTemplate(XQError& error) override;

  // Brings every conversation's remind value from the server: the full list the first time, the
  // changes since the stored sync time stamp afterwards. A remind type the store refuses ends it
  // with 3 and leaves the sync time stamp as it was.
  void getSilentModeForAllConversations(XQError& error) override;

  void onInit() override;
  // Clears the cached configuration.
  void onDestroy() override;

  // The compact JSON body that ignores (|ignore|) or un-ignores the pushes of |userIds|.
  std::string ignoreUserPushParamPackage(const std::vector<std::string>& userIds, bool ignore) const;
  // Reads a reply of several conversations' silent modes, updating each conversation's remind value.
  virtual std::map<std::string, std::shared_ptr<XQSilentModeItem>> _parseConversationsResponseDatas(
      const std::string& response, XQError& error);
  // Reads one page of the download: applies its entries and moves |cursor|, |count| and
  // |newTimeStamp| on; 309 for a page of the wrong shape; 3 once the store refused an entry's
  // remind type (the entries after it are not applied). |brought| (may be null) gets the id of
  // every conversation the page applies.
  void parserConversationsSilentMode(const std::string& response, std::string& cursor, unsigned& count,
                                     std::string& newTimeStamp, XQError& error,
                                     std::set<std::string>* brought = nullptr);

  // ---- value encodings ---------------------------------------------------------------------------

  // Push remind type to conversation remind value: 3 -> 2, 2 -> 1, else 0.
  static unsigned mirrorRemindType(XQPushConfigs::XQPushRemindType type);
  // Remind text to conversation remind value: "ALL" 0, "AT" 1, "NONE" 2, else 0.
  static unsigned mirrorTypeValueToRemindType(const std::string& text);
  static XQPushConfigs::XQPushRemindType _changeStringToRemindType(const std::string& text);
  static std::string _changeRemindTypeToString(XQPushConfigs::XQPushRemindType type, bool isAll);
  static std::string _changeSilentModeTimeToString(const XQSilentModeTime& time);

  // Replaces the time-out interval of each request (tests shorten it).
  void setRequestTimeout(long seconds) { mRequestTimeoutSeconds = seconds; }

 private:
  // Runs the PUT of |params| or |bodyText|, then reads the configuration again.
  std::shared_ptr<XQPushConfigs> _updateUserConfigsWithParams(const XQMap<std::string, XQAttributeValue>& params,
                                                              XQError& error, const std::string& bodyText);
  // The silent-mode, language and template request: |path| after "/users/<user>".
  void _pushConfigBaseRequest(const XQMap<std::string, XQAttributeValue>& params, const std::string& path,
                              const std::string& method, std::string& response, XQError& error);
  std::string getUrlAppendMultiResource(const std::string& url) const;
  void _parseSilentModeParam(const std::shared_ptr<XQSilentModeParam>& param, bool isAll,
                             XQMap<std::string, XQAttributeValue>& params, XQError& error) const;
  // A "put" reply's time stamp is stored as the sync time stamp (savePutTimeStamp), or, with
  // putTimeStamp given, handed back there for the caller to store once what the reply changed is stored.
  std::shared_ptr<XQSilentModeItem> _parseSilentModeResponseData(const std::string& response, XQError& error,
                                                                 std::string* putTimeStamp = nullptr);
  std::shared_ptr<XQSilentModeItem> _parseItemData(const rapidjson::Value& object, bool makeDefault,
                                                   XQError& error) const;
  // The language of a language reply's "data" object; empty when it has none, 303 for another shape.
  std::string _parseLanguageResponseData(const std::string& response, XQError& error) const;
  // The template name of a template reply's "data" object; empty when it has none, 303 for another shape.
  std::string _parsePushTemplateResponseData(const std::string& response, XQError& error) const;
  // A string member |key| of a reply's "data" object: the language or the template name.
  std::string parseDataString(const std::string& response, const char* key, XQError& error) const;
  std::shared_ptr<XQSilentModeItem> conversationRequest(const std::string& conversationId,
                                                        XQConversation::XQConversationType type,
                                                        const XQMap<std::string, XQAttributeValue>& params,
                                                        const std::string& method, XQError& error);
  std::shared_ptr<XQSilentModeItem> userRequest(const XQMap<std::string, XQAttributeValue>& params,
                                                const std::string& method, XQError& error);
  bool loggedIn() const;
  // "/users/<user>" with the user name percent-encoded.
  std::string userPath() const;
  std::string deviceUuid() const;
  XQVector<std::string> headers(bool refresh) const;
  void setCache(std::shared_ptr<XQPushConfigs> configs);
  // A change's reply moves the sync time stamp to its own time, past every change made before it.
  // While a remind row the store refused waits for a download to bring it again, the stamp stays.
  void savePutTimeStamp(const std::string& timeStamp);
  void noteRefusedRemindRow() { ++mRefusedRemindRows; }

  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQSessionManager> mSessionManager;
  XQConversationRemindUpdater* mChatManager;
  std::shared_ptr<XQDatabase> mDatabase;
  std::recursive_mutex mCacheMutex;
  std::shared_ptr<XQPushConfigs> mPushConfigs;
  long mRequestTimeoutSeconds = kRequestTimeoutSeconds;
  // Remind rows the store refused, and how many of them a download that stored its time stamp has
  // brought again since (the count when it began); fewer brought: change replies keep the stamp.
  std::atomic<uint64_t> mRefusedRemindRows{0};
  std::atomic<uint64_t> mRemindRowsBroughtAgain{0};
};

}  // namespace tenvik
