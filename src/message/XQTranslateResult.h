#pragma once
// The stored translation of one message, one row of the local store's translation table; the
// translation subsystem fills it and the store keeps it. Fields are used directly.
#include <cstdint>
#include <string>

namespace tenvik {

class XQTranslateResult {
 public:
  XQTranslateResult() = default;
  // Makes the translation |translationText| of message |msgId| in |conversationId|, shown when
  // |show|, translated |times| times (the conversation id comes last).
  XQTranslateResult(const std::string& msgId, const std::string& translationText, bool show,
                    unsigned int times, const std::string& conversationId)
      : msgId(msgId),
        translationText(translationText),
        conversationId(conversationId),
        show(show),
        times(times) {}
  virtual ~XQTranslateResult() = default;

  std::string msgId;            // the translated message; the row's unique key
  std::string translationText;  // the translation
  std::string conversationId;   // the conversation of the message
  bool show = false;            // whether the translation is shown
  uint32_t times = 0;           // the translation count stored with the row
};

}  // namespace tenvik
