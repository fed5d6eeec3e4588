#pragma once
// The text body: the message text, the languages the sender wants it translated into and the
// translations that arrived, and the edit information of a modified message.
#include <map>
#include <optional>
#include <vector>

#include "quarochat/QuaroChatMessageBody.h"

namespace quarochat {

class QuaroChatTextMessageBody : public QuaroChatMessageBody {
 public:
  // A body without a core body: texts read empty, writes do nothing.
  QuaroChatTextMessageBody() = default;

  // A new body over a new core text body holding |text|.
  static std::shared_ptr<QuaroChatTextMessageBody> initWithText(const std::string& text);

  QuaroChatMessageBodyType type() const override { return QuaroChatMessageBodyType::Text; }

  // The message text ("" when it is not valid UTF-8).
  std::string text() const;
  // The non-empty language codes translations are asked into, in order; nothing when none are
  // set (or without a core body).
  std::optional<std::vector<std::string>> targetLanguages() const;
  // Replaces the target languages with the non-empty entries of |languages|, in order; an empty
  // list clears them.
  void setTargetLanguages(const std::vector<std::string>& languages);
  // The translations by language code, entries with an empty (or not UTF-8) code or text left
  // out; nothing when the body holds no translation (or no core body).
  std::optional<std::map<std::string, std::string>> translations() const;

  std::string operatorId() const override;
  uint64_t operatorCount() const override;
  uint64_t operationTime() const override;

 private:
  friend class QuaroChatCoreAccess;
  std::shared_ptr<void> coreBodyHandle() const override;
  std::shared_ptr<void> mCoreBody;  // the core value, typed by the library
};

}  // namespace quarochat
