/*
 * Gives the public API a text body that holds no text of its own, only a shared pointer to a core
 * body. The two factories set that pointer, to a new core body or to one passed in, and the other
 * methods go through it on each call. Without a core body, getters return empty values or 0 and
 * the setter does nothing.
 */
#include "api/QuaroChatTextMessageBody.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQTextMessageBody.h"

namespace quaro {

std::shared_ptr<QuaroChatTextMessageBody> QuaroChatTextMessageBody::initWithText(const std::string& text) {
  auto body = std::make_shared<QuaroChatTextMessageBody>();
  body->mCoreBody = std::make_shared<tenvik::XQTextMessageBody>(QuaroChatStringUtil::toStdString(text));
  return body;
}

// Shares the given core body, so a later setTargetLanguages also shows to its other holders. Null
// is accepted here.
std::shared_ptr<QuaroChatTextMessageBody> QuaroChatTextMessageBody::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQTextMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatTextMessageBody>();
  body->mCoreBody = coreBody;
  return body;
}

std::shared_ptr<tenvik::XQMessageBody> QuaroChatTextMessageBody::getCoreBody() const { return mCoreBody; }

std::string QuaroChatTextMessageBody::text() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->text()) : std::string();
}

std::vector<std::string> QuaroChatTextMessageBody::targetLanguages() const {
  std::vector<std::string> languages;
  if (!mCoreBody) return languages;
  for (const std::string& code : mCoreBody->targetLanguages()) {
    if (!code.empty()) languages.push_back(code);
  }
  return languages;
}

// Hands the core one complete list without the empty codes: {"en", "", "fr"} arrives as {"en",
// "fr"}.
void QuaroChatTextMessageBody::setTargetLanguages(const std::vector<std::string>& languages) {
  if (!mCoreBody) return;
  std::vector<std::string> codes;
  for (const std::string& code : languages) {
    if (!code.empty()) codes.push_back(QuaroChatStringUtil::toStdString(code));
  }
  mCoreBody->setTargetLanguages(codes);
}

std::map<std::string, std::string> QuaroChatTextMessageBody::translations() const {
  std::map<std::string, std::string> result;
  if (!mCoreBody) return result;
  for (const auto& [code, text] : mCoreBody->getTranslations()) {
    std::string key = QuaroChatStringUtil::stdToNSString(code);
    std::string value = QuaroChatStringUtil::stdToNSString(text);
    // Both texts are tested after conversion, and a pair with either side empty is dropped. If two
    // codes convert to the same key, emplace keeps the first.
    if (!key.empty() && !value.empty()) result.emplace(std::move(key), std::move(value));
  }
  return result;
}

std::string QuaroChatTextMessageBody::operatorId() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->operatorId()) : std::string();
}

uint64_t QuaroChatTextMessageBody::operatorCount() const {
  return mCoreBody ? mCoreBody->operationCount() : 0;
}

uint64_t QuaroChatTextMessageBody::operationTime() const {
  return mCoreBody ? mCoreBody->operationTime() : 0;
}

}  // namespace quaro
