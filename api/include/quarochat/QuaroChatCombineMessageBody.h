#pragma once
// The combine body: several messages carried together in one message (packed into its file
// attachment when sent), with a title, a summary, a compatible text and the ids of the messages.
#include <vector>

#include "quarochat/QuaroChatFileMessageBody.h"

namespace quarochat {

class QuaroChatCombineMessageBody : public QuaroChatFileMessageBody {
 public:
  QuaroChatCombineMessageBody() = default;

  // A new body over a new core combine body with |title|, |summary|, |compatibleText| and the
  // non-empty ids of |messageIdList|, in order.
  static std::shared_ptr<QuaroChatCombineMessageBody> initWithTitle(
      const std::string& title, const std::string& summary, const std::string& compatibleText,
      const std::vector<std::string>& messageIdList);

  QuaroChatMessageBodyType type() const override { return QuaroChatMessageBodyType::Combine; }

  // Each text reads "" without a core body (or when not UTF-8); its setter then does nothing.
  std::string title() const;
  void setTitle(const std::string& title);
  std::string summary() const;
  void setSummary(const std::string& summary);
  std::string compatibleText() const;
  void setCompatibleText(const std::string& text);
  // The compatible text.
  std::string text() const { return compatibleText(); }
  // The non-empty message ids, in order; empty without a core body.
  std::vector<std::string> messageIdList() const;
  // Replaces the ids with the non-empty ones of |ids|; nothing without a core body.
  void setMessageIdList(const std::vector<std::string>& ids);

 private:
  friend class QuaroChatCoreAccess;
  std::shared_ptr<void> mCoreBody;  // the core value, typed by the library
};

}  // namespace quarochat
