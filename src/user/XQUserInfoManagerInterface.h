#pragma once
// User attributes kept on the server (nickname, avatar URL, mail, phone, gender, signature, birth
// date, extension text) as the API layer sees them: write the logged-in user's own, read chosen
// attributes of any users. Both calls block on the caller's thread and exchange JSON texts.
#include <string>
#include <vector>

#include "foundation/XQError.h"

namespace tenvik {

class XQUserInfoManagerInterface {
 public:
  virtual ~XQUserInfoManagerInterface() = default;

  // Stores the attributes |userInfo| (a JSON object of attribute name to value) for the logged-in
  // user; on success |result| gets the JSON text of the reply's "data" object and |error| code 0.
  virtual void updateOwnUserInfo(const std::string& userInfo, std::string& result, XQError& error) = 0;
  // Reads the attributes |properties| of the users |userIds|; on success |result| gets the JSON
  // text of the reply's "data" object (user id to attribute object) and |error| code 0.
  virtual void fetchUsersPropertyByType(const std::vector<std::string>& userIds,
                                        const std::vector<std::string>& properties, std::string& result,
                                        XQError& error) = 0;
};

}  // namespace tenvik
