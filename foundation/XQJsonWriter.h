#pragma once
// The JSON writer every JSON text of the data model is built with: compact UTF-8 text into a
// string buffer. Attribute values, the message's private part and the body codecs write into it.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <string>

namespace tenvik {

using XQJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes |text| whole (zero bytes included, as \u0000) as one JSON string on |writer|.
inline void writeJsonString(XQJsonWriter& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Writes |value| as one JSON number on |writer|, in the shortest form that reads back to the
// same double and always with a decimal point or an exponent (640 as 640.0). JSON has no
// number for NaN or an infinity, and the writer would leave the member without a value, so
// such a value is written as null, which every reader treats like an absent member.
inline void writeJsonDouble(XQJsonWriter& writer, double value) {
  if (std::isfinite(value)) {
    writer.Double(value);
  } else {
    writer.Null();
  }
}

}  // namespace tenvik
