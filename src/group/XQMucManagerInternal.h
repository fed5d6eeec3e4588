#pragma once
// Small helpers shared by the source files of XQMucManager; not used elsewhere.
#include <functional>
#include <string>

#include <rapidjson/document.h>

#include "foundation/XQError.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"

namespace tenvik::mucrest {

// The log line "<name>:: retCode: <status>" of the operation |name|.
inline std::function<std::string(long)> retCodeLine(const std::string& name) {
  return [name](long status) { return name + ":: retCode: " + std::to_string(status); };
}

// Logs a reply that |reader| could not use and returns 303.
inline int refuse(const char* reader, const std::string& response) {
  XQLog::info() << reader << ":: response: " << response;
  return XQError::SERVER_UNKNOWN_ERROR;
}

// The member |key| of |value| when |value| is an object holding it as true or false.
inline bool getBool(const rapidjson::Value& value, const char* key, bool& out) {
  const rapidjson::Value* member = XQJsonReader::member(value, key);
  if (member == nullptr || !member->IsBool()) return false;
  out = member->GetBool();
  return true;
}

// Whether |value| is an object holding |key| as the boolean true.
inline bool isTrue(const rapidjson::Value& value, const char* key) {
  bool flag = false;
  return getBool(value, key, flag) && flag;
}

// The object member "data" of the parsed |document|, or null.
inline const rapidjson::Value* dataObject(const XQJsonReader::Document& document) {
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  return data != nullptr && data->IsObject() ? data : nullptr;
}

// The array member "data" of the parsed |document|, or null.
inline const rapidjson::Value* dataArray(const XQJsonReader::Document& document) {
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  return data != nullptr && data->IsArray() ? data : nullptr;
}

}  // namespace tenvik::mucrest
