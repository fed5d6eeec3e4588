/*
 * Forwards non-empty text to the SDK log at info or debug level.
 */
#include "api/utils/QuaroChatLog.h"

#include "foundation/XQLog.h"

namespace quaro {

void QuaroChatLog::log(const std::string& text) {
  if (!text.empty()) tenvik::XQLog::info() << text;
}

void QuaroChatLog::debugLog(const std::string& text) {
  if (!text.empty()) tenvik::XQLog::debug() << text;
}

}  // namespace quaro
