// The readers of reaction REST replies and error replies: no reply text may crash them, and a
// failed read leaves no partial result behind in the caller's hands.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/reaction/XQReactionManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tenvik::XQReactionManager::processGeneralSuccessResponse(text);
  std::string description;
  tenvik::XQReactionManager::processGeneralRESTResponseError(400, text, description);
  tenvik::XQReactionManager::ReactionMap list;
  if (tenvik::XQReactionManager::processGetReactionListResponse(text, list) != 0 && !list.empty()) std::abort();
  std::shared_ptr<tenvik::XQMessageReaction> reaction;
  std::string cursor;
  if (tenvik::XQReactionManager::processGetReactionDetailResponse(text, reaction, cursor) != 0 && reaction) {
    std::abort();
  }
  return 0;
}
