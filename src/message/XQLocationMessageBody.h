#pragma once
// A location body: latitude, longitude, address and building name. Made by the API layer,
// messaging and the message JSON reader.
#include <string>

#include "src/message/XQMessageBody.h"

namespace tenvik {

class XQLocationMessageBody : public XQMessageBody {
 public:
  // Makes a location body at latitude and longitude -999.0 with empty texts.
  XQLocationMessageBody();
  // Makes a location body at |latitude|, |longitude| with |address| and |buildingName|.
  XQLocationMessageBody(const double& latitude, const double& longitude, const std::string& address,
                        const std::string& buildingName);

  // The latitude in degrees.
  double latitude() const { return mLatitude; }
  // Replaces the latitude with |latitude|.
  void setLatitude(double latitude) { mLatitude = latitude; }
  // The longitude in degrees.
  double longitude() const { return mLongitude; }
  // Replaces the longitude with |longitude|.
  void setLongitude(double longitude) { mLongitude = longitude; }
  // The address.
  const std::string& address() const { return mAddress; }
  // Replaces the address with |address|.
  void setAddress(const std::string& address) { mAddress = address; }
  // The building name.
  const std::string& buildingName() const { return mBuildingName; }
  // Replaces the building name with |buildingName|.
  void setBuildingName(const std::string& buildingName) { mBuildingName = buildingName; }

  // The address and the building name joined by "\r\n"; an empty one is left out with its
  // separator.
  std::string getContent() override;
  void dummy() const override {}

 private:
  double mLatitude = -999.0;
  double mLongitude = -999.0;
  std::string mAddress;
  std::string mBuildingName;
};

}  // namespace tenvik
