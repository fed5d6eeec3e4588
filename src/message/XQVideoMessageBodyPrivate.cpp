/*
 * Writes a video body as JSON members and reads them back. The shared file codec handles the
 * attachment part, and the code here adds size, duration and thumbnail. The local flag is passed
 * on to the file codec and also decides whether the thumbnail's path and download status are
 * written or read.
 */
#include "src/message/XQVideoMessageBodyPrivate.h"

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "src/message/XQFileMessageBodyPrivate.h"
#include "src/message/XQVideoMessageBody.h"

namespace tenvik {

void XQVideoMessageBodyPrivate::encodeBody(XQJsonWriter& writer, bool local) {
  writer.Key(ATTR_TYPE);
  writer.String(ATTR_TYPE_VIDEO);
  XQFileMessageBodyPrivate::encodeRemoteFile(writer, *mBody);
  writer.Key(ATTR_SIZE);
  writer.StartObject();
  writer.Key(ATTR_SIZE_WIDTH);
  writeJsonDouble(writer, mBody->size().width);
  writer.Key(ATTR_SIZE_HEIGHT);
  writeJsonDouble(writer, mBody->size().height);
  writer.EndObject();
  writer.Key(ATTR_DURATION);
  writer.Int(mBody->duration());
  XQFileMessageBodyPrivate::encodeFileLengthAndLocalFile(writer, *mBody, local);
  writer.Key(ATTR_THUMB_REMOTE);
  writeJsonString(writer, mBody->thumbnailRemotePath());
  // An empty secret is left out altogether, while the thumbnail URL above is written even when
  // empty.
  if (!mBody->thumbnailSecretKey().empty()) {
    writer.Key(ATTR_THUMB_SECRET);
    writeJsonString(writer, mBody->thumbnailSecretKey());
  }
  if (local) {
    writer.Key(ATTR_THUMB_LOCALPATH);
    writeJsonString(writer, mBody->thumbnailLocalPath());
    writer.Key(ATTR_THUMB_DOWNLOADSTATUS);
    writer.Int(mBody->thumbnailDownloadStatus());
  }
}

// Unlike the image, a video without "thumb" or "thumb_secret" keeps its thumbnail fields.
void XQVideoMessageBodyPrivate::decodeObject(const rapidjson::Value& object, bool local) {
  XQFileMessageBodyPrivate::decodeFile(object, *mBody, local);
  int32_t number;
  if (XQJsonReader::getInt(object, ATTR_DURATION, number)) mBody->setDuration(number);
  const rapidjson::Value* size = XQJsonReader::objectMember(object, ATTR_SIZE);
  // Width and height are collected here first so that the body's size changes only as a pair: an
  // object with width 640 and no height leaves the old size untouched.
  XQVideoMessageBody::Size read;
  if (size != nullptr && XQJsonReader::getDouble(*size, ATTR_SIZE_WIDTH, read.width) &&
      XQJsonReader::getDouble(*size, ATTR_SIZE_HEIGHT, read.height)) {
    mBody->setSize(read);
  }
  std::string text;
  if (XQJsonReader::getString(object, ATTR_THUMB_REMOTE, text)) mBody->setThumbnailRemotePath(text);
  if (XQJsonReader::getString(object, ATTR_THUMB_SECRET, text)) mBody->setThumbnailSecretKey(text);
  // Without the local flag, a path or download status in the JSON is ignored and the body keeps
  // its own.
  if (!local) {
    return;
  }
  if (XQJsonReader::getString(object, ATTR_THUMB_LOCALPATH, text)) mBody->setThumbnailLocalPath(text);
  if (XQJsonReader::getInt(object, ATTR_THUMB_DOWNLOADSTATUS, number)) {
    mBody->setThumbnailDownloadStatus(static_cast<XQFileMessageBody::XQDownloadStatus>(number));
  }
}

}  // namespace tenvik
