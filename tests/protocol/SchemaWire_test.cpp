// The plexo schema against golden wire bytes and the real protoc, and the schema's parse rules
// (closed enums, unknown fields, packed lists, last-wins oneof).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "jid.pb.h"
#include "keyvalue.pb.h"
#include "messagebody.pb.h"
#include "mucbody.pb.h"
#include "plexo.pb.h"
#include "rosterbody.pb.h"
#include "statisticsbody.pb.h"
#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

// Makes an empty message of the named type by calling New() on its default instance; the caller
// owns the result. An unlisted name gives nullptr, so a type added to kWireGolden needs an entry
// here too, or the round-trip test stops at its null assertion.
std::unique_ptr<google::protobuf::MessageLite> newMessage(const std::string& type) {
  static const std::map<std::string, const google::protobuf::MessageLite*> kPrototypes = {
      {"JID", &pb::JID::default_instance()},
      {"KeyValue", &pb::KeyValue::default_instance()},
      {"Meta", &pb::Meta::default_instance()},
      {"Plexo", &pb::Plexo::default_instance()},
      {"CommSyncUL", &pb::CommSyncUL::default_instance()},
      {"CommSyncDL", &pb::CommSyncDL::default_instance()},
      {"CommNotice", &pb::CommNotice::default_instance()},
      {"CommUnreadUL", &pb::CommUnreadUL::default_instance()},
      {"CommUnreadDL", &pb::CommUnreadDL::default_instance()},
      {"Status", &pb::Status::default_instance()},
      {"Provision", &pb::Provision::default_instance()},
      {"MessageBody", &pb::MessageBody::default_instance()},
      {"MUCBody", &pb::MUCBody::default_instance()},
      {"RosterBody", &pb::RosterBody::default_instance()},
      {"StatisticsBody", &pb::StatisticsBody::default_instance()},
  };
  auto it = kPrototypes.find(type);
  return it == kPrototypes.end() ? nullptr
                                 : std::unique_ptr<google::protobuf::MessageLite>(it->second->New());
}

// Turns each run of spaces, tabs and newlines into one space and trims both ends, so protoc's
// indented output fits on one line: "1 {\n  2: 5\n}\n" becomes "1 { 2: 5 }".
std::string collapseSpaces(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Runs the real protoc with `args`, feeding it `input` on stdin; returns its stdout.
std::string runProtoc(const std::string& args, const std::string& input) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input.
  const auto inputPath = std::filesystem::temp_directory_path() /
                         ("xq_protoc_in_" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, and so flushes it, before the shell opens the file.
    std::ofstream in(inputPath, std::ios::binary);
    in << input;
  }
  // A pipe opened with "r" carries only the child's stdout, so the input has to come through a
  // shell redirection from the file.
  const std::string command = std::string(XQ_PROTOC_EXECUTABLE) + " " + args + " < " +
                              inputPath.string();
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // Chunks are appended by length rather than as C strings, because encoded messages may contain
    // zero bytes.
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // A non-zero status means protoc failed. EXPECT rather than ASSERT lets the function go on to
    // remove the input file and return.
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  std::filesystem::remove(inputPath);
  return output;
}

// Builds the arguments that make protoc read text format and write binary. All the schema files
// are passed, so one command line serves whichever message type is asked for. Their paths start
// with the -I directory because protoc requires its inputs to lie under an import path.
std::string schemaArgs(const std::string& type) {
  std::string args = std::string("-I") + XQ_SCHEMA_DIR + " --encode=tenvik.pb." + type;
  for (const char* file : {"jid", "keyvalue", "messagebody", "plexo", "mucbody", "rosterbody",
                           "statisticsbody"}) {
    args += std::string(" ") + XQ_SCHEMA_DIR + "/" + file + ".proto";
  }
  return args;
}

std::string bytesOf(std::string_view hex) { return bytesFromHex(hex); }

class GoldenWire : public ::testing::TestWithParam<WireGolden> {};

// The comparison is byte for byte, so golden bytes must be in the order the serializer writes, not
// merely parse to the same values.
TEST_P(GoldenWire, GeneratedClassRoundTripsGoldenBytes) {
  const WireGolden& g = GetParam();
  auto message = newMessage(g.type);
  ASSERT_NE(message, nullptr);
  ASSERT_TRUE(message->ParseFromString(bytesOf(g.hex)));
  EXPECT_EQ(message->GetTypeName(), std::string("tenvik.pb.") + g.type);
  EXPECT_EQ(message->SerializeAsString(), bytesOf(g.hex));
}

// The text names the fields, so this ties the names in the .proto files to the numbers and wire
// types in the golden bytes.
TEST_P(GoldenWire, ProtocEncodesNamedTextToGoldenBytes) {
  const WireGolden& g = GetParam();
  EXPECT_EQ(runProtoc(schemaArgs(g.type), g.text), bytesOf(g.hex));
}

// Raw decoding uses no schema, so this checks the golden bytes independently of the .proto files.
TEST_P(GoldenWire, ProtocRawDecodeShowsTableFieldNumbers) {
  const WireGolden& g = GetParam();
  EXPECT_EQ(collapseSpaces(runProtoc("--decode_raw", bytesOf(g.hex))), g.raw);
}

// The type becomes the test name suffix, so it must be unique among the rows and hold only
// characters that gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(EveryMessageKind, GoldenWire, ::testing::ValuesIn(kWireGolden),
                         [](const auto& info) { return std::string(info.param.type); });

TEST(SchemaRules, EmptyUnreadRequestIsZeroBytes) {
  pb::CommUnreadUL request;
  EXPECT_EQ(request.SerializeAsString(), "");
  EXPECT_TRUE(request.ParseFromString(""));
}

