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
  // Only the header block is the proxy's: after a 200 the bytes behind it are the destination's,
  // and a parser given them too would read them as a second message (a 200 that is complete in
  // itself, with "Content-Length: 0" or an empty chunked body, would then fail and lose its status).
  const size_t header_size = end == std::string::npos ? answer_.size() : end + kHeaderEndSize;
  parser_.Feed(answer_.data(), static_cast<int>(header_size));
  status_ = parser_.status_code();
  if (end != std::string::npos && status_ == 200) {
    body_.clear();
    if (answer_bytes != nullptr) *answer_bytes = header_size - before;
    return Result::kTunnelOpen;
  }
  // A refusal's body, as far as it came, goes into the log line.
  if (header_size < answer_.size()) {
    parser_.Feed(answer_.data() + header_size, static_cast<int>(answer_.size() - header_size));
  }
  body_ = parser_.ToResponse().body();
  return Result::kRefused;
}

}  // namespace quaro::transport
