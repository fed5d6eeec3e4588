#include "protocol/StatisticsBody.h"

namespace tenvik::protocol {
namespace {

const char* osName(int os) {
  static const char* const kNames[] = {"OS_IOS", "OS_ANDROID", "OS_LINUX",  "OS_OSX",
                                       "OS_WIN", "OS_CUSTOM",  "OS_HARMONY"};
  if (os >= 0 && os <= 6) return kNames[os];
  return os == 16 ? "OS_OTHER" : nullptr;
}

}  // namespace

StatisticsBody::StatisticsBody() : pb_(std::make_unique<pb::StatisticsBody>()) {}

StatisticsBody::StatisticsBody(const pb::StatisticsBody& pb)
    : pb_(std::make_unique<pb::StatisticsBody>(pb)) {}

StatisticsBody::StatisticsBody(const std::string& bytes) : StatisticsBody() {
  pb_->ParseFromString(bytes);
}

StatisticsBody::~StatisticsBody() = default;

void StatisticsBody::setOperation(Operation op) {
  if (pb::StatisticsBody_Operation_IsValid(op)) {
    pb_->set_operation(static_cast<pb::StatisticsBody_Operation>(op));
  }
}

std::string StatisticsBody::toString() {
  startObj();
  if (pb_->has_operation()) {
    setProperty("operation");
    setValue(static_cast<int>(pb_->operation()));
  }
  if (pb_->has_os()) {
    setProperty("os");
    setEnumValue(osName(pb_->os()), static_cast<int>(pb_->os()));
  }
  if (pb_->has_version()) {
    setProperty("version");
    setValue(pb_->version());
  }
  if (pb_->has_network()) {
    setProperty("network");
    setValue(static_cast<int>(pb_->network()));
  }
  if (pb_->has_im_time()) {
    setProperty("im_time");
    setValue(static_cast<unsigned long long>(pb_->im_time()));
  }
  if (pb_->has_chat_time()) {
    setProperty("chat_time");
    setValue(static_cast<unsigned long long>(pb_->chat_time()));
  }
  if (pb_->has_session_id()) {
    setProperty("session_id");
    setValue(pb_->session_id());
  }
  if (pb_->has_replace_device_name()) {
    setProperty("replace_device_name");
    setValue(pb_->replace_device_name());
  }
  if (pb_->has_reason()) {
    setProperty("reason");
    setValue(pb_->reason());
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
