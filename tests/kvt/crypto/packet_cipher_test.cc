/*
 * Checks the AES-GCM and AES-CBC packet ciphers against published vectors, against the crypto
 * library called directly, and against each other. The helpers Seal and Open drive a cipher
 * through the common encrypter and decrypter interfaces, so the tests pass whole strings and look
 * at whole strings. Sealing comes first and consumes its packet number under the current key,
 * while opening may be repeated for the same number. The remaining tests fix the sizes, the
 * refusals and what the two factories return.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvt/base/data_reader.h"
#include "kvt/crypto/aes_sys_gcm_decrypter.h"
#include "kvt/crypto/aes_sys_gcm_encrypter.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/tiny_aes_decrypter.h"
#include "kvt/crypto/tiny_aes_encrypter.h"
#include "tests/kvt/crypto/crypto_test_util.h"

namespace quaro::kvt::test {
namespace {

// Passes the length along with the pointer, so zero bytes inside binary keys, nonces and packets
// count like any others.
strings::StringPiece Piece(const std::string& text) { return strings::StringPiece(text.data(), text.size()); }

// Seals |plaintext| with |encrypter| into a new buffer; empty on failure.
std::string Seal(EncrypterInterface* encrypter, uint64_t packet_number, const std::string& aad,
                 const std::string& plaintext) {
  // The buffer is exactly the size the cipher announces, so a cipher that wrote more than it
  // announces would be refused or caught by its own capacity check.
  std::string out(encrypter->GetCiphertextSize(plaintext.size()), '\0');
  size_t written = 0;
  if (!encrypter->EncryptPacket(packet_number, Piece(aad), Piece(plaintext), out.data(), &written, out.size())) {
    // An empty result can stand for failure because a successful seal is never empty: GCM adds a
    // 12-byte tag and the CBC cipher at least one byte of padding.
    return std::string();
  }
  out.resize(written);
  return out;
}

// Opens |ciphertext| with |decrypter| into a buffer of the ciphertext's length; false on failure.
bool Open(DecrypterInterface* decrypter, uint64_t packet_number, const std::string& aad, const std::string& ciphertext,
          std::string* plaintext) {
  // The length must equal the ciphertext's: the CBC decrypter refuses an output buffer that is
  // larger or smaller, as a later test shows.
  std::string out(ciphertext.size(), '\0');
  size_t written = 0;
  if (!decrypter->DecryptPacket(packet_number, Piece(aad), Piece(ciphertext), out.data(), &written, out.size())) {
    return false;
  }
  // The caller's string is written only on success, so after a refused packet it still holds what
  // an earlier call left there.
  out.resize(written);
  *plaintext = out;
  return true;
}

// AES-128-GCM test cases 3 and 4 of the GCM specification (McGrew and Viega, as republished in
// NIST's GCM validation vectors), with the tag cut to its first 12 bytes. The 12-byte IV
// cafebabefacedbaddecaf888 is nonce prefix cafebabe followed by packet number 0x88f8cadeaddbcefa
// in little-endian order.
constexpr char kGcmKey[] = "feffe9928665731c6d6a8f9467308308";
constexpr uint64_t kGcmPacketNumber = 0x88f8cadeaddbcefaull;
constexpr char kGcmPlaintext[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
constexpr char kGcmCiphertext[] =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
    "1ba30b396a0aac973d58e091473f5985";

// One run of the shared vector. Both cases use the same key, packet number, plaintext and
// ciphertext, and differ in length, associated data and tag.
struct GcmCase {
  const char* name;
  // Number of leading bytes used of both plaintext and ciphertext. GCM encrypts as a stream, so
  // the first 60 bytes of the 64-byte ciphertext are also the ciphertext of the first 60 plaintext
  // bytes.
  size_t plaintext_bytes;
  const char* aad;
  // Hex of the cut tag: 24 digits for 12 bytes.
  const char* tag;
};

const GcmCase kGcmCases[] = {
    {"TestCase3", 64, "", "4d5c2af327cd64a62cf35abd"},
    {"TestCase4", 60, "feedfacedeadbeeffeedfacedeadbeefabaddad2", "5bc94fbc3221a5db94fae95a"},
};

class AesGcmVectorTest : public ::testing::TestWithParam<GcmCase> {};

TEST_P(AesGcmVectorTest, SealsAndOpensTheStandardVector) {
  const GcmCase& c = GetParam();
  const std::string plaintext = Hex(kGcmPlaintext).substr(0, c.plaintext_bytes);
  // A sealed packet is the ciphertext with the tag directly behind it: 64 + 12 = 76 bytes in the
  // first case, 60 + 12 = 72 in the second.
  const std::string expected = Hex(kGcmCiphertext).substr(0, c.plaintext_bytes) + Hex(c.tag);
  const std::string aad = Hex(c.aad);
  AesSysGcmEncrypter encrypter;
  ASSERT_TRUE(encrypter.SetKey(Hex(kGcmKey)));
  ASSERT_TRUE(encrypter.SetNoncePrefix(Hex("cafebabe00000000")));
  EXPECT_EQ(ToHex(Seal(&encrypter, kGcmPacketNumber, aad, plaintext)), ToHex(expected));

  AesSysGcmDecrypter decrypter;
  ASSERT_TRUE(decrypter.SetKey(Hex(kGcmKey)));
  ASSERT_TRUE(decrypter.SetNoncePrefix(Hex("cafebabe11111111")));  // only the first four bytes count
  std::string opened;
  // Opens the published bytes rather than what the encrypter produced, so the decrypter is tested
  // independently of it.
  ASSERT_TRUE(Open(&decrypter, kGcmPacketNumber, aad, expected, &opened));
  EXPECT_EQ(opened, plaintext);
}

// The case's name becomes the end of the test's name, where GoogleTest accepts letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Gcm, AesGcmVectorTest, ::testing::ValuesIn(kGcmCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Opens a sealed packet without the project's decrypter. A wrong nonce layout shared by both
// classes would still pass a round trip, but fails here.
TEST(AesGcmTest, NonceIsPrefixHeadFollowedByLittleEndianPacketNumber) {
  const std::string key = Hex("000102030405060708090a0b0c0d0e0f");
  AesSysGcmEncrypter encrypter;
  ASSERT_TRUE(encrypter.SetKey(key));
  ASSERT_TRUE(encrypter.SetNoncePrefix(Hex("a0a1a2a3a4a5a6a7")));
  const std::string sealed = Seal(&encrypter, 1, "hdr", "payload");
  // Seven bytes of "payload" and the 12-byte tag.
  ASSERT_EQ(sealed.size(), 7u + 12u);

  // Open with the library directly, under the nonce a0 a1 a2 a3 01 00 00 00 00 00 00 00.
  const std::string nonce = Hex("a0a1a2a3 0100000000000000");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                               reinterpret_cast<const uint8_t*>(nonce.data())),
            1);
  int length = 0;
  // A null output pointer marks the input as associated data. It has to be fed before any
  // ciphertext.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const uint8_t*>("hdr"), 3), 1);
  uint8_t out[16];
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out, &length, reinterpret_cast<const uint8_t*>(sealed.data()), 7), 1);
  std::string tag = sealed.substr(7);
  // The tag length given here is the cut one, 12 instead of 16, and the tag must be set before the
  // final call that compares it.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 12, tag.data()), 1);
  int final_length = 0;
  // This call does the authentication: it returns 1 only if the tag matches. For GCM it adds no
  // further plaintext, so the seven bytes above are complete.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out + length, &final_length), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), "payload");
}

// Starts from a packet that opens, then changes one input at a time: a ciphertext bit, the
// associated data, the packet number and the length. Each refusal can then be put down to that one
// change.
TEST(AesGcmTest, RefusesTamperedOrTruncatedCiphertexts) {
  const std::string key(16, '\x42');
  AesSysGcmEncrypter encrypter;
  AesSysGcmDecrypter decrypter;
  ASSERT_TRUE(encrypter.SetKey(key) && decrypter.SetKey(key));
  const std::string sealed = Seal(&encrypter, 9, "aad", "some packet body");
  std::string opened;
  ASSERT_TRUE(Open(&decrypter, 9, "aad", sealed, &opened));
  EXPECT_EQ(opened, "some packet body");

  std::string flipped = sealed;
  flipped[3] ^= 0x01;
  EXPECT_FALSE(Open(&decrypter, 9, "aad", flipped, &opened));
  EXPECT_FALSE(Open(&decrypter, 9, "aaD", sealed, &opened));
  EXPECT_FALSE(Open(&decrypter, 10, "aad", sealed, &opened));
  EXPECT_FALSE(Open(&decrypter, 9, "aad", sealed.substr(sealed.size() - 12), &opened));  // tag only
  // Eleven bytes cannot even hold the tag, so the length must be checked before the tag size is
  // subtracted from it.
  EXPECT_FALSE(Open(&decrypter, 9, "aad", sealed.substr(0, 11), &opened));
}

// Two GCM packets under one key and nonce reveal the XOR of their plaintexts and endanger the
// authentication key. The encrypter therefore has to remember used numbers itself: 5 is refused
// the second time, although the plaintext differs, and 6 is accepted.
TEST(AesGcmTest, NeverSealsTwoPacketsWithOneNonce) {
  const std::string key(16, '\x07');
  AesSysGcmEncrypter encrypter;
  ASSERT_TRUE(encrypter.SetKey(key));
  EXPECT_FALSE(Seal(&encrypter, 5, "h", "first").empty());
  EXPECT_TRUE(Seal(&encrypter, 5, "h", "second").empty());
  EXPECT_FALSE(Seal(&encrypter, 6, "h", "third").empty());
  // A new key is a new nonce space.
  ASSERT_TRUE(encrypter.SetKey(std::string(16, '\x08')));
  EXPECT_FALSE(Seal(&encrypter, 5, "h", "fourth").empty());
}

TEST(AesGcmTest, AnEmptyPlaintextSealsToTheTagAloneWhichTheDecrypterRefuses) {
  // The standard vector: zero key, zero nonce, no data, no plaintext.
  AesSysGcmEncrypter encrypter;
  ASSERT_TRUE(encrypter.SetKey(std::string(16, '\0')));
  // With no plaintext the output is the 12 tag bytes, so even this seal differs from the empty
  // string that means failure.
  const std::string sealed = Seal(&encrypter, 0, "", "");
  EXPECT_EQ(ToHex(sealed), ToHex(Hex("58e2fccefa7e3061367f1d57")));
  // The associated data still enters the tag, and the number is used up.
  const std::string with_aad = Seal(&encrypter, 1, "h", "");
  ASSERT_EQ(with_aad.size(), 12u);
  // The same call returned 12 bytes a moment ago, so an empty string now means that number 1 was
  // refused.
  EXPECT_TRUE(Seal(&encrypter, 1, "h", "").empty());

  AesSysGcmDecrypter decrypter;
  ASSERT_TRUE(decrypter.SetKey(std::string(16, '\0')));
  std::string opened;
  // The tags are correct here, so the refusal comes from the missing ciphertext and not from a
  // failed comparison.
  EXPECT_FALSE(Open(&decrypter, 0, "", sealed, &opened));
  EXPECT_FALSE(Open(&decrypter, 1, "h", with_aad, &opened));
}

TEST(AesGcmTest, KeyingRulesAndSizes) {
  AesSysGcmEncrypter encrypter;
  EXPECT_TRUE(encrypter.GetKey().empty());
  // Without a key nothing is sealed. The same packet number can be used later, once a key is set.
  EXPECT_TRUE(Seal(&encrypter, 1, "", "no key yet").empty());
  EXPECT_FALSE(encrypter.SetKey(std::string(24, 'k')));  // not an AES-128 key
  EXPECT_FALSE(encrypter.SetNoncePrefix(std::string(7, 'p')));
  EXPECT_FALSE(encrypter.SetIV(std::string(8, 'i')));
  EXPECT_TRUE(encrypter.SetIV(std::string(12, 'i')));
  // SetIV takes the full 12-byte nonce length but keeps eight bytes, which GetNoncePrefix returns.
  // The refused prefix of 'p' bytes left no trace.
  EXPECT_EQ(encrypter.GetNoncePrefix(), std::string(8, 'i'));
  ASSERT_TRUE(encrypter.SetKey(std::string(16, 'k')));
  EXPECT_EQ(encrypter.GetKey(), std::string(16, 'k'));
  EXPECT_EQ(encrypter.GetKeySize(), 16u);
  EXPECT_EQ(encrypter.GetIVSize(), 12u);
  EXPECT_EQ(encrypter.GetNoncePrefixSize(), 8u);
  EXPECT_EQ(encrypter.GetCiphertextSize(100), 112u);
  // The reverse of the line above: 112 bytes less the 12-byte tag leave room for 100.
  EXPECT_EQ(encrypter.GetMaxPlaintextSize(112), 100u);

  std::string out(20, '\0');
  size_t written = 0;
  // Nine bytes of plaintext and 12 of tag make 21, one more than the capacity passed.
  EXPECT_FALSE(encrypter.EncryptPacket(1, strings::StringPiece(), strings::StringPiece("123456789", 9), out.data(),
                                       &written, 20));  // needs 21
}

// Walks through a key that is not usable until a nonce from the peer has been mixed in. The server
// side seals with the derived key and prefix, and the client must reach the same pair from the
// preliminary ones.
TEST(AesGcmTest, PreliminaryKeyRefusesPacketsUntilDiversified) {
  const std::string key(16, '\x11');
  const std::string prefix(8, '\x22');
  const std::string nonce(32, '\x33');
  std::string diversified_key;
  std::string diversified_prefix;
  // Derives 16 key bytes and 8 prefix bytes from the key, the prefix and the 32-byte nonce
  // together.
  DecrypterInterface::DiversifyPreliminaryKey(key, prefix, nonce, 16, 8, &diversified_key, &diversified_prefix);
  ASSERT_EQ(diversified_key.size(), 16u);
  ASSERT_EQ(diversified_prefix.size(), 8u);
  EXPECT_NE(diversified_key, key);

  AesSysGcmEncrypter server;
  ASSERT_TRUE(server.SetKey(diversified_key) && server.SetNoncePrefix(diversified_prefix));
  const std::string sealed = Seal(&server, 3, "a", "diversified");

  AesSysGcmDecrypter client;
  ASSERT_TRUE(client.SetPreliminaryKey(key));
  // The prefix is an input of the derivation too, so the client is given the undiversified one,
  // before the nonce arrives.
  ASSERT_TRUE(client.SetNoncePrefix(prefix));
  std::string opened;
  // Fails while the preliminary key is pending. The failed attempt does not use up packet 3, which
  // opens below.
  EXPECT_FALSE(Open(&client, 3, "a", sealed, &opened));
  ASSERT_TRUE(client.SetDiversificationNonce(nonce));
  EXPECT_FALSE(client.preliminary_key_pending());
  ASSERT_TRUE(Open(&client, 3, "a", sealed, &opened));
  EXPECT_EQ(opened, "diversified");
}

// The mask is one AES block encryption of a 16-byte sample under a key of its own, so the
// standard's block vector applies directly. No packet key is set in this test.
TEST(AesGcmTest, HeaderProtectionMaskIsAesOfTheSample) {
  // FIPS 197 appendix C.1: AES-128 of 00112233445566778899aabbccddeeff under 000102...0f.
  AesSysGcmEncrypter encrypter;
  ASSERT_TRUE(encrypter.SetHeaderProtectionKey(Hex("000102030405060708090a0b0c0d0e0f")));
  EXPECT_EQ(ToHex(encrypter.GenerateHeaderProtectionMask(Hex("00112233445566778899aabbccddeeff"))),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  // A sample one byte short of a block yields an empty mask.
  EXPECT_TRUE(encrypter.GenerateHeaderProtectionMask(std::string(15, 's')).empty());
  AesSysGcmDecrypter decrypter;
  ASSERT_TRUE(decrypter.SetHeaderProtectionKey(Hex("000102030405060708090a0b0c0d0e0f")));
  const std::string sample = Hex("00112233445566778899aabbccddeeff");
  // The decrypter takes its sample from a reader. The reader is given only a pointer and a length,
  // so the bytes live in a named string.
  DataReader reader(sample.data(), sample.size());
  EXPECT_EQ(ToHex(decrypter.GenerateHeaderProtectionMask(&reader)), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// AES-128 CBC example F.2.1 of NIST SP 800-38A. The cipher's IV is the associated data.
TEST(TinyAesTest, MatchesTheStandardCbcVectorAndAppendsAPaddingBlock) {
  const std::string key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv = Hex("000102030405060708090a0b0c0d0e0f");
  const std::string plaintext = Hex(
      "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const std::string expected = Hex(
      "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7");
  TinyAesEncrypter encrypter;
  ASSERT_TRUE(encrypter.SetKey(key));
  const std::string sealed = Seal(&encrypter, 1, iv, plaintext);
  // The plaintext fills four blocks exactly, and padding is always added: 64 + 16 = 80.
  ASSERT_EQ(sealed.size(), 80u);
  // The standard vector ends before the padding block, so only the first 64 bytes can be compared.
  // The last block is covered by the round trip below.
  EXPECT_EQ(ToHex(sealed.substr(0, 64)), ToHex(expected));

  TinyAesDecrypter decrypter;
  ASSERT_TRUE(decrypter.SetKey(key));
  std::string opened;
  ASSERT_TRUE(Open(&decrypter, 1, iv, sealed, &opened));
  EXPECT_EQ(opened, plaintext);
}

// A plaintext length and the ciphertext length it must lead to.
struct TinyAesSizeCase {
  size_t plaintext;
  size_t ciphertext;
};

// The size is the next multiple of 16 strictly above the plaintext length, because at least one
// padding byte is needed to carry the padding length. So 15 gives 16, while 16 gives 32.
TEST(TinyAesTest, PadsToTheNextWholeBlock) {
  const TinyAesSizeCase cases[] = {{1, 16}, {15, 16}, {16, 32}, {17, 32}, {32, 48}};
  TinyAesEncrypter encrypter;
  TinyAesDecrypter decrypter;
  ASSERT_TRUE(encrypter.SetKey(std::string(16, 'k')) && decrypter.SetKey(std::string(16, 'k')));
  uint64_t packet_number = 0;
  for (const auto& c : cases) {
    const std::string plaintext(c.plaintext, 'x');
    EXPECT_EQ(encrypter.GetCiphertextSize(c.plaintext), c.ciphertext);
    // Every round uses a new packet number, since the encrypter refuses one it has already sealed.
    const std::string sealed = Seal(&encrypter, ++packet_number, "hdr", plaintext);
    EXPECT_EQ(sealed.size(), c.ciphertext) << c.plaintext;
    std::string opened;
    ASSERT_TRUE(Open(&decrypter, packet_number, "hdr", sealed, &opened));
    EXPECT_EQ(opened, plaintext);
  }
  // Zero maps to zero and not to a padding block, in line with the refusal to seal an empty
  // plaintext.
  EXPECT_EQ(encrypter.GetCiphertextSize(0), 0u);
  EXPECT_EQ(encrypter.GetMaxPlaintextSize(15), 0u);
  // Of two blocks at least one byte is padding, which leaves 31. Below one whole block, as with
  // 15, nothing fits.
  EXPECT_EQ(encrypter.GetMaxPlaintextSize(32), 31u);
  EXPECT_EQ(encrypter.GetNoncePrefixSize(), 0u);
  EXPECT_EQ(encrypter.GetIVSize(), 16u);
}

// Unlike the GCM encrypter, whose key is empty until set, these ciphers return 16 bytes from the
// start. An empty GetKey is therefore no test for a missing key here.
TEST(TinyAesTest, GetKeyGivesTheSixteenStoredBytesEvenBeforeAKeyIsSet) {
  TinyAesEncrypter encrypter;
  EXPECT_EQ(encrypter.GetKey(), std::string(16, '\0'));
  ASSERT_TRUE(encrypter.SetKey(std::string(16, 'k')));
  EXPECT_EQ(encrypter.GetKey(), std::string(16, 'k'));
  TinyAesDecrypter decrypter;
  EXPECT_EQ(decrypter.GetKey(), std::string(16, '\0'));
  ASSERT_TRUE(decrypter.SetKey(std::string(16, 'd')));
  EXPECT_EQ(decrypter.GetKey(), std::string(16, 'd'));
}

TEST(TinyAesTest, RefusesWhatItCannotSealOrOpen) {
  TinyAesEncrypter encrypter;
  TinyAesDecrypter decrypter;
  EXPECT_FALSE(encrypter.SetKey(std::string(15, 'k')));
  EXPECT_TRUE(Seal(&encrypter, 1, "", "no key").empty());
  ASSERT_TRUE(encrypter.SetKey(std::string(16, 'k')) && decrypter.SetKey(std::string(16, 'k')));
  // The associated data serves as the 16-byte IV. Shorter data is accepted, but 17 bytes do not
  // fit.
  EXPECT_TRUE(Seal(&encrypter, 1, std::string(17, 'a'), "long associated data").empty());
  std::string out(16, '\0');
  size_t written = 0;
  // The buffer could hold a padding block, so the empty plaintext itself is what is refused.
  EXPECT_FALSE(encrypter.EncryptPacket(2, strings::StringPiece(), strings::StringPiece(), out.data(), &written, 16));

  const std::string sealed = Seal(&encrypter, 3, "h", "fifteen bytes!!");
  ASSERT_EQ(sealed.size(), 16u);
  std::string larger(32, '\0');
  // The output capacity must match the 16-byte ciphertext exactly: 32 is refused here and 8 below.
  EXPECT_FALSE(decrypter.DecryptPacket(3, strings::StringPiece("h", 1), Piece(sealed), larger.data(), &written, 32));
  std::string smaller(8, '\0');
  EXPECT_FALSE(decrypter.DecryptPacket(3, strings::StringPiece("h", 1), Piece(sealed), smaller.data(), &written, 8));
  std::string opened;
  // CBC works on whole blocks, so a length that is not a multiple of 16 cannot be opened.
  EXPECT_FALSE(Open(&decrypter, 3, "h", sealed.substr(0, 15), &opened));
  // A changed byte in front of the padding block changes the last decrypted byte, whose value
  // alone is stripped: the padding is not checked (the cipher does not authenticate), so the
  // packet opens unless that value exceeds the ciphertext, and never to a length beyond it.
  const std::string two_blocks = Seal(&encrypter, 4, "h", std::string(16, 'p'));
  ASSERT_EQ(two_blocks.size(), 32u);
  // Goes through every value the last byte can take, which covers the limit from both sides.
  for (int delta = 0; delta < 256; ++delta) {
    std::string tampered = two_blocks;
    // CBC XORs each ciphertext block into the next decrypted one, so a change in byte 15 reappears
    // unchanged in byte 31, the last padding byte.
    tampered[15] = static_cast<char>(tampered[15] ^ delta);
    // A full padding block ends in 0x10. With delta 0x10 the value is 0 and all 32 bytes remain;
    // with 0x30 it is 32 and nothing remains; with 0x31 it is 33 and the packet is refused.
    const size_t last = static_cast<size_t>(0x10 ^ delta);
    const bool opens = Open(&decrypter, 4, "h", tampered, &opened);
    EXPECT_EQ(opens, last <= 32) << delta;
    if (opens) {
      EXPECT_EQ(opened.size(), 32 - last) << delta;
    }
  }
  EXPECT_TRUE(Seal(&encrypter, 3, "h", "again").empty());  // packet number 3 was sealed
}

// The temporary owner returned by Create lives until the comparison is done, so the raw pointer
// taken from it is valid there. A key exchange tag names no cipher and yields null.
TEST(PacketCipherFactoryTest, MakesTheTwoKindsAndNothingElse) {
  EXPECT_NE(dynamic_cast<AesSysGcmEncrypter*>(EncrypterInterface::Create(kAESG).get()), nullptr);
  EXPECT_NE(dynamic_cast<TinyAesEncrypter*>(EncrypterInterface::Create(kTAES).get()), nullptr);
  EXPECT_NE(dynamic_cast<AesSysGcmDecrypter*>(DecrypterInterface::Create(kAESG).get()), nullptr);
  EXPECT_NE(dynamic_cast<TinyAesDecrypter*>(DecrypterInterface::Create(kTAES).get()), nullptr);
  EXPECT_EQ(EncrypterInterface::Create(kP256), nullptr);
  EXPECT_EQ(DecrypterInterface::Create(kP256), nullptr);
  // Tags are four characters with the first in the lowest byte: 41 45 53 47 reads "AESG", and 54
  // 41 45 53 below reads "TAES".
  EXPECT_EQ(kAESG, 0x47534541u);
  EXPECT_EQ(kTAES, 0x53454154u);
}

}  // namespace
}  // namespace quaro::kvt::test
