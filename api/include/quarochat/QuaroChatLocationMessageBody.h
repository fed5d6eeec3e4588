#pragma once
// The location body: latitude, longitude, address and building name of a map position.
#include "quarochat/QuaroChatMessageBody.h"

namespace quarochat {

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

  QuaroChatMessageBodyType type() const override { return QuaroChatMessageBodyType::Location; }

  double latitude() const;
  void setLatitude(double latitude);
  double longitude() const;
  void setLongitude(double longitude);
  std::string address() const;
  void setAddress(const std::string& address);
  std::string buildingName() const;
  void setBuildingName(const std::string& buildingName);

 private:
  friend class QuaroChatCoreAccess;
  std::shared_ptr<void> coreBodyHandle() const override;
  std::shared_ptr<void> mCoreBody;  // the core value, typed by the library
};

}  // namespace quarochat
