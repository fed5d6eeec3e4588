// The translation manager: every operation is the store's.
#include "src/store/XQTranslateManager.h"

namespace tenvik {

// A null store is accepted, which is why the methods below test mDatabase before forwarding.
XQTranslateManager::XQTranslateManager(std::shared_ptr<XQDatabase> database) : mDatabase(std::move(database)) {}

bool XQTranslateManager::updateTranslation(std::shared_ptr<XQTranslateResult> result) {
  // A null result writes nothing and counts as done, with or without a store.
  if (!mDatabase) return !result;
  return mDatabase->updateTranslation(std::move(result));
}

// Null stands both for a message without a translation and for a missing store.
std::shared_ptr<XQTranslateResult> XQTranslateManager::getTranslateResultByMsgId(const std::string& msgId) {
  return mDatabase ? mDatabase->getTranslateResultByMsgId(msgId) : nullptr;
}

// The count goes on unchanged, including 0 for all rows. A missing store gives an empty list, the
// same as a store without translations.
std::vector<std::shared_ptr<XQTranslateResult>> XQTranslateManager::loadTranslateResults(unsigned int count) {
  return mDatabase ? mDatabase->loadTranslateResults(count) : std::vector<std::shared_ptr<XQTranslateResult>>();
}

bool XQTranslateManager::removeTranslationsByMsgId(const std::vector<std::string>& msgIds) {
  // Without a store, an empty list has nothing to remove and succeeds, while a list holding one id
  // fails.
  if (!mDatabase) return msgIds.empty();
  return mDatabase->removeTranslationsByMsgId(msgIds);
}

bool XQTranslateManager::removeTranslationsByConversationId(const std::string& conversationId) {
  return mDatabase && mDatabase->removeTranslationsByConversationId(conversationId);
}

bool XQTranslateManager::removeAllTranslations() { return mDatabase && mDatabase->removeAllTranslations(); }

}  // namespace tenvik
