// Translation of message text, the list of languages the translation service offers, and
// reports of messages to the service's moderation: blocking REST calls on the caller's thread.
#include <chrono>
#include <map>
#include <string>
#include <vector>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQJsonWriter.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/chat/XQChatManager.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

namespace {

using TranslationWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// One request of the shared translation loop: at most two attempts, a second one only after a
// 401 (with a renewed token) or a lost connection (-3, -6). No attempt goes out, and no answer is
// read, once |login| (kept before the URL and the first token were read) has ended: |ended| gets
// 205 then.
long translationExchange(XQConfigManager& config, const XQLoginUserCheck& login, const std::string& url,
                         const std::string& method, const XQMap<std::string, XQAttributeValue>& body,
                         const char* step, const std::shared_ptr<XQRequestReport>& report, std::string& response,
                         bool& secondFailed, XQError& ended) {
  XQVector<std::string> headers;
  headers.push_back("Authorization:" + config.restToken(false));
  headers.push_back("Content-Type: application/json");
  long status = 0;
  // True only when the second attempt itself ended in 401, -3 or -6. After 401 then 200 it stays
  // false; after 401 then -3 it is true and the caller sees -3, the last status.
  secondFailed = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    response.clear();
    if (login.changed(ended, step)) return 0;
    XQHttpRequest request(url, headers, body, 10);
    status = request.performWithMethod(response, method);
    // Each attempt is recorded before the login is checked again, so one whose answer is then
    // discarded still appears in the report.
    if (report) {
      report->requestCollectRestEvent(step, attempt, request.httpTimeSpent(), static_cast<int>(status),
                                      request.getErrorDesc(), url, request.httpMethod());
    }
    // The answer of a login that has ended is not read.
    if (login.changed(ended, step)) return 0;
    if (attempt == 2) {
      secondFailed = status == 401 || status == -3 || status == -6;
      break;
    }
    if (status == 401) {
      // The headers are rebuilt from nothing, since adding the renewed token to the old list would
      // send two Authorization headers.
      headers.clear();
      headers.push_back("Content-Type: application/json");
      headers.push_back("Authorization:" + config.restToken(true, report));
      continue;
    }
    // A lost connection is retried with the same URL and token; other statuses, success included,
    // end the loop at once.
    if (status == -3 || status == -6) continue;
    break;
  }
  return status;
}

