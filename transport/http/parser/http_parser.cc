/*
 * Collects an HTTP message from llhttp's callbacks while its bytes arrive in chunks. Feed runs
 * llhttp, which calls the static callbacks before it returns, and they reach the object through
 * the parser's data pointer. Names and values can arrive split, so the header callbacks join the
 * pieces in a pending pair, which FlushHeader moves into the map once the next name or the end of
 * the headers shows that it is complete. The start of a message clears the data collected before.
 */
#include "transport/http/parser/http_parser.h"

#include <cctype>

#include "transport/logging/safe_logger.h"

namespace quaro::http {

HttpParser::HttpParser() { Init(); }

void HttpParser::Init() {
  llhttp_settings_init(&settings_);
  settings_.on_message_begin = &OnMessageBegin;
  settings_.on_url = &OnUrl;
  settings_.on_status = &OnStatus;
  settings_.on_header_field = &OnHeaderField;
  settings_.on_header_field_complete = &OnHeaderFieldComplete;
  settings_.on_header_value = &OnHeaderValue;
  settings_.on_headers_complete = &OnHeadersComplete;
  settings_.on_body = &OnBody;
  settings_.on_message_complete = &OnMessageComplete;
  llhttp_init(&parser_, HTTP_BOTH, &settings_);
  // Has to follow llhttp_init, which zeroes the parser. The parser also keeps a pointer to
  // settings_, so the object must stay at its address.
  parser_.data = this;
}

bool HttpParser::Feed(const char* data, int length) {
  if (data == nullptr || length < 0) return false;
  const llhttp_errno_t result = llhttp_execute(&parser_, data, static_cast<size_t>(length));
  if (result == HPE_OK) return true;
  // llhttp pauses after a message that switches protocols and would keep returning this code until
  // it is resumed.
  if (result == HPE_PAUSED_UPGRADE) {
    llhttp_resume_after_upgrade(&parser_);
    return true;
  }
  // An llhttp error is sticky: without a fresh start every later Feed would fail as well.
  Init();
  return false;
}

void HttpParser::Clear() {
  url_.clear();
  path_.clear();
  header_state_ = kInValue;
  current_name_.clear();
  current_value_.clear();
  headers_.clear();
  body_.clear();
}

HttpMethod HttpParser::to_http_method() const {
  switch (parser_.method) {
    case HTTP_DELETE: return HttpMethod::kDelete;
    case HTTP_GET: return HttpMethod::kGet;
    case HTTP_HEAD: return HttpMethod::kHead;
    case HTTP_POST: return HttpMethod::kPost;
    case HTTP_PUT: return HttpMethod::kPut;
    case HTTP_CONNECT: return HttpMethod::kConnect;
    case HTTP_OPTIONS: return HttpMethod::kOptions;
    case HTTP_TRACE: return HttpMethod::kTrace;
    case HTTP_PATCH: return HttpMethod::kPatch;
    case HTTP_PURGE: return HttpMethod::kPurge;
    default: return HttpMethod::kInvalid;
  }
}

HttpResponse HttpParser::ToResponse() const {
  return HttpResponse(parser_.status_code, headers_, std::string(body_.begin(), body_.end()));
}

void HttpParser::FlushHeader() {
  // Nothing is pending before the first name of a message, or at the end of headers when there
  // were none.
  if (current_name_.empty()) return;
  for (char& c : current_name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // emplace leaves an existing entry alone, so "A: 1" followed by "a: 2" keeps "1". It may or may
  // not have moved from the strings, hence the explicit clearing below.
  headers_.emplace(std::move(current_name_), std::move(current_value_));
  current_name_.clear();
  current_value_.clear();
}

int HttpParser::OnMessageBegin(llhttp_t* parser) {
  HttpParser* self = Self(parser);
  self->Clear();
  return 0;
}

int HttpParser::OnUrl(llhttp_t* parser, const char* at, size_t length) {
  HttpParser* self = Self(parser);
  self->url_.append(at, length);
  QUARO_LOG(kInfo) << "http url: " << self->url_;
  return 0;
}

int HttpParser::OnStatus(llhttp_t* /*parser*/, const char* /*at*/, size_t /*length*/) {
  return 0;
}

int HttpParser::OnHeaderField(llhttp_t* parser, const char* at, size_t length) {
  HttpParser* self = Self(parser);
  if (self->header_state_ == kInName) {
    self->current_name_.append(at, length);
    return 0;
  }
  // A new name: the previous header (its value possibly empty) is complete.
  self->FlushHeader();
  self->current_name_.assign(at, length);
  self->header_state_ = kInName;
  return 0;
}

int HttpParser::OnHeaderFieldComplete(llhttp_t* parser) {
  Self(parser)->header_state_ = kAfterName;
  return 0;
}

int HttpParser::OnHeaderValue(llhttp_t* parser, const char* at, size_t length) {
  HttpParser* self = Self(parser);
  // The first piece after a name replaces the pending value and later pieces extend it: "1" and
  // then "2" give "12".
  if (self->header_state_ == kInValue) {
    self->current_value_.append(at, length);
  } else {
    self->current_value_.assign(at, length);
    self->header_state_ = kInValue;
  }
  return 0;
}

int HttpParser::OnHeadersComplete(llhttp_t* parser) {
  HttpParser* self = Self(parser);
  self->FlushHeader();
  self->header_state_ = kInValue;
  return 0;
}

int HttpParser::OnBody(llhttp_t* parser, const char* at, size_t length) {
  HttpParser* self = Self(parser);
  self->body_.insert(self->body_.end(), at, at + length);
  return 0;
}

int HttpParser::OnMessageComplete(llhttp_t* parser) {
  HttpParser* self = Self(parser);
  // Without a "?" find returns npos and substr takes the whole url; "/a?x=1" gives "/a".
  self->path_ = self->url_.substr(0, self->url_.find('?'));
  self->complete_ = true;
  return 0;
}

}  // namespace quaro::http
