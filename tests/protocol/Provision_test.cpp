/*
 * Checks the Provision wrapper on three levels: the values its getters give, the bytes it writes
 * and the text it prints. The golden bytes serve both as the expected result of a record built
 * through setters and as input for records that are read. Where a field's presence matters rather
 * than its value, the tests look through pb() at the schema message underneath.
 */
#include "protocol/Provision.h"

#include <gtest/gtest.h>

#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

TEST(Provision, NewRecordReadsDefaults) {
  Provision record;
  EXPECT_EQ(record.osType(), Provision::OS_IOS);
  EXPECT_EQ(record.networkType(), Provision::NETWORK_NONE);
  EXPECT_EQ(record.compressType(), Provision::COMPRESS_NONE);
  EXPECT_EQ(record.encryptType(), ENCRYPT_NONE);
  EXPECT_FALSE(record.isManualLogin());
  EXPECT_EQ(record.getSessionId(), "");
  EXPECT_EQ(record.status(), nullptr);
  EXPECT_EQ(record.toString(), "{  }");
}

TEST(Provision, WrapperBuildsGoldenBytes) {
  Provision record;
  record.setOsType(Provision::OS_LINUX);
  record.setVersion("1.0");
  // The golden record lists COMPRESS_ZLIB alone, so the earlier COMPRESS_NONE must leave no entry
  // behind.
  record.setCompressType(Provision::COMPRESS_NONE);
  record.setCompressType(Provision::COMPRESS_ZLIB);
  record.setEncryptType(ENCRYPT_AES_GCM);
  record.setDeviceUuid("uuid");
  record.setIsManualLogin(true);
  record.setPassword("pw");
  record.setDeviceName("dev");
  record.setResource("res");
  record.setAppId("app");
  record.setServiceId("svc");
  record.setActionVersion("v3.0");
  record.setAuthToken("{\"token\":\"t\"}");
  record.setOSCustomValue(3);
  record.setSessionId("s");
  // An empty id is ignored: the expected bytes still carry session_id "s".
  record.setSessionId("");
  record.setDeviceReason("why");
  Provision withStatus(goldenBytes("Provision"));
  // The status is the server's: copy it through the schema to compare whole records.
  pb::Provision expected = withStatus.pb();
  expected.clear_status();
  EXPECT_EQ(record.serialize2String(), expected.SerializeAsString());
  ASSERT_NE(withStatus.status(), nullptr);
  EXPECT_EQ(withStatus.status()->statusCode(), 0);
}

TEST(Provision, DebugTextMasksEverySecret) {
  Provision record(goldenBytes("Provision"));
  record.setEncryptKey("PUBLIC-KEY");
  const std::string text = record.toString();
  EXPECT_EQ(text,
            "{ os_type : OS_LINUX, version : 1.0, compress_type : [ COMPRESS_ZLIB ], "
            "encrypt_type : [ ENCRYPT_AES_GCM ], encrypt_key : ***, status : { error_code : 0 }, "
            "device_uuid : uuid, is_manual_login : true, device_name : ****, resource : res, "
            "password : ***, appId : app, serviceId : svc, action_version : v3.0, "
            "auth_token : ***, OS_CUSTOM_VALUE : 3, session_id : s, device_reason : *** }");
  // The needles must not match harmless text: a bare dev would hit the device_uuid label, hence
  // the comma, and a bare t would hit many labels, hence the quotes.
  for (const char* secret : {"pw", "\"t\"", "PUBLIC-KEY", "why", "dev,"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(Provision, AuthAndAuthTokenExcludeEachOther) {
  Provision record;
  record.setAuth("a");
  record.setAuthToken("t");
  EXPECT_FALSE(record.pb().has_auth());
  EXPECT_EQ(record.auth_token(), "t");
  record.setAuth("a");
  EXPECT_FALSE(record.pb().has_auth_token());
  // setAuth drops the token set just before it, so clearAuthInfo meets auth and a password; it
  // removes the password and keeps auth.
  record.setAuthToken("t");
  record.setAuth("a");
  record.setPassword("p");
  record.clearAuthInfo();
  EXPECT_TRUE(record.pb().has_auth());
  EXPECT_FALSE(record.pb().has_auth_token());
  EXPECT_FALSE(record.pb().has_password());
}

TEST(Provision, AssignmentCopiesRecordButNotStatus) {
  Provision answer(goldenBytes("Provision"));
  Provision mine;
  mine = answer;
  EXPECT_EQ(mine.resource(), "res");
  EXPECT_EQ(mine.status(), nullptr);
}

TEST(Provision, UnknownOsTypeOnTheWirePrintsNothingForIt) {
  // Byte 08 is the key of field 1 as a varint and 07 its value, which the enum does not define, so
  // the getter falls back to its default.
  Provision record(bytesFromHex("0807"));
  EXPECT_EQ(record.osType(), Provision::OS_IOS);
  EXPECT_EQ(record.toString(), "{  }");
}

}  // namespace
}  // namespace tenvik::protocol::test
