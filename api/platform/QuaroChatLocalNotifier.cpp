#include "api/platform/QuaroChatLocalNotifier.h"

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>

#include "api/platform/QuaroChatGlobalQueue.h"
#include "api/platform/QuaroChatImageUtil.h"
#include "api/utils/QuaroChatLog.h"
#include "api/utils/QuaroChatNumberUtil.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQAtomicFile.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQPathUtil.h"
#include "src/chat/XQChatManager.h"
#include "src/client/XQChatClient.h"
#include "src/config/XQConfigManager.h"
#include "quarochat/QuaroChatCmdMessageBody.h"
#include "foundation/XQFileUrlResolver.h"

namespace quaro {

namespace qc = quarochat;

namespace {

std::string notifierJsonOf(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// The user information of |notification|: "xqtype" with the report, operation and ext values
// present (a report that is no JSON of UTF-8 text goes as a text).
std::string notifierUserInfo(const qc::QuaroChatLocalNotification& notification) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("xqtype");
  writer.String("xq_custom_localpush");
  if (!notification.reportJson.empty()) {
    writer.Key("report");
    tenvik::XQJsonReader::Document parsed;
    if (QuaroChatStringUtil::parseUtf8Json(notification.reportJson, parsed)) {
      writer.RawValue(notification.reportJson.data(), notification.reportJson.size(), rapidjson::kObjectType);
    } else {
      writer.String(notification.reportJson.data(), static_cast<rapidjson::SizeType>(notification.reportJson.size()));
    }
  }
  for (const auto& [key, json] : {std::pair<const char*, const std::string&>{"operation", notification.operationJson},
                                  std::pair<const char*, const std::string&>{"ext", notification.extJson}}) {
    if (json.empty()) continue;
    writer.Key(key);
    writer.RawValue(json.data(), json.size(), rapidjson::kObjectType);
  }
  writer.EndObject();
  return buffer.GetString();
}

std::string notifierString(const rapidjson::Value& object, const char* key) {
  auto found = object.FindMember(key);
  if (found == object.MemberEnd()) return {};
  if (found->value.IsString()) return tenvik::XQJsonReader::text(found->value);
  if (found->value.IsNumber()) return notifierJsonOf(found->value);
  return {};
}

std::optional<int64_t> notifierInteger(const rapidjson::Value& object, const char* key) {
  auto found = object.FindMember(key);
  if (found == object.MemberEnd()) return std::nullopt;
  const auto& value = found->value;
  if (value.IsInt64()) return value.GetInt64();
  if (value.IsUint64()) return static_cast<int64_t>(value.GetUint64() > INT64_MAX ? INT64_MAX : value.GetUint64());
  if (value.IsDouble()) {
    // The sender's number may lie beyond every 64-bit integer: it is saturated, not cast.
    return saturatedInt64(value.GetDouble());
  }
  if (value.IsString()) {
    try {
      return std::stoll(value.GetString());
    } catch (...) {
      return std::nullopt;
    }
  }
  if (value.IsBool()) return value.GetBool() ? 1 : 0;
  return std::nullopt;
}

bool notifierBool(const rapidjson::Value& object, const char* key) {
  auto found = object.FindMember(key);
  if (found == object.MemberEnd()) return false;
  if (found->value.IsBool()) return found->value.GetBool();
  return notifierInteger(object, key).value_or(0) != 0;
}

// The JSON text an extension value carries: a string as it is, a structure written out.
std::string valueText(const qc::QuaroChatValue& value) {
  if (value.isString()) return value.stringValue();
  if (value.isDictionary() || value.isList()) return value.toJson().value_or(std::string());
  return {};
}

// The message's report as JSON text, whatever its kind: a number or a flag written out, a string
// as a JSON string (never read as the JSON it may hold).
std::string reportText(const qc::QuaroChatValue& value) { return value.toJson().value_or(std::string()); }

int64_t notifierNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

size_t notifierWrite(char* data, size_t size, size_t count, void* target) {
  auto* bytes = static_cast<std::string*>(target);
  const size_t length = size * count;
  // Returning less than given aborts the transfer: the icon is over its cap.
  if (bytes->size() + length > QuaroChatLocalNotifier::kMaxIconBytes) return 0;
  bytes->append(data, length);
  return length;
}

}  // namespace

QuaroChatLocalNotifier::QuaroChatLocalNotifier(QuaroChatBaseManager::WithCore withCore, std::string iconFolder)
    : mWithCore(std::move(withCore)),
      mIconFolder(std::move(iconFolder)),
      mImageQueue(std::make_unique<QuaroChatDispatchQueue>("com.quarochat.image")) {}

QuaroChatLocalNotifier::~QuaroChatLocalNotifier() { close(); }

void QuaroChatLocalNotifier::start() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mStarted || mClosed) return;
    mStarted = true;
  }
  quaro::IQuaroChatLocalNotificationManager::setSharedManager(shared_from_this());
}

