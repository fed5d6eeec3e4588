#pragma once
// The voice body: a file body whose core body is a voice body, with the clip's duration.
#include "quarochat/QuaroChatFileMessageBody.h"

namespace quarochat {

class QuaroChatVoiceMessageBody : public QuaroChatFileMessageBody {
 public:
  QuaroChatVoiceMessageBody() = default;

  // A new body over a new core voice body for the clip |localPath| (measured by the core,
  // download succeeded, duration 0) whose display name is then set to |displayName|.
  static std::shared_ptr<QuaroChatVoiceMessageBody> initWithLocalPath(const std::string& localPath,
                                                                      const std::string& displayName);
  // As the file body's: |data| written to the data buffer folder, then initWithLocalPath.
  static std::shared_ptr<QuaroChatVoiceMessageBody> initWithData(const std::string& data,
                                                                 const std::string& displayName);

  QuaroChatMessageBodyType type() const override { return QuaroChatMessageBodyType::Voice; }

  // The duration as the application set it; no unit conversion here.
  int32_t duration() const;
  void setDuration(int32_t duration);

 private:
  friend class QuaroChatCoreAccess;
  std::shared_ptr<void> mCoreBody;  // the core value, typed by the library
};

}  // namespace quarochat
