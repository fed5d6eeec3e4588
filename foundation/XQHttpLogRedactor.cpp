#include "foundation/XQHttpLogRedactor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/XQJsonReader.h"
#include "foundation/XQJsonWriter.h"

namespace tenvik {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Writes |value| with the value of every sensitive member replaced by the mask. The parser caps
// the nesting, so the recursion stays shallow.
void writeMasked(const rapidjson::Value& value, XQJsonWriter& writer) {
  if (value.IsObject()) {
    writer.StartObject();
    for (const auto& member : value.GetObject()) {
      const std::string name = XQJsonReader::text(member.name);
      writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
      if (XQHttpLogRedactor::isSensitiveName(name)) {
        writer.String(XQHttpLogRedactor::kMask);
      } else {
        writeMasked(member.value, writer);
      }
    }
    writer.EndObject();
  } else if (value.IsArray()) {
    writer.StartArray();
    for (const auto& element : value.GetArray()) writeMasked(element, writer);
    writer.EndArray();
  } else {
    value.Accept(writer);
  }
}

// An app key value ("org#app", in a query "org%23app") with up to 4 characters masked on each
// side of its separator, as the log file masks app keys; a value without separator stays.
std::string maskAppKeyValue(std::string value) {
  size_t separator = value.find("%23");
  size_t separatorLength = 3;
  if (separator == std::string::npos) {
    separator = value.find('#');
    separatorLength = 1;
  }
  if (separator == std::string::npos) return value;
  const size_t after = separator + separatorLength;
  const size_t tail = std::min<size_t>(4, value.size() - after);
  const size_t head = std::min<size_t>(4, separator);
  value.replace(after, tail, tail, '*');
  value.replace(separator - head, head, head, '*');
  return value;
}

bool isAppKeyName(const std::string& name) {
  const std::string low = lower(name);
  return low == "app_key" || low == "appkey";
}

// |field| ("name=value") with its value masked when the name speaks of a credential, and an app
// key's value partly masked. A field may hold line breaks: each line that starts a "name=value"
// is looked at too, and a credential masks everything after its '=' up to the field's end.
std::string maskField(std::string field) {
  size_t line = 0;
  while (line < field.size()) {
    size_t lineEnd = field.find_first_of("\r\n", line);
    if (lineEnd == std::string::npos) lineEnd = field.size();
    const size_t equals = field.find('=', line);
    if (equals != std::string::npos && equals < lineEnd) {
      const std::string name = field.substr(line, equals - line);
      if (XQHttpLogRedactor::isSensitiveName(name)) {
        return field.substr(0, equals + 1) + XQHttpLogRedactor::kMask;
      }
      if (isAppKeyName(name)) {
        // The line holds other "name:" texts after the URL, so the log file's own masking, which
        // masks a query's app key on a line of its own, does not reach it here.
        const size_t valueLength = lineEnd - equals - 1;
        field.replace(equals + 1, valueLength, maskAppKeyValue(field.substr(equals + 1, valueLength)));
      }
    }
    line = field.find_first_not_of("\r\n", lineEnd);
    if (line == std::string::npos) break;
  }
  return field;
}

// Masks the values of the sensitive fields of "name=value" pairs joined by '&'.
std::string maskFields(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string field = maskField(text.substr(at, end - at));
    out += field;
    if (end == text.size()) break;
    out += '&';
    at = end + 1;
  }
  return out;
}

// |text| written back compactly with its credential members masked; none when it is not JSON.
std::optional<std::string> maskedJson(const std::string& text) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(text, document)) return std::nullopt;
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  writeMasked(document.root(), writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

bool XQHttpLogRedactor::isSensitiveName(const std::string& name) {
  static const std::array<const char*, 6> kWords = {"authorization", "token", "password", "passwd", "secret",
                                                    "credential"};
  const std::string low = lower(name);
  return std::any_of(kWords.begin(), kWords.end(), [&](const char* word) { return low.find(word) != std::string::npos; });
}

std::string XQHttpLogRedactor::headerValue(const std::string& name, const std::string& value) {
  return isSensitiveName(name) ? kMask : value;
}

std::string XQHttpLogRedactor::headers(const std::map<std::string, std::string>& headers) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  for (const auto& [name, value] : headers) {
    writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    const std::string shown = headerValue(name, value);
    writer.String(shown.c_str(), static_cast<rapidjson::SizeType>(shown.size()));
  }
  writer.EndObject();
  return buffer.GetString();
}

std::string XQHttpLogRedactor::body(const std::string& body) {
  if (std::optional<std::string> json = maskedJson(body)) return *json;
  // Any other text is masked as form fields, whatever else it holds: a brace or a line break in
  // a field must not let the other fields through. Masking can close a broken JSON text (a
  // masked value drops its rest up to the next '&'); such a result is masked once more as JSON,
  // so that masking a masked text changes nothing.
  std::string fields = maskFields(body);
  if (std::optional<std::string> json = maskedJson(fields)) return *json;
  return fields;
}

std::string XQHttpLogRedactor::url(const std::string& url) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  const size_t fragment = url.find('#', query);
  const size_t end = fragment == std::string::npos ? url.size() : fragment;
  return url.substr(0, query + 1) + maskFields(url.substr(query + 1, end - query - 1)) + url.substr(end);
}

}  // namespace tenvik