void QuaroChatLocalNotifier::close() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mClosed) return;
    mClosed = true;
  }
  // Icons queued for decoding see the close and end at once; one being decoded ends within the
  // decode's time limit.
  mImageQueue->close();
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (!mStarted) return;
  }
  // Another client's manager may have taken the place meanwhile: only this one is removed.
  if (quaro::IQuaroChatLocalNotificationManager::sharedManager().get() == this) {
    quaro::IQuaroChatLocalNotificationManager::setSharedManager(nullptr);
  }
  mDelegates.removeAllDelegates();
}

void QuaroChatLocalNotifier::launchWithDelegate(const std::weak_ptr<qc::QuaroChatLocalNotificationDelegate>& delegate,
                                                qc::QuaroChatExecutor executor) {
  auto live = delegate.lock();
  if (!live) return;
  auto queue = executor ? std::make_shared<QuaroChatDispatchQueue>("com.quarochat.delegate", std::move(executor))
                        : QuaroChatDispatchQueue::mainQueue();
  mDelegates.removeAllDelegates();
  mDelegates.addDelegate(live, std::move(queue));
}

void QuaroChatLocalNotifier::analyzeCmdMessage(const std::vector<std::shared_ptr<QuaroChatMessage>>& messages) {
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mClosed) return;
  }
  for (const auto& message : messages) {
    if (!message) continue;
    const auto body = message->body();
    const auto* command = dynamic_cast<const qc::QuaroChatCmdMessageBody*>(body.get());
    if (command == nullptr || command->action() != kAction) continue;
    const auto ext = message->ext().value_or(qc::QuaroChatDictionary());
    auto description = ext.find("xq_notification");
    if (description == ext.end()) continue;
    auto report = ext.find("report");
    handleDescription(valueText(description->second), report != ext.end() ? reportText(report->second) : std::string());
  }
}

