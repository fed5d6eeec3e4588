/*
 * Turns a text body into JSON members and back. Writing leaves out empty lists, and the edit
 * record when there is no operator id. Reading sets a field only when the reader finds its member,
 * so decoding into a body that is already filled keeps the other values. Neither direction depends
 * on the local flag.
 */
#include "src/message/XQTextMessageBodyPrivate.h"

#include <map>
#include <string>
#include <vector>

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "src/message/XQTextMessageBody.h"

namespace tenvik {
namespace {

// Keys of the text form that no other text shares.
constexpr char kTranslationCode[] = "code";
constexpr char kTranslationText[] = "text";
constexpr char kEdit[] = "edit_msg";
constexpr char kEditCount[] = "count";
constexpr char kEditOperator[] = "operator";
constexpr char kEditTime[] = "edit_time";

}  // namespace

void XQTextMessageBodyPrivate::encodeBody(XQJsonWriter& writer, bool /*local*/) {
  writer.Key(ATTR_TYPE);
  writer.String(ATTR_TYPE_TXT);
  writer.Key(ATTR_MSG);
  writeJsonString(writer, mBody->text());
  const std::vector<std::string> languages = mBody->targetLanguages();
  if (!languages.empty()) {
    writer.Key(ATTR_TARGETLANGUAGES);
    writer.StartArray();
    for (const std::string& language : languages) writeJsonString(writer, language);
    writer.EndArray();
  }
  const std::map<std::string, std::string> translations = mBody->getTranslations();
  if (!translations.empty()) {
    writer.Key(ATTR_TRANSLATIONS);
    writer.StartArray();
    // The map is sorted by code, so the order of the target languages is not kept here: languages
    // "fr", "de", both translated, are written as "de", "fr", and decoding then sets the target
    // languages to "de", "fr".
    for (const auto& [code, text] : translations) {
      writer.StartObject();
      writer.Key(kTranslationCode);
      writeJsonString(writer, code);
      writer.Key(kTranslationText);
      writeJsonString(writer, text);
      writer.EndObject();
    }
    writer.EndArray();
  }
  const std::string editor = mBody->operatorId();
  // The operator id decides whether the edit record is written: with an empty one, a count or time
  // set on the body does not reach the JSON.
  if (!editor.empty()) {
    writer.Key(kEdit);
    writer.StartObject();
    writer.Key(kEditCount);
    writer.Uint64(mBody->operationCount());
    writer.Key(kEditOperator);
    writeJsonString(writer, editor);
    writer.Key(kEditTime);
    writer.Uint64(mBody->operationTime());
    writer.EndObject();
  }
}

void XQTextMessageBodyPrivate::decodeObject(const rapidjson::Value& object, bool /*local*/) {
  std::string text;
  if (XQJsonReader::getString(object, ATTR_MSG, text)) mBody->setText(text);

  if (const rapidjson::Value* edit = XQJsonReader::objectMember(object, kEdit)) {
    // Has no value until a getter returns true, so it is used only behind that check.
    uint64_t number;
    if (XQJsonReader::getUint64(*edit, kEditCount, number)) mBody->setOperationCount(number);
    if (XQJsonReader::getString(*edit, kEditOperator, text)) mBody->setOperatorId(text);
    if (XQJsonReader::getUint64(*edit, kEditTime, number)) mBody->setOperationTime(number);
  }

  // The translations name the target languages themselves: when they are there, a
  // "targetLanguages" member is not looked at, even if no translation could be taken.
  if (const rapidjson::Value* translations = XQJsonReader::arrayMember(object, ATTR_TRANSLATIONS)) {
    std::map<std::string, std::string> byCode;
    std::vector<std::string> codes;
    std::string code;
    for (const rapidjson::Value& element : translations->GetArray()) {
      // An element needs both strings to count; one with a code but no text adds neither a
      // language nor a translation.
      if (XQJsonReader::getString(element, kTranslationCode, code) &&
          XQJsonReader::getString(element, kTranslationText, text)) {
        byCode[code] = text;
        // A code that comes twice is listed twice here, while the map keeps only its last text.
        codes.push_back(code);
      }
    }
    if (!codes.empty()) {
      mBody->setTargetLanguages(codes);
      mBody->setTranslations(byCode);
    }
    return;
  }
  if (const rapidjson::Value* languages = XQJsonReader::arrayMember(object, ATTR_TARGETLANGUAGES)) {
    std::vector<std::string> codes;
    for (const rapidjson::Value& element : languages->GetArray()) {
      if (element.IsString()) codes.push_back(XQJsonReader::text(element));
    }
    // An empty array, or one without strings, leaves the earlier languages in place instead of
    // clearing them.
    if (!codes.empty()) mBody->setTargetLanguages(codes);
  }
}

}  // namespace tenvik
