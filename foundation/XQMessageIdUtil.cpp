/*
 * Cuts a two-part message id down to its first part in one scan over the underscores.
 */
#include "foundation/XQMessageIdUtil.h"

#include <string_view>

namespace tenvik {

std::string XQMessageIdUtil::seperateMessageId(const std::string& messageId) {
  std::string_view first;
  int pieces = 0;
  size_t start = 0;
  while (start <= messageId.size()) {
    size_t end = messageId.find('_', start);
    if (end == std::string::npos) end = messageId.size();
    if (end > start) {
      if (++pieces == 1) first = std::string_view(messageId).substr(start, end - start);
      // A third piece settles the answer: "a_b_c" comes back whole, while "_a__b" gives "a".
      if (pieces > 2) break;
    }
    start = end + 1;
  }
  return pieces == 2 ? std::string(first) : messageId;
}

}  // namespace tenvik
