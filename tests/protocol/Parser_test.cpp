// The plexo frame codec: frames built by Plexo and read back by Parser.
#include "protocol/Parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/CompressionZlib.h"
#include "protocol/Plexo.h"
#include "tests/protocol/GcmCryptoHandler.h"
#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

// Records every call of the parser, in order.
class RecordingHandler : public CommandHandler {
 public:
  void handleSync(const SyncDL& download) override {
    calls.push_back("sync");
    // Kept as serialized bytes, so a test can compare them directly with the upload it sent.
    syncPayloads.push_back(download.serialize2String());
  }
  void handleUnread(const UnreadDL& answer) override {
    calls.push_back("unread:" + std::to_string(answer.queueCount()));
  }
  void handleNotice(const Notice& notice) override {
    calls.push_back("notice:" + notice.queue().full());
    // The hook runs after the call is recorded, so calls caused by the hook appear behind this
    // one.
    if (onNotice) onNotice();
  }
  void handleProvision(const Provision& answer) override {
    calls.push_back("provision:" + answer.resource());
  }
  void handleParseFailure(ConnectionError error) override {
    calls.push_back("failure:" + std::to_string(error));
    if (onFailure) onFailure();
  }
  void handleDebugString(const std::string& text) override {
    calls.push_back("debug");
    debugTexts.push_back(text);
  }
  std::vector<std::string> calls;
  std::vector<std::string> syncPayloads;
  std::vector<std::string> debugTexts;
  // Optional hooks that let a test call back into the parser during a dispatch; an empty one is
  // skipped.
  std::function<void()> onFailure;
  std::function<void()> onNotice;
};

