#include "transport/proxy/http_connect_answer.h"

namespace quaro::transport {
namespace {

constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr size_t kHeaderEndSize = sizeof(kHeaderEnd) - 1;

}  // namespace

void HttpConnectAnswer::Clear() {
  parser_.Clear();
  parser_.Init();
  answer_.clear();
  status_ = 0;
  body_.clear();
  finished_ = false;
}

HttpConnectAnswer::Result HttpConnectAnswer::Feed(const char* data, size_t length, size_t* answer_bytes) {
  if (answer_bytes != nullptr) *answer_bytes = length;
  const size_t before = answer_.size();
  answer_.append(data, length);
  // The end marker may straddle two chunks: search from just before the new bytes.
  const size_t from = before >= kHeaderEndSize ? before - (kHeaderEndSize - 1) : 0;
  const size_t end = answer_.find(kHeaderEnd, from);
  if (end == std::string::npos && answer_.size() <= kMaxHeaderSize) return Result::kIncomplete;

  finished_ = true;
  parser_.Feed(answer_.data(), static_cast<int>(answer_.size()));
  const http::HttpResponse response = parser_.ToResponse();
  status_ = response.status_code();
  body_ = response.body();
  if (end == std::string::npos || status_ != 200) return Result::kRefused;
  const size_t header_size = end + kHeaderEndSize;
  if (answer_bytes != nullptr) *answer_bytes = header_size - before;
  return Result::kTunnelOpen;
}

}  // namespace quaro::transport
