#pragma once
// One routed item of the sync protocol (id, sender, receiver, time stamp, namespace, payload,
// route type, extensions, directed users). Message, MUCMeta, RosterMeta and Statistics derive
// from it; managers build metas and the protocol client sends them wrapped in a SyncUL.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"
#include "protocol/KeyValue.h"

namespace tenvik::protocol {

class Meta : public BaseNode {
 public:
  enum NameSpace : int {
    STATISTIC = 0,
    CHAT = 1,
    MUC = 2,
    ROSTER = 3,
    CONFERENCE = 4,
    NOTIFY = 5,
    QUERY = 6,
  };
  enum RouteType : int {
    ROUTE_ALL = 0,
    ROUTE_ONLINE = 1,
    ROUTE_DIRECT = 2,
  };

  // A copy of the schema meta `pb`, with one KeyValue wrapper per extension.
  explicit Meta(const pb::Meta& pb);
  // The schema meta `pb` itself, moved in rather than copied.
  explicit Meta(pb::Meta&& pb);
  // An empty meta of namespace `ns` with a freshly generated id.
  explicit Meta(NameSpace ns);
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;
  ~Meta() override;

  // A process-wide unique id: consecutive ids differ by 256 and share their low byte.
  static uint64_t generateId();

  // Appends one KeyValue wrapper per extension of the schema message (without clearing first).
  void parseExts();
  // Clears the extensions and their wrappers.
  void cleanExt();

  // A copy of the schema message, owned by the caller.
  std::unique_ptr<pb::Meta> clone() const;
  const pb::Meta& pb() const { return *pb_; }
  std::string serialize2String() const { return pb_->SerializeAsString(); }

  // The namespace, or -1 when the meta carries none.
  int nameSpace() const { return pb_->has_ns() ? static_cast<int>(pb_->ns()) : -1; }
  void setMetaId(uint64_t id) { pb_->set_id(id); }
  uint64_t metaId() const { return pb_->id(); }
  // Stores a copy of `from` as the sender, replacing any previous one.
  void setFrom(const JID& from);
  // The sender, an empty JID when absent.
  JID from() const { return JID(pb_->from()); }
  // Stores a copy of `to` as the receiver, replacing any previous one.
  void setTo(const JID& to);
  // The receiver, an empty JID when absent.
  JID to() const { return JID(pb_->to()); }
  void setTimestamp(uint64_t timestamp) { pb_->set_timestamp(timestamp); }
  uint64_t timestamp() const { return pb_->timestamp(); }
  void setPayload(const std::string& payload) { pb_->set_payload(payload); }
  const std::string& payload() const { return pb_->payload(); }
  // Empties the payload and marks it absent.
  void clearPayload() { pb_->clear_payload(); }
  void setRouteType(RouteType type);
  // The route type, ROUTE_ALL when absent.
  int routeType() const { return static_cast<int>(pb_->routetype()); }
  // Replaces the directed users with `users`.
  void setReceiverList(const std::vector<std::string>& users);
  std::vector<std::string> receiverList() const;
  // Appends a copy of `ext`'s message to the extensions and keeps `ext`; null changes nothing.
  void addExt(std::unique_ptr<KeyValue> ext);
  // The extension wrappers, owned by the meta, in wire order.
  const std::vector<std::unique_ptr<KeyValue>>& exts() const { return exts_; }
  void setMeta(const std::string& meta) { pb_->set_meta(meta); }
  const std::string& meta() const { return pb_->meta(); }

  std::string toString() override;
  // The payload decoded by namespace as debug text; empty without namespace or payload.
  virtual std::string payloadToString();

 protected:
  pb::Meta& mutablePb() { return *pb_; }

 private:
  std::unique_ptr<pb::Meta> pb_;
  std::vector<std::unique_ptr<KeyValue>> exts_;
};

}  // namespace tenvik::protocol