TEST(SchemaRules, PackedAndUnpackedEncryptTypesReadAlike) {
  pb::Plexo unpacked;
  pb::Plexo packed;
  // Key 58 is field 11 as a varint, written once per value. Key 5a below is the same field
  // length-delimited, with two bytes holding 3 and 1. The parser accepts both forms, and the
  // serializer then writes both messages alike.
  ASSERT_TRUE(unpacked.ParseFromString(bytesOf("58035801")));
  ASSERT_TRUE(packed.ParseFromString(bytesOf("5a020301")));
  ASSERT_EQ(packed.encrypt_type_size(), 2);
  EXPECT_EQ(packed.encrypt_type(0), pb::ENCRYPT_AES_GCM);
  EXPECT_EQ(packed.encrypt_type(1), pb::ENCRYPT_AES_128_CBC);
  EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
}

TEST(SchemaRules, UndefinedEnumValuesStayOutOfTheirFieldsAndAreWrittenBack) {
  pb::Provision provision;
  ASSERT_TRUE(provision.ParseFromString(bytesOf("0807120176")));  // os_type 7, version "v"
  EXPECT_FALSE(provision.has_os_type());
  EXPECT_EQ(provision.SerializeAsString(), bytesOf("1201760807"));  // unknown after known

  // ParseFromString clears the message first, so the unknown 7 from the previous parse is gone.
  // Hex 10 is 16, which is defined.
  ASSERT_TRUE(provision.ParseFromString(bytesOf("0810")));
  EXPECT_EQ(provision.os_type(), pb::Provision::OS_OTHER);

  pb::Plexo plexo;
  ASSERT_TRUE(plexo.ParseFromString(bytesOf("4004")));  // command 4
  EXPECT_FALSE(plexo.has_command());

  pb::MessageBody body;
  ASSERT_TRUE(body.ParseFromString(bytesOf("08094a00")));  // type 9, meta ""
  EXPECT_FALSE(body.has_type());
  EXPECT_EQ(body.SerializeAsString(), bytesOf("4a000809"));

  pb::MessageBody_Content content;
  // The key b0 01 is a two-byte varint: 48 + 128 = 176 = 22 * 8, hence field 22 with wire type 0.
  ASSERT_TRUE(content.ParseFromString(bytesOf("b00101")));  // subType 1
  EXPECT_FALSE(content.has_subtype());

  pb::StatisticsBody statistics;
  ASSERT_TRUE(statistics.ParseFromString(bytesOf("1007")));
  EXPECT_FALSE(statistics.has_os());
  EXPECT_EQ(statistics.SerializeAsString(), bytesOf("1007"));
}

TEST(SchemaRules, UnknownFieldNumbersAreRetainedAfterKnownFields) {
  pb::JID jid;
  // The key f8 06 decodes to 120 + 6 * 128 = 888 = 111 * 8. The final 01 of the hex is the length
  // of the name, whose single byte is appended as "u".
  ASSERT_TRUE(jid.ParseFromString(bytesOf("f806011201") + "u"));  // field 111 = 1, name "u"
  EXPECT_EQ(jid.name(), "u");
  EXPECT_EQ(jid.SerializeAsString(), bytesOf("120175f80601"));
}

TEST(SchemaRules, LastValueOfTheKeyValueOneofWins) {
  pb::KeyValue kv;
  ASSERT_TRUE(kv.ParseFromString(bytesOf("3201781805")));  // string "x", then varint 5
  EXPECT_EQ(kv.value_case(), pb::KeyValue::kVarintValue);
  EXPECT_EQ(kv.varint_value(), 5);
  EXPECT_FALSE(kv.has_string_value());
  EXPECT_FALSE(kv.has_type());
  // The getter returns the default even though the field is absent, so only has_type() can tell an
  // unset type from a real BOOL.
  EXPECT_EQ(kv.type(), pb::KeyValue::BOOL);
}

TEST(SchemaRules, SizeWithOnlyWidthReadsHeightZero) {
  pb::MessageBody_Content content;
  // Key 6a opens field 13 with nine bytes: key 09 for a 64-bit field 1, then 100.0 as a
  // little-endian double.
  ASSERT_TRUE(content.ParseFromString(bytesOf("6a09090000000000005940")));  // size{width 100}
  EXPECT_EQ(content.size().width(), 100.0);
  EXPECT_FALSE(content.size().has_height());
  EXPECT_EQ(content.size().height(), 0.0);
}

TEST(SchemaRules, MalformedBytesFailToParse) {
  pb::Meta meta;
  EXPECT_FALSE(meta.ParseFromString(bytesOf("0a05")));  // length past the end
  EXPECT_FALSE(meta.ParseFromString(bytesOf("08ff")));  // truncated varint
}

TEST(SchemaRules, EnumRangesMatchTheTables) {
  EXPECT_EQ(pb::StatisticsBody_OsType_OsType_MIN, 0);
  EXPECT_EQ(pb::StatisticsBody_OsType_OsType_MAX, 16);
  // ARRAYSIZE is MAX + 1 and does not count the values: the enum may have gaps, which only IsValid
  // reveals.
  EXPECT_EQ(pb::StatisticsBody_OsType_OsType_ARRAYSIZE, 17);
  EXPECT_FALSE(pb::Provision_OsType_IsValid(7));
  EXPECT_EQ(pb::MUCBody_Operation_Operation_MAX, 45);
  EXPECT_EQ(pb::Status_ErrorCode_ErrorCode_MAX, 20);
  EXPECT_FALSE(pb::KeyValue_ValueType_IsValid(0));
}

}  // namespace
}  // namespace tenvik::protocol::test
