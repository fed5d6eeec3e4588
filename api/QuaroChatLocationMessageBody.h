#pragma once
// The location body: latitude, longitude, address and building name of a map position.
#include "api/QuaroChatMessageBody.h"

namespace tenvik {
class XQLocationMessageBody;
}

namespace quaro {

class QuaroChatLocationMessageBody : public QuaroChatMessageBody {
 public:
  QuaroChatLocationMessageBody() = default;

  // A new body at |latitude|, |longitude| with |address| and an empty building name.
  static std::shared_ptr<QuaroChatLocationMessageBody> initWithLatitude(double latitude, double longitude,
                                                                        const std::string& address);
  // A new body at |latitude|, |longitude| with |address| and |buildingName|.
  static std::shared_ptr<QuaroChatLocationMessageBody> initWithLatitude(double latitude, double longitude,
                                                                        const std::string& address,
                                                                        const std::string& buildingName);
  // A body over |coreBody| (shared); null leaves it without one.
  static std::shared_ptr<QuaroChatLocationMessageBody> initWithCoreBodyPtr(
      const std::shared_ptr<tenvik::XQLocationMessageBody>& coreBody);

  long type() const override { return QuaroChatMessageBodyTypeLocation; }
  std::shared_ptr<tenvik::XQMessageBody> getCoreBody() const override;
  const std::shared_ptr<tenvik::XQLocationMessageBody>& coreBody() const { return mCoreBody; }
  void setCoreBody(std::shared_ptr<tenvik::XQLocationMessageBody> coreBody) { mCoreBody = std::move(coreBody); }

  double latitude() const;
  void setLatitude(double latitude);
  double longitude() const;
  void setLongitude(double longitude);
  std::string address() const;
  void setAddress(const std::string& address);
  std::string buildingName() const;
  void setBuildingName(const std::string& buildingName);

 private:
  std::shared_ptr<tenvik::XQLocationMessageBody> mCoreBody;
};

}  // namespace quaro
