// The analytics records and their envelope: wire bytes against hand-derived golden bytes and the
// real protoc, every field required, unknown fields kept, and the generated field constants.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "ostrelcrashevent.pb.h"
#include "ostreldata.pb.h"
#include "ostrelsdkapi.pb.h"
#include "ostrelsdkinit.pb.h"
#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

// Bytes are read as unsigned char because a plain char may be signed, and a value above 0x7f would
// then give a negative index into kDigits. The byte 0xca gives "ca".
std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// Runs the real protoc with |args|, feeding it |input|; returns what it writes.
std::string runProtoc(const std::string& args, const std::string& input) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // input. Calls within one process share the path, so they must not overlap.
  const auto inputPath =
      std::filesystem::temp_directory_path() / ("xq_analytics_protoc_in_" + std::to_string(::getpid()));
  {
    // The inner block closes the stream, which flushes the input to disk before the shell opens
    // the file. Binary mode keeps the bytes as given.
    std::ofstream in(inputPath, std::ios::binary);
    in << input;
  }
  const std::string command = std::string(XQ_PROTOC_EXECUTABLE) + " " + args + " < " + inputPath.string();
  std::string output;
  // A pipe opened for reading carries only the command's output, so the input goes in through the
  // file redirected in the command.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose waits for the command and returns its exit status. A failure is recorded with the
    // full command line but does not stop the test, so the temporary file is still removed.
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  std::filesystem::remove(inputPath);
  return output;
}

// Turns a message in protobuf text form into wire bytes. All four schema files are passed on each
// call, so any record type resolves whichever file declares it.
std::string protocEncode(const std::string& type, const std::string& text) {
  std::string args = std::string("-I") + XQ_SCHEMA_DIR + " --encode=tenvik.pb." + type;
  for (const char* file : {"ostreldata", "ostrelsdkinit", "ostrelsdkapi", "ostrelcrashevent"}) {
    args += std::string(" ") + XQ_SCHEMA_DIR + "/" + file + ".proto";
  }
  return runProtoc(args, text);
}

// One record with every field set, as its producer fills it, and the same in text form.
struct FullRecord {
  // The name without its package: protocEncode and the type name check put "tenvik.pb." before it,
  // and it is also the test name suffix.
  const char* type;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  // Must hold the same values as the message from make, since the two encodings are compared byte
  // for byte.
  const char* text;
  // The field count, which is also the highest field number, as the numbers must run from 1
  // without a gap.
  int fields;
};

// These values are repeated in the text forms of both OstrelSdkInit and OstrelData and in the
// hand-derived hex below, so a change here must be made in all of them.
std::unique_ptr<google::protobuf::MessageLite> fullSdkInit() {
  auto m = std::make_unique<pb::OstrelSdkInit>();
  m->set_lts(1);
  m->set_vid(123);
  m->set_appkey("o#a");
  m->set_sdkserviceid("s");
  m->set_os(2);
  m->set_sdkversion("1.0.0.1");
  m->set_sdkproduct(1);
  m->set_deviceid("d");
  m->set_did("e");
  m->set_net(2);
  return m;
}

std::unique_ptr<google::protobuf::MessageLite> fullSdkApi() {
  auto m = std::make_unique<pb::OstrelSdkApi>();
  m->set_lts(1700000000123);
  m->set_vid(-5);
  m->set_uid("alice");
  m->set_sdkserviceid("sid");
  m->set_operationid("op-1");
  m->set_operationname("login");
  m->set_operationtype("401");
  m->set_requestid("r-1");
  m->set_subrequestid("2");
  m->set_net(3);
  m->set_requestmethod("POST");
  m->set_requesturl("https://rest.example/token");
  m->set_requestname("operationEnd");
  m->set_requestelapse(250);
  // Set though empty: presence is what counts for a required field, so without this call the
  // record would not be initialized. The zero code below is set for the same reason.
  m->set_msgid("");
  m->set_accesschannel("rest");
  m->set_issuccess(1);
  m->set_sdkproduct(1);
  m->set_islastapi(1);
  m->set_code(0);
  m->set_codedesc("No error");
  m->set_appkey("o#a");
  return m;
}

std::unique_ptr<google::protobuf::MessageLite> fullCrashEvent() {
  auto m = std::make_unique<pb::ChatCrashEvent>();
  m->set_lts(1700000000999);
  m->set_vid(7);
  m->set_sdkserviceid("sid");
  m->set_uid("u");
  m->set_elapse(4000);
  m->set_crashver(1);
  m->set_dmptype(1);
  m->set_lstlts(1699999999000);
  m->set_lstcrashaddr(1234);
  m->set_lstldbegin(1000);
  m->set_lstldend(5000);
  m->set_lstsdkver("1.0.0.1");
  m->set_lstnetwork(2);
  m->set_lstcrashuid("abc");
  m->set_isdumpfile(1);
  m->set_os(2);
  m->set_deviceid("install");
  m->set_appkey("o#a");
  m->set_modulename("SorvaneChat");
  m->set_modulebuildno(1737364753);
  m->set_did("device");
  m->set_cpuarch(4);
  m->set_account("u");
  return m;
}

