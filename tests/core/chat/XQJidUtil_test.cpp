/*
 * Checks how a user id and an app key are joined into a text address and how such a text is read
 * back, either as a bare user id or as a protocol::JID with separate parts. The reading cases are
 * tables, so a new form of text takes one more row. The last test feeds written text to both
 * readers, so a format change on one side alone fails there.
 */
#include "src/chat/XQJidUtil.h"

#include <gtest/gtest.h>

namespace tenvik {
namespace {

TEST(XQJidUtilTest, WritesTextForm) {
  EXPECT_EQ(XQJidUtil::jidFromUserId("alice", "appkey", "dom"), "appkey_alice@dom");
  EXPECT_EQ(XQJidUtil::jidFromUserId("alice", "appkey", "dom", "phone"), "appkey_alice@dom/phone");
}

TEST(XQJidUtilTest, ReadsUserIdFromText) {
  struct Case {
    const char* jid;
    const char* appKey;
    const char* userId;
  } cases[] = {
      {"appkey_alice@dom/phone", "appkey", "alice"},
      {"alice@dom", "ak", "alice"},  // no app key in the text: from the start
      {"ak_bob", "ak", "bob"},
      {"", "ak", ""},
      {"ak_bob@dom", "", "ak_bob@dom"},
      {"bob@ak", "ak", ""},  // the app key ends the text
  };
  for (const Case& c : cases) EXPECT_EQ(XQJidUtil::userIdFromjid(c.jid, c.appKey), c.userId) << c.jid;
}

struct Parsed {
  const char* text;
  const char* appKey;
  // Wins over the domain in the text when it is not empty: "ak_bob@dom/res" with "other" gives the
  // domain other, and with "" gives dom.
  const char* domainArgument;
  const char* name;
  // Stays empty when the text lacks the given app key: "carol@dom" read with "ak" has no app key.
  const char* jidAppKey;
  const char* domain;
  const char* resource;
};

class JidFromFullStringTest : public ::testing::TestWithParam<Parsed> {};

TEST_P(JidFromFullStringTest, ParsesParts) {
  const Parsed& p = GetParam();
  const protocol::JID jid = XQJidUtil::jidFromFullString(p.text, p.appKey, p.domainArgument);
  EXPECT_EQ(jid.userName(), p.name);
  EXPECT_EQ(jid.appkey(), p.jidAppKey);
  EXPECT_EQ(jid.domain(), p.domain);
  EXPECT_EQ(jid.clientResource(), p.resource);
  // Parts that are empty are left unset.
  EXPECT_EQ(jid.pb().has_app_key(), *p.jidAppKey != '\0');
  EXPECT_EQ(jid.pb().has_domain(), *p.domain != '\0');
  EXPECT_EQ(jid.pb().has_client_resource(), *p.resource != '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JidFromFullStringTest,
    ::testing::Values(Parsed{"ak_bob@dom/res", "ak", "", "bob", "ak", "dom", "res"},
                      Parsed{"ak_bob@dom/res", "ak", "other", "bob", "ak", "other", "res"},
                      Parsed{"carol@dom", "ak", "", "carol", "", "dom", ""},
                      Parsed{"ak_@dom", "ak", "", "", "", "", ""},  // empty name: empty JID
                      Parsed{"", "ak", "dom", "", "", "", ""},
                      Parsed{"ak_bob/r/s", "ak", "", "bob", "ak", "", "r/s"},
                      Parsed{"_dave@dom", "", "", "dave", "", "dom", ""},
                      Parsed{"dave@dom", "", "", "dave", "", "dom", ""},
                      Parsed{"xak", "ak", "", "", "", "", ""}));

TEST(XQJidUtilTest, TextFormReadsBack) {
  // The app key holds a '#' and the domain a dot, and neither may be taken for a separator.
  const std::string text = XQJidUtil::jidFromUserId("alice", "org#app", "chat.example", "phone");
  const protocol::JID jid = XQJidUtil::jidFromFullString(text, "org#app", "");
  EXPECT_EQ(jid.full(), text);
  EXPECT_EQ(XQJidUtil::userIdFromjid(text, "org#app"), "alice");
}

}  // namespace
}  // namespace tenvik
