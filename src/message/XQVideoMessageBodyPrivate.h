#pragma once
// The JSON codec of a video body: writes the body as the members of one JSON object and reads
// such an object back. Owned by its XQVideoMessageBody; used by the message JSON writer and reader.
#include <string>

#include "src/message/XQMessageBodyPrivate.h"

namespace tenvik {

class XQVideoMessageBody;

class XQVideoMessageBodyPrivate : public XQMessageBodyPrivate {
 public:
  // Makes the codec of |body|, which owns it.
  explicit XQVideoMessageBodyPrivate(XQVideoMessageBody* body) : mBody(body) {}

  // Appends the video body's members to the object opened on |writer|; |local| adds the
  // members that only make sense on this device.
  void encodeBody(XQJsonWriter& writer, bool local) override;
  // Sets the video body's fields from the members of the JSON |object|; |local| false ignores the
  // members that only make sense on this device.
  void decodeObject(const rapidjson::Value& object, bool local) override;

 private:
  XQVideoMessageBody* mBody;  // not owned: the body owns this codec
};

}  // namespace tenvik
