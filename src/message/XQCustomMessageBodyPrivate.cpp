/*
 * Converts a custom body's event and extensions to JSON members and back, using the command
 * codec's pair helpers so both kinds share one array form.
 */
#include "src/message/XQCustomMessageBodyPrivate.h"

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "src/message/XQCmdMessageBodyPrivate.h"
#include "src/message/XQCustomMessageBody.h"

namespace tenvik {

void XQCustomMessageBodyPrivate::encodeBody(XQJsonWriter& writer, bool /*local*/) {
  writer.Key(ATTR_TYPE);
  writer.String(ATTR_TYPE_CUSTOM);
  writer.Key(ATTR_CUSTOM_EVENT);
  writeJsonString(writer, mBody->event());
  XQCmdMessageBodyPrivate::encodePairs(writer, ATTR_CUSTOM_EXTS, mBody->exts());
}

void XQCustomMessageBodyPrivate::decodeObject(const rapidjson::Value& object, bool /*local*/) {
  std::string event;
  if (XQJsonReader::getString(object, ATTR_CUSTOM_EVENT, event)) mBody->setEvent(event);
  XQCmdMessageBodyPrivate::Pairs exts;
  // Extensions are replaced as a whole, not merged; a missing or empty array leaves the existing
  // ones.
  if (XQCmdMessageBodyPrivate::decodePairs(object, ATTR_CUSTOM_EXTS, exts)) mBody->setExts(exts);
}

}  // namespace tenvik
