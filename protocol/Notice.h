#pragma once
// The server's notice that a queue holds new metas; built by the frame parser from a NOTICE
// payload.
#include <memory>
#include <string>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"

namespace tenvik::protocol {

class Notice : public BaseNode {
 public:
  // Parses the payload `bytes`; what does not parse stays absent.
  explicit Notice(const std::string& bytes);
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;
  ~Notice() override;

  // The queue, an empty JID when absent.
  JID queue() const { return JID(pb_->queue()); }
  const pb::CommNotice& pb() const { return *pb_; }
  std::string toString() override;

 private:
  std::unique_ptr<pb::CommNotice> pb_;
};

}  // namespace tenvik::protocol
