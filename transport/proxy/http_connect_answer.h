// The reader of an HTTP proxy's answer to a CONNECT request: it collects the answer however its
// bytes were cut, judges it once the header block is complete (200 opens the tunnel), and tells
// how many bytes of the last chunk belonged to the answer, so that the rest goes to the tunnel.
// Used by HttpProxyClientTransport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/http/parser/http_parser.h"

namespace quaro::transport {

class HttpConnectAnswer {
 public:
  enum class Result {
    // More bytes are needed.
    kIncomplete,
    // The proxy answered 200: the tunnel is open.
    kTunnelOpen,
    // Any other status, a malformed answer, or a header block beyond kMaxHeaderSize.
    kRefused,
  };

  static constexpr size_t kMaxHeaderSize = 16 * 1024;

  HttpConnectAnswer() = default;
  HttpConnectAnswer(const HttpConnectAnswer&) = delete;
  HttpConnectAnswer& operator=(const HttpConnectAnswer&) = delete;

  // Forgets the previous answer.
  void Clear();
  // Adds |length| bytes of the answer at |data|; |answer_bytes| gets how many of them belong to
  // the answer (all of them unless the tunnel opened inside this chunk).
  Result Feed(const char* data, size_t length, size_t* answer_bytes);
  // True once the answer was judged (until Clear).
  bool finished() const { return finished_; }
  // The status code parsed so far (0 before one).
  uint32_t status() const { return status_; }
  // The body of the answer as far as it arrived.
  const std::string& body() const { return body_; }

 private:
  http::HttpParser parser_;
  std::string answer_;
  uint32_t status_ = 0;
  std::string body_;
  bool finished_ = false;
};

}  // namespace quaro::transport
