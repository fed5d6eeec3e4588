/*
 * Takes from a message what an upload needs to know about an image: whether the first body is one
 * and its thumbnail size.
 */
#include "src/upload/XQUploadTaskExtInfo.h"

#include "src/message/XQImageMessageBody.h"
#include "src/message/XQMessage.h"

namespace tenvik {

void XQUploadTaskExtInfo::SetUploadTaskExtInfoFromMsg(const std::shared_ptr<XQMessage>& message) {
  kind = 0;
  if (!message) return;
  const XQMessage::BodyList bodies = message->bodies();
  if (bodies.empty() || !bodies.front() || bodies.front()->type() != XQMessageBody::IMAGE) return;
  // The type alone is not enough: a failed cast returns null and kind stays 0.
  const auto image = std::dynamic_pointer_cast<XQImageMessageBody>(bodies.front());
  if (!image) return;
  kind = 1;
  thumbnailWidth = image->thumbnailSize().width;
  thumbnailHeight = image->thumbnailSize().height;
}

}  // namespace tenvik
