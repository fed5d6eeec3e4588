/*
 * Writes a voice body as JSON members and reads them back, leaving the attachment part to the
 * shared file codec. The local flag matters only to that part; the duration is handled either way.
 */
#include "src/message/XQVoiceMessageBodyPrivate.h"

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "src/message/XQFileMessageBodyPrivate.h"
#include "src/message/XQVoiceMessageBody.h"

namespace tenvik {

void XQVoiceMessageBodyPrivate::encodeBody(XQJsonWriter& writer, bool local) {
  writer.Key(ATTR_TYPE);
  writer.String(ATTR_TYPE_VOICE);
  XQFileMessageBodyPrivate::encodeRemoteFile(writer, *mBody);
  writer.Key(ATTR_DURATION);
  writer.Int(mBody->duration());
  XQFileMessageBodyPrivate::encodeFileLengthAndLocalFile(writer, *mBody, local);
}

void XQVoiceMessageBodyPrivate::decodeObject(const rapidjson::Value& object, bool local) {
  XQFileMessageBodyPrivate::decodeFile(object, *mBody, local);
  int32_t duration;
  // Without a readable duration the body keeps its earlier one.
  if (XQJsonReader::getInt(object, ATTR_DURATION, duration)) mBody->setDuration(duration);
}

}  // namespace tenvik
