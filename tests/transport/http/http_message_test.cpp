/*
 * Checks the text that HTTP requests and responses are turned into, and the values that can be
 * read back from them. Responses are built from a status, headers and a body, with flags that add
 * headers during serialisation. Requests come either from a received target, where the host is
 * looked up in the headers, or from a full URL, which itself supplies the host. The expected
 * strings are compared whole, so header order and line ends matter too.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "transport/http/http_request.h"
#include "transport/http/http_response.h"

namespace quaro::http {
namespace {

TEST(HttpResponseTest, SerialisesStatusHeadersAndFlags) {
  // Given only a status, the response brings its own JSON content type; the three-argument form
  // below adds no header.
  HttpResponse response(200);
  response.AppendBody("{}");
  EXPECT_EQ(response.ToRawText(0),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}");
  EXPECT_EQ(response.ToRawText(kFillContentLength | kFillConnectionClose),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
  // A code without a phrase still leaves the space after the number.
  EXPECT_EQ(HttpResponse(299, {}, "").ToRawText(0), "HTTP/1.1 299 \r\n\r\n");
}

TEST(HttpResponseTest, ReasonPhrasesFollowTheRegistry) {
  const std::pair<uint32_t, const char*> phrases[] = {
      {100, "Continue"}, {226, "IM Used"}, {308, "Permanent Redirect"},
      {413, "Payload Too Large"}, {418, "I'm a teapot"}, {422, "Unprocessable Entity"},
      {451, "Unavailable For Legal Reasons"}, {504, "Gateway Time-out"},
      {511, "Network Authentication Required"}, {306, ""}, {509, ""}, {600, ""},
  };
  // EXPECT_STREQ tells a null pointer from an empty string, so codes without a phrase must return
  // "" and not null.
  for (const auto& [code, phrase] : phrases) EXPECT_STREQ(CodeToReasonPhrase(code), phrase);
}

TEST(HttpResponseTest, HeaderLinesCannotBeInjected) {
  // A line end in the value or a colon in the name drops the whole header instead of escaping it;
  // the valid X-Ok header still goes out.
  HttpResponse response(200, {{"X-Ok", "1"}, {"X-Bad", "1\r\nSet-Cookie: a=b"}, {"Bad:Name", "2"}},
                        "");
  EXPECT_EQ(response.ToRawText(0), "HTTP/1.1 200 OK\r\nX-Ok: 1\r\n\r\n");
}

TEST(HttpRequestTest, RequestLineUsesUriPathAndQuery) {
  const HttpRequest request(HttpMethod::kGet, "/p?q=1", "/p", {{"Host", "h"}}, {});
  EXPECT_EQ(request.ToRawText(true), "GET /p?q=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string value;
  EXPECT_TRUE(request.GetQueryValue("q", &value));
  EXPECT_EQ(value, "1");
  // The target holds no host, so it is taken from the Host header; without one it falls back to
  // "localhost".
  EXPECT_EQ(request.uri().Domain(), "h");

  const HttpRequest no_host(HttpMethod::kGet, "/x", "/x", {}, {});
  EXPECT_EQ(no_host.uri().Domain(), "localhost");
  // The asterisk target names no path on a host and becomes the domain itself.
  const HttpRequest star(HttpMethod::kOptions, "*", "*", {}, {});
  EXPECT_EQ(star.uri().Domain(), "*");
}

TEST(HttpRequestTest, OutgoingRequestSetsHostAndContentLength) {
  // The host in the URL wins over the Host header passed in, so "other" never reaches the wire.
  HttpRequest request(HttpMethod::kPost, "https://api.example:8443/v1/send?x=2",
                      {{"Host", "other"}}, "body");
  std::string host;
  ASSERT_TRUE(request.GetHeaderValue("Host", &host));
  EXPECT_EQ(host, "api.example");
  EXPECT_EQ(request.ToRawText(true),
            "POST /v1/send?x=2 HTTP/1.1\r\nHost: api.example\r\nContent-Length: 4\r\n\r\nbody");
  // Serialisation recognises an existing length header whatever its case and does not add a second
  // one, unlike the lookup below.
  request.AddHeader("content-length", "4");
  EXPECT_EQ(request.ToRawText(true),
            "POST /v1/send?x=2 HTTP/1.1\r\nHost: api.example\r\ncontent-length: 4\r\n\r\nbody");
  EXPECT_FALSE(request.GetHeaderValue("host", &host));  // exact, case-sensitive names
}

// A url's path or query holding a line end cannot add header lines to the request, nor a space
// split its request line: such bytes go out percent-encoded, the rest as given.
TEST(HttpRequestTest, RequestLineCannotBeInjectedFromTheUrl) {
  // The fourth case shows that an existing %20 is not encoded again and that bytes above 0x7f pass
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/a\r\nX-Injected: 1\r\n?q=1", "GET /a%0D%0AX-Injected:%201%0D%0A?q=1 HTTP/1.1\r\n"},
      {"http://h/p?q=1\r\nX-Injected: 1", "GET /p?q=1%0D%0AX-Injected:%201 HTTP/1.1\r\n"},
      {"http://h/p\tq?a=\x7f\x01", "GET /p%09q?a=%7F%01 HTTP/1.1\r\n"},
      {"http://h/v1/send?x=%20&y=\xc3\xa9", "GET /v1/send?x=%20&y=\xc3\xa9 HTTP/1.1\r\n"},
  };
  for (const auto& [url, line] : cases) {
    const HttpRequest request(HttpMethod::kGet, url, {}, std::string());
    EXPECT_EQ(request.ToRawText(false), std::string(line) + "Host: h\r\n\r\n") << url;
  }
}

}  // namespace
}  // namespace quaro::http
