#pragma once
// The push manager behind IQuaroChatPushManager: a thin layer over the core push manager that
// converts the public records to the core's and back and keeps the last push options read.
#include <memory>
#include <mutex>
#include <string>

#include "api/client/QuaroChatBaseManager.h"
#include "quarochat/IQuaroChatPushManager.h"

namespace tenvik {
class XQPushManagerInterface;
class XQPushConfigs;
class XQSilentModeItem;
class XQSilentModeParam;
class XQError;
}  // namespace tenvik

namespace quaro {

class QuaroChatUserDefaults;

class QuaroChatPushManager final : public quarochat::IQuaroChatPushManager,
                                   public QuaroChatBaseManager,
                                   public std::enable_shared_from_this<QuaroChatPushManager> {
 public:
  // |clientLoggedIn| is the public client's login test, which these operations ask.
  QuaroChatPushManager(WithCore withCore, std::function<std::string()> currentUsername, std::function<bool()> clientLoggedIn);
  ~QuaroChatPushManager() override;

  std::optional<quarochat::QuaroChatError> updatePushDisplayStyle(quarochat::QuaroChatPushDisplayStyle style) override;
  void updatePushDisplayStyle(quarochat::QuaroChatPushDisplayStyle style, Completion completion) override;
  std::optional<quarochat::QuaroChatError> updatePushDisplayName(const std::string& name) override;
  void updatePushDisplayName(const std::string& name, TextCompletion completion) override;
  quarochat::QuaroChatResult<quarochat::QuaroChatPushOptions> getPushOptionsFromServerWithError() override;
  void getPushNotificationOptionsFromServerWithCompletion(OptionsCompletion completion) override;
  quarochat::QuaroChatPushOptions pushOptions() override;
  // Forgets the options read (at logout).
  void clearInfo();

  void setSilentModeForAll(const quarochat::QuaroChatSilentModeParam& param, SilentModeCompletion completion) override;
  void getSilentModeForAllWithCompletion(SilentModeCompletion completion) override;
  void setSilentModeForConversation(const std::string& conversationId, quarochat::QuaroChatConversationType type,
                                    const quarochat::QuaroChatSilentModeParam& param,
                                    SilentModeCompletion completion) override;
  void getSilentModeForConversation(const std::string& conversationId, quarochat::QuaroChatConversationType type,
                                    SilentModeCompletion completion) override;
  void clearRemindTypeForConversation(const std::string& conversationId, quarochat::QuaroChatConversationType type,
                                      SilentModeCompletion completion) override;
  void getSilentModeForConversations(
      const std::vector<std::shared_ptr<quarochat::QuaroChatConversation>>& conversations,
      SilentModesCompletion completion) override;
  void syncSilentModeConversationsFromServerCompletion(Completion completion) override;

  void setPreferredNotificationLanguage(const std::string& languageCode, Completion completion) override;
  void getPreferredNotificationLanguageCompletion(TextCompletion completion) override;
  void setPushTemplate(const std::string& templateName, Completion completion) override;
  void getPushTemplate(TextCompletion completion) override;

  void reportNotification(const std::string& notificationJson, quarochat::QuaroChatPushReportAction action) override;
  // The JSON text reported for |notificationJson| with |action| (a known action).
  static std::string reportBody(const std::string& notificationJson, quarochat::QuaroChatPushReportAction action);
  void close() override;
  // Keeps the ignored lists of the push options in |defaults|, the client's own, from now on
  // (the standard user defaults until then).
  void setUserDefaults(std::shared_ptr<QuaroChatUserDefaults> defaults);

  // The core request of |param|.
  static std::shared_ptr<tenvik::XQSilentModeParam> coreParam(const quarochat::QuaroChatSilentModeParam& param);
  // The public record of |item|.
  static quarochat::QuaroChatSilentModeResult resultOf(const tenvik::XQSilentModeItem& item);
  // The public options of |configs|.
  static quarochat::QuaroChatPushOptions optionsOf(const tenvik::XQPushConfigs& configs);

 private:
  using CorePush = tenvik::XQPushManagerInterface;
  using SilentModeRequest =
      std::function<std::shared_ptr<tenvik::XQSilentModeItem>(CorePush&, tenvik::XQError& error)>;

  void refreshOptions(const std::shared_ptr<tenvik::XQPushConfigs>& configs);
  template <typename R>
  void onPushManager(std::function<R(CorePush&)> body, std::function<void(R)> completion);
  void silentModeOperation(SilentModeRequest request, SilentModeCompletion completion);
  void plainOperation(std::function<void(CorePush&, tenvik::XQError&)> request, Completion completion);
  void textOperation(std::function<std::string(CorePush&, tenvik::XQError&)> request, TextCompletion completion);

  std::mutex mOptionsLock;
  quarochat::QuaroChatPushOptions mOptions;
  std::shared_ptr<QuaroChatUserDefaults> mUserDefaults;  // guarded by mOptionsLock
  const std::function<bool()> mClientLoggedIn;
  // The serial queue of notification reports.
  std::shared_ptr<QuaroChatDispatchQueue> mReportQueue;
};

}  // namespace quaro
