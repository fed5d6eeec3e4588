/*
 * Checks how a URI is split into scheme, authority, path, query and fragment, and how it is put
 * together again. Parsing replaces an earlier result as a whole on success and leaves it alone on
 * failure, so callers can reuse one object. The tests also cover query lookup, comparison and
 * percent-encoding, including lenient results for malformed escapes.
 */
#include "transport/network/uri.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quaro::network {
namespace {

TEST(UriTest, ParsesHostOnlyWithSchemeDefaultPort) {
  Uri uri;
  ASSERT_TRUE(uri.Parse("http://host"));
  EXPECT_EQ(uri.Domain(), "host");
  EXPECT_EQ(uri.Authority(), "host");
  EXPECT_EQ(uri.Port(), 80);
  EXPECT_EQ(uri.Path(), "");
  EXPECT_EQ(uri.FullUri(), "http://host");
}

TEST(UriTest, ParsesEveryPartOfABracketedUri) {
  const std::string text = "https://[::1]:8443/a/b?x=1&y#top";
  Uri uri(text);
  EXPECT_EQ(uri.Scheme(), "https");
  EXPECT_EQ(uri.Domain(), "[::1]");
  EXPECT_EQ(uri.Authority(), "[::1]:8443");
  EXPECT_EQ(uri.Port(), 8443);
  EXPECT_EQ(uri.OriginPath(), "a/b");
  // Path() includes the query but neither the leading slash nor the fragment; OriginPath() leaves
  // the query out as well.
  EXPECT_EQ(uri.Path(), "a/b?x=1&y");
  EXPECT_EQ(uri.Query(), "x=1&y");
  EXPECT_EQ(uri.AllQuery(), (std::map<std::string, std::string>{{"x", "1"}, {"y", ""}}));
  EXPECT_EQ(uri.Fragment(), "top");
  EXPECT_EQ(uri.FullUri(), text);
  EXPECT_EQ(static_cast<std::string>(uri), text);
}

TEST(UriTest, TableOfParseOutcomes) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t port;
    const char* path;
    const char* fragment;
  };
  // A missing "://", an empty host, an empty port and a port with trailing letters all fail. Port
  // numbers take a base prefix, so 0x50 is 80, and keep only 16 bits: 70000 - 65536 = 4464.
  const Case cases[] = {
      {"ftp://host", true, 0, "", ""},
      {"http://", false, 0, "", ""},
      {"host:80", false, 0, "", ""},
      {"", false, 0, "", ""},
      {"http://h/a#f", true, 80, "a#f", ""},  // "#" counts only after a "?"
      {"http://host:0x50", true, 80, "", ""},
      {"http://host:", false, 0, "", ""},
      {"http://host:8o", false, 0, "", ""},
      {"rtmp://h/live", true, 1935, "live", ""},
      {"http://h?a=1/b", true, 80, "?a=1/b", ""},  // a "/" inside the query is no path
      {"http://[::1/x", false, 0, "", ""},
      {"http://[::1]x/y", true, 80, "y", ""},  // only a ":" after the "]" starts a port
      {"http://h:70000/p?q#frag", true, 4464, "p?q", "frag"},
  };
  for (const Case& c : cases) {
    // A new object per case matters, because a failed parse would otherwise show the port of the
    // case before.
    Uri uri;
    EXPECT_EQ(uri.Parse(c.text), c.ok) << c.text;
    EXPECT_EQ(uri.Port(), c.port) << c.text;
    EXPECT_EQ(uri.Path(), c.path) << c.text;
    EXPECT_EQ(uri.Fragment(), c.fragment) << c.text;
  }
  const Uri bracketed("http://[::1]x/y");
  EXPECT_EQ(bracketed.Domain(), "[::1]");
  EXPECT_EQ(bracketed.Authority(), "[::1]");
}

