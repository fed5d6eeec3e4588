// The payload cipher adapter: GCM round trips and tamper checks, the IV form, the RSA-wrapped
// session key read back with the private key, a whole encrypted login and message exchange of
// the protocol client against the loopback chat server (which shares the additional data), and
// server frames whose tag a relay cut short or lengthened.
#include "src/session/XQCryptoAdapter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "protocol/ChatClient.h"
#include "tests/protocol/ChatClientHarness.h"
#include "tests/support/ChatRelay.h"
#include "tests/support/ChatTestServer.h"

namespace tenvik::test {

class XQCryptoAdapterPeer {
 public:
  static const std::string& key(const XQCryptoAdapter& adapter) { return adapter.key_; }
  // Makes `adapter` use the GCM key `key`.
  static void setGcmKey(XQCryptoAdapter& adapter, const std::string& key) {
    adapter.initSymmetricEncrypt(protocol::ENCRYPT_AES_GCM);
    adapter.key_ = key;
  }
};

namespace {

using protocol::test::ClientRunner;
using protocol::test::EventRecorder;

// The RSA private key `pem` applied to the Base64 PKCS#1 v1.5 block `wrapped`.
std::string unwrap(const std::string& pem, const std::string& wrapped) {
  std::unique_ptr<unsigned char[]> sealed;
  size_t sealedLength = 0;
  if (!XQEncryptUtils::b64Decode(wrapped, sealed, sealedLength)) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  std::string plain(sealedLength, '\0');
  size_t length = plain.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                       sealed.get(), sealedLength) != 1) {
    return {};
  }
  plain.resize(length);
  return plain;
}

TEST(XQCryptoAdapterTest, GcmRoundTripsAndRejectsAnyChange) {
  XQCryptoAdapter adapter;
  ASSERT_TRUE(adapter.initSymmetricEncrypt(protocol::ENCRYPT_AES_GCM));
  const std::string payload("frame\0payload", 13);
  std::string tag;
  std::string iv;
  const std::string cipher = adapter.symmetricGCMEncrypt(payload, tag, iv);
  ASSERT_FALSE(cipher.empty());
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_EQ(adapter.symmetricGCMDecrypt(cipher, tag, iv), payload);

  std::string badTag = tag;
  badTag[0] ^= 1;
  std::string badIv = iv;
  badIv[31] = badIv[31] == 'A' ? 'B' : 'A';
  std::string badCipher = cipher;
  badCipher[0] = badCipher[0] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(adapter.symmetricGCMDecrypt(cipher, badTag, iv).empty());
  EXPECT_TRUE(adapter.symmetricGCMDecrypt(cipher, tag, badIv).empty());
  EXPECT_TRUE(adapter.symmetricGCMDecrypt(badCipher, tag, iv).empty());
  // An empty plain text counts as a failure for the parser.
  const std::string empty = adapter.symmetricGCMEncrypt("", tag, iv);
  EXPECT_TRUE(adapter.symmetricGCMDecrypt(empty, tag, iv).empty());
}

// Long payloads are encrypted and encoded in slices: around and across the slice size the text
// is still one Base64 text of the whole cipher, whose tag the one-piece decryption accepts.
TEST(XQCryptoAdapterTest, GcmRoundTripsPayloadsAcrossSliceBoundaries) {
  XQCryptoAdapter adapter;
  ASSERT_TRUE(adapter.initSymmetricEncrypt(protocol::ENCRYPT_AES_GCM));
  constexpr size_t kSlice = 3 * 16 * 1024;
  for (const size_t size : {size_t{1}, kSlice - 1, kSlice, kSlice + 1, 2 * kSlice + 2, 5 * kSlice + 7}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 131 + size);
    std::string tag;
    std::string iv;
    const std::string cipher = adapter.symmetricGCMEncrypt(payload, tag, iv);
    EXPECT_EQ(cipher.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(cipher.find('='), size % 3 == 0 ? std::string::npos : cipher.size() - (3 - size % 3));
    EXPECT_EQ(adapter.symmetricGCMDecrypt(cipher, tag, iv), payload);
  }
}

TEST(XQCryptoAdapterTest, DrawsAFreshIvOfLettersAndDigitsForEveryFrame) {
  XQCryptoAdapter adapter;
  ASSERT_TRUE(adapter.initSymmetricEncrypt(protocol::ENCRYPT_AES_GCM));
  std::set<std::string> ivs;
  for (int i = 0; i < 1000; ++i) {
    std::string tag;
    std::string iv;
    adapter.symmetricGCMEncrypt("same payload, same instant", tag, iv);
    ASSERT_EQ(iv.size(), 32u);
    for (char c : iv) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '8')) << c;
    }
    ivs.insert(iv);
  }
  EXPECT_EQ(ivs.size(), 1000u);
}

