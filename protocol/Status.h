#pragma once
// A result carried by downloads and by the server's login answer: error code, reason and the
// server addresses offered with a redirect. Read by the protocol client's login and sync paths.
#include <memory>
#include <string>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"

namespace tenvik::protocol {

class Status : public BaseNode {
 public:
  // One server address offered with a redirect; port -1 and host "" when the entry lacks them.
  struct RedirectInfo {
    std::string host;
    int port = -1;
  };

  // A copy of the schema status `pb`.
  explicit Status(const pb::Status& pb);
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  ~Status() override;

  // The error code, or -1 when the status carries none.
  int statusCode() const { return pb_->has_error_code() ? static_cast<int>(pb_->error_code()) : -1; }
  std::string reason() const { return pb_->reason(); }
  int redirectInfoSize() const { return pb_->redirect_info_size(); }
  // The redirect entry at `index`; the defaults for an index out of range.
  RedirectInfo redirectInfo(int index) const;
  // A copy of the schema message, owned by the caller.
  std::unique_ptr<pb::Status> clone() const { return std::make_unique<pb::Status>(*pb_); }
  const pb::Status& pb() const { return *pb_; }
  std::string toString() override;

 private:
  std::unique_ptr<pb::Status> pb_;
};

}  // namespace tenvik::protocol
