/*
 * Presents a core location message body, with its coordinates, address and building name, through
 * public types. The core object is held type-erased and is the only store, so each getter reads it
 * and each setter writes it at once, with nothing cached in between. Without a core body, getters
 * return 0 or an empty string and setters do nothing. QuaroChatCoreAccess wraps an existing core
 * body, hands it out or swaps it for another.
 */
#include "quarochat/QuaroChatLocationMessageBody.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQLocationMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core body this class stores, back from its type-erased form.
tenvik::XQLocationMessageBody* locationCoreOf(const std::shared_ptr<void>& core) {
  // Unchecked cast: it relies on the factories and setCoreBody below storing exactly this type.
  return static_cast<tenvik::XQLocationMessageBody*>(core.get());
}
std::shared_ptr<tenvik::XQLocationMessageBody> locationCoreShared(const std::shared_ptr<void>& core) {
  return std::static_pointer_cast<tenvik::XQLocationMessageBody>(core);
}

}  // namespace

std::shared_ptr<QuaroChatLocationMessageBody> QuaroChatLocationMessageBody::initWithLatitude(
    double latitude, double longitude, const std::string& address) {
  // Leaves the building name empty and lets the longer overload do the work, so there is one place
  // where the core body is built.
  return initWithLatitude(latitude, longitude, address, "");
}

std::shared_ptr<QuaroChatLocationMessageBody> QuaroChatLocationMessageBody::initWithLatitude(
    double latitude, double longitude, const std::string& address, const std::string& buildingName) {
  auto body = std::make_shared<QuaroChatLocationMessageBody>();
  // The coordinates go to the core as given: no range check happens here, so a latitude of 200 is
  // passed on too.
  body->mCoreBody = std::make_shared<tenvik::XQLocationMessageBody>(
      latitude, longitude, QuaroChatStringUtil::toStdString(address),
      QuaroChatStringUtil::toStdString(buildingName));
  return body;
}

std::shared_ptr<QuaroChatLocationMessageBody> QuaroChatCoreAccess::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQLocationMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatLocationMessageBody>();
  // Shares the caller's core body without copying it, so a later setAddress on this wrapper
  // changes that same object. A null pointer is accepted and gives a body with default values.
  body->mCoreBody = coreBody;
  return body;
}

std::shared_ptr<void> QuaroChatLocationMessageBody::coreBodyHandle() const {
  // Goes through the typed pointer to the base before erasing it, so the receiver must cast back
  // to XQMessageBody.
  return std::static_pointer_cast<tenvik::XQMessageBody>(locationCoreShared(mCoreBody));
}

// The 0 for a missing core body is also a real coordinate, so the caller cannot tell the two apart
// from the value.
double QuaroChatLocationMessageBody::latitude() const { return mCoreBody ? locationCoreOf(mCoreBody)->latitude() : 0; }

void QuaroChatLocationMessageBody::setLatitude(double latitude) {
  if (mCoreBody) locationCoreOf(mCoreBody)->setLatitude(latitude);
}

double QuaroChatLocationMessageBody::longitude() const { return mCoreBody ? locationCoreOf(mCoreBody)->longitude() : 0; }

void QuaroChatLocationMessageBody::setLongitude(double longitude) {
  if (mCoreBody) locationCoreOf(mCoreBody)->setLongitude(longitude);
}

std::string QuaroChatLocationMessageBody::address() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(locationCoreOf(mCoreBody)->address()) : std::string();
}

void QuaroChatLocationMessageBody::setAddress(const std::string& address) {
  if (mCoreBody) locationCoreOf(mCoreBody)->setAddress(QuaroChatStringUtil::toStdString(address));
}

std::string QuaroChatLocationMessageBody::buildingName() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(locationCoreOf(mCoreBody)->buildingName()) : std::string();
}

void QuaroChatLocationMessageBody::setBuildingName(const std::string& buildingName) {
  if (mCoreBody) locationCoreOf(mCoreBody)->setBuildingName(QuaroChatStringUtil::toStdString(buildingName));
}

}  // namespace quarochat

namespace quarochat {

std::shared_ptr<tenvik::XQLocationMessageBody> QuaroChatCoreAccess::coreBody(const QuaroChatLocationMessageBody& body) {
  return std::static_pointer_cast<tenvik::XQLocationMessageBody>(body.mCoreBody);
}


void QuaroChatCoreAccess::setCoreBody(QuaroChatLocationMessageBody& body, const std::shared_ptr<tenvik::XQLocationMessageBody>& coreBody) {
  // Replaces the whole content at once, as no value is kept outside the core body.
  body.mCoreBody = coreBody;
}

}  // namespace quarochat
