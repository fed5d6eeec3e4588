/*
 * Builds location bodies, either empty or from coordinates and names, and gives their text. Both
 * constructors finish by attaching the JSON codec, which is handed this body.
 */
#include "src/message/XQLocationMessageBody.h"

#include <vector>

#include "foundation/XQStringUtil.h"
#include "src/message/XQLocationMessageBodyPrivate.h"

namespace tenvik {

XQLocationMessageBody::XQLocationMessageBody() : XQMessageBody(LOCATION) {
  mPrivate = std::make_unique<XQLocationMessageBodyPrivate>(this);
}

XQLocationMessageBody::XQLocationMessageBody(const double& latitude, const double& longitude,
                                             const std::string& address,
                                             const std::string& buildingName)
    : XQMessageBody(LOCATION),
      mLatitude(latitude),
      mLongitude(longitude),
      mAddress(address),
      mBuildingName(buildingName) {
  mPrivate = std::make_unique<XQLocationMessageBodyPrivate>(this);
}

// The address comes first, then the building name, with "\r\n" as the separator; latitude and
// longitude are not part of the text.
std::string XQLocationMessageBody::getContent() {
  std::string content;
  XQStringUtil::combine(std::vector<std::string>{mAddress, mBuildingName}, content, "\r\n");
  return content;
}

}  // namespace tenvik
