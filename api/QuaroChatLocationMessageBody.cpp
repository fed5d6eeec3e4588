/*
 * Keeps a map position entirely in a tenvik::XQLocationMessageBody; the public object adds no
 * fields of its own. The factories create that core body or share an existing one, and the
 * accessors read and write it directly. Without one, getters return 0 or an empty string and
 * setters do nothing.
 */
#include "api/QuaroChatLocationMessageBody.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQLocationMessageBody.h"

namespace quaro {

std::shared_ptr<QuaroChatLocationMessageBody> QuaroChatLocationMessageBody::initWithLatitude(
    double latitude, double longitude, const std::string& address) {
  return initWithLatitude(latitude, longitude, address, "");
}

std::shared_ptr<QuaroChatLocationMessageBody> QuaroChatLocationMessageBody::initWithLatitude(
    double latitude, double longitude, const std::string& address, const std::string& buildingName) {
  auto body = std::make_shared<QuaroChatLocationMessageBody>();
  // All four values go in through the constructor, so the core body is complete before the public
  // body holds it.
  body->mCoreBody = std::make_shared<tenvik::XQLocationMessageBody>(
      latitude, longitude, QuaroChatStringUtil::toStdString(address),
      QuaroChatStringUtil::toStdString(buildingName));
  return body;
}

std::shared_ptr<QuaroChatLocationMessageBody> QuaroChatLocationMessageBody::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQLocationMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatLocationMessageBody>();
  // The pointer is shared, not cloned: a later setLatitude here is seen by every other holder of
  // the same core body.
  body->mCoreBody = coreBody;
  return body;
}

// Converting to the base pointer needs the full core type, which the header only declares; that is
// why the definition stands here.
std::shared_ptr<tenvik::XQMessageBody> QuaroChatLocationMessageBody::getCoreBody() const { return mCoreBody; }

// The fallback 0 is also a real latitude, so it cannot tell a missing core body from a point on
// the equator; coreBody() can.
double QuaroChatLocationMessageBody::latitude() const { return mCoreBody ? mCoreBody->latitude() : 0; }

void QuaroChatLocationMessageBody::setLatitude(double latitude) {
  if (mCoreBody) mCoreBody->setLatitude(latitude);
}

double QuaroChatLocationMessageBody::longitude() const { return mCoreBody ? mCoreBody->longitude() : 0; }

void QuaroChatLocationMessageBody::setLongitude(double longitude) {
  if (mCoreBody) mCoreBody->setLongitude(longitude);
}

std::string QuaroChatLocationMessageBody::address() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->address()) : std::string();
}

void QuaroChatLocationMessageBody::setAddress(const std::string& address) {
  if (mCoreBody) mCoreBody->setAddress(QuaroChatStringUtil::toStdString(address));
}

std::string QuaroChatLocationMessageBody::buildingName() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->buildingName()) : std::string();
}

void QuaroChatLocationMessageBody::setBuildingName(const std::string& buildingName) {
  if (mCoreBody) mCoreBody->setBuildingName(QuaroChatStringUtil::toStdString(buildingName));
}

}  // namespace quaro
