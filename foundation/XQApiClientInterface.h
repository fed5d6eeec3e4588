#pragma once
// What the core's REST layer needs of the API client above it: the SDK version for the
// "User-Agent" and the notice of a request refused with HTTP 401. The API layer registers one
// implementation for the whole process with setShared; the core holds it by plain pointer.
#include <optional>
#include <string>

namespace tenvik {

class XQApiClientInterface {
 public:
  virtual ~XQApiClientInterface() = default;

  // The SDK version text of the API client.
  virtual std::string version() = 0;
  // Told on the requesting thread, before the request returns, with the |response| text of a
  // request answered with HTTP 401 (none when the reply had no text).
  virtual void notifyTokenExpired(const std::optional<std::string>& response) = 0;
  // The same, with the REST token the refused request carried (empty when it carried none), so
  // that the API side can tell which of its logins was refused; by default the notice above.
  virtual void notifyTokenRefused(const std::optional<std::string>& response, const std::string& refusedToken) {
    (void)refusedToken;
    notifyTokenExpired(response);
  }

  // Registers |client| as the process-wide API client (null unregisters); not owned.
  static void setShared(XQApiClientInterface* client);
  // The registered API client, or null.
  static XQApiClientInterface* shared();
};

}  // namespace tenvik
