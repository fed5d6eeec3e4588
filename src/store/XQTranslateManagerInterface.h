#pragma once
// The stored translations of messages as the API layer sees them: store, read and remove the
// translation rows of the user's local store. The client object hands one out; every call blocks
// on the caller's thread until the store has answered.
#include <memory>
#include <string>
#include <vector>

#include "src/message/XQTranslateResult.h"

namespace tenvik {

class XQTranslateManagerInterface {
 public:
  virtual ~XQTranslateManagerInterface() = default;

  // Stores |result| as the translation of its message, replacing an earlier one; true when
  // written or when |result| is null (nothing written), false without an open store.
  virtual bool updateTranslation(std::shared_ptr<XQTranslateResult> result) = 0;
  // The stored translation of message |msgId|, or null.
  virtual std::shared_ptr<XQTranslateResult> getTranslateResultByMsgId(const std::string& msgId) = 0;
  // The newest |count| translations, newest first; every stored translation when |count| is 0.
  virtual std::vector<std::shared_ptr<XQTranslateResult>> loadTranslateResults(unsigned int count) = 0;
  // Removes the translations of the messages |msgIds|; true for an empty list.
  virtual bool removeTranslationsByMsgId(const std::vector<std::string>& msgIds) = 0;
  // Removes the translations of every message of conversation |conversationId|.
  virtual bool removeTranslationsByConversationId(const std::string& conversationId) = 0;
  // Removes every stored translation.
  virtual bool removeAllTranslations() = 0;
};

}  // namespace tenvik
