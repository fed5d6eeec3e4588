#pragma once
// The error object of the public API: a code and a description. Errors of the core are converted
// with code and text unchanged; the API makes its own only for the checks it runs before calling
// the core. Operations hand a null error to their completion on success.
#include <cstdint>
#include <memory>
#include <string>

namespace tenvik {
class XQError;
}

namespace quaro {

class QuaroChatError {
 public:
  // An error of |code| with a copy of |description|.
  QuaroChatError(const std::string& description, int64_t code) : code(code), errorDescription(description) {}

  // A new error made from |description| and |code|.
  static std::shared_ptr<QuaroChatError> errorWithDescription(const std::string& description, int64_t code);
  // The API error of the core error |error|: null for a null pointer or code 0, else the core's
  // code and text.
  static std::shared_ptr<QuaroChatError> errorWithCoreError(const tenvik::XQError* error);
  // The API code of the core code |code|: the same value.
  static int64_t translateErrorCode(int32_t code) { return code; }

  int64_t code = 0;
  std::string errorDescription;
};

}  // namespace quaro