// Writes the members describing |body| into an object the caller has already opened and will
// close. The type comes first; when the body is not of the class its type promises, the members
// that need that class are left out. Types without a case write nothing.
void translationWriteBodyMembers(TranslationWriter& writer, const std::shared_ptr<XQMessageBody>& body) {
  auto file = std::dynamic_pointer_cast<XQFileMessageBody>(body);
  // The length is passed explicitly, so a value with an embedded zero byte is written whole.
  auto string = [&writer](const char* key, const std::string& value) {
    writer.Key(key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  // Dereferences |file| unchecked: each case has to test it before calling this.
  auto fileMembers = [&] {
    string("filename", file->displayName());
    string("secret", file->secretKey());
    string("url", file->remotePath());
  };
  switch (body->type()) {
    case XQMessageBody::TEXT:
      string("type", "txt");
      if (auto text = std::dynamic_pointer_cast<XQTextMessageBody>(body)) string("msg", text->text());
      break;
    case XQMessageBody::IMAGE: {
      string("type", "img");
      if (!file) break;
      fileMembers();
      writer.Key("fileLength");
      writer.Int64(file->fileLength());
      if (auto image = std::dynamic_pointer_cast<XQImageMessageBody>(body)) {
        writer.Key("size");
        writer.StartObject();
        writer.Key("width");
        writeJsonDouble(writer, image->size().width);
        writer.Key("height");
        writeJsonDouble(writer, image->size().height);
        writer.EndObject();
      }
      break;
    }
    case XQMessageBody::VIDEO: {
      string("type", "video");
      auto video = std::dynamic_pointer_cast<XQVideoMessageBody>(body);
      // Needs both views of the body, because the thumbnail, duration and size come from the video
      // class and the rest from the file class.
      if (!file || !video) break;
      fileMembers();
      string("thumbSecret", video->thumbnailSecretKey());
      string("thumb", video->thumbnailRemotePath());
      writer.Key("fileLength");
      writer.Int64(file->fileLength());
      writer.Key("length");
      writer.Int(video->duration());
      writer.Key("size");
      writer.StartObject();
      writer.Key("width");
      writeJsonDouble(writer, video->size().width);
      writer.Key("height");
      writeJsonDouble(writer, video->size().height);
      writer.EndObject();
      break;
    }
    case XQMessageBody::VOICE: {
      string("type", "audio");
      if (!file) break;
      fileMembers();
      writer.Key("fileLength");
      writer.Int64(file->fileLength());
      if (auto voice = std::dynamic_pointer_cast<XQVoiceMessageBody>(body)) {
        writer.Key("length");
        writer.Int(voice->duration());
      }
      break;
    }
    case XQMessageBody::FILE:
      string("type", "file");
      if (!file) break;
      fileMembers();
      writer.Key("fileLength");
      writer.Int64(file->fileLength());
      break;
    default:
      break;
  }
}

}  // namespace

// Translates |text| into all |languages| with one request and fills |translations| by language.
// The returned error is never null; code 0 means the answer was a JSON array, not that every
// requested language is in it.
std::shared_ptr<XQError> XQChatManager::translateText(const std::string& text,
                                                      const std::vector<std::string>& languages,
                                                      std::map<std::string, std::string>& translations,
                                                      const std::shared_ptr<XQRequestReport>& report) {
  translations.clear();
  auto result = std::make_shared<XQError>(0);
  // No target language means nothing to do, which counts as success with an empty map and no
  // request.
  if (languages.empty() || !mConfigManager) return result;
  // Kept before the URL and token are read, so a login that changes while they are being read is
  // noticed before the first attempt.
  const XQLoginUserCheck login(mConfigManager);
  const std::string url = mConfigManager->restBaseUrl(true, false) + "/users/" +
                          XQStringUtil::urlPathSegment(mConfigManager->userName()) + "/translate";
  XQMap<std::string, XQAttributeValue> body;
  body.insert_or_assign("to", XQAttributeValue(languages));
  body.insert_or_assign("text", XQAttributeValue(text));
  std::string response;
  bool secondFailed = false;
  XQError ended;
  const long status = translationExchange(*mConfigManager, login, url, "POST", body, "Rest_TranslateText", report,
                                          response, secondFailed, ended);
  // Checked before the status, which is 0 for an ended login and would otherwise be reported as
  // the general error 1.
  if (ended.mErrorCode != 0) {
    result->setErrorCode(ended.mErrorCode);
    return result;
  }
  // Remains for each status not matched below and for an answer that cannot be read.
  int code = 1;
  if (XQHttpRequest::isSuccessStatus(status)) {
    rapidjson::Document document;
    if (!XQJsonReader::parse(response, document) || !document.IsArray()) {
      XQLog::error() << "translate text error: parse response error";
      code = 1;
    } else {
      // An answer [{"translations":[{"to":"de","text":"Hallo"}]}] gives translations["de"] =
      // "Hallo". Malformed entries are skipped without failing the rest, and a language that comes
      // twice keeps its last text.
      code = 0;
      for (const auto& element : document.GetArray()) {
        if (!element.IsObject()) continue;
        auto list = element.FindMember("translations");
        if (list == element.MemberEnd() || !list->value.IsArray()) continue;
        for (const auto& item : list->value.GetArray()) {
          if (!item.IsObject()) continue;
          auto to = item.FindMember("to");
          auto translated = item.FindMember("text");
          if (to == item.MemberEnd() || translated == item.MemberEnd() || !to->value.IsString() ||
              !translated->value.IsString()) {
            continue;
          }
          translations[XQJsonReader::text(to->value)] = XQJsonReader::text(translated->value);
        }
      }
    }
  } else if (status == 401 && secondFailed) {
    // After 401 on both attempts the renewed token was refused as well, so this is an
    // authentication failure and not a stale token.
    code = 202;
  } else if ((status == -3 || status == -6) && secondFailed) {
    code = 300;
  } else if (status == 400) {
    code = 1110;
  } else if (status == 403) {
    code = 1111;
  } else if (status == 429) {
    code = 1112;
  } else if (status == 500) {
    code = 1113;
  }
  result->setErrorCode(code);
  return result;
}

// Translates each text body into the target languages it already carries and stores the result on
// the body only, not in the database. False means a translation failed; a null message, or one
// with nothing to translate, gives true.
bool XQChatManager::translateTextMessage(const std::shared_ptr<XQMessage>& message,
                                         const std::shared_ptr<XQRequestReport>& report) {
  if (!message) return true;
  for (const auto& body : message->bodies()) {
    auto text = std::dynamic_pointer_cast<XQTextMessageBody>(body);
    if (!text || text->targetLanguages().empty()) continue;
    std::map<std::string, std::string> translations;
    auto error = translateText(text->text(), text->targetLanguages(), translations, report);
    // The first failure stops the loop; bodies translated before it keep their new translations.
    if (error->mErrorCode != 0) {
      XQLog::error() << "translate return error:" << error->mErrorCode;
      return false;
    }
    text->setTranslations(translations);
  }
  return true;
}

// Translates a message of text bodies on request and writes the result to its row. Unlike
// translateTextMessage, it sets the target languages itself, and it accepts no body of another
// type. A null or empty message succeeds without a request or a report.
std::shared_ptr<XQError> XQChatManager::translateMessage(std::shared_ptr<XQMessage> message,
                                                         const std::vector<std::string>& languages) {
  auto answer = std::make_shared<XQError>(0);
  if (!message || message->bodies().empty()) return answer;
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_TRANSLATEMESSAGE);
  const auto start = std::chrono::steady_clock::now();
  const XQLoginUserCheck login(mConfigManager);
  // What each text body held before: a translation the store refuses to write is taken back, so
  // the message shows what its row holds.
  struct TextBefore {
    std::shared_ptr<XQTextMessageBody> body;
    std::vector<std::string> languages;
    std::map<std::string, std::string> translations;
  };
  std::vector<TextBefore> before;
  for (const auto& body : message->bodies()) {
    auto text = std::dynamic_pointer_cast<XQTextMessageBody>(body);
    if (!text || body->type() != XQMessageBody::TEXT) {
      XQLog::error() << "translate error:not text message";
      answer->setErrorCode(1);
      return answer;
    }
    // Copied before the body is changed, since the next line already overwrites its languages.
    before.push_back({text, text->targetLanguages(), text->getTranslations()});
    text->setTargetLanguages(languages);
    std::map<std::string, std::string> translations;
    answer = translateText(text->text(), languages, translations, report);
    // A translation answered after its login ended is not written: the store open now is the
    // next user's, whose message may carry the same id.
    if (login.changed(*answer, "translateMessage")) break;
    if (answer->mErrorCode == 0) text->setTranslations(translations);
  }
  // A failed update counts as an error only when the row exists. A message that was never stored
  // has no row to disagree with, so its translation stays in memory and the call succeeds.
  if (answer->mErrorCode == 0 && mDatabase && !mDatabase->updateMessage(message) &&
      mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread())) {
    // Both languages and translations go back, so the body does not claim targets for which its
    // row holds no text.
    for (const auto& text : before) {
      text.body->setTargetLanguages(text.languages);
      text.body->setTranslations(text.translations);
    }
    answer = storeFailure("the translation could not be stored");
    XQLog::error() << "translateMessage: " << message->msgId() << ": " << answer->mDescription;
  }
  // Covers the whole operation with all its requests, whereas the exchange has recorded each
  // attempt separately in the same report.
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), answer->mErrorCode, answer->mDescription);
  return answer;
}

