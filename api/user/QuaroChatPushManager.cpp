/*
 * Manages push settings and notification reports over the core push manager. Display name and
 * style calls check the login, send the change and then copy the core's configs into mOptions, a
 * cache guarded by mOptionsLock. Single silent-mode, language and template calls go through
 * onPushManager, which requires a core push manager, and small helpers turn the core's error or
 * value into the completion's result. Notification reports travel separately, on their own queue,
 * and are built as JSON by reportBody. Closing the base comes before draining that queue, so that
 * late reports find the manager closed.
 */
#include "api/user/QuaroChatPushManager.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "api/user/QuaroChatPushOptions.h"
#include "quarochat/QuaroChatConversation.h"
#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatLog.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/client/XQChatClient.h"
#include "src/message/XQPushConfigs.h"
#include "src/push/XQPushManager.h"

namespace quaro {

namespace qc = quarochat;
using qc::QuaroChatErrorCode;
using qc::QuaroChatResult;

namespace {

qc::QuaroChatError pushNotLogin() { return qc::QuaroChatError(QuaroChatErrorCode::UserNotLogin, "Not login"); }

// A value outside the three public types falls past the switch and becomes DEFAULT, the type that
// clearRemindTypeForConversation sends to remove a setting.
tenvik::XQPushConfigs::XQPushRemindType pushCoreRemindType(qc::QuaroChatPushRemindType type) {
  switch (type) {
    case qc::QuaroChatPushRemindType::All:
      return tenvik::XQPushConfigs::ALL;
    case qc::QuaroChatPushRemindType::MentionOnly:
      return tenvik::XQPushConfigs::AT;
    case qc::QuaroChatPushRemindType::None:
      return tenvik::XQPushConfigs::NONE;
  }
  return tenvik::XQPushConfigs::DEFAULT;
}

// An absent time stays absent, so a caller can tell "no time set" from 0 hours and 0 minutes.
std::optional<qc::QuaroChatSilentModeTime> pushTimeOf(const std::shared_ptr<tenvik::XQSilentModeTime>& time) {
  if (!time) return std::nullopt;
  return qc::QuaroChatSilentModeTime{time->hours, time->minutes};
}

// Converts by number, so the public and core enumerators must keep equal values; resultOf casts
// back in the same way. Reordering either enum would silently address another kind of
// conversation.
tenvik::XQConversation::XQConversationType pushCoreConversationType(qc::QuaroChatConversationType type) {
  return static_cast<tenvik::XQConversation::XQConversationType>(static_cast<int32_t>(type));
}

}  // namespace

// mReportQueue serves reportNotification; the other background calls here go through
// runInBackground without naming a queue.
QuaroChatPushManager::QuaroChatPushManager(WithCore withCore, std::function<std::string()> currentUsername,
                                            std::function<bool()> clientLoggedIn)
    : QuaroChatBaseManager("push manager", std::move(withCore), std::move(currentUsername)),
      mClientLoggedIn(std::move(clientLoggedIn)),
      mReportQueue(std::make_shared<QuaroChatDispatchQueue>("pushManager")) {}

QuaroChatPushManager::~QuaroChatPushManager() { mReportQueue->close(); }

void QuaroChatPushManager::close() {
  // The base closes first, because the shutdown below runs the queued reports and they must
  // already see a closed manager.
  QuaroChatBaseManager::close();
  // Reports still queued run now (and, seeing the close, send nothing).
  mReportQueue->shutdown();
}

// Copies only the fields that belong to the chosen type and leaves the rest as the core constructs
// them. A Duration request that also carries a remind type sends just the duration, and an
// Interval request with a start of 22:00 but no end sends neither time.
std::shared_ptr<tenvik::XQSilentModeParam> QuaroChatPushManager::coreParam(const qc::QuaroChatSilentModeParam& param) {
  auto core = std::make_shared<tenvik::XQSilentModeParam>();
  switch (param.paramType) {
    case qc::QuaroChatSilentModeParamType::RemindType:
      core->paramType = tenvik::XQSilentModeParam::REMIND_TYPE;
      core->remindType = pushCoreRemindType(param.remindType);
      break;
    case qc::QuaroChatSilentModeParamType::Duration:
      core->paramType = tenvik::XQSilentModeParam::DURATION;
      core->silentModeDuration = param.silentModeDuration;
      break;
    case qc::QuaroChatSilentModeParamType::Interval:
      core->paramType = tenvik::XQSilentModeParam::INTERVAL;
      // Without both times the request stays an interval without times, which the core refuses
      // (an empty request would reset the remind type instead).
      if (!param.silentModeStartTime || !param.silentModeEndTime) return core;
      core->silentModeStartTime = std::make_shared<tenvik::XQSilentModeTime>(param.silentModeStartTime->hours,
                                                                             param.silentModeStartTime->minutes);
      core->silentModeEndTime =
          std::make_shared<tenvik::XQSilentModeTime>(param.silentModeEndTime->hours, param.silentModeEndTime->minutes);
      break;
    // A type outside the enum takes the same form as an incomplete interval, so it cannot be
    // mistaken for a change of the remind type.
    default:
      core->paramType = tenvik::XQSilentModeParam::INTERVAL;
      break;
  }
  return core;
}

qc::QuaroChatSilentModeResult QuaroChatPushManager::resultOf(const tenvik::XQSilentModeItem& item) {
  qc::QuaroChatSilentModeResult result;
  // A double represents whole numbers exactly up to 2^53, so a timestamp within that range keeps
  // its value.
  result.expireTimestamp = static_cast<double>(item.expireTimestamp);
  // Only a remind type the server set (all, mentions, none) counts as enabled; the server's
  // default and unknown values read as "all", not enabled.
  result.isConversationRemindTypeEnabled = true;
  switch (item.remindType) {
    case tenvik::XQPushConfigs::ALL:
      result.remindType = qc::QuaroChatPushRemindType::All;
      break;
    case tenvik::XQPushConfigs::AT:
      result.remindType = qc::QuaroChatPushRemindType::MentionOnly;
      break;
    case tenvik::XQPushConfigs::NONE:
      result.remindType = qc::QuaroChatPushRemindType::None;
      break;
    default:
      result.remindType = qc::QuaroChatPushRemindType::All;
      result.isConversationRemindTypeEnabled = false;
      break;
  }
  // Either time may be missing on its own; pushTimeOf keeps each one optional.
  result.silentModeStartTime = pushTimeOf(item.silentModeStartTime);
  result.silentModeEndTime = pushTimeOf(item.silentModeEndTime);
  result.conversationID = QuaroChatStringUtil::stdToNSString(item.conversationId);
  result.conversationType = static_cast<qc::QuaroChatConversationType>(item.conversationType);
  return result;
}

// ---- display and options ----

qc::QuaroChatPushOptions QuaroChatPushManager::optionsOf(const tenvik::XQPushConfigs& configs) {
  qc::QuaroChatPushOptions options;
  options.displayName = QuaroChatStringUtil::stdToNSString(configs.getDisplayName());
  // Zero is the simple banner and every other number reads as the message summary, so a core value
  // of 2 would also show as MessageSummary. updatePushDisplayStyle writes 0 and 1 to match.
  options.displayStyle = configs.getDisplayStyle() != 0 ? qc::QuaroChatPushDisplayStyle::MessageSummary
                                                        : qc::QuaroChatPushDisplayStyle::SimpleBanner;
  options.ignoredGroupIds = QuaroChatStringUtil::stdToNSStrings(configs.getIgnoredGroupIds());
  options.ignoreUIds = QuaroChatStringUtil::stdToNSStrings(configs.getIgnoreUIds());
  return options;
}

// Replaces the cached options and stores the ignored lists. It takes mOptionsLock itself, and a
// std::mutex cannot be locked twice by one thread, so callers must not hold it. Null configs leave
// both the cache and the stored lists unchanged.
void QuaroChatPushManager::refreshOptions(const std::shared_ptr<tenvik::XQPushConfigs>& configs) {
  if (!configs) return;
  // One lock covers the cache and the saved lists, so two refreshes cannot interleave and leave
  // them from different configs. The currentUsername callback runs under it too and must not call
  // back into pushOptions or clearInfo.
  std::lock_guard<std::mutex> lock(mOptionsLock);
  mOptions = optionsOf(*configs);
  // The ignored lists are also kept in the user defaults under the user's name.
  const std::string user = currentUsername();
  QuaroChatPushOptions::saveIgnoredGroupIds(mOptions.ignoredGroupIds, user, mUserDefaults);
  QuaroChatPushOptions::saveIgnoredUIds(mOptions.ignoreUIds, user, mUserDefaults);
}

void QuaroChatPushManager::setUserDefaults(std::shared_ptr<QuaroChatUserDefaults> defaults) {
  // refreshOptions reads mUserDefaults under the same lock. Swapping the store copies nothing into
  // it; the lists are written at the next refresh.
  std::lock_guard<std::mutex> lock(mOptionsLock);
  mUserDefaults = std::move(defaults);
}

qc::QuaroChatPushOptions QuaroChatPushManager::pushOptions() {
  // The returned copy is complete before the lock is released, so a caller cannot see a
  // half-replaced set of options.
  std::lock_guard<std::mutex> lock(mOptionsLock);
  return mOptions;
}

void QuaroChatPushManager::clearInfo() {
  std::lock_guard<std::mutex> lock(mOptionsLock);
  // Resets only the cache; ignored lists already saved in the user defaults stay. With the cached
  // name empty, the next updatePushDisplayName sends its name even if it equals the earlier one.
  mOptions = qc::QuaroChatPushOptions();
}

// Blocks until the core has answered. On an error the function returns before refreshOptions, so
// the cache keeps its earlier style.
std::optional<qc::QuaroChatError> QuaroChatPushManager::updatePushDisplayStyle(qc::QuaroChatPushDisplayStyle style) {
  using R = std::optional<qc::QuaroChatError>;
  return onCore<R>(
      [&](tenvik::XQChatClient& core) -> R {
        auto* push = core.getPushManager();
        // A missing push manager is reported as "Not login" too, and push can be dereferenced from
        // here on.
        if (!clientIsLoggedIn(mClientLoggedIn) || push == nullptr) return pushNotLogin();
        tenvik::XQError error;
        push->updatePushDisplayStyle(style == qc::QuaroChatPushDisplayStyle::SimpleBanner ? 0 : 1, error);
        if (auto failure = errorFromCore(error)) return failure;
        // The cache takes what the core's configs now hold, not the requested style, so the other
        // options are brought up to date as well.
        refreshOptions(push->getPushConfigs());
        return std::nullopt;
      },
      shutDownError());
}

void QuaroChatPushManager::updatePushDisplayStyle(qc::QuaroChatPushDisplayStyle style, Completion completion) {
  // The one-argument call inside the lambda selects the blocking overload, so both forms share its
  // checks and its cache refresh.
  runInBackground<std::optional<qc::QuaroChatError>>(
      weak_from_this(), [this, style] { return updatePushDisplayStyle(style); }, std::move(completion), goneError());
}

std::optional<qc::QuaroChatError> QuaroChatPushManager::updatePushDisplayName(const std::string& name) {
  using R = std::optional<qc::QuaroChatError>;
  return onCore<R>(
      [&](tenvik::XQChatClient& core) -> R {
        auto* push = core.getPushManager();
        // The login is tested before the name is compared, so an unchanged name still fails while
        // logged out.
        if (!clientIsLoggedIn(mClientLoggedIn) || push == nullptr) return pushNotLogin();
        {
          // This inner scope frees the lock before the core request and before refreshOptions,
          // which locks the same mutex again.
          std::lock_guard<std::mutex> lock(mOptionsLock);
          // An unchanged name succeeds without a request: with "Ann" cached, setting "Ann" returns
          // here. An empty cached name may just mean that nothing was loaded yet, so it is not
          // taken as a match and setting "" goes to the core.
          if (!mOptions.displayName.empty() && mOptions.displayName == name) return std::nullopt;
        }
        tenvik::XQError error;
        push->updatePushNickName(name, error);
        if (auto failure = errorFromCore(error)) return failure;
        refreshOptions(push->getPushConfigs());
        return std::nullopt;
      },
      shutDownError());
}

void QuaroChatPushManager::updatePushDisplayName(const std::string& name, TextCompletion completion) {
  using R = QuaroChatResult<std::string>;
  runInBackground<R>(
      weak_from_this(),
      [this, name]() -> R {
        // Success hands back the name exactly as the caller gave it, whether it was sent or found
        // unchanged.
        if (auto failure = updatePushDisplayName(name)) return *failure;
        return name;
      },
      std::move(completion), goneError());
}

QuaroChatResult<qc::QuaroChatPushOptions> QuaroChatPushManager::getPushOptionsFromServerWithError() {
  using R = QuaroChatResult<qc::QuaroChatPushOptions>;
  return onCore<R>(
      [&](tenvik::XQChatClient& core) -> R {
        auto* push = core.getPushManager();
        if (!clientIsLoggedIn(mClientLoggedIn) || push == nullptr) return pushNotLogin();
        tenvik::XQError error;
        auto configs = push->getUserConfigsFromServer(error);
        if (!configs) return qc::QuaroChatError(QuaroChatErrorCode::ServerUnknownError, "Server unknown error");
        refreshOptions(configs);
        // refreshOptions has released mOptionsLock by now, so pushOptions can take it; the caller
        // receives the cached form, the same as a later pushOptions call would read.
        return pushOptions();
      },
      shutDownError());
}

void QuaroChatPushManager::getPushNotificationOptionsFromServerWithCompletion(OptionsCompletion completion) {
  runInBackground<QuaroChatResult<qc::QuaroChatPushOptions>>(
      weak_from_this(), [this] { return getPushOptionsFromServerWithError(); }, std::move(completion), goneError());
}

// ---- silent modes ----

void QuaroChatPushManager::silentModeOperation(SilentModeRequest request, SilentModeCompletion completion) {
  using R = QuaroChatResult<qc::QuaroChatSilentModeResult>;
  // Shared path of the single silent-mode calls: request does the core call and this wrapper turns
  // its outcome into the public result.
  onPushManager<R>(
      [request = std::move(request)](CorePush& push) -> R {
        tenvik::XQError error;
        auto item = request(push, error);
        if (auto failure = errorFromCore(error)) return *failure;
        // No error and no item is a success with a default result, so the pointer is checked
        // before resultOf dereferences it.
        return item ? resultOf(*item) : qc::QuaroChatSilentModeResult();
      },
      std::move(completion));
}

void QuaroChatPushManager::setSilentModeForAll(const qc::QuaroChatSilentModeParam& param,
                                               SilentModeCompletion completion) {
  // coreParam runs while the lambda is being built, on the caller's thread, so the param reference
  // need not outlive this call.
  silentModeOperation([core = coreParam(param)](CorePush& push,
                                                tenvik::XQError& e) { return push.setSilentModeForAll(core, e); },
                      std::move(completion));
}

void QuaroChatPushManager::getSilentModeForAllWithCompletion(SilentModeCompletion completion) {
  silentModeOperation([](CorePush& push, tenvik::XQError& e) { return push.getSilentModeForAll(e); },
                      std::move(completion));
}

void QuaroChatPushManager::setSilentModeForConversation(const std::string& conversationId,
                                                        qc::QuaroChatConversationType type,
                                                        const qc::QuaroChatSilentModeParam& param,
                                                        SilentModeCompletion completion) {
  // The id, type and converted parameter are held by value because the request runs later, in the
  // background.
  silentModeOperation(
      [conversationId, type, core = coreParam(param)](CorePush& push, tenvik::XQError& e) {
        return push.setSilentModeForConversation(conversationId, pushCoreConversationType(type), core, e);
      },
      std::move(completion));
}

void QuaroChatPushManager::getSilentModeForConversation(const std::string& conversationId,
                                                        qc::QuaroChatConversationType type,
                                                        SilentModeCompletion completion) {
  silentModeOperation(
      [conversationId, type](CorePush& push, tenvik::XQError& e) {
        return push.getSilentModeForConversation(conversationId, pushCoreConversationType(type), e);
      },
      std::move(completion));
}

void QuaroChatPushManager::clearRemindTypeForConversation(const std::string& conversationId,
                                                          qc::QuaroChatConversationType type,
                                                          SilentModeCompletion completion) {
  silentModeOperation(
      [conversationId, type](CorePush& push, tenvik::XQError& e) {
        // Clearing is a set request with the DEFAULT remind type. If the item that comes back
        // carries DEFAULT, resultOf shows it as All with isConversationRemindTypeEnabled false.
        auto param = std::make_shared<tenvik::XQSilentModeParam>();
        param->paramType = tenvik::XQSilentModeParam::REMIND_TYPE;
        param->remindType = tenvik::XQPushConfigs::DEFAULT;
        return push.setSilentModeForConversation(conversationId, pushCoreConversationType(type), param, e);
      },
      std::move(completion));
}

void QuaroChatPushManager::getSilentModeForConversations(
    const std::vector<std::shared_ptr<qc::QuaroChatConversation>>& conversations, SilentModesCompletion completion) {
  using R = QuaroChatResult<std::map<std::string, qc::QuaroChatSilentModeResult>>;
  // Accepts 1 to 20 entries. The count is taken before null entries and empty ids are dropped, so
  // 21 entries with one null among them are refused.
  if (conversations.empty() || conversations.size() > 20) {
    // Refused before any work: the completion runs at once, on the caller's thread.
    if (completion) completion(qc::QuaroChatError(QuaroChatErrorCode::UserIllegalArgument, "Illegal argument"));
    return;
  }
  std::string users;
  std::string groups;
  for (const auto& conversation : conversations) {
    if (!conversation) continue;
    const std::string id = conversation->conversationId();
    if (id.empty()) continue;
    // Chat ids go to one list and ids of any other type to the other. A chat "a", a group "g1" and
    // a chat "b" give users "a,b" and groups "g1", with a comma placed only before later ids.
    std::string& list = conversation->type() == qc::QuaroChatConversationType::Chat ? users : groups;
    list += (list.empty() ? "" : ",") + id;
  }
  std::map<std::string, std::string> query;
  // A kind with no ids gets no key at all, rather than a key with an empty list.
  if (!users.empty()) query["user"] = users;
  if (!groups.empty()) query["group"] = groups;
  runInBackground<R>(
      weak_from_this(),
      [this, query] {
        return onCore<R>(
            [&](tenvik::XQChatClient& core) -> R {
              auto* push = core.getPushManager();
              if (push == nullptr) return pushNotLogin();
              tenvik::XQError error;
              auto items = push->getSilentModeForConversations(query, error);
              if (auto failure = errorFromCore(error)) return *failure;
              std::map<std::string, qc::QuaroChatSilentModeResult> results;
              // An id that is not UTF-8 is left out (read as "", every such id would share one entry).
              for (const auto& [id, item] : items) {
                // Entries without an item are left out as well, so callers must expect the map to
                // lack some of the ids they asked for.
                if (item && QuaroChatStringUtil::isValidUtf8(id)) results.emplace(id, resultOf(*item));
              }
              return results;
            },
            shutDownError());
      },
      std::move(completion), goneError());
}

// Runs |body| with the core's push manager on the background queue and hands its result to
// |completion|; without a push manager (not logged in) the result is "Not login".
template <typename R>
void QuaroChatPushManager::onPushManager(std::function<R(CorePush&)> body, std::function<void(R)> completion) {
  // R must be constructible from a QuaroChatError, since both failure results here are errors. The
  // template is defined in this source file, so new callers belong here too.
  runInBackground<R>(
      weak_from_this(),
      [this, body = std::move(body)] {
        return onCore<R>(
            [&](tenvik::XQChatClient& core) -> R {
              auto* push = core.getPushManager();
              if (push == nullptr) return pushNotLogin();
              return body(*push);
            },
            shutDownError());
      },
      std::move(completion), goneError());
}

void QuaroChatPushManager::plainOperation(std::function<void(CorePush&, tenvik::XQError&)> request,
                                          Completion completion) {
  using R = std::optional<qc::QuaroChatError>;
  // For requests whose only outcome is the error object: an empty optional means success.
  onPushManager<R>(
      [request = std::move(request)](CorePush& push) -> R {
        tenvik::XQError error;
        request(push, error);
        return errorFromCore(error);
      },
      std::move(completion));
}

void QuaroChatPushManager::textOperation(std::function<std::string(CorePush&, tenvik::XQError&)> request,
                                         TextCompletion completion) {
  using R = QuaroChatResult<std::string>;
  // For requests that return text. The error is tested first, so text that accompanies a failure
  // is dropped.
  onPushManager<R>(
      [request = std::move(request)](CorePush& push) -> R {
        tenvik::XQError error;
        std::string text = request(push, error);
        if (auto failure = errorFromCore(error)) return *failure;
        return QuaroChatStringUtil::stdToNSString(text);
      },
      std::move(completion));
}

void QuaroChatPushManager::syncSilentModeConversationsFromServerCompletion(Completion completion) {
  // The completion learns only whether the sync succeeded; the modes themselves are not passed to
  // it.
  plainOperation([](CorePush& push, tenvik::XQError& e) { push.getSilentModeForAllConversations(e); },
                 std::move(completion));
}

void QuaroChatPushManager::setPreferredNotificationLanguage(const std::string& languageCode, Completion completion) {
  // The language code is copied into the lambda, which runs after the caller's string may be gone.
  plainOperation(
      [languageCode](CorePush& push, tenvik::XQError& e) { push.setPreferredNotificationLanguage(languageCode, e); },
      std::move(completion));
}

void QuaroChatPushManager::getPreferredNotificationLanguageCompletion(TextCompletion completion) {
  textOperation([](CorePush& push, tenvik::XQError& e) { return push.getPreferredNotificationLanguage(e); },
                std::move(completion));
}

void QuaroChatPushManager::setPushTemplate(const std::string& templateName, Completion completion) {
  plainOperation([templateName](CorePush& push, tenvik::XQError& e) { push.setPushTemplate(templateName, e); },
                 std::move(completion));
}

void QuaroChatPushManager::getPushTemplate(TextCompletion completion) {
  textOperation([](CorePush& push, tenvik::XQError& e) { return push.getPushTemplate(e); }, std::move(completion));
}

// ---- notification reports ----

std::string QuaroChatPushManager::reportBody(const std::string& notificationJson,
                                             qc::QuaroChatPushReportAction action) {
  // The payload comes from the push service or a command's sender: it is read within the
  // reader's limits, and as JSON only when its texts are UTF-8 (an escape that decodes to
  // anything else makes it a plain text).
  rapidjson::Document payload;
  // With Click, {"TPush":{"id":1,"action":"x"}} becomes {"id":1,"action":"click"}; [1,2], like an
  // object without a usable TPush, goes whole under "report"; the plain text hello becomes
  // {"report":"hello","action":"click"}. An empty text or a JSON null leaves only the action.
  const bool parsed = QuaroChatStringUtil::parseUtf8Json(notificationJson, payload);
  rapidjson::Document report(rapidjson::kObjectType);
  // Names and values are copied with the report's own allocator, because the report must not
  // depend on memory that belongs to the payload document.
  auto& allocator = report.GetAllocator();
  // A "TPush" entry that is no object has no fields to copy: it counts as no entry.
  if (parsed && payload.IsObject() && payload.HasMember("TPush") && payload["TPush"].IsObject()) {
    // The report's own "action" replaces one the payload carries: a reader takes the first of two.
    for (auto& member : payload["TPush"].GetObject()) {
      if (member.name == "action") continue;
      report.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator), allocator);
    }
  } else if (parsed && !payload.IsNull()) {
    report.AddMember("report", rapidjson::Value(payload, allocator), allocator);
  } else if (!parsed && !notificationJson.empty()) {
    // A payload that is no JSON is reported as the text it is, whole.
    report.AddMember("report",
                     rapidjson::Value(notificationJson.data(),
                                      static_cast<rapidjson::SizeType>(notificationJson.size()), allocator),
                     allocator);
  }
  // StringRef stores a pointer without copying, which works because both literals last for the
  // whole program. Every action but Click would be written as "arrive"; reportNotification lets
  // only the two known ones through.
  report.AddMember("action",
                   rapidjson::StringRef(action == qc::QuaroChatPushReportAction::Click ? "click" : "arrive"),
                   allocator);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                    rapidjson::kWriteValidateEncodingFlag>
      writer(buffer);
  // JSON text is UTF-8: a report holding a text that is not cannot be written, and goes empty.
  if (!report.Accept(writer)) return std::string();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void QuaroChatPushManager::reportNotification(const std::string& notificationJson,
                                              qc::QuaroChatPushReportAction action) {
  // The queued work holds a weak pointer, so a waiting report does not keep the manager alive and
  // is dropped once the manager is gone. The text is copied, as the caller returns at once.
  mReportQueue->async([weakSelf = weak_from_this(), notificationJson, action] {
    auto self = weakSelf.lock();
    if (!self) return;
    // An unknown action ends here with a log line, before a body is built for it.
    if (action != qc::QuaroChatPushReportAction::Arrive && action != qc::QuaroChatPushReportAction::Click) {
      QuaroChatLog::log("reportPushAction error:reportPush action error");
      return;
    }
    const std::string body = reportBody(notificationJson, action);
    const auto failure = self->onCore<std::optional<qc::QuaroChatError>>(
        [&](tenvik::XQChatClient& core) -> std::optional<qc::QuaroChatError> {
          auto* push = core.getPushManager();
          // A missing push manager gives the shut-down error here, not "Not login" as in the other
          // operations.
          if (push == nullptr) return shutDownError();
          tenvik::XQError error;
          push->reportPushAction(body, error);
          return errorFromCore(error);
        },
        shutDownError());
    // Reports have no completion, so a failure shows up only in the log and the report is not
    // queued again.
    if (failure) QuaroChatLog::log("reportPushAction error:" + failure->errorDescription());
  });
}

}  // namespace quaro
