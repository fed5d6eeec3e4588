#pragma once
// The core's user-attribute manager: a stateless REST client that writes the logged-in user's
// attributes and reads other users'. It keeps no state besides the configuration manager (REST
// hosts, token, login user), registers no handler and writes nothing to the local store; calls
// from several threads may run at once. The client object makes one and the API layer calls it.
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQRequestReport.h"
#include "foundation/XQVector.h"
#include "src/config/XQConfigManager.h"
#include "src/user/XQUserInfoManagerInterface.h"

namespace tenvik {

class XQLoginUserCheck;

class XQUserInfoManager : public XQUserInfoManagerInterface {
 public:
  // The time-out interval of each request, in seconds.
  static constexpr long kRequestTimeoutSeconds = 10;

  explicit XQUserInfoManager(std::shared_ptr<XQConfigManager> configManager);
  ~XQUserInfoManager() override = default;
  XQUserInfoManager(const XQUserInfoManager&) = delete;
  XQUserInfoManager& operator=(const XQUserInfoManager&) = delete;

  // PUTs the attributes |userInfo| as a form to "/metadata/user/<login user>"; 205 for an empty
  // text. |result| is written only on success.
  void updateOwnUserInfo(const std::string& userInfo, std::string& result, XQError& error) override;
  // POSTs "targets" |userIds| and "properties" |properties| to "/metadata/user/get"; 205 when
  // either list is empty. |result| is written only on success.
  void fetchUsersPropertyByType(const std::vector<std::string>& userIds, const std::vector<std::string>& properties,
                                std::string& result, XQError& error) override;

  // The form text sent for the attribute object |userInfo|: "name=value " for every string
  // (percent-encoded) or number member, joined by "&"; empty when |userInfo| is not a JSON object.
  static std::string formText(const std::string& userInfo);

  // Replaces the time-out interval of each request (tests shorten it).
  void setRequestTimeout(long seconds) { mRequestTimeoutSeconds = seconds; }

 private:
  // What one operation sends and how it reads special statuses.
  struct Call {
    std::string path;       // after the base URL
    std::string method;
    std::string eventName;  // the report step's name
    std::string bodyText;   // the form text of the update
    XQMap<std::string, XQAttributeValue> body;
    bool isFetch = false;
  };

  // Runs at most two attempts of |call| with |headers|, recording each in |report|; returns the
  // final code and fills |result| from a reply's "data" object. No attempt goes out, and no answer
  // is read, once |login| (kept before the first token was read) has ended: 205 then.
  int run(const Call& call, const XQLoginUserCheck& login, XQVector<std::string>& headers, std::string& result,
          const std::shared_ptr<XQRequestReport>& report);

  std::shared_ptr<XQConfigManager> mConfigManager;
  long mRequestTimeoutSeconds = kRequestTimeoutSeconds;
};

}  // namespace tenvik
