/*
 * Turns a command body into JSON members and back. The action is a plain string member, while the
 * parameters go through two static helpers that the custom body's codec shares. Decoding changes
 * only the fields whose members could be read, so the others keep their earlier values.
 */
#include "src/message/XQCmdMessageBodyPrivate.h"

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "src/message/XQCmdMessageBody.h"

namespace tenvik {

void XQCmdMessageBodyPrivate::encodePairs(XQJsonWriter& writer, const char* key,
                                          const Pairs& pairs) {
  // One copy serves both the empty test and the loop, so they see the same pairs.
  const auto list = pairs.copy();
  if (list.empty()) {
    return;
  }
  writer.Key(key);
  writer.StartArray();
  for (const auto& [name, value] : list) {
    writer.StartObject();
    writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    writeJsonString(writer, value);
    writer.EndObject();
  }
  writer.EndArray();
}

bool XQCmdMessageBodyPrivate::decodePairs(const rapidjson::Value& object, const char* key,
                                          Pairs& pairs) {
  const rapidjson::Value* array = XQJsonReader::arrayMember(object, key);
  // An array whose elements all prove unusable still passes here and yields an empty list that
  // replaces the old one.
  if (array == nullptr || array->Empty()) {
    return false;
  }
  Pairs::Container read;
  for (const rapidjson::Value& element : array->GetArray()) {
    if (!element.IsObject()) {
      continue;
    }
    // For example, [{"a":"1","b":"2"},{"c":3}] gives (a,1) and (b,2); the number is skipped.
    for (const auto& member : element.GetObject()) {
      if (member.value.IsString()) {
        read.emplace_back(XQJsonReader::text(member.name), XQJsonReader::text(member.value));
      }
    }
  }
  pairs = Pairs(read);
  return true;
}

// The deliver-online-only flag is not part of the form.
void XQCmdMessageBodyPrivate::encodeBody(XQJsonWriter& writer, bool /*local*/) {
  writer.Key(ATTR_TYPE);
  writer.String(ATTR_TYPE_COMMAND);
  writer.Key(ATTR_ACTION);
  writeJsonString(writer, mBody->action());
  encodePairs(writer, ATTR_PARAMS, mBody->params());
}

void XQCmdMessageBodyPrivate::decodeObject(const rapidjson::Value& object, bool /*local*/) {
  std::string action;
  if (XQJsonReader::getString(object, ATTR_ACTION, action)) mBody->setAction(action);
  Pairs params;
  if (decodePairs(object, ATTR_PARAMS, params)) mBody->setParams(params);
}

}  // namespace tenvik
