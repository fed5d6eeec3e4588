/*
 * Implements the public text body on top of a core text body, kept as a type-erased shared
 * pointer. A body starts either from text, which creates a new core body, or from an existing core
 * body, which it then shares. Reads and writes go straight through to that core object, so a
 * change made through one holder shows in the others. Codes and translations that come out empty
 * after conversion are left out of the results.
 */
#include "quarochat/QuaroChatTextMessageBody.h"

#include <utility>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQTextMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core body this class stores, back from its type-erased form.
tenvik::XQTextMessageBody* textCoreOf(const std::shared_ptr<void>& core) {
  return static_cast<tenvik::XQTextMessageBody*>(core.get());
}
std::shared_ptr<tenvik::XQTextMessageBody> textCoreShared(const std::shared_ptr<void>& core) {
  return std::static_pointer_cast<tenvik::XQTextMessageBody>(core);
}

}  // namespace

std::shared_ptr<QuaroChatTextMessageBody> QuaroChatTextMessageBody::initWithText(const std::string& text) {
  auto body = std::make_shared<QuaroChatTextMessageBody>();
  body->mCoreBody = std::make_shared<tenvik::XQTextMessageBody>(QuaroChatStringUtil::toStdString(text));
  return body;
}

std::shared_ptr<QuaroChatTextMessageBody> QuaroChatCoreAccess::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQTextMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatTextMessageBody>();
  // A null core body is accepted, and the object returned then answers empty strings, nullopt or
  // 0.
  body->mCoreBody = coreBody;
  return body;
}

std::shared_ptr<void> QuaroChatTextMessageBody::coreBodyHandle() const {
  // The pointer is converted to the base class before its type is erased, because a void pointer
  // has to be cast back to the type it came from. A reader of this handle casts to XQMessageBody,
  // while mCoreBody itself needs XQTextMessageBody.
  return std::static_pointer_cast<tenvik::XQMessageBody>(textCoreShared(mCoreBody));
}

std::string QuaroChatTextMessageBody::text() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(textCoreOf(mCoreBody)->text()) : std::string();
}

std::optional<std::vector<std::string>> QuaroChatTextMessageBody::targetLanguages() const {
  if (!mCoreBody) return std::nullopt;
  const std::vector<std::string> codes = textCoreOf(mCoreBody)->targetLanguages();
  if (codes.empty()) return std::nullopt;
  // The codes come from the sender: one that is not UTF-8 reads as "" and is left out, as in
  // translations().
  std::vector<std::string> languages;
  for (const std::string& code : codes) {
    std::string shown = QuaroChatStringUtil::stdToNSString(code);
    if (!shown.empty()) languages.push_back(std::move(shown));
  }
  // When codes were stored but none could be read, this is an empty list; nullopt is kept for no
  // stored codes or no core body.
  return languages;
}

void QuaroChatTextMessageBody::setTargetLanguages(const std::vector<std::string>& languages) {
  if (!mCoreBody) return;
  std::vector<std::string> codes;
  for (const std::string& code : languages) {
    // An empty code is dropped, so en, an empty string and fr reach the core as en and fr; a list
    // of only empty codes goes on as an empty list.
    if (!code.empty()) codes.push_back(QuaroChatStringUtil::toStdString(code));
  }
  textCoreOf(mCoreBody)->setTargetLanguages(codes);
}

std::optional<std::map<std::string, std::string>> QuaroChatTextMessageBody::translations() const {
  if (!mCoreBody) return std::nullopt;
  const auto stored = textCoreOf(mCoreBody)->getTranslations();
  if (stored.empty()) return std::nullopt;
  std::map<std::string, std::string> result;
  for (const auto& [code, text] : stored) {
    std::string key = QuaroChatStringUtil::stdToNSString(code);
    std::string value = QuaroChatStringUtil::stdToNSString(text);
    // Both halves must be readable: a pair with code fr and an empty text is dropped. Should two
    // codes convert to the same key, emplace keeps the first.
    if (!key.empty() && !value.empty()) result.emplace(std::move(key), std::move(value));
  }
  return result;
}

std::string QuaroChatTextMessageBody::operatorId() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(textCoreOf(mCoreBody)->operatorId()) : std::string();
}

uint64_t QuaroChatTextMessageBody::operatorCount() const {
  return mCoreBody ? textCoreOf(mCoreBody)->operationCount() : 0;
}

uint64_t QuaroChatTextMessageBody::operationTime() const {
  return mCoreBody ? textCoreOf(mCoreBody)->operationTime() : 0;
}

}  // namespace quarochat

namespace quarochat {

std::shared_ptr<tenvik::XQTextMessageBody> QuaroChatCoreAccess::coreBody(const QuaroChatTextMessageBody& body) {
  return textCoreShared(body.mCoreBody);
}


void QuaroChatCoreAccess::setCoreBody(QuaroChatTextMessageBody& body, const std::shared_ptr<tenvik::XQTextMessageBody>& coreBody) {
  body.mCoreBody = coreBody;
}

}  // namespace quarochat
