// Credentials never reach the request logs: headers, JSON bodies at any depth, form bodies and
// URL query fields are masked by name, and everything else is left as it was.
#include "foundation/XQHttpLogRedactor.h"
#include "foundation/XQLog.h"

#include <gtest/gtest.h>

#include <string>

namespace tenvik::test {
namespace {

TEST(XQHttpLogRedactorTest, MasksCredentialHeadersOnly) {
  EXPECT_EQ(XQHttpLogRedactor::headers({{"Authorization", "Bearer abc"},
                                        {"Content-Type", "application/json"},
                                        {"X-Access-Token", "t"}}),
            "{\"Authorization\":\"***\",\"Content-Type\":\"application/json\",\"X-Access-Token\":\"***\"}");
  EXPECT_EQ(XQHttpLogRedactor::headerValue("authorization", "Basic xyz"), "***");
  EXPECT_EQ(XQHttpLogRedactor::headerValue("Accept", "*/*"), "*/*");
}

TEST(XQHttpLogRedactorTest, MasksCredentialMembersAtAnyDepth) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"grant_type":"password","username":"u","password":"p4ss"})",
       R"({"grant_type":"password","username":"u","password":"***"})"},
      {R"({"data":[{"access_token":"T","expires_in":3600}],"refresh_token":{"v":1}})",
       R"({"data":[{"access_token":"***","expires_in":3600}],"refresh_token":"***"})"},
      {R"([1,"token"])", R"([1,"token"])"},
      {"grant_type=password&password=p&user=u", "grant_type=password&password=***&user=u"},
      {"plain text with a = sign {", "plain text with a = sign {"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(XQHttpLogRedactor::body(c.in), c.out) << c.in;
}

// A body that is not JSON is masked as form fields whatever else it holds (a brace, CR or LF
// once let every field through), and masking the result again changes nothing (a masked body
// that reads as JSON once lost its trailing space on the second pass).
TEST(XQHttpLogRedactorTest, MasksFormFieldsWhateverTheBodyHoldsAndMaskingTwiceChangesNothing) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"username=alice&password=s3cr{et", "username=alice&password=***"},
      {"username=alice&password=s3cr}et", "username=alice&password=***"},
      {"password=p&note={x}", "password=***&note={x}"},
      {"{oops&token=abc&user=u", "{oops&token=***&user=u"},
      {"grant_type=password\r\n&client_secret=s\n", "grant_type=password\r\n&client_secret=***"},
      {"password=line1\nline2&user=u", "password=***&user=u"},
      // Fields on lines of their own, as a body written line by line holds them.
      {"user=u\r\npassword=p\r\nappkey=org1#appname", "user=u\r\npassword=***"},
      {"appkey=org1#appname\npasswd=p&b=1", "appkey=****#****ame\npasswd=***&b=1"},
      // Not JSON (a raw control character), but JSON once the value is masked: then masked as JSON.
      {std::string("\"password=\x01&a\" "), "\"password=***&a\""},
      {"[\"x\",{\"secret=1&b\":2}", "[\"x\",{\"secret=***&b\":2}"},
  };
  for (const Case& c : cases) {
    const std::string once = XQHttpLogRedactor::body(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(XQHttpLogRedactor::body(once), once) << c.in;
  }
}

TEST(XQHttpLogRedactorTest, RewritesNumbersStablyAndSurvivesDeepNesting) {
  // A number read at less than full precision came back as another number on the next pass.
  const std::string once = XQHttpLogRedactor::body("33333336333333333333333333");
  EXPECT_EQ(XQHttpLogRedactor::body(once), once);
  // A hostile reply nested far deeper than any real one is logged as it came, without a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(XQHttpLogRedactor::body(deep), deep);
}

TEST(XQHttpLogRedactorTest, MasksCredentialQueryFields) {
  EXPECT_EQ(XQHttpLogRedactor::url("https://h/p?a=1&access_token=abc&b=2#f"), "https://h/p?a=1&access_token=***&b=2#f");
  EXPECT_EQ(XQHttpLogRedactor::url("https://h/p"), "https://h/p");
}

// The "Rest Error" entry holds more "name:" texts after its URL, so the log file's masking of a
// query app key (which it does on the "buildUrl()" line) does not reach it: the URL comes masked.
TEST(XQHttpLogRedactorTest, MasksTheAppKeyOfAQueryAsTheLogFileDoes) {
  const std::string url = "https://h/tenvik/server.json?app_key=org1%23appname&sdk_version=4";
  EXPECT_EQ(XQHttpLogRedactor::url(url), "https://h/tenvik/server.json?app_key=****%23****ame&sdk_version=4");
  EXPECT_EQ(XQHttpLogRedactor::url("https://h/p?app_key=plain"), "https://h/p?app_key=plain");
  const std::string entry = "Rest Error:{\nurl:" + XQHttpLogRedactor::url(url) + "\nmethod:GET\nerror:refused\n}";
  EXPECT_EQ(XQLog::maskingMessage(entry).find("org1%23appname"), std::string::npos);
  EXPECT_EQ(entry.find("org1"), std::string::npos);
}

}  // namespace
}  // namespace tenvik::test