// Appends one tuple of code, name and native name for each language offered, after whatever
// |languages| already holds. It shares the retry and login rules of translateText through
// translationExchange, but maps the statuses to its own codes: 403 gives 303 here and 1111 there.
std::shared_ptr<XQError> XQChatManager::fetchSupportLanguages(
    std::vector<std::tuple<std::string, std::string, std::string>>& languages) {
  auto result = std::make_shared<XQError>(0);
  if (!mConfigManager) {
    result->setErrorCode(1);
    return result;
  }
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::ROSTER_PRESENCE_FETCHSTATUS);
  const auto start = std::chrono::steady_clock::now();
  const XQLoginUserCheck login(mConfigManager);
  const std::string url = mConfigManager->restBaseUrl(true, false) + "/users/" +
                          XQStringUtil::urlPathSegment(mConfigManager->userName()) + "/translate/support/language";
  std::string response;
  bool secondFailed = false;
  XQError ended;
  const long status = translationExchange(*mConfigManager, login, url, "GET", XQMap<std::string, XQAttributeValue>(),
                                          "Rest_FetchSupportLanguages", report, response, secondFailed, ended);
  int code = 1;
  // An ended login takes precedence over the status, and it still passes through the report at the
  // end.
  if (ended.mErrorCode != 0) {
    code = ended.mErrorCode;
  } else if (XQHttpRequest::isSuccessStatus(status)) {
    rapidjson::Document document;
    if (!XQJsonReader::parse(response, document) || !document.IsArray()) {
      XQLog::error() << "fetchSupportLanguages error: parse response error";
    } else {
      code = 0;
      for (const auto& element : document.GetArray()) {
        if (!element.IsObject()) continue;
        auto codeMember = element.FindMember("code");
        auto name = element.FindMember("name");
        auto native = element.FindMember("nativeName");
        // An entry needs all three members as strings; one without a native name, for example, is
        // left out while the others are kept.
        if (codeMember == element.MemberEnd() || name == element.MemberEnd() || native == element.MemberEnd() ||
            !codeMember->value.IsString() || !name->value.IsString() || !native->value.IsString()) {
          continue;
        }
        languages.emplace_back(XQJsonReader::text(codeMember->value), XQJsonReader::text(name->value),
                               XQJsonReader::text(native->value));
      }
    }
  } else if (status == 401 && secondFailed) {
    code = 202;
  } else if ((status == -3 || status == -6) && secondFailed) {
    // Reached only when the second attempt lost its connection too.
    code = 300;
  } else if (status == 403) {
    code = 303;
  } else if (status == 404) {
    code = 204;
  }
  result->setErrorCode(code);
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), result->mErrorCode, result->mDescription);
  return result;
}