class RecordingLog : public LogHandler {
 public:
  void handleLog(LogLevel, LogArea, const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// A frame as a server writes it: the envelope `plexo` behind its big-endian length.
std::string frameOf(const pb::Plexo& plexo) {
  // Writes the body size into four bytes, highest first. A body of 300 bytes, for example, gets
  // the prefix 00 00 01 2C, and the prefix does not count itself.
  const std::string body = plexo.SerializeAsString();
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  return frame + body;
}

std::string rawFrame(int command, const std::string& payload) {
  pb::Plexo plexo;
  // A negative command leaves the field absent, which is how the tests make a frame without a
  // command.
  if (command >= 0) plexo.set_command(static_cast<pb::Plexo::Command>(command));
  plexo.set_payload(payload);
  return frameOf(plexo);
}

// An upload whose bytes read back as a download with the same bytes: its key lands in meta_id
// and its queue is kept as an unknown field.
SyncUL sampleUpload(size_t queueLength = 600) { return SyncUL(JID(std::string(queueLength, 'q')), 42); }

// Wires a parser to recorders for its dispatches and its log lines. The parser is declared last
// because it is constructed with the handler and sink above it, and it is destroyed before them.
class ParserTest : public ::testing::Test {
 protected:
  ParserTest() { sink.registerLogHandler(LOG_DEBUG, 0xFFFFFF, &log); }
  LogSink sink;
  RecordingLog log;
  RecordingHandler handler;
  CompressionZlib zlib;
  Parser parser{&handler, sink};
};

// The crypto handler with no key: both GCM operations pass their input through.
class IdentityCrypto : public CryptoHandler {};

struct RoundTripCase {
  const char* name;
  bool gcm;
  Provision::CompressType compress;
};

// Runs the round trip with and without GCM and with and without zlib, four combinations in all.
class FrameRoundTrip : public ParserTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(FrameRoundTrip, PayloadSurvivesEncodeAndParse) {
  GcmCryptoHandler gcm;
  // Used when GCM is off, so the frame still passes through a crypto handler, but one that changes
  // nothing.
  IdentityCrypto identity;
  CryptoHandler* crypto = &identity;
  if (GetParam().gcm) {
    ASSERT_TRUE(gcm.initSymmetricEncrypt(ENCRYPT_AES_GCM));
    crypto = &gcm;
  }
  SyncUL upload = sampleUpload();
  Plexo plexo(upload, GetParam().compress);
  plexo.setEncryptType(GetParam().gcm ? ENCRYPT_AES_GCM : ENCRYPT_NONE);
  const std::string frame = plexo.serialize2String(&zlib, crypto);

  // Skips the four length bytes, as this constructor takes the bare envelope.
  Plexo sent(std::string_view(frame).substr(4));
  EXPECT_EQ(sent.compressAlgorithm(), GetParam().compress == Provision::COMPRESS_ZLIB ? 1 : 0);
  EXPECT_EQ(sent.tag().size(), GetParam().gcm ? 16u : 0u);
  // The crypto fields are present just when GCM ran: a tag of 16 and an iv of 32 characters,
  // otherwise both empty.
  EXPECT_EQ(sent.iv().size(), GetParam().gcm ? 32u : 0u);
  EXPECT_EQ(sent.encryptType(), GetParam().gcm ? 3 : 0);
  EXPECT_EQ(sent.pb()->encrypt_type_size(), 1);

  // The same crypto object that encrypted the frame decrypts it here, so the keys match.
  parser.feed(frame, &zlib, crypto);
  ASSERT_EQ(handler.calls, (std::vector<std::string>{"debug", "sync"}));
  // The upload's bytes must come back unchanged after compressing, encrypting and both reversals.
  EXPECT_EQ(handler.syncPayloads[0], upload.serialize2String());
}

INSTANTIATE_TEST_SUITE_P(
    IdentityAndGcm, FrameRoundTrip,
    ::testing::Values(RoundTripCase{"Identity", false, Provision::COMPRESS_NONE},
                      RoundTripCase{"IdentityZlib", false, Provision::COMPRESS_ZLIB},
                      RoundTripCase{"Gcm", true, Provision::COMPRESS_NONE},
                      RoundTripCase{"GcmZlib", true, Provision::COMPRESS_ZLIB}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds the frame one byte at a time. No call may reach the handler before the last byte, and then
// exactly one debug text and one sync follow.
TEST_F(ParserTest, SplitFrameIsDispatchedOnceWhenItsLastByteArrives) {
  const std::string frame = Plexo(sampleUpload(), Provision::COMPRESS_ZLIB).serialize2String(&zlib, nullptr);
  // Stops one byte short of the full frame. Of these feeds the first three leave fewer than 4
  // bytes buffered, which is why size - 4 log lines are expected.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    parser.feed(frame.substr(i, 1), &zlib, nullptr);
    ASSERT_TRUE(handler.calls.empty()) << i;
  }
  // Fewer than 4 bytes are waited for silently; every later incomplete check is logged.
  EXPECT_EQ(log.lines.size(), frame.size() - 4);
  // The two numbers count differently: the current length includes the four prefix bytes, the
  // expected length is the body alone.
  EXPECT_EQ(log.lines.back(), "Parser::isEnough() current length: " +
                                  std::to_string(frame.size() - 1) + " expect lenght: " +
                                  std::to_string(frame.size() - 4));
  parser.feed(frame.substr(frame.size() - 1), &zlib, nullptr);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"debug", "sync"}));
}

TEST_F(ParserTest, MergedFramesAreDispatchedInOrderInOneFeed) {
  pb::Plexo notice;
  notice.set_command(pb::Plexo::NOTICE);
  notice.set_payload(goldenBytes("CommNotice"));
  pb::Plexo unread;
  unread.set_command(pb::Plexo::UNREAD);
  unread.set_payload(goldenBytes("CommUnreadDL"));
  Provision answer;
  answer.setResource("res");
  // Three complete frames in one string, so a single feed has to go on until the buffer holds no
  // further frame.
  const std::string frames = frameOf(notice) + frameOf(unread) +
                             Plexo(answer, Provision::COMPRESS_NONE).serialize2String(&zlib, nullptr);
  parser.feed(frames, &zlib, nullptr);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"debug", "notice:q@d", "debug", "unread:2",
                                                      "debug", "provision:res"}));
  // The debug text comes before the typed call of the same frame and already holds the decoded
  // payload.
  EXPECT_EQ(handler.debugTexts[0], "{ command : NOTICE, payload : { queue : q@d } }");
  EXPECT_FALSE(parser.isEnough());
}

