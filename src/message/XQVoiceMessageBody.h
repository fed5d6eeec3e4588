#pragma once
// A voice body: the recording as the attachment, and its duration.
#include <string>

#include "src/message/XQFileMessageBody.h"

namespace tenvik {

class XQVoiceMessageBody : public XQFileMessageBody {
 public:
  // Makes an empty voice body: download pending, duration 0.
  XQVoiceMessageBody();
  // Makes a voice body for the recording |localPath| on this device lasting |duration|.
  XQVoiceMessageBody(const std::string& localPath, int duration);

  // The recording's length.
  int duration() const { return mDuration; }
  // Replaces the recording's length with |duration|.
  void setDuration(int duration) { mDuration = duration; }

 private:
  int mDuration = 0;
};

}  // namespace tenvik
