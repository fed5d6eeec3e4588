// Feeds arbitrary bytes to the HTTP parser, whole and split in two, and reads back what it
// collected. Parsing must never crash or read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/http/http_request.h"
#include "transport/http/parser/http_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size);
  quaro::http::HttpParser whole;
  const bool whole_ok = whole.Feed(text, length);
  (void)whole.ToResponse().ToRawText(quaro::http::kFillContentLength);

  quaro::http::HttpParser split;
  const int cut = length / 2;
  const bool split_ok = split.Feed(text, cut) && split.Feed(text + cut, length - cut);
  // A message that parses whole parses the same when split (an upgrade or CONNECT hands the rest
  // of the stream to another protocol, so those are left out).
  const bool upgraded = whole.headers().count("upgrade") > 0 || whole.status_code() == 101 ||
                        whole.to_http_method() == quaro::http::HttpMethod::kConnect;
  if (whole_ok && split_ok && whole.complete() && !upgraded &&
      (whole.headers() != split.headers() || whole.body() != split.body())) {
    std::abort();
  }
  const quaro::http::HttpRequest request(whole.to_http_method(), whole.url(), whole.path(),
                                         whole.headers(), whole.body());
  (void)request.ToRawText(true);
  return 0;
}