// A bad frame costs only itself. Its length prefix still tells where it ends, so the parser drops
// it, reports failure 1 and reads on at the next frame.
TEST_F(ParserTest, BadFramesReportFailureOneAndTheNextFrameStillArrives) {
  pb::Plexo compressedGarbage;
  compressedGarbage.set_command(pb::Plexo::SYNC);
  compressedGarbage.set_compress_algorimth(1);
  compressedGarbage.set_payload("not zlib");
  const std::string good = rawFrame(pb::Plexo::NOTICE, goldenBytes("CommNotice"));
  const std::string cases[] = {
      std::string(4, '\0'),                                   // N = 0: no command
      std::string("\0\0\0\2\x0a\x05", 6),                     // envelope does not parse
      rawFrame(-1, "x"),                                      // no command
      std::string("\0\0\0\2\x40\x04", 6),                     // command 4 is not defined
      frameOf(compressedGarbage),                             // decompression fails
  };
  for (const auto& bad : cases) {
    handler.calls.clear();
    // Both frames arrive in one feed, so the good one must be reached in the same pass that
    // reported the failure.
    parser.feed(bad + good, &zlib, nullptr);
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"failure:1", "debug", "notice:q@d"}));
  }
  handler.calls.clear();
  // A payload marked as compressed cannot be read when no compressor is passed in. That counts as
  // the same failure 1 as corrupt data, not as an uncompressed payload.
  parser.feed(frameOf(compressedGarbage), nullptr, nullptr);  // compressed, no compressor
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"failure:1"}));
  EXPECT_EQ(log.lines.back(), "Parse: decompress fail");
}

TEST_F(ParserTest, FrameThatDoesNotDecryptIsReportedAndNotDispatched) {
  GcmCryptoHandler sender;
  GcmCryptoHandler receiver;
  ASSERT_TRUE(sender.initSymmetricEncrypt(ENCRYPT_AES_GCM));
  // Sender and receiver set up their keys separately, so the receiver cannot decrypt the frame.
  // Decryption comes before decompression, hence the error is 21 and not the 1 of a zlib failure.
  ASSERT_TRUE(receiver.initSymmetricEncrypt(ENCRYPT_AES_GCM));
  Plexo plexo(sampleUpload(), Provision::COMPRESS_ZLIB);
  plexo.setEncryptType(ENCRYPT_AES_GCM);
  parser.feed(plexo.serialize2String(&zlib, &sender), &zlib, &receiver);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"failure:21"}));
  EXPECT_EQ(log.lines.back(), "Parse: decrypt fail");
}

// The answer is sent in the clear while the parser is given a handler whose key is ready. Trying
// to decrypt it would fail, so the resource arriving intact shows that the step is skipped.
TEST_F(ParserTest, ProvisionFramesAreNeverDecrypted) {
  GcmCryptoHandler crypto;
  ASSERT_TRUE(crypto.initSymmetricEncrypt(ENCRYPT_AES_GCM));
  Provision answer;
  answer.setResource("r1");
  parser.feed(Plexo(answer, Provision::COMPRESS_NONE).serialize2String(&zlib, nullptr), &zlib,
              &crypto);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"debug", "provision:r1"}));
}

// An announced length above the limit leaves no usable point to continue from, unlike a bad frame
// of acceptable length. Later bytes are therefore ignored until cleanup() resets the parser.
TEST_F(ParserTest, OverLongFrameIsAProtocolErrorUntilCleanup) {
  // The third argument caps the frame length, here at 1024 bytes.
  Parser small(&handler, sink, 1024);
  std::string header = {0x7F, 0x00, 0x00, 0x00};  // announces 2 GiB
  // The length is judged as soon as the prefix is there: 0x7F000000 = 2130706432 is over the cap,
  // and the parser does not wait for that many bytes.
  small.feed(header + "abc", &zlib, nullptr);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"failure:1"}));
  EXPECT_EQ(log.lines.back(), "Parse: frame too long: 2130706432");
  const std::string good = rawFrame(pb::Plexo::NOTICE, goldenBytes("CommNotice"));
  small.feed(good, &zlib, nullptr);
  // The count stays at 1: the good frame is not dispatched and the failure is not reported again.
  EXPECT_EQ(handler.calls.size(), 1u);
  small.cleanup();
  small.feed(good, &zlib, nullptr);
  EXPECT_EQ(handler.calls.back(), "notice:q@d");
}

