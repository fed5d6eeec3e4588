/*
 * Turns the text of a settings file into typed settings, and a settings map back into text.
 * decode() walks the members of the root object once and sorts each into the settings, the refused
 * ones or, for an array without strings, neither. encode() builds every key and value separately
 * through compactJson(), so a value that fails halfway leaves no broken piece in the file text.
 */
#include "src/config/XQConfigFileCodec.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>

#include "foundation/XQJsonReader.h"

namespace tenvik {

namespace {

// The setting a JSON number stands for, or none for an integer beyond int64.
bool numberSetting(const rapidjson::Value& value, XQAttributeValue& setting) {
  // The order matters: IsInt64() is also true for small integers, so int32 is tested first. 5
  // becomes an int, 3000000000 a long long, and 9223372036854775808, one past int64, is refused.
  if (value.IsInt()) {
    setting.setValue(value.GetInt());
  } else if (value.IsDouble()) {
    // Written with a fraction or an exponent, or too large for 64 bits.
    setting.setValue(value.GetDouble());
  } else if (value.IsInt64()) {
    setting.setValue(static_cast<long long>(value.GetInt64()));
  } else {
    return false;
  }
  return true;
}

// The JSON text of one value, or empty when |write| leaves nothing valid behind.
std::string compactJson(const std::function<bool(XQJsonWriter&)>& write) {
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  if (!write(writer) || !writer.IsComplete()) {
    return {};
  }
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

bool XQConfigFileCodec::decode(const std::string& text, Decoded& decoded) {
  rapidjson::Document document;
  // |decoded| is still untouched when this returns false.
  if (!XQJsonReader::parse(text, document) || !document.IsObject()) {
    return false;
  }
  for (const auto& member : document.GetObject()) {
    const std::string key(member.name.GetString(), member.name.GetStringLength());
    const rapidjson::Value& value = member.value;
    XQAttributeValue setting;
    if (value.IsString()) {
      setting.setValue(std::string(value.GetString(), value.GetStringLength()));
    } else if (value.IsBool()) {
      setting.setValue(value.GetBool());
    } else if (value.IsNumber()) {
      if (!numberSetting(value, setting)) {
        decoded.refused.emplace_back(key, kJsonNumber);
        continue;
      }
    } else if (value.IsArray()) {
      std::vector<std::string> texts;
      for (const auto& element : value.GetArray()) {
        if (element.IsString()) {
          texts.emplace_back(element.GetString(), element.GetStringLength());
        }
      }
      if (texts.empty()) {
        continue;
      }
      setting.setValue(texts);
    } else {
      decoded.refused.emplace_back(key, static_cast<int>(value.GetType()));
      continue;
    }
    // A key that occurs twice in the file is listed twice, in file order.
    decoded.members.emplace_back(key, std::move(setting));
  }
  return true;
}

std::string XQConfigFileCodec::encode(const ConfigMap& map, std::vector<std::string>* unwritable) {
  std::string text = "{";
  bool first = true;
  map.runLocked([&] {
    for (const auto& [key, value] : map) {
      // A null pointer counts as unwritable, like a value whose write() fails.
      const std::string valueJson =
          value ? compactJson([&](XQJsonWriter& writer) { return value->write(&writer); }) : std::string();
      if (valueJson.empty()) {
        if (unwritable != nullptr) unwritable->push_back(key);
        continue;
      }
      const std::string keyJson = compactJson([&](XQJsonWriter& writer) {
        return writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      });
      text += first ? "\n    " : ",\n    ";
      text += keyJson + ":" + valueJson;
      // Cleared only once a member is written, so skipped values before it leave no stray comma.
      first = false;
    }
  });
  text += first ? "}" : "\n}";
  return text;
}

}  // namespace tenvik
