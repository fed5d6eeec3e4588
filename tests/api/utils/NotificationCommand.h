#pragma once
// The command message by which the service asks a client for a local notification, as the chat
// server routes it: sent by the service's own account ("admin"), one-to-one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "keyvalue.pb.h"
#include "messagebody.pb.h"
#include "plexo.pb.h"

namespace quarochat::test {

// The command to |to| that describes the notification |description| (JSON text), with the
// service's report |reportJson| (JSON text).
inline tenvik::pb::Meta notificationCommand(const std::string& to, const std::string& description,
                                            const std::string& reportJson = R"({"task":"t1"})") {
  static constexpr char kServiceAccount[] = "admin";
  tenvik::pb::MessageBody body;
  body.set_type(tenvik::pb::MessageBody::CHAT);
  body.mutable_from()->set_name(kServiceAccount);
  body.mutable_to()->set_name(to);
  auto* content = body.add_contents();
  content->set_type(tenvik::pb::MessageBody::Content::COMMAND);
  content->set_action("xq_custom_notification");
  auto* ext = body.add_ext();
  ext->set_key("xq_notification");
  ext->set_type(tenvik::pb::KeyValue::JSON_STRING);
  ext->set_string_value(description);
  auto* report = body.add_ext();
  report->set_key("report");
  report->set_type(tenvik::pb::KeyValue::JSON_STRING);
  report->set_string_value(reportJson);
  static std::atomic<uint64_t> nextId{9000};
  tenvik::pb::Meta meta;
  meta.set_id(++nextId);
  meta.set_timestamp(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  meta.set_ns(tenvik::pb::Meta::CHAT);
  meta.mutable_from()->set_name(kServiceAccount);
  meta.mutable_to()->set_name(to);
  meta.set_payload(body.SerializeAsString());
  return meta;
}

}  // namespace quarochat::test
