// An HTTP/1.1 response record: status code, headers and body, serialised to response text. The
// HTTP-proxy client reads the status of a proxy's answer from it; tests use it to play servers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quaro::http {

// Bits of extra lines that HttpResponse::ToRawText writes.
enum HttpResponseFillFlag : uint32_t {
  kFillContentLength = 1,
  kFillConnectionClose = 2,
};

// The reason phrase of status |code| ("OK", "Not Found" ...); empty for a code not in the table.
const char* CodeToReasonPhrase(uint32_t code);

class HttpResponse {
 public:
  // A response with |status_code|, an empty body and "Content-Type: application/json".
  explicit HttpResponse(uint32_t status_code);
  // A response with exactly |status_code|, |headers| and |body|.
  HttpResponse(uint32_t status_code, const std::map<std::string, std::string>& headers,
               const std::string& body);

  // Sets header |name| to |value|, replacing an existing value.
  void AddHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
  // Copies the value of header |name| (exact name) into |out|; false when there is none.
  bool GetHeaderValue(const std::string& name, std::string* out) const;
  // Appends |text| to the body.
  void AppendBody(const std::string& text) { body_ += text; }
  // Sets "Content-Type" to |type|.
  void SetContentType(const std::string& type) { AddHeader("Content-Type", type); }

  // The response text: status line, headers in name order, the lines that |flags| asks for
  // (HttpResponseFillFlag bits), an empty line and the body.
  std::string ToRawText(uint32_t flags) const;

  uint32_t status_code() const { return status_code_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  uint32_t status_code_;
  std::map<std::string, std::string> headers_;
  std::string body_;
};

}  // namespace quaro::http
