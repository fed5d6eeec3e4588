/*
 * Turns the upload reply into the remote path and secret of the stored file, checking each level
 * of the JSON before reading below it; entities after the first are ignored.
 */
#include "src/chat/XQAttachmentUploadReply.h"

#include "foundation/XQJsonReader.h"

namespace tenvik {

bool parseAttachmentUploadReply(const std::string& text, std::string& remotePath, std::string& secret) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(text, document) || !document.root().IsObject()) return false;
  std::string uri;
  if (!XQJsonReader::getString(document.root(), "uri", uri)) return false;
  const rapidjson::Value* entities = XQJsonReader::arrayMember(document.root(), "entities");
  if (entities == nullptr || entities->Empty() || !(*entities)[0].IsObject()) return false;
  std::string uuid;
  if (!XQJsonReader::getString((*entities)[0], "uuid", uuid) ||
      !XQJsonReader::getString((*entities)[0], "share-secret", secret)) {
    return false;
  }
  // Set only after every check, so a failed parse leaves |remotePath| unchanged.
  remotePath = uri + "/" + uuid;
  return true;
}

}  // namespace tenvik