TEST(UriTest, ReparseReplacesEverythingAndFailureKeepsOldValue) {
  Uri uri("http://a/x?k=1#f");
  ASSERT_TRUE(uri.Parse("ftp://b"));
  EXPECT_EQ(uri.Domain(), "b");
  EXPECT_EQ(uri.Port(), 80);  // other schemes keep the port they had
  EXPECT_EQ(uri.Path(), "");
  EXPECT_EQ(uri.Query(), "");
  EXPECT_TRUE(uri.AllQuery().empty());
  EXPECT_EQ(uri.Fragment(), "");
  EXPECT_EQ(uri.FullUri(), "ftp://b");
  EXPECT_FALSE(uri.Parse("nonsense"));
  // The failed parse above must not have cleared the host.
  EXPECT_EQ(uri.Domain(), "b");
  // A parameter parsed before does not shadow the new value of the same name.
  ASSERT_TRUE(uri.Parse("http://a/x?k=1"));
  ASSERT_TRUE(uri.Parse("http://a/x?k=2"));
  EXPECT_EQ(uri.AllQuery(), (std::map<std::string, std::string>{{"k", "2"}}));
}

TEST(UriTest, QueryParametersKeepFirstValueAndUseBothSeparators) {
  // The second "a" is ignored, "c" has no value and the last parameter has no name, which leaves
  // four entries.
  Uri uri("http://h/p?a=1;b=2&a=3&c&=v");
  std::string value;
  EXPECT_TRUE(uri.Query("a", &value));
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(uri.Query("b", &value));
  EXPECT_EQ(value, "2");
  EXPECT_TRUE(uri.Query("c", &value));
  EXPECT_EQ(value, "");
  // The return value tells a missing parameter from one that is present but empty, as "c" is.
  EXPECT_FALSE(uri.Query("d", &value));
  // A parameter with an empty name is kept like any other.
  EXPECT_TRUE(uri.Query("", &value));
  EXPECT_EQ(value, "v");
  EXPECT_EQ(uri.AllQuery().size(), 4u);
}

TEST(UriTest, ComparisonsAndFullUriSlash) {
  const Uri a("http://h/p?x=1");
  // The string is parsed before comparing and its fragment is ignored; text that does not parse is
  // simply unequal.
  EXPECT_TRUE(a == std::string("http://h/p?x=1#other"));
  EXPECT_FALSE(a == std::string("not a uri"));
  EXPECT_TRUE(a != Uri("http://h/q?x=1"));
  EXPECT_TRUE(a.IsStrictEqual("http://h/p?x=1"));
  EXPECT_FALSE(a.IsStrictEqual("garbage"));
  // A slash is put between host and query even though the input had none.
  EXPECT_EQ(Uri("http://h?x=1").FullUri(), "http://h/?x=1");
  Uri reset("http://h:81/p?x=1");
  // Reset clears the path but keeps the host and port.
  reset.Reset();
  EXPECT_EQ(reset.Domain(), "h");
  EXPECT_EQ(reset.Port(), 81);
  EXPECT_EQ(reset.Path(), "");
}

TEST(UriTest, PercentEncodingRoundTrips) {
  // A space becomes a plus sign and "~" is escaped too; decoding accepts lower-case hex digits.
  EXPECT_EQ(Uri::EncodeUri("a b~"), "a+b%7E");
  EXPECT_EQ(Uri::DecodeUri("a+b%7e"), "a b~");
  // An escape without two characters after the percent sign is copied as it stands.
  EXPECT_EQ(Uri::DecodeUri("100%"), "100%");
  EXPECT_EQ(Uri::DecodeUri("%4"), "%4");
  EXPECT_EQ(Uri::DecodeUri("%zz"), "3");  // (35 << 4 | 35) truncated to 8 bits is 0x33
  // The explicit length is needed because the data starts with a zero byte.
  const std::string binary("\x00\xff/\xc3\xa9", 5);
  EXPECT_EQ(Uri::DecodeUri(Uri::EncodeUri(binary)), binary);
  EXPECT_EQ(FromHex('f'), 15);
  // Letters count on past F: Z is 10 + 25 = 35. Other characters such as "!" give 0.
  EXPECT_EQ(FromHex('Z'), 35);
  EXPECT_EQ(FromHex('!'), 0);
}

}  // namespace
}  // namespace quaro::network
