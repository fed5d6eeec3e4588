#pragma once
// The JSON codec of a command body: writes the body as the members of one JSON object and reads
// such an object back. Owned by its XQCmdMessageBody; used by the message JSON writer and reader.
#include <string>
#include <utility>

#include "foundation/XQVector.h"
#include "src/message/XQMessageBodyPrivate.h"

namespace tenvik {

class XQCmdMessageBody;

class XQCmdMessageBodyPrivate : public XQMessageBodyPrivate {
 public:
  // Makes the codec of |body|, which owns it.
  explicit XQCmdMessageBodyPrivate(XQCmdMessageBody* body) : mBody(body) {}

  // Appends the command body's members to the object opened on |writer|; |local| adds the
  // members that only make sense on this device.
  void encodeBody(XQJsonWriter& writer, bool local) override;
  // Sets the command body's fields from the members of the JSON |object|; |local| false ignores the
  // members that only make sense on this device.
  void decodeObject(const rapidjson::Value& object, bool local) override;

  // Key and value pairs as the command's parameters and the custom body's extensions write
  // them: an array of one-member objects, one per pair, in list order.
  using Pairs = XQVector<std::pair<std::string, std::string>>;
  // Writes the member |key| with |pairs| on |writer| unless |pairs| is empty.
  static void encodePairs(XQJsonWriter& writer, const char* key, const Pairs& pairs);
  // Reads the member |key| of |object| into |pairs| and returns true when it is an array with
  // at least one element: every member of every object element whose value is a string gives
  // one pair, in order. Otherwise returns false and leaves |pairs| alone.
  static bool decodePairs(const rapidjson::Value& object, const char* key, Pairs& pairs);

 private:
  XQCmdMessageBody* mBody;  // not owned: the body owns this codec
};

}  // namespace tenvik
