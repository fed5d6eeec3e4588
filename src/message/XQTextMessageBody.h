#pragma once
// A text body: the message text, the languages the sender asked translations into and the
// translations received. Made by the API layer, messaging and the message JSON reader.
#include <map>
#include <string>
#include <vector>

#include "src/message/XQMessageBody.h"

namespace tenvik {

class XQTextMessageBody : public XQMessageBody {
 public:
  // Makes a text body holding |text|.
  explicit XQTextMessageBody(const std::string& text);
  // The same with |text| moved in.
  explicit XQTextMessageBody(std::string&& text);

  // The message text.
  const std::string& text() const { return mText; }
  // Replaces the message text with |text|.
  void setText(const std::string& text) { mText = text; }
  // A copy of the language codes translations were asked into, in the order given.
  std::vector<std::string> targetLanguages() const { return mTargetLanguages; }
  // Replaces the target languages with |languages|.
  void setTargetLanguages(const std::vector<std::string>& languages) { mTargetLanguages = languages; }
  // A copy of the translations, by language code.
  std::map<std::string, std::string> getTranslations() const { return mTranslations; }
  // Replaces the translations with |translations|.
  void setTranslations(const std::map<std::string, std::string>& translations) {
    mTranslations = translations;
  }

  // The text.
  std::string getContent() override { return mText; }
  void dummy() const override {}

 private:
  std::string mText;
  std::vector<std::string> mTargetLanguages;
  std::map<std::string, std::string> mTranslations;
};

}  // namespace tenvik
