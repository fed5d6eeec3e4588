#pragma once
// The error of the whole public API: an integer code and a description. Most come from the core,
// converted with code and text unchanged; the API makes its own only for the checks it runs
// before calling the core. Operations hand back a null error on success.
#include <memory>
#include <string>

namespace tenvik {
class XQError;
}

namespace quaro {

class QuaroChatError {
 public:
  // An error with a copy of |description| and |code|.
  QuaroChatError(std::string description, long code)
      : mCode(code), mErrorDescription(std::move(description)) {}

  // A new error with a copy of |description| and |code|.
  static std::shared_ptr<QuaroChatError> errorWithDescription(const std::string& description,
                                                              long code);
  // The public form of the core error |error|: null when |error| is null or its code is 0,
  // otherwise the same code and the core text (the empty string when it is not valid UTF-8).
  static std::shared_ptr<QuaroChatError> errorWithCoreError(const tenvik::XQError* error);
  static std::shared_ptr<QuaroChatError> errorWithCoreError(const std::shared_ptr<tenvik::XQError>& error) {
    return errorWithCoreError(error.get());
  }
  // The API code of the core code |code|: every API code equals its core code.
  static long translateErrorCode(int code) { return code; }

  long code() const { return mCode; }
  void setCode(long code) { mCode = code; }
  const std::string& errorDescription() const { return mErrorDescription; }
  void setErrorDescription(const std::string& description) { mErrorDescription = description; }

 private:
  long mCode;
  std::string mErrorDescription;
};

}  // namespace quaro