std::unique_ptr<google::protobuf::MessageLite> fullEnvelope() {
  auto m = std::make_unique<pb::OstrelData>();
  m->set_id(9674);
  // The inner record travels as its serialized bytes, so the envelope itself knows nothing of the
  // record's fields.
  m->set_msg(fullSdkInit()->SerializeAsString());
  return m;
}

// The envelope's msg text is the serialized fullSdkInit record with octal escapes. An escape ends
// after three digits, so in \0022 the byte 2 is followed by the character '2', which is the tag
// 0x32 of sdkVersion.
const FullRecord kFullRecords[] = {
    {"OstrelSdkInit", fullSdkInit,
     "lts: 1 vid: 123 appkey: \"o#a\" sdkServiceId: \"s\" os: 2 sdkVersion: \"1.0.0.1\" sdkProduct: 1 "
     "deviceId: \"d\" did: \"e\" net: 2",
     10},
    {"OstrelSdkApi", fullSdkApi,
     "lts: 1700000000123 vid: -5 uid: \"alice\" sdkServiceId: \"sid\" operationId: \"op-1\" "
     "operationName: \"login\" operationType: \"401\" requestid: \"r-1\" subrequestid: \"2\" net: 3 "
     "requestMethod: \"POST\" requestUrl: \"https://rest.example/token\" requestName: \"operationEnd\" "
     "requestElapse: 250 msgId: \"\" accessChannel: \"rest\" isSuccess: 1 sdkProduct: 1 isLastApi: 1 code: 0 "
     "codeDesc: \"No error\" appkey: \"o#a\"",
     22},
    {"ChatCrashEvent", fullCrashEvent,
     "lts: 1700000000999 vid: 7 sdkServiceId: \"sid\" uid: \"u\" elapse: 4000 crashVer: 1 dmpType: 1 "
     "lstLts: 1699999999000 lstCrashAddr: 1234 lstLdBegin: 1000 lstLdEnd: 5000 lstSdkVer: \"1.0.0.1\" "
     "lstNetwork: 2 lstCrashUid: \"abc\" isDumpFile: 1 os: 2 deviceid: \"install\" appkey: \"o#a\" "
     "moduleName: \"SorvaneChat\" moduleBuildNo: 1737364753 did: \"device\" cpuarch: 4 account: \"u\"",
     23},
    {"OstrelData", fullEnvelope,
     "id: 9674 msg: \"\\010\\001\\020{\\032\\003o#a\\\"\\001s(\\0022\\0071.0.0.18\\001B\\001dJ\\001eP\\002\"", 2},
};

// The serialized fields of |bytes| in order, each with its field number; empty when the bytes
// are no sequence of varint and length-delimited fields.
std::vector<std::pair<int, std::string>> splitFields(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> fields;
  size_t at = 0;
  // Reads one base-128 varint, lowest seven bits first, and moves at past it. The bytes ca 4b give
  // 74 + 75 * 128 = 9674. It fails when the input ends inside a varint or when ten bytes pass
  // without a last one.
  auto varint = [&](uint64_t& value) {
    value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  while (at < bytes.size()) {
    const size_t start = at;
    uint64_t tag = 0;
    uint64_t value = 0;
    // The second varint is the value itself for wire type 0 and the payload length for wire type
    // 2, so it can be read before the type is looked at.
    if (!varint(tag) || !varint(value)) return {};
    if ((tag & 7) == 2) {
      // Comparing with the bytes that remain avoids computing at + value, which could wrap around
      // for a huge length.
      if (value > bytes.size() - at) return {};
      at += value;
    } else if ((tag & 7) != 0) {
      return {};
    }
    // Each piece starts at its tag, so joining the pieces again gives valid message bytes.
    fields.emplace_back(static_cast<int>(tag >> 3), bytes.substr(start, at - start));
  }
  return fields;
}

class AnalyticsRecord : public ::testing::TestWithParam<FullRecord> {};

TEST_P(AnalyticsRecord, SerializesEveryFieldInFieldOrderAsProtocDoes) {
  const FullRecord& record = GetParam();
  const auto message = record.make();
  EXPECT_EQ(message->GetTypeName(), std::string("tenvik.pb.") + record.type);
  EXPECT_TRUE(message->IsInitialized());
  const std::string bytes = message->SerializeAsString();
  // Comparing as hex keeps a mismatch readable, as the raw bytes are not all printable.
  EXPECT_EQ(hexOf(bytes), hexOf(protocEncode(record.type, record.text)));
  const auto fields = splitFields(bytes);
  ASSERT_EQ(fields.size(), static_cast<size_t>(record.fields));
  // Field i must carry number i + 1, which proves ascending order, no gaps and no repeats at once.
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].first, static_cast<int>(i + 1));
  // New() makes an empty message of the same concrete type, so the test needs only the MessageLite
  // interface.
  auto parsed = std::unique_ptr<google::protobuf::MessageLite>(message->New());
  ASSERT_TRUE(parsed->ParseFromString(bytes));
  EXPECT_EQ(parsed->SerializeAsString(), bytes);
}

