#include "src/message/XQLocationMessageBodyPrivate.h"

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "src/message/XQLocationMessageBody.h"

namespace tenvik {

void XQLocationMessageBodyPrivate::encodeBody(XQJsonWriter& writer, bool /*local*/) {
  writer.Key(ATTR_TYPE);
  writer.String(ATTR_TYPE_LOCATION);
  writer.Key(ATTR_ADDR);
  writeJsonString(writer, mBody->address());
  writer.Key(ATTR_BUILDING_NAME);
  writeJsonString(writer, mBody->buildingName());
  writer.Key(ATTR_LAT);
  writeJsonDouble(writer, mBody->latitude());
  writer.Key(ATTR_LNG);
  writeJsonDouble(writer, mBody->longitude());
}

// The coordinates and the address are one place: they change together, and only when both
// coordinates are there; the building name stands on its own.
void XQLocationMessageBodyPrivate::decodeObject(const rapidjson::Value& object, bool /*local*/) {
  double latitude;
  double longitude;
  if (XQJsonReader::getDouble(object, ATTR_LAT, latitude) &&
      XQJsonReader::getDouble(object, ATTR_LNG, longitude)) {
    std::string address;
    XQJsonReader::getString(object, ATTR_ADDR, address);
    mBody->setLatitude(latitude);
    mBody->setLongitude(longitude);
    mBody->setAddress(address);
  }
  std::string building;
  if (XQJsonReader::getString(object, ATTR_BUILDING_NAME, building)) {
    mBody->setBuildingName(building);
  }
}

}  // namespace tenvik
