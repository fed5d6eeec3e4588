/*
 * Feeds captured and hand-written HTTP messages to the parser and checks what it has collected
 * afterwards. One parser handles both requests and responses, lower-cases header names, joins
 * chunked bodies and can take a message in pieces. Its results stay readable after Feed until a
 * following message replaces them, and they can be turned into request or response records. The
 * message constants are shared between tests, so changing one affects several expectations.
 */
#include "transport/http/parser/http_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/http/http_request.h"

namespace quaro::http {
namespace {

// Captured from `curl -v 'http://127.0.0.1:33013/data.json?x=1&y'` (curl 7.88.1) against
// python3 -m http.server.
const std::string kCurlGet =
    "GET /data.json?x=1&y HTTP/1.1\r\n"
    "Host: 127.0.0.1:33013\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";
// The length of 12 counts the eleven characters of the JSON text and its final newline, so the
// body and this header must change together.
const std::string kServerAnswer =
    "HTTP/1.0 200 OK\r\n"
    "Server: SimpleHTTP/0.6 Python/3.11.7\r\n"
    "Date: Mon, 14 Dec 2026 08:30:28 GMT\r\n"
    "Content-type: application/json\r\n"
    "Content-Length: 12\r\n"
    "Last-Modified: Mon, 14 Dec 2026 08:30:27 GMT\r\n"
    "\r\n"
    "{\"ok\":true}\n";
// Captured from `curl -v -H 'Transfer-Encoding: chunked' --data-binary 'hello chunked world'
// http://127.0.0.1:39409/upload` (curl 7.88.1).
const std::string kCurlChunkedPost =
    "POST /upload HTTP/1.1\r\n"
    "Host: 127.0.0.1:39409\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "\r\n"
    "13\r\n"
    "hello chunked world\r\n"
    "0\r\n"
    "\r\n";
// A chunked response in the form of RFC 9112 section 7.1, with a chunk extension and a trailer.
const std::string kChunkedAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Transfer-Encoding: chunked\r\n"
    "X-Empty:\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "5;name=value\r\n"
    "Hello\r\n"
    "7\r\n"
    ", world\r\n"
    "0\r\n"
    "Trailer-Field: x\r\n"
    "\r\n";

TEST(HttpParserTest, ParsesCurlRequestWithLowerCaseHeaders) {
  HttpParser parser;
  ASSERT_TRUE(parser.Feed(kCurlGet.data(), static_cast<int>(kCurlGet.size())));
  // Feed returning true only says that the bytes were acceptable; complete() says that the message
  // has ended.
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(parser.to_http_method(), HttpMethod::kGet);
  EXPECT_EQ(parser.url(), "/data.json?x=1&y");
  EXPECT_EQ(parser.path(), "/data.json");
  // Lookups must use lower case, because the map holds the folded names and not the spelling sent.
  EXPECT_EQ(parser.headers().at("host"), "127.0.0.1:33013");
  EXPECT_EQ(parser.headers().at("user-agent"), "curl/7.88.1");
  EXPECT_EQ(parser.headers().size(), 3u);
  // A request record built from what the parser collected finds the lower-cased host.
  const HttpRequest request(parser.to_http_method(), parser.url(), parser.path(), parser.headers(),
                            parser.body());
  // The authority keeps the port that was written in the Host header.
  EXPECT_EQ(request.uri().Authority(), "127.0.0.1:33013");
  std::string x;
  EXPECT_TRUE(request.GetQueryValue("x", &x));
  EXPECT_EQ(x, "1");
  // The request line with its line end is 31 characters: 4 for the method and space, 16 for the
  // target, 9 for the space and version, 2 for the line end.
  EXPECT_EQ(request.ToRawText(true).substr(0, 31), "GET /data.json?x=1&y HTTP/1.1\r\n");
}

TEST(HttpParserTest, ParsesServerResponseIntoHttpResponse) {
  HttpParser parser;
  ASSERT_TRUE(parser.Feed(kServerAnswer.data(), static_cast<int>(kServerAnswer.size())));
  EXPECT_TRUE(parser.complete());
  const HttpResponse response = parser.ToResponse();
  EXPECT_EQ(response.status_code(), 200u);
  EXPECT_EQ(response.body(), "{\"ok\":true}\n");
  std::string type;
  // The message spells the name "Content-type", but the response record receives the parser's
  // lower-cased names.
  EXPECT_TRUE(response.GetHeaderValue("content-type", &type));
  EXPECT_EQ(type, "application/json");
}

TEST(HttpParserTest, JoinsChunkedBodies) {
  HttpParser request;
  ASSERT_TRUE(request.Feed(kCurlChunkedPost.data(), static_cast<int>(kCurlChunkedPost.size())));
  EXPECT_TRUE(request.complete());
  EXPECT_EQ(request.to_http_method(), HttpMethod::kPost);
  // Chunk sizes are hexadecimal: 13 means 19 bytes, the length of this text.
  EXPECT_EQ(std::string(request.body().begin(), request.body().end()), "hello chunked world");

  HttpParser response;
  ASSERT_TRUE(response.Feed(kChunkedAnswer.data(), static_cast<int>(kChunkedAnswer.size())));
  EXPECT_TRUE(response.complete());
  // The chunks of 5 and 7 bytes are joined without their size lines, and neither the extension nor
  // the trailer leaks into the body.
  EXPECT_EQ(response.ToResponse().body(), "Hello, world");
  // A header with an empty value is kept and does not merge with the next name.
  EXPECT_EQ(response.headers().at("x-empty"), "");
  EXPECT_EQ(response.headers().at("content-type"), "text/plain");
}

// A cut can fall inside a method, a header name, a chunk size or a line end, so the parser has to
// carry partial tokens over to the next Feed. With a cut of 2, for example, the first piece of the
// GET request is just "GE".
TEST(HttpParserTest, SplitFeedsGiveTheSameResultAtEveryCut) {
  for (const std::string* message : {&kCurlGet, &kCurlChunkedPost, &kChunkedAnswer}) {
    HttpParser whole;
    ASSERT_TRUE(whole.Feed(message->data(), static_cast<int>(message->size())));
    // Starting at 1 and stopping before the full size keeps both pieces non-empty.
    for (size_t cut = 1; cut < message->size(); ++cut) {
      HttpParser split;
      ASSERT_TRUE(split.Feed(message->data(), static_cast<int>(cut)));
      // Even a message lacking only its last byte must not be reported as complete.
      EXPECT_FALSE(split.complete());
      ASSERT_TRUE(split.Feed(message->data() + cut, static_cast<int>(message->size() - cut)));
      EXPECT_TRUE(split.complete()) << cut;
      EXPECT_EQ(split.headers(), whole.headers()) << cut;
      EXPECT_EQ(split.body(), whole.body()) << cut;
      EXPECT_EQ(split.url(), whole.url()) << cut;
    }
  }
}

TEST(HttpParserTest, RepeatedHeaderKeepsFirstValue) {
  // Both spellings fold to "host", so the second line meets an existing key and is ignored.
  const std::string text = "GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n";
  HttpParser parser;
  ASSERT_TRUE(parser.Feed(text.data(), static_cast<int>(text.size())));
  EXPECT_EQ(parser.headers().size(), 1u);
  EXPECT_EQ(parser.headers().at("host"), "a");
}

TEST(HttpParserTest, ErrorRestartsParserAndKeepsCollectedData) {
  HttpParser parser;
  // The third header line has a space in its name and no colon, which makes the message malformed
  // after the URL has already been collected.
  const std::string bad = "GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n";
  EXPECT_FALSE(parser.Feed(bad.data(), static_cast<int>(bad.size())));
  EXPECT_EQ(parser.url(), "/");
  // No reset call is needed after a failure; the next Feed begins a new message.
  ASSERT_TRUE(parser.Feed(kCurlGet.data(), static_cast<int>(kCurlGet.size())));
  EXPECT_EQ(parser.url(), "/data.json?x=1&y");  // a new message starts clean
  // A null buffer with a positive length and a negative length are both refused.
  EXPECT_FALSE(parser.Feed(nullptr, 3));
  EXPECT_FALSE(parser.Feed("x", -1));
}

TEST(HttpParserTest, KeepAliveMessagesFollowEachOther) {
  HttpParser parser;
  // Both messages arrive in one Feed, so only the last one can be read afterwards. Its two headers
  // replace the three of the first message; had they been merged, there would be four.
  const std::string two = kCurlGet + "DELETE /item HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(parser.Feed(two.data(), static_cast<int>(two.size())));
  EXPECT_EQ(parser.to_http_method(), HttpMethod::kDelete);
  EXPECT_EQ(parser.url(), "/item");
  EXPECT_EQ(parser.headers().size(), 2u);
}

TEST(HttpParserTest, UpgradeResumesParsing) {
  const std::string upgrade =
      "GET /chat HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  HttpParser parser;
  // A request to switch protocols is not an error, and its headers remain readable.
  EXPECT_TRUE(parser.Feed(upgrade.data(), static_cast<int>(upgrade.size())));
  EXPECT_EQ(parser.headers().at("upgrade"), "websocket");
}

TEST(HttpMethodTest, NamesKnownMethodsOnly) {
  EXPECT_STREQ(method_name(HttpMethod::kDelete), "DELETE");
  EXPECT_STREQ(method_name(HttpMethod::kPurge), "PURGE");
  // A number outside the known methods yields printable text rather than a null pointer.
  EXPECT_STREQ(method_name(static_cast<HttpMethod>(10)), "invalid");
  HttpParser parser;
  // MKCOL is accepted by the parser but has no counterpart in HttpMethod, so a successful Feed
  // does not guarantee a usable method.
  const std::string mkcol = "MKCOL /x HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(parser.Feed(mkcol.data(), static_cast<int>(mkcol.size())));
  EXPECT_EQ(parser.to_http_method(), HttpMethod::kInvalid);
}

}  // namespace
}  // namespace quaro::http