TEST_P(AnalyticsRecord, BytesLackingAnyOneFieldDoNotParse) {
  const FullRecord& record = GetParam();
  const auto message = record.make();
  const auto fields = splitFields(message->SerializeAsString());
  ASSERT_EQ(fields.size(), static_cast<size_t>(record.fields));
  google::protobuf::LogSilencer quiet;  // each refused parse would log an error line
  // Each round joins all the pieces but one, so every field is left out exactly once.
  for (size_t left = 0; left < fields.size(); ++left) {
    std::string bytes;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i != left) bytes += fields[i].second;
    }
    auto parsed = std::unique_ptr<google::protobuf::MessageLite>(message->New());
    EXPECT_FALSE(parsed->ParseFromString(bytes)) << "without field " << fields[left].first;
    // The partial parse skips the required-field check. Its success shows the bytes are well
    // formed, so the refusal above comes from the missing field alone.
    ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
    EXPECT_FALSE(parsed->IsInitialized()) << "without field " << fields[left].first;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, AnalyticsRecord, ::testing::ValuesIn(kFullRecords),
                         [](const auto& info) { return std::string(info.param.type); });

// Expected bytes derived by hand from the proto2 wire rules (tag = field << 3 | wire type).
TEST(AnalyticsEnvelope, WrapsTheSessionRecordUnderItsKindId) {
  const std::string record =
      "0801"                  // lts 1
      "107b"                  // vid 123
      "1a036f2361"            // appkey "o#a"
      "220173"                // sdkServiceId "s"
      "2802"                  // os 2
      "3207312e302e302e31"    // sdkVersion "1.0.0.1"
      "3801"                  // sdkProduct 1
      "420164"                // deviceId "d"
      "4a0165"                // did "e"
      "5002";                 // net 2
  EXPECT_EQ(hexOf(fullSdkInit()->SerializeAsString()), record);
  // 08 is field 1 as a varint and ca4b is 9674. 12 is field 2 as length-delimited and 21 is the
  // record's length, 33 bytes.
  EXPECT_EQ(hexOf(fullEnvelope()->SerializeAsString()), "08ca4b" "1221" + record);
}

TEST(AnalyticsEnvelope, ZeroAndEmptyValuesAreStillWritten) {
  pb::OstrelData envelope;
  envelope.set_id(10223);
  envelope.set_msg("");
  // ef4f is 111 + 79 * 128 = 10223, and 1200 is field 2 with length zero.
  EXPECT_EQ(hexOf(envelope.SerializeAsString()), "08ef4f" "1200");
  auto record = fullSdkInit();
  // The cast is valid because fullSdkInit always builds an OstrelSdkInit behind the base pointer.
  static_cast<pb::OstrelSdkInit&>(*record).set_vid(0);
  // Skips the four hex digits of lts, "0801", to reach the vid field: tag 10, value 00.
  EXPECT_EQ(hexOf(record->SerializeAsString()).substr(4, 4), "1000");
}

TEST(AnalyticsEnvelope, ANegativeKindTakesTenBytes) {
  pb::OstrelData envelope;
  envelope.set_id(-1);
  envelope.set_msg("x");
  // A negative value is sign-extended to 64 bits before encoding. Seven bits per byte then need
  // ten bytes, the last holding only the top bit.
  EXPECT_EQ(hexOf(envelope.SerializeAsString()), "08ffffffffffffffffff01" "120178");
}

TEST(AnalyticsEnvelope, KeepsUnknownFieldsAndWritesThemAfterTheDeclaredOnes) {
  // 38 is 7 << 3 with wire type 0, a number the envelope does not declare.
  const std::string bytes = bytesFromHex("3805" "08ca4b" "120178");  // field 7 = 5 first
  pb::OstrelData envelope;
  ASSERT_TRUE(envelope.ParseFromString(bytes));
  EXPECT_EQ(envelope.id(), 9674);
  EXPECT_EQ(hexOf(envelope.SerializeAsString()), "08ca4b" "120178" "3805");
}

// The constant's spelling follows the capitals of the field name, so deviceId gives kDeviceId
// while deviceid gives kDeviceid.
TEST(AnalyticsEnvelope, FieldConstantsFollowTheFieldNames) {
  EXPECT_EQ(pb::OstrelData::kIdFieldNumber, 1);
  EXPECT_EQ(pb::OstrelData::kMsgFieldNumber, 2);
  EXPECT_EQ(pb::OstrelSdkInit::kDeviceIdFieldNumber, 8);
  EXPECT_EQ(pb::OstrelSdkApi::kRequestidFieldNumber, 8);
  EXPECT_EQ(pb::OstrelSdkApi::kSubrequestidFieldNumber, 9);
  EXPECT_EQ(pb::ChatCrashEvent::kLstCrashAddrFieldNumber, 9);
  EXPECT_EQ(pb::ChatCrashEvent::kDeviceidFieldNumber, 17);
  EXPECT_EQ(pb::ChatCrashEvent::kAccountFieldNumber, 23);
}

}  // namespace
}  // namespace tenvik::protocol::test