// cleanup() from inside the callback throws away the rest of the buffer, so the good frame behind
// the bad one is lost. The parser loop has to cope with its buffer being emptied during a call.
TEST_F(ParserTest, HandlerMayCleanUpFromInsideAFailure) {
  handler.onFailure = [this] { parser.cleanup(); };
  const std::string good = rawFrame(pb::Plexo::NOTICE, goldenBytes("CommNotice"));
  parser.feed(std::string(4, '\0') + good, &zlib, nullptr);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"failure:1"}));
  // After the cleanup the parser accepts new frames again, without having to be rebuilt.
  parser.feed(good, &zlib, nullptr);
  EXPECT_EQ(handler.calls.back(), "notice:q@d");
}

TEST_F(ParserTest, HandlerMayFeedMoreBytesFromInsideADispatch) {
  pb::Plexo unread;
  unread.set_command(pb::Plexo::UNREAD);
  unread.set_payload(goldenBytes("CommUnreadDL"));
  const std::string nested = frameOf(unread);
  handler.onNotice = [&] {
    handler.onNotice = nullptr;
    parser.feed(nested, &zlib, nullptr);
  };
  const std::string notice = rawFrame(pb::Plexo::NOTICE, goldenBytes("CommNotice"));
  // While the first notice is being dispatched, the second is still buffered. The nested feed must
  // append the unread frame behind it and must not dispatch it at once.
  parser.feed(notice + notice, &zlib, nullptr);
  // Stream order holds: the bytes fed from inside come after those already buffered.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"debug", "notice:q@d", "debug", "notice:q@d",
                                                      "debug", "unread:2"}));
  EXPECT_FALSE(parser.isEnough());
}

TEST_F(ParserTest, WithoutHandlerFramesAreConsumedSilently) {
  Parser quiet(nullptr, sink);
  quiet.feed(std::string(4, '\0') + rawFrame(pb::Plexo::NOTICE, ""), &zlib, nullptr);
  // The bad frame at the front would normally be logged; with no handler it is dropped without a
  // log line.
  EXPECT_TRUE(log.lines.empty());
  // Both frames are gone from the buffer, so a missing handler does not make it pile up.
  EXPECT_FALSE(quiet.isEnough());
}

TEST_F(ParserTest, BurstOfTenThousandFramesInOneBuffer) {
  const std::string frame = rawFrame(pb::Plexo::NOTICE, goldenBytes("CommNotice"));
  std::string burst;
  for (int i = 0; i < 10000; ++i) burst += frame;
  // The burst ends in a partial frame, the prefix and one body byte, which has to survive until
  // the rest is fed.
  parser.feed(burst + frame.substr(0, 5), &zlib, nullptr);
  // Two calls per frame, debug and notice: 10000 * 2 = 20000. The completed tail adds the last
  // two.
  EXPECT_EQ(handler.calls.size(), 20000u);
  parser.feed(frame.substr(5), &zlib, nullptr);
  EXPECT_EQ(handler.calls.size(), 20002u);
}

// Returns cipher text and a tag but leaves the iv empty, so its result cannot be used as a
// complete encryption.
class RefusingCrypto : public CryptoHandler {
 public:
  std::string symmetricGCMEncrypt(const std::string&, std::string& tag, std::string&) override {
    tag = "only-a-tag";
    return "cipher";
  }
};

TEST(Plexo, EncryptionNeedsTagAndIvAndCompressionNeedsAGain) {
  CompressionZlib zlib;
  RefusingCrypto crypto;
  UnreadUL ping;
  Plexo plexo(ping, Provision::COMPRESS_ZLIB);
  // Setting the type several times must replace the entry in the repeated field and not append to
  // it, so one entry with the value 3 remains.
  plexo.setEncryptType(ENCRYPT_AES_GCM);
  plexo.setEncryptType(ENCRYPT_NONE);
  plexo.setEncryptType(ENCRYPT_AES_GCM);
  const std::string frame = plexo.serialize2String(&zlib, &crypto);
  Plexo sent(std::string_view(frame).substr(4));
  // The payload is sent empty and not in the clear when encryption is incomplete. The stray tag is
  // left out as well.
  EXPECT_EQ(sent.payload(), "");  // the cipher text was dropped with the missing IV
  EXPECT_FALSE(sent.pb()->has_tag());
  EXPECT_FALSE(sent.pb()->has_compress_algorimth());  // empty payload never compresses
  EXPECT_EQ(sent.encryptType(), 3);
  EXPECT_EQ(sent.pb()->encrypt_type_size(), 1);
  EXPECT_EQ(sent.command(), pb::Plexo::UNREAD);
}

