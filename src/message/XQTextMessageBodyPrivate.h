#pragma once
// The JSON codec of a text body: writes the body as the members of one JSON object and reads
// such an object back. Owned by its XQTextMessageBody; used by the message JSON writer and reader.
#include <string>

#include "src/message/XQMessageBodyPrivate.h"

namespace tenvik {

class XQTextMessageBody;

class XQTextMessageBodyPrivate : public XQMessageBodyPrivate {
 public:
  // Makes the codec of |body|, which owns it.
  explicit XQTextMessageBodyPrivate(XQTextMessageBody* body) : mBody(body) {}

  // Appends the text body's members to the object opened on |writer|; |local| adds the
  // members that only make sense on this device.
  void encodeBody(XQJsonWriter& writer, bool local) override;
  // Sets the text body's fields from the members of the JSON |object|; |local| false ignores the
  // members that only make sense on this device.
  void decodeObject(const rapidjson::Value& object, bool local) override;

 private:
  XQTextMessageBody* mBody;  // not owned: the body owns this codec
};

}  // namespace tenvik
