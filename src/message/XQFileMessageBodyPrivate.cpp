/*
 * Turns a file body into JSON members and JSON members back into a file body. The two static
 * encode helpers and decodeFile take the body as an argument, so another codec can run them on its
 * own body and put members between the two encode steps, as the image codec does with the
 * picture's size. None of these methods opens or closes the JSON object, so one must already be
 * open on the writer.
 */
#include "src/message/XQFileMessageBodyPrivate.h"

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "src/message/XQFileMessageBody.h"

namespace tenvik {

void XQFileMessageBodyPrivate::encodeRemoteFile(XQJsonWriter& writer,
                                                const XQFileMessageBody& body) {
  writer.Key(ATTR_URL);
  writeJsonString(writer, body.remotePath());
  writer.Key(ATTR_FILENAME);
  writeJsonString(writer, body.displayName());
  // An empty secret is left out altogether, so a reader finds no member instead of an empty
  // string.
  if (!body.secretKey().empty()) {
    writer.Key(ATTR_SECRET);
    writeJsonString(writer, body.secretKey());
  }
}

void XQFileMessageBodyPrivate::encodeFileLengthAndLocalFile(XQJsonWriter& writer,
                                                            const XQFileMessageBody& body,
                                                            bool local) {
  writer.Key(ATTR_FILELEN);
  writer.Int64(body.fileLength());
  if (local) {
    writer.Key(ATTR_LOCALPATH);
    writeJsonString(writer, body.localPath());
    writer.Key(ATTR_ATTACHMENTDOWNLOADSTATUS);
    writer.Int(body.downloadStatus());
  }
}

void XQFileMessageBodyPrivate::decodeFile(const rapidjson::Value& object, XQFileMessageBody& body,
                                          bool local) {
  // One string serves all the reads: its content counts only after a read that returned true, and
  // a member that can't be read leaves the body's field as it was.
  std::string text;
  if (XQJsonReader::getString(object, ATTR_FILENAME, text)) body.setDisplayName(text);
  if (XQJsonReader::getString(object, ATTR_URL, text)) body.setRemotePath(text);
  int64_t length;
  if (XQJsonReader::getInt64(object, ATTR_FILELEN, length)) body.setFileLength(length);
  if (XQJsonReader::getString(object, ATTR_SECRET, text)) body.setSecretKey(text);
  if (!local) {
    return;
  }
  if (XQJsonReader::getString(object, ATTR_LOCALPATH, text)) body.setLocalPath(text);
  int32_t status;
  if (XQJsonReader::getInt(object, ATTR_ATTACHMENTDOWNLOADSTATUS, status)) {
    body.setDownloadStatus(static_cast<XQFileMessageBody::XQDownloadStatus>(status));
  }
}

void XQFileMessageBodyPrivate::encodeBody(XQJsonWriter& writer, bool local) {
  writer.Key(ATTR_TYPE);
  writer.String(ATTR_TYPE_FILE);
  encodeRemoteFile(writer, *mBody);
  encodeFileLengthAndLocalFile(writer, *mBody, local);
}

void XQFileMessageBodyPrivate::decodeObject(const rapidjson::Value& object, bool local) {
  decodeFile(object, *mBody, local);
}

}  // namespace tenvik
