#pragma once
// The JSON codec that every message body owns, one concrete class per body kind: it writes the
// body as the members of one JSON object and reads such an object back into the body. The
// message JSON writer and reader reach it through the body; nothing else uses it.
#include <string>

#include "src/message/XQJsonWriter.h"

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
  // Sets the body's fields from |json|, the text of one JSON object; text that does not parse
  // leaves the body as it was.
  virtual void decodeBody(std::string json) = 0;
};

}  // namespace tenvik
