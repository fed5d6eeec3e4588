/*
 * Converts an image body to and from the members of one JSON object. The attachment part goes
 * through the static helpers of the file codec, and this code adds the picture's size and the
 * thumbnail. Decoding depends on order: the file part comes first because the thumbnail falls back
 * on its URL and secret, and the thumbnail's state comes after its path and length.
 */
#include "src/message/XQImageMessageBodyPrivate.h"

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "src/message/XQFileMessageBodyPrivate.h"
#include "src/message/XQImageMessageBody.h"

namespace tenvik {
namespace {

void writeSize(XQJsonWriter& writer, const char* key, const char* widthKey, const char* heightKey,
               const XQImageMessageBody::Size& size) {
  writer.Key(key);
  writer.StartObject();
  writer.Key(widthKey);
  writeJsonDouble(writer, size.width);
  writer.Key(heightKey);
  writeJsonDouble(writer, size.height);
  writer.EndObject();
}

// A size is taken only whole: an object with both members, both floating-point numbers.
bool readSize(const rapidjson::Value& object, const char* key, const char* widthKey,
              const char* heightKey, XQImageMessageBody::Size& size) {
  const rapidjson::Value* member = XQJsonReader::objectMember(object, key);
  // Reads into a local first, so an object with a width but no height returns false and leaves the
  // caller's size as it was.
  XQImageMessageBody::Size read;
  if (member == nullptr || !XQJsonReader::getDouble(*member, widthKey, read.width) ||
      !XQJsonReader::getDouble(*member, heightKey, read.height)) {
    return false;
  }
  size = read;
  return true;
}

}  // namespace

void XQImageMessageBodyPrivate::encodeBody(XQJsonWriter& writer, bool local) {
  writer.Key(ATTR_TYPE);
  writer.String(ATTR_TYPE_IMG);
  XQFileMessageBodyPrivate::encodeRemoteFile(writer, *mBody);
  writeSize(writer, ATTR_SIZE, ATTR_SIZE_WIDTH, ATTR_SIZE_HEIGHT, mBody->size());
  XQFileMessageBodyPrivate::encodeFileLengthAndLocalFile(writer, *mBody, local);
  // The URL decides for the whole group: without one, the thumbnail's secret, name, length and
  // size are not written either. On decoding, the missing URL and secret are then replaced by the
  // picture's.
  if (!mBody->thumbnailRemotePath().empty()) {
    writer.Key(ATTR_THUMB_REMOTE);
    writeJsonString(writer, mBody->thumbnailRemotePath());
    if (!mBody->thumbnailSecretKey().empty()) {
      writer.Key(ATTR_THUMB_SECRET);
      writeJsonString(writer, mBody->thumbnailSecretKey());
    }
    writer.Key(ATTR_THUMB_FILENAME);
    writeJsonString(writer, mBody->thumbnailDisplayName());
    writer.Key(ATTR_THUMB_FILELEN);
    writer.Int64(mBody->thumbnailFileLength());
    writeSize(writer, ATTR_THUMB_SIZE, ATTR_THUMB_SIZE_WIDTH, ATTR_THUMB_SIZE_HEIGHT,
              mBody->thumbnailSize());
  }
  // Written whether or not the thumbnail has a URL, so a thumbnail that exists only on this device
  // keeps its path and state.
  if (local) {
    writer.Key(ATTR_THUMB_LOCALPATH);
    writeJsonString(writer, mBody->thumbnailLocalPath());
    writer.Key(ATTR_THUMB_DOWNLOADSTATUS);
    writer.Int(mBody->thumbnailDownloadStatus());
  }
}

void XQImageMessageBodyPrivate::decodeObject(const rapidjson::Value& object, bool local) {
  XQFileMessageBodyPrivate::decodeFile(object, *mBody, local);
  XQImageMessageBody::Size size;
  if (readSize(object, ATTR_SIZE, ATTR_SIZE_WIDTH, ATTR_SIZE_HEIGHT, size)) mBody->setSize(size);

  // Without a thumbnail of its own the picture serves as its thumbnail.
  std::string text;
  mBody->setThumbnailRemotePath(XQJsonReader::getString(object, ATTR_THUMB_REMOTE, text)
                                    ? text
                                    : mBody->remotePath());
  mBody->setThumbnailSecretKey(XQJsonReader::getString(object, ATTR_THUMB_SECRET, text)
                                   ? text
                                   : mBody->secretKey());
  if (local && XQJsonReader::getString(object, ATTR_THUMB_LOCALPATH, text)) {
    mBody->setThumbnailLocalPath(text);
  }
  if (XQJsonReader::getString(object, ATTR_THUMB_FILENAME, text)) {
    mBody->setThumbnailDisplayName(text);
  }
  int64_t length;
  if (XQJsonReader::getInt64(object, ATTR_THUMB_FILELEN, length)) {
    mBody->setThumbnailFileLength(length);
  }
  int32_t status;
  // Has to follow the path and length: setting SUCCEEDED with a length of 0 measures the file at
  // the thumbnail's local path, which must be set by then.
  if (local && XQJsonReader::getInt(object, ATTR_THUMB_DOWNLOADSTATUS, status)) {
    // A thumbnail that has arrived without a known length is measured on the way.
    mBody->setThumbnailDownloadStatus(static_cast<XQFileMessageBody::XQDownloadStatus>(status));
  }
  // |size| may still hold the picture's values here; readSize changes it only on success, so they
  // never reach the thumbnail.
  if (readSize(object, ATTR_THUMB_SIZE, ATTR_THUMB_SIZE_WIDTH, ATTR_THUMB_SIZE_HEIGHT, size)) {
    mBody->setThumbnailSize(size);
  }
}

}  // namespace tenvik
