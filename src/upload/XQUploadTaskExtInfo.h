#pragma once
// The facts of a message that an upload in parts sends besides the file: whether the attachment
// is an image, and then its thumbnail size, which the completion request hands to the server.
// The messaging manager takes them from the message and gives a copy to the upload task.
#include <memory>

namespace tenvik {

class XQMessage;

// What an upload in parts carries: 1 a message attachment (the only kind in use).
enum XQUploadType : int {
  XQUploadTypeMessageAttachment = 1,
};

class XQUploadTaskExtInfo {
 public:
  // Sets kind to 1 and copies the thumbnail size when the first body of |message| is an image
  // body; any other message (null, without bodies, another first body) leaves kind 0 and the
  // size as it was.
  void SetUploadTaskExtInfoFromMsg(const std::shared_ptr<XQMessage>& message);

  // 1 when the message's first body is an image body, else 0.
  int kind = 0;
  // The image's thumbnail size in pixels; meaningful only while kind is 1.
  double thumbnailWidth = 0;
  double thumbnailHeight = 0;
};

}  // namespace tenvik