// Reports a message that getMessage finds, described by its first body, and gives the outcome
// through |error|, which is set to 0 on success. The JSON is built once and sent at most twice,
// with a renewed token or another host the second time where the first status calls for it.
void XQChatManager::reportMessage(const std::string& messageId, const std::string& tag, const std::string& reason,
                                  XQError& error) {
  if (loginState() != XQSessionLoginStateInterface::LOGGED_IN || !mConfigManager) {
    error.setErrorCode(201);
    return;
  }
  if (messageId.empty()) {
    error.setErrorCode(500, "message id is invalid");
    return;
  }
  auto message = getMessage(messageId);
  if (!message) {
    error.setErrorCode(500, "message id is invalid");
    return;
  }
  // A copy of the list, which must outlive |first| below, a reference into it.
  const auto bodies = message->bodies();
  if (bodies.empty() || !bodies.front()) {
    error.setErrorCode(500);
    return;
  }
  const auto& first = bodies.front();
  const int kind = first->type();
  // These kinds are refused before anything is sent.
  if (kind == XQMessageBody::LOCATION || kind == XQMessageBody::COMMAND || kind == XQMessageBody::CUSTOM) {
    XQLog::error() << "reportMessage type error";
    error.setErrorCode(501);
    return;
  }
  rapidjson::StringBuffer buffer;
  TranslationWriter writer(buffer);
  auto string = [&writer](const char* key, const std::string& value) {
    writer.Key(key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  // The report is filed for the user it began with, on every host and attempt, and none goes out
  // once that login has ended.
  const XQLoginUserCheck login(mConfigManager);
  // Read after the login check was set up: should the login end in between, the first attempt is
  // stopped, so a report never goes out under a mix of two users.
  const std::string user = loginUser();
  writer.StartObject();
  string("username", user);
  writer.Key("msg");
  writer.StartObject();
  string("msgId", message->msgId());
  // For a combine message the msg object carries its id alone.
  if (kind != XQMessageBody::COMBINE) translationWriteBodyMembers(writer, first);
  writer.EndObject();
  const int chatType = message->chatType();
  // Whatever is neither single nor group goes out as a chat room: a group message gives
  // "chatgroups", with its conversation id as the target.
  string("targetType", chatType == XQMessage::SINGLE ? "users" : chatType == XQMessage::GROUP ? "chatgroups" : "chatrooms");
  string("targetId", message->conversationId());
  string("reportType", tag);
  string("reportReason", reason);
  string("reportedUsername", message->from());
  writer.EndObject();
  // Stopping at the first zero byte loses nothing, since the JSON writer escapes control
  // characters inside strings.
  const std::string bodyText = buffer.GetString();

  // Kept apart from the host, so the second attempt can put the same path behind the backup
  // address.
  const std::string path = "/user/" + XQStringUtil::urlPathSegment(user) + "/moderation/report/message";
  std::string url = mConfigManager->restBaseUrl(true, false) + path;
  XQVector<std::string> headers;
  headers.push_back("Authorization:" + mConfigManager->restToken(false));
  headers.push_back("Content-Type: application/json");
  int code = 300;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Runs before each attempt, so a login that ends after a failed first attempt stops the
    // second.
    if (login.changed(error, "reportMessage")) return;
    XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), 10);
    request.setBodyText(bodyText);
    std::string response;
    const long status = request.performWithMethod(response, "POST");
    if (XQHttpRequest::isSuccessStatus(status)) {
      code = 0;
      break;
    }
    if (status == 401) {
      // Stands only if the second attempt fails with 401 too: 401 then 200 ends with 0, and 401
      // then 500 ends with 300, because the last status decides.
      code = 202;
      headers.clear();
      headers.push_back("Content-Type: application/json");
      headers.push_back("Authorization:" + mConfigManager->restToken(true));
      continue;
    }
    if (status == 403) {
      // Tried once more with the same host and token; a second 403 leaves 505 as the result.
      code = 505;
      continue;
    }
    if (status == 400 || status == 404 || status == 429) {
      // These answers are final, so no second attempt follows: 400 gives 205, 404 gives 103 and
      // 429 gives 4.
      code = status == 400 ? 205 : status == 404 ? 103 : 4;
      break;
    }
    // Any other failure, such as a 500 or a lost connection, moves the next attempt to the backup
    // host. Without one the loop ends here with 300.
    code = 300;
    const std::string backup = mConfigManager->restBaseUrl(true, true);
    if (backup.empty()) break;
    url = backup + path;
  }
  error.setErrorCode(code);
}

}  // namespace tenvik