// A login frame carries the JID as its guid. Debug output masks both the wrapped key and the
// password, while the serialized frame holds the real key.
TEST(Plexo, LoginFrameCarriesGuidAndMasksItsKey) {
  Provision login;
  login.setPassword("secret");
  Plexo plexo(login, JID("u", "k", "d", "r"), Provision::COMPRESS_NONE);
  plexo.setEncryptType(ENCRYPT_NONE);
  plexo.setEncryptKey("WRAPPED");
  const std::string text = plexo.debugStringWithPayload(login.toString());
  EXPECT_EQ(text,
            "{ verison : PLEXO_V1, guid : k_u@d/r, compress_algorimth : 0, command : PROVISION, "
            "encrypt_type : [ 0 ], encrypt_key : ***, payload : { password : *** } }");
  // Null helpers are enough here, since the frame asks for neither compression nor encryption.
  const std::string frame = plexo.serialize2String(nullptr, nullptr);
  Plexo sent(std::string_view(frame).substr(4));
  EXPECT_EQ(sent.pb()->guid().client_resource(), "r");
  EXPECT_EQ(sent.pb()->encrypt_key(), "WRAPPED");
}

// An envelope that failed to parse stays usable as an object: getters give defaults,
// setEncryptType() may still be called, and both serializing and the debug text return an empty
// string.
TEST(Plexo, UnparsedEnvelopeGivesDefaults) {
  Plexo bad(std::string_view("\x0a\x05", 2));
  EXPECT_FALSE(bad.valid());
  EXPECT_EQ(bad.command(), -1);
  EXPECT_EQ(bad.encryptType(), 0);
  EXPECT_EQ(bad.payload(), "");
  bad.setEncryptType(ENCRYPT_AES_GCM);
  EXPECT_EQ(bad.serialize2String(nullptr, nullptr), "");
  EXPECT_EQ(bad.debugStringWithPayload("x"), "");
}

// A failed call in either direction must leave its output argument as it was, which the final
// check on "keep" proves for all five refusals.
TEST(CompressionZlib, RoundTripsAndRefusesWhatDoesNotShrink) {
  CompressionZlib zlib;
  const std::string text(5000, 'a');
  std::string packed;
  ASSERT_TRUE(zlib.compress(text, packed));
  EXPECT_LT(packed.size(), text.size());
  std::string unpacked;
  ASSERT_TRUE(zlib.decompress(packed, unpacked));
  EXPECT_EQ(unpacked, text);
  std::string untouched = "keep";
  EXPECT_FALSE(zlib.compress("", untouched));
  // A single character cannot shrink, because the zlib header and checksum alone are longer than
  // the input. The caller then sends the payload uncompressed.
  EXPECT_FALSE(zlib.compress("x", untouched));
  EXPECT_FALSE(zlib.decompress("", untouched));
  // Half a stream inflates without reaching its end marker, so it is refused and the partial
  // output is not handed out.
  EXPECT_FALSE(zlib.decompress(packed.substr(0, packed.size() / 2), untouched));
  EXPECT_FALSE(zlib.decompress("garbage", untouched));
  EXPECT_EQ(untouched, "keep");
}

TEST(CompressionZlib, InflationStopsAtTheOutputCap) {
  CompressionZlib big;
  std::string bomb;
  ASSERT_TRUE(big.compress(std::string(4 << 20, '\0'), bomb));  // ~4 KiB inflating to 4 MiB
  // The argument is the largest output allowed, here 1 MiB, a quarter of what the packed data
  // expands to.
  CompressionZlib capped(1 << 20);
  std::string out;
  EXPECT_FALSE(capped.decompress(bomb, out));
  // The same bytes inflate under the default cap, so the refusal above comes from the limit and
  // not from damaged data.
  EXPECT_TRUE(big.decompress(bomb, out));
  EXPECT_EQ(out.size(), 4u << 20);
}

}  // namespace
}  // namespace tenvik::protocol::test
