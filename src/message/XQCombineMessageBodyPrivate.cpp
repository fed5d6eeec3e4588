/*
 * Converts a combined-messages body to JSON members and back. The texts and nesting level are
 * handled here, while the attachment's members are left to the static helpers of the file codec.
 * Both directions work directly on the owning body.
 */
#include "src/message/XQCombineMessageBodyPrivate.h"

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQFileMessageBodyPrivate.h"

namespace tenvik {

void XQCombineMessageBodyPrivate::encodeBody(XQJsonWriter& writer, bool local) {
  writer.Key(ATTR_TYPE);
  writer.String(ATTR_TYPE_COMBINE);
  writer.Key(ATTR_COMBINE_TITLE);
  writeJsonString(writer, mBody->title());
  writer.Key(ATTR_COMBINE_SUMMARY);
  writeJsonString(writer, mBody->summary());
  writer.Key(ATTR_COMBINE_COMPATIBLE_TEXT);
  writeJsonString(writer, mBody->compatibleText());
  writer.Key(ATTR_COMBINE_LEVEL);
  writer.Int(mBody->nestedLevel());
  XQFileMessageBodyPrivate::encodeRemoteFile(writer, *mBody);
  // Only this step depends on the local flag; the members written above are the same either way.
  XQFileMessageBodyPrivate::encodeFileLengthAndLocalFile(writer, *mBody, local);
}

// The message list and the common folder are not part of the form.
void XQCombineMessageBodyPrivate::decodeObject(const rapidjson::Value& object, bool local) {
  XQFileMessageBodyPrivate::decodeFile(object, *mBody, local);
  std::string text;
  if (XQJsonReader::getString(object, ATTR_COMBINE_TITLE, text)) mBody->setTitle(text);
  if (XQJsonReader::getString(object, ATTR_COMBINE_SUMMARY, text)) mBody->setSummary(text);
  if (XQJsonReader::getString(object, ATTR_COMBINE_COMPATIBLE_TEXT, text)) {
    mBody->setCompatibleText(text);
  }
  // Left unset because it is read only after getInt succeeds; otherwise the body keeps its level,
  // 1 for a new one.
  int32_t level;
  if (XQJsonReader::getInt(object, ATTR_COMBINE_LEVEL, level)) mBody->setNestLevel(level);
}

}  // namespace tenvik
