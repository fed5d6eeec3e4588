#pragma once
// A contact with the remark the current user gave it; filled by the contacts subsystem and
// returned to the API layer.
#include <string>

namespace tenvik {

class XQContact {
 public:
  XQContact() = default;
  // Makes the contact |username| with the remark |remark|.
  XQContact(const std::string& username, const std::string& remark)
      : mUsername(username), mRemark(remark) {}

  // The contact's user name.
  const std::string& getUsername() const { return mUsername; }
  // Replaces the user name with |username|.
  void setUsername(const std::string& username) { mUsername = username; }
  // The remark; empty when none.
  const std::string& getRemark() const { return mRemark; }
  // Replaces the remark with |remark|.
  void setRemark(const std::string& remark) { mRemark = remark; }

 private:
  std::string mUsername;
  std::string mRemark;
};

}  // namespace tenvik