// A login re-makes the key on one thread while another encrypts frames: every frame is
// encrypted, and with one whole key of those made (never plain, never a mix).
TEST(XQCryptoAdapterTest, EncryptsEveryFrameWithOneWholeKeyWhileALoginRemakesIt) {
  XQCryptoAdapter adapter;
  ASSERT_TRUE(adapter.initSymmetricEncrypt(protocol::ENCRYPT_AES_GCM));
  std::vector<std::string> keys{XQCryptoAdapterPeer::key(adapter)};
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::thread login([&] {
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(adapter.initSymmetricEncrypt(protocol::ENCRYPT_AES_GCM));
      keys.push_back(XQCryptoAdapterPeer::key(adapter));
    }
    done = true;
  });
  struct Frame {
    std::string cipher, tag, iv;
  };
  const std::string payload = "a frame payload";
  std::vector<Frame> frames;
  started = true;
  while (!done || frames.size() < 100) {
    Frame frame;
    frame.cipher = adapter.symmetricGCMEncrypt(payload, frame.tag, frame.iv);
    frames.push_back(std::move(frame));
  }
  login.join();

  // Frames go out in order, so each one's key is the previous frame's or a later one.
  size_t keyIndex = 0;
  for (const Frame& frame : frames) {
    ASSERT_FALSE(frame.cipher.empty());
    ASSERT_NE(frame.cipher, payload);
    ASSERT_EQ(frame.tag.size(), 16u);
    bool opened = false;
    for (; keyIndex < keys.size() && !opened; ++keyIndex) {
      XQCryptoAdapter opener;
      XQCryptoAdapterPeer::setGcmKey(opener, keys[keyIndex]);
      opened = opener.symmetricGCMDecrypt(frame.cipher, frame.tag, frame.iv) == payload;
    }
    ASSERT_TRUE(opened) << "a frame under no whole key";
    --keyIndex;
  }
}

TEST(XQCryptoAdapterTest, PassesThroughWithoutAKey) {
  XQCryptoAdapter adapter;
  std::string tag;
  std::string iv;
  EXPECT_EQ(adapter.symmetricGCMEncrypt("plain", tag, iv), "plain");
  EXPECT_TRUE(tag.empty());
  EXPECT_TRUE(iv.empty());
  EXPECT_EQ(adapter.symmetricGCMDecrypt("plain", "t", "i"), "plain");
  EXPECT_EQ(adapter.symmetricDecrypt("text"), "text");
  EXPECT_TRUE(adapter.symmetricEncrypt("text").empty());
  EXPECT_TRUE(adapter.encryptByRSAPublicKey("-----BEGIN PUBLIC KEY-----").empty());
  // An unknown type keeps no key and succeeds.
  EXPECT_TRUE(adapter.initSymmetricEncrypt(7));
  EXPECT_TRUE(XQCryptoAdapterPeer::key(adapter).empty());
  EXPECT_TRUE(adapter.unInitSymmetricEncrypt());
}

TEST(XQCryptoAdapterTest, CbcTypesRoundTripThroughBase64) {
  for (int type : {1, 2}) {
    XQCryptoAdapter adapter;
    ASSERT_TRUE(adapter.initSymmetricEncrypt(type));
    EXPECT_EQ(XQCryptoAdapterPeer::key(adapter).size(), type == 1 ? 16u : 32u);
    const std::string cipher = adapter.symmetricEncrypt("cbc text");
    ASSERT_FALSE(cipher.empty());
    EXPECT_EQ(adapter.symmetricDecrypt(cipher), "cbc text");
  }
}

TEST(XQCryptoAdapterTest, WrapsTheSessionKeyForTheServersPrivateKey) {
  const ChatTestServer server;
  XQCryptoAdapter adapter;
  ASSERT_TRUE(adapter.initSymmetricEncrypt(protocol::ENCRYPT_AES_GCM));
  EXPECT_TRUE(adapter.encryptByRSAPublicKey("").empty());
  const std::string wrapped = adapter.encryptByRSAPublicKey(server.keys().publicKeyPem);
  ASSERT_FALSE(wrapped.empty());
  EXPECT_EQ(unwrap(server.keys().privateKeyPem, wrapped), XQCryptoAdapterPeer::key(adapter));
}

