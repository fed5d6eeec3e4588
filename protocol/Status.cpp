#include "protocol/Status.h"

namespace tenvik::protocol {

Status::Status(const pb::Status& pb) : pb_(std::make_unique<pb::Status>(pb)) {}

Status::~Status() = default;

Status::RedirectInfo Status::redirectInfo(int index) const {
  RedirectInfo info;
  if (index < 0 || index >= pb_->redirect_info_size()) return info;
  const auto& entry = pb_->redirect_info(index);
  if (entry.has_host()) info.host = entry.host();
  if (entry.has_port()) info.port = static_cast<int>(entry.port());
  return info;
}

std::string Status::toString() {
  startObj();
  if (pb_->has_error_code()) {
    setProperty("error_code");
    setValue(static_cast<int>(pb_->error_code()));
  }
  if (pb_->has_reason()) {
    setProperty("reason");
    setValue(pb_->reason());
  }
  if (pb_->redirect_info_size() > 0) {
    setProperty("redirect_info");
    startArray();
    for (const auto& entry : pb_->redirect_info()) {
      startObj();
      if (entry.has_host()) {
        setProperty("host");
        setValue(entry.host());
      }
      if (entry.has_port()) {
        setProperty("port");
        setValue(static_cast<unsigned long long>(entry.port()));
      }
      endObj();
    }
    endArray();
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
