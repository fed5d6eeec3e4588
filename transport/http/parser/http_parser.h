// An incremental HTTP/1.x message parser over llhttp that collects one message's url, headers
// (lower-case names) and body, for requests and responses alike. The HTTP-proxy client feeds it
// every chunk it receives and reads the proxy's answer with ToResponse.
#pragma once

#include <llhttp.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/http/http_method.h"
#include "transport/http/http_response.h"

namespace quaro::http {

class HttpParser {
 public:
  HttpParser();
  HttpParser(const HttpParser&) = delete;
  HttpParser& operator=(const HttpParser&) = delete;

  // Starts llhttp over for requests and responses; the collected data stays.
  void Init();
  // Runs the |length| bytes at |data| through the parser. True on success (also after a protocol
  // upgrade, past which parsing resumes); on a parse error the parser starts over and returns
  // false, keeping what was collected.
  bool Feed(const char* data, int length);
  // Empties url, path, headers and body (at the start of every message, or by the owner).
  void Clear();

  // The request method, kInvalid for a method outside the ten known ones.
  HttpMethod to_http_method() const;
  // The response read so far: status code, headers and body.
  HttpResponse ToResponse() const;

  uint32_t status_code() const { return parser_.status_code; }
  const std::string& url() const { return url_; }
  // The url up to its first "?", set when the message completes.
  const std::string& path() const { return path_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  const std::vector<uint8_t>& body() const { return body_; }
  bool complete() const { return complete_; }

 private:
  // Where header collection stands: inside a name, just after a complete name, inside a value.
  enum HeaderState : int { kInValue = 0, kInName = 1, kAfterName = 2 };

  static HttpParser* Self(llhttp_t* parser) { return static_cast<HttpParser*>(parser->data); }
  static int OnMessageBegin(llhttp_t* parser);
  static int OnUrl(llhttp_t* parser, const char* at, size_t length);
  static int OnStatus(llhttp_t* parser, const char* at, size_t length);
  static int OnHeaderField(llhttp_t* parser, const char* at, size_t length);
  static int OnHeaderFieldComplete(llhttp_t* parser);
  static int OnHeaderValue(llhttp_t* parser, const char* at, size_t length);
  static int OnHeadersComplete(llhttp_t* parser);
  static int OnBody(llhttp_t* parser, const char* at, size_t length);
  static int OnMessageComplete(llhttp_t* parser);

  // Stores the pending header (name lower-cased; the first value of a name stays).
  void FlushHeader();

  llhttp_t parser_;
  llhttp_settings_t settings_;
  std::string url_;
  std::string path_;
  int header_state_ = kInValue;
  std::string current_name_;
  std::string current_value_;
  std::map<std::string, std::string> headers_;
  std::vector<uint8_t> body_;
  bool complete_ = false;
};

}  // namespace quaro::http
