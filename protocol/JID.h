#pragma once
// The address of a user, group, chat room or chat thread: app key, user name, domain and client
// resource, each unset or set. Metas, bodies, logins and sync queues embed copies of its message.
#include <memory>
#include <string>

#include "jid.pb.h"
#include "protocol/BaseNode.h"

namespace tenvik::protocol {

class JID : public BaseNode {
 public:
  // An empty JID: no part set.
  JID();
  // A JID with only the user name `userName` set; an empty name leaves every part unset.
  explicit JID(const std::string& userName);
  // Sets each of `userName`, `appKey`, `domain` and `clientResource` that is not empty.
  JID(const std::string& userName, const std::string& appKey, const std::string& domain,
      const std::string& clientResource);
  // A copy of the schema message `pb`, presence of each part included.
  explicit JID(const pb::JID& pb);
  JID(const JID& other);
  JID& operator=(const JID& other);
  ~JID() override;

  const std::string& appkey() const { return pb_->app_key(); }
  const std::string& userName() const { return pb_->name(); }
  const std::string& domain() const { return pb_->domain(); }
  const std::string& clientResource() const { return pb_->client_resource(); }

  // Each setter sets its part to `value`, an empty text too (the part is then set and empty).
  void setAppkey(const std::string& value) { pb_->set_app_key(value); }
  void setUserName(const std::string& value) { pb_->set_name(value); }
  void setDomain(const std::string& value) { pb_->set_domain(value); }
  void setClientResource(const std::string& value) { pb_->set_client_resource(value); }

  // The app key, "_" when both app key and user name are present, the user name, then "@" and
  // the domain when a domain is present.
  std::string bare() const;
  // The bare form, then "/" and the client resource when both are present.
  std::string full() const;
  // The full form.
  std::string toString() override;

  // A copy of this JID's schema message, owned by the caller.
  std::unique_ptr<pb::JID> clone() const;
  // This JID's schema message, read-only.
  const pb::JID& pb() const { return *pb_; }

 private:
  std::unique_ptr<pb::JID> pb_;
};

}  // namespace tenvik::protocol
