#pragma once
// The JSON writer every JSON text of the data model is built with: compact UTF-8 text into a
// string buffer. Attribute values, the message's private part and the body codecs write into it.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tenvik {

using XQJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

}  // namespace tenvik
