#pragma once
// Builds a public message body from a plain dictionary describing it, for hosts that keep
// message bodies as key/value data. Text, image, video, location, voice, file and command bodies
// can be made this way; custom and combine bodies cannot.
#include <memory>

#include "quarochat/QuaroChatImageMessageBody.h"
#include "quarochat/QuaroChatMessageBody.h"
#include "quarochat/QuaroChatValue.h"
#include "quarochat/QuaroChatVideoMessageBody.h"
#include "quarochat/QuaroChatVoiceMessageBody.h"

namespace quarochat {

class QuaroChatMessageUtil {
 public:
  QuaroChatMessageUtil() = delete;

  // The body that |dictionary| describes, chosen by its "messageBodyType" (1 to 7, a number or
  // its text), or null for an empty dictionary or any other type. Absent keys write "" or 0 over
  // what the body's initialiser set; values of the wrong kind read as absent.
  static std::shared_ptr<QuaroChatMessageBody> bodyWithDictionary(const QuaroChatDictionary& dictionary);
  // The image, video and voice bodies of bodyWithDictionary; null for an empty dictionary.
  static std::shared_ptr<QuaroChatImageMessageBody> createImageBody(const QuaroChatDictionary& dictionary);
  static std::shared_ptr<QuaroChatVideoMessageBody> createVideoBody(const QuaroChatDictionary& dictionary);
  static std::shared_ptr<QuaroChatVoiceMessageBody> createVoiceBody(const QuaroChatDictionary& dictionary);
};

}  // namespace quarochat
