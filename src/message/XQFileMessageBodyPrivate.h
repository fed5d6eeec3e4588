#pragma once
// The JSON codec of a file body: writes the body as the members of one JSON object and reads
// such an object back. Owned by its XQFileMessageBody; used by the message JSON writer and reader.
#include <string>

#include "src/message/XQMessageBodyPrivate.h"

namespace tenvik {

class XQFileMessageBody;

class XQFileMessageBodyPrivate : public XQMessageBodyPrivate {
 public:
  // Makes the codec of |body|, which owns it.
  explicit XQFileMessageBodyPrivate(XQFileMessageBody* body) : mBody(body) {}

  // Appends the file body's members to the object opened on |writer|; |local| adds the
  // members that only make sense on this device.
  void encodeBody(XQJsonWriter& writer, bool local) override;
  // Sets the file body's fields from the members of the JSON |object|; |local| false ignores the
  // members that only make sense on this device.
  void decodeObject(const rapidjson::Value& object, bool local) override;

  // The members every attachment-carrying kind shares, for the codecs of those kinds.
  // Writes "url", "filename" and, when the secret is not empty, "secret" of |body|.
  static void encodeRemoteFile(XQJsonWriter& writer, const XQFileMessageBody& body);
  // Writes "file_length" of |body| and, when |local|, "localPath" and "attachmentDownloadStatus".
  static void encodeFileLengthAndLocalFile(XQJsonWriter& writer, const XQFileMessageBody& body,
                                           bool local);
  // Sets the display name, remote path, length and secret of |body| from |object| and, when
  // |local|, its local path and download status.
  static void decodeFile(const rapidjson::Value& object, XQFileMessageBody& body, bool local);

 private:
  XQFileMessageBody* mBody;  // not owned: the body owns this codec
};

}  // namespace tenvik