void QuaroChatLocalNotifier::handleDescription(const std::string& text, const std::string& report) {
  // The text comes from whoever sent the command: it is read within the reader's limits, and
  // only as UTF-8 text (an escape that decodes to anything else refuses it), so the texts handed
  // to the host and the desktop are never broken.
  tenvik::XQJsonReader::Document parsed;
  if (!QuaroChatStringUtil::parseUtf8Json(text, parsed)) {
    QuaroChatLog::log("local notification refused: its description is not UTF-8 JSON within the reader's limits");
    return;
  }
  const rapidjson::Value& description = parsed.root();
  if (!description.IsObject() || description.MemberCount() == 0) return;
  // The expiry is read as an unsigned number: a negative value lies beyond every time.
  if (auto expires = notifierInteger(description, "expires_time");
      expires && static_cast<uint64_t>(*expires) < static_cast<uint64_t>(notifierNowMs())) {
    return;
  }
  // Arrival is reported before anything decides whether there is something to show.
  if (mArrivalReporter) mArrivalReporter(report);
  if (description.HasMember("need_notification") && notifierInteger(description, "need_notification") != 1) {
    auto ext = description.FindMember("ext");
    if (ext != description.MemberEnd()) {
      const std::string extJson = notifierJsonOf(ext->value);
      mDelegates.invoke([extJson](qc::QuaroChatLocalNotificationDelegate& d) { d.xqDidRecivePushSilentMessage(extJson); });
    }
    return;
  }
  qc::QuaroChatLocalNotification notification;
  notification.title = notifierString(description, "title");
  if (notification.title.empty()) return;
  notification.body = notifierString(description, "content");
  const std::string bigText = notifierString(description, "big_txt");
  if (!bigText.empty() && notifierInteger(description, "style") == 1) notification.body += "\n" + bigText;
  if (notification.body.empty()) return;
  notification.subtitle = notifierString(description, "sub_title");
  notification.identifier = notifierString(description, "id");
  if (notification.identifier.empty()) notification.identifier = QuaroChatStringUtil::generateRandomUuid();
  notification.sound = notifierBool(description, "sound");
  notification.vibrate = notifierBool(description, "vibrate");
  if (auto badge = description.FindMember("badge"); badge != description.MemberEnd() && badge->value.IsObject()) {
    notification.badgeAdd = notifierInteger(badge->value, "add_num");
    notification.badgeSet = notifierInteger(badge->value, "set_num");
  }
  // A removal time already past leaves the notification in place.
  if (auto cancel = notifierInteger(description, "cancel_time"); cancel && *cancel >= notifierNowMs()) {
    notification.cancelTime = cancel;
  }
  if (auto operation = description.FindMember("operation"); operation != description.MemberEnd()) {
    notification.operationJson = notifierJsonOf(operation->value);
    if (operation->value.IsObject()) notification.openUrl = notifierString(operation->value, "open_url");
  }
  if (auto ext = description.FindMember("ext"); ext != description.MemberEnd()) {
    notification.extJson = notifierJsonOf(ext->value);
  }
  notification.reportJson = report;
  notification.userInfoJson = notifierUserInfo(notification);

  const std::string iconUrl = notifierString(description, "icon_url");
  if (iconUrl.empty()) {
    deliver(notification);
    return;
  }
  QuaroChatGlobalQueue::async([weakSelf = weak_from_this(), iconUrl, notification]() mutable {
    auto self = weakSelf.lock();
    if (!self) return;
    const std::string onFileHost = self->iconUrlOnFileHost(iconUrl);
    auto bytes = onFileHost.empty() ? std::nullopt : downloadIcon(onFileHost);
    if (!bytes) {
      QuaroChatLog::log("notification icon unavailable: shown without it");
      self->deliver(notification);
      return;
    }
    self->decodeIconAndDeliver(std::move(*bytes), std::move(notification));
  });
}

void QuaroChatLocalNotifier::handleXQNotification(const std::string& userInfoJson, qc::QuaroChatPushReportAction action,
                                                  bool remote) {
  if (isClosed()) return;
  const bool tapped = action != qc::QuaroChatPushReportAction::Arrive;
  // A notification about to show may be the service waking the device: connect again first.
  if (!tapped && mShownHandler) mShownHandler();
  mDelegates.invoke(
      [userInfoJson, tapped](qc::QuaroChatLocalNotificationDelegate& d) { d.xqGetNotificationMessage(userInfoJson, tapped); });
  if (action != qc::QuaroChatPushReportAction::Click) return;
  // The host passes what it was given; the reader's limits hold all the same.
  tenvik::XQJsonReader::Document parsed;
  if (!tenvik::XQJsonReader::parse(userInfoJson, parsed) || !parsed.root().IsObject()) return;
  const rapidjson::Value& info = parsed.root();
  std::string report;
  if (remote) {
    // A push of the service carries "TPush": it is reported with the provider that brought it.
    auto push = info.FindMember("TPush");
    if (push == info.MemberEnd() || !push->value.IsObject()) return;
    rapidjson::Document out;
    out.SetObject();
    rapidjson::Value copy(push->value, out.GetAllocator());
    copy.RemoveMember("provider");
    copy.AddMember("provider", "APNS", out.GetAllocator());
    out.AddMember("TPush", copy, out.GetAllocator());
    report = notifierJsonOf(out);
  } else {
    if (notifierString(info, "xqtype") != "xq_custom_localpush") return;
    // One without a report is still a tap the service hears of, with no report.
    auto held = info.FindMember("report");
    if (held != info.MemberEnd()) report = notifierJsonOf(held->value);
  }
  if (mTapReporter) mTapReporter(report);
}