TEST(XQCryptoAdapterTest, CarriesAnEncryptedLoginAndExchangeWithTheChatServer) {
  ChatTestServer::Options options;
  options.requireEncryption = true;
  ChatTestServer server(options);
  server.addUser("alice", "secret-a");
  server.addUser("bob", "secret-b");
  ASSERT_TRUE(server.start());
  // The server asks for its key over plain TCP; the source stands for the REST service.
  protocol::test::FixedKeySource keys(server.keys().publicKeyPem);
  struct User {
    XQCryptoAdapter crypto;
    EventRecorder events;
    protocol::ChatClient client;
    ClientRunner runner{client};
    ~User() { runner.stop(); }
  } alice, bob;
  for (auto [user, name, password] : {std::tuple{&alice, "alice", "secret-a"},
                                      std::tuple{&bob, "bob", "secret-b"}}) {
    user->client.registerConnectionListener(&user->events);
    user->client.registerChatHandler(&user->events);
    user->client.setCryptoHandler(&user->crypto);
    user->client.setEncryptionKeySource(&keys);
    user->client.setPassword(protocol::JID(name), password);
    user->client.setServer("127.0.0.1", server.port(), false);
    user->client.setEncryptType(protocol::ENCRYPT_AES_GCM);
    user->runner.start();
    ASSERT_TRUE(user->events.waitFor([](const auto& s) { return s.pongs >= 1; }));
  }
  auto message = protocol::test::textMessage(protocol::JID("alice"), protocol::JID("bob"), "sealed");
  alice.client.send(*message, nullptr, -1, true);
  ASSERT_TRUE(bob.events.waitFor([](const auto& s) { return s.texts.size() == 1; }));
  EXPECT_EQ(bob.events.snapshot().texts.front(), "sealed");
}

// A server frame's tag of another length than 16 bytes: a prefix of the genuine tag (which GCM
// itself would accept, so a tag of a byte or two is forged by trying) or the genuine tag with
// bytes after it. Each is refused like a wrong tag: the frame is not dispatched and the
// connection ends with a decryption failure. The genuine tag goes through.
struct TagCase {
  const char* name;
  size_t length;
};

class ForgedTagTest : public testing::TestWithParam<TagCase> {};

TEST_P(ForgedTagTest, OnlyAWholeTagOpensAServerFrame) {
  const size_t length = GetParam().length;
  ChatTestServer server;
  server.addUser("alice", "secret-a");
  ASSERT_TRUE(server.start());
  std::atomic<int> rewritten{0};  // before the relay, whose threads run the hook that counts
  ChatRelay relay("127.0.0.1", server.port());
  ASSERT_TRUE(relay.start());
  XQCryptoAdapter crypto;
  EventRecorder events;
  protocol::ChatClient client;
  ClientRunner runner{client};
  client.registerConnectionListener(&events);
  client.setCryptoHandler(&crypto);
  client.setPassword(protocol::JID("alice"), "secret-a");
  client.setServer("127.0.0.1", relay.port(), false);
  client.setEncryptType(protocol::ENCRYPT_AES_GCM);
  client.setEncryptPublicKey(server.keys().publicKeyPem);
  runner.start();
  ASSERT_TRUE(events.waitFor([](const auto& s) { return s.connects == 1 && s.pongs == 1; }));

  relay.setFrameHook([&](int, ChatRelay::Direction direction, std::string& frame) {
    pb::Plexo envelope;
    if (direction != ChatRelay::Direction::kToClient || !envelope.ParseFromString(frame.substr(4)) ||
        envelope.command() != pb::Plexo::UNREAD || envelope.tag().size() != XQCryptoAdapter::kTagLength) {
      return ChatRelay::Action::kForward;
    }
    std::string tag = envelope.tag();
    tag.resize(length, 'x');
    envelope.set_tag(tag);
    const std::string body = envelope.SerializeAsString();
    const auto n = static_cast<uint32_t>(body.size());
    frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)} +
            body;
    ++rewritten;
    return ChatRelay::Action::kForward;
  });
  client.sendPing();
  if (length == XQCryptoAdapter::kTagLength) {
    ASSERT_TRUE(events.waitFor([](const auto& s) { return s.pongs == 2; }));
    EXPECT_TRUE(events.snapshot().disconnects.empty());
  } else {
    ASSERT_TRUE(events.waitForDisconnect(protocol::ConnTransferEncryptionFailure));
    EXPECT_EQ(events.snapshot().pongs, 1);
  }
  EXPECT_EQ(rewritten, 1);
}

INSTANTIATE_TEST_SUITE_P(TagLengths, ForgedTagTest,
                         testing::Values(TagCase{"Genuine", 16}, TagCase{"OneByte", 1}, TagCase{"FourBytes", 4},
                                         TagCase{"TwelveBytes", 12}, TagCase{"FifteenBytes", 15},
                                         TagCase{"SeventeenBytes", 17}, TagCase{"ThirtyTwoBytes", 32}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tenvik::test
