/*
 * Keeps an address in one heap-allocated schema message that each object owns alone. Constructors
 * skip empty arguments, leaving those parts unset, and copies duplicate the message. full()
 * extends the text built by bare(), and toString() returns it.
 */
#include "protocol/JID.h"

namespace tenvik::protocol {

JID::JID() : pb_(std::make_unique<pb::JID>()) {}

JID::JID(const std::string& userName) : JID() {
  if (!userName.empty()) pb_->set_name(userName);
}

JID::JID(const std::string& userName, const std::string& appKey, const std::string& domain,
         const std::string& clientResource)
    : JID(userName) {
  if (!appKey.empty()) pb_->set_app_key(appKey);
  if (!domain.empty()) pb_->set_domain(domain);
  if (!clientResource.empty()) pb_->set_client_resource(clientResource);
}

JID::JID(const pb::JID& pb) : pb_(std::make_unique<pb::JID>(pb)) {}

JID::JID(const JID& other) : BaseNode(other), pb_(std::make_unique<pb::JID>(*other.pb_)) {}

JID& JID::operator=(const JID& other) {
  // Copies into the message already held, so a reference from pb() stays valid and shows the new
  // parts.
  if (this != &other) *pb_ = *other.pb_;
  return *this;
}

JID::~JID() = default;

std::string JID::bare() const {
  std::string text = appkey();
  if (!text.empty() && !userName().empty()) text += "_";
  text += userName();
  if (!domain().empty()) {
    text += "@";
    text += domain();
  }
  return text;
}

std::string JID::full() const {
  std::string text = bare();
  // An empty bare form gives the resource alone, without a slash; app key a, name u, domain d and
  // resource r give a_u@d/r.
  if (!text.empty() && !clientResource().empty()) text += "/";
  text += clientResource();
  return text;
}

std::string JID::toString() { return full(); }

std::unique_ptr<pb::JID> JID::clone() const { return std::make_unique<pb::JID>(*pb_); }

}  // namespace tenvik::protocol