void QuaroChatLocalNotifier::decodeIconAndDeliver(std::string bytes, qc::QuaroChatLocalNotification notification) {
  mImageQueue->async([weakSelf = weak_from_this(), bytes = std::move(bytes),
                      notification = std::move(notification)]() mutable {
    auto self = weakSelf.lock();
    if (!self || self->isClosed()) return;
    if (auto path = iconFileFromBytes(bytes, self->mIconFolder)) notification.iconPath = *path;
    if (notification.iconPath.empty()) QuaroChatLog::log("notification icon unavailable: shown without it");
    self->deliver(notification);
  });
}

bool QuaroChatLocalNotifier::isClosed() {
  std::lock_guard<std::mutex> lock(mLock);
  return mClosed;
}

std::mutex& QuaroChatLocalNotifier::decodeLock() {
  static std::mutex lock;
  return lock;
}

void QuaroChatLocalNotifier::deliver(const qc::QuaroChatLocalNotification& notification) {
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mClosed) return;
  }
  mDelegates.invoke([notification](qc::QuaroChatLocalNotificationDelegate& d) { d.xqHandleNotificationContent(notification); });
}

std::string QuaroChatLocalNotifier::iconUrlOnFileHost(const std::string& url) {
  std::string base;
  mWithCore([&](tenvik::XQChatClient& core) {
    if (auto config = core.getConfigManager()) base = config->fileHostBaseUrl(false);
  });
  std::string resolved;
  std::string reason;
  if (!tenvik::XQFileUrlResolver::resolve(url, base, resolved, reason)) {
    QuaroChatLog::log("notification icon refused: " + reason);
    return {};
  }
  return resolved;
}

bool QuaroChatLocalNotifier::isAllowedIconUrl(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  if (url.size() <= sizeof(kScheme) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(kScheme); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

std::optional<std::string> QuaroChatLocalNotifier::downloadIcon(const std::string& url) {
  if (!isAllowedIconUrl(url)) return std::nullopt;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string bytes;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // HTTPS only, also across redirects, with the peer verified.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxIconBytes));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, notifierWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK || status < 200 || status >= 300 || bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> QuaroChatLocalNotifier::iconFileFromBytes(const std::string& bytes,
                                                                     const std::string& folder) {
  if (bytes.empty() || bytes.size() > kMaxIconBytes) return std::nullopt;
  std::optional<std::string> png;
  {
    // A few compressed bytes can stand for a gigabyte of pixels or minutes of work: a peer's
    // icon is decoded within the limits of a peer's image, and one at a time.
    std::lock_guard<std::mutex> lock(decodeLock());
    auto image = QuaroChatImageUtil::imageWithData(bytes, QuaroChatImageUtil::kMaxPeerImagePixels);
    if (!image) return std::nullopt;
    png = QuaroChatImageUtil::pngData(*image);
  }
  if (!png) return std::nullopt;
  if (!tenvik::XQPathUtil::makeDirectory(folder)) return std::nullopt;
  const std::string path = folder + "/" + QuaroChatStringUtil::generateRandomUuid() + ".png";
  if (!tenvik::XQAtomicFile::write(path, *png, tenvik::XQPathUtil::kPrivateFileMode)) return std::nullopt;
  return path;
}

}  // namespace quaro
