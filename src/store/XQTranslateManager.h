#pragma once
// The core's translation manager: a facade over the translation rows of the user's local store.
// It keeps no cache, no thread and no lock of its own; each operation forwards to the store and
// returns its answer unchanged. The client object makes one with the shared store.
#include <memory>

#include "src/store/XQDatabase.h"
#include "src/store/XQTranslateManagerInterface.h"

namespace tenvik {

class XQTranslateManager : public XQTranslateManagerInterface {
 public:
  // A manager over |database| (may be null: every operation then fails as without an open store).
  explicit XQTranslateManager(std::shared_ptr<XQDatabase> database);
  ~XQTranslateManager() override = default;
  XQTranslateManager(const XQTranslateManager&) = delete;
  XQTranslateManager& operator=(const XQTranslateManager&) = delete;

  bool updateTranslation(std::shared_ptr<XQTranslateResult> result) override;
  std::shared_ptr<XQTranslateResult> getTranslateResultByMsgId(const std::string& msgId) override;
  std::vector<std::shared_ptr<XQTranslateResult>> loadTranslateResults(unsigned int count) override;
  bool removeTranslationsByMsgId(const std::vector<std::string>& msgIds) override;
  bool removeTranslationsByConversationId(const std::string& conversationId) override;
  bool removeAllTranslations() override;

 private:
  std::shared_ptr<XQDatabase> mDatabase;
};

}  // namespace tenvik
