#pragma once
// The JSON codec that every message body owns, one concrete class per body kind: it writes the
// body as the members of one JSON object and reads such an object back into the body. The
// message JSON writer and reader reach it through the body; nothing else uses it.
#include <rapidjson/fwd.h>

#include <string>

#include "foundation/XQJsonWriter.h"

namespace tenvik {

class XQMessageBodyPrivate {
 public:
  XQMessageBodyPrivate() = default;
  virtual ~XQMessageBodyPrivate() = default;
  XQMessageBodyPrivate(const XQMessageBodyPrivate&) = delete;
  XQMessageBodyPrivate& operator=(const XQMessageBodyPrivate&) = delete;

  // Appends the body's members to the JSON object the caller has opened on |writer|; |local|
  // true adds the members that only make sense on this device (local paths, download states).
  virtual void encodeBody(XQJsonWriter& writer, bool local) = 0;
  // Sets the body's fields from |json|, the text of one JSON object; text that does not parse,
  // or whose value is not an object, leaves the body as it was. |local| true reads the stored
  // form of this device; false marks a text from the server or another user, whose members
  // that only make sense on this device (local paths, download states) are ignored.
  void decodeBody(const std::string& json, bool local = true);
  // Sets the body's fields from the members of the parsed JSON |object|, as decodeBody does
  // from text; the message reader hands each body object over this way without writing it out.
  virtual void decodeObject(const rapidjson::Value& object, bool local) = 0;
};

}  // namespace tenvik
