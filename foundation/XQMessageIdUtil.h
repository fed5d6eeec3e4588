#pragma once
// Reads the parts of a compound message id ("<id>_<suffix>"); messaging uses it to find the
// server id inside an id it was handed.
#include <string>

namespace tenvik {

class XQMessageIdUtil {
 public:
  XQMessageIdUtil() = delete;

  // Splits |messageId| at every "_", dropping empty pieces: the first piece when exactly two
  // remain, otherwise |messageId| unchanged.
  static std::string seperateMessageId(const std::string& messageId);
};

}  // namespace tenvik
