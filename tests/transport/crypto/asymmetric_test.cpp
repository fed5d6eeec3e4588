// Key pairs, RSA, ECDH and the two EC public-key forms of the qmo_ layer, checked against each
// other and against `openssl pkeyutl` / `openssl pkey` on the same keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/OpenSslTool.h"
#include "tests/support/TempDir.h"
#include "tests/transport/transport_test_helpers.h"
#include "transport/utils/crypto/qmo_crypto.h"

namespace {

using quaro::test::U8;
using xq::test::ToHex;

// Lets unique_ptr return a key pair to the library, also when an ASSERT leaves the test early.
// unique_ptr does not call a deleter for null, so a failed create needs no special case.
struct PairDeleter {
  void operator()(qmo_asymm_key_pair_t* p) const { qmo_asymm_key_pair_destroy(p); }
};
using Pair = std::unique_ptr<qmo_asymm_key_pair_t, PairDeleter>;
// Operation handles have a destroy function of their own, so they need a deleter separate from
// that of key pairs.
struct OpDeleter {
  void operator()(qmo_asymmetric_t* p) const { qmo_asymmetric_destroy(p); }
};
using Op = std::unique_ptr<qmo_asymmetric_t, OpDeleter>;

// Asks for the size first and then exports into a string of exactly that size, which has no room
// for a closing zero. It uses EXPECT because ASSERT compiles only in functions that return void.
std::string PublicText(qmo_asymm_key_pair_t* pair) {
  std::string text(qmo_asymm_key_pair_get_public_key_size(pair), '\0');
  EXPECT_EQ(qmo_asymm_key_pair_export_public(pair, text.data(), text.size()), text.size());
  return text;
}

// Turns a key text into its raw curve point. A size of 0 means the text cannot be converted, and
// the result is then an empty string, so callers check the length.
std::string Ansi(const std::string& der_text) {
  std::string point(qmo_ecc_public_key_ansi_size(der_text.data(), der_text.size()), '\0');
  if (point.empty()) return {};
  qmo_ecc_public_key_der_to_ansi(der_text.data(), der_text.size(), reinterpret_cast<uint8_t*>(point.data()),
                                 point.size());
  return point;
}

// Writes a key as PEM for the openssl command line. The null cipher leaves a private key
// unencrypted, so the tool needs no passphrase. The caller keeps ownership of the key.
std::string PemOf(EVP_PKEY* key, bool with_private) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (with_private) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  // The pointer leads into memory owned by the BIO, so the text is copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

TEST(EccKeyPair, CurveFollowsTheRequestedBits) {
  // An uncompressed point is one marker byte plus two coordinates: 1 + 2 * 32 = 65 for P-256, 1 +
  // 2 * 48 = 97 for P-384 and 1 + 2 * 66 = 133 for P-521. A request for 100 bits gets the 256-bit
  // curve, and 512 gets P-521.
  const std::vector<std::pair<size_t, size_t>> cases = {{256, 65}, {100, 65}, {384, 97}, {512, 133}, {521, 133}};
  for (auto [bits, point_size] : cases) {
    Pair pair(qmo_asymm_key_pair_create_ecdh(bits));
    ASSERT_TRUE(pair);
    const std::string point = Ansi(PublicText(pair.get()));
    ASSERT_EQ(point.size(), point_size) << bits;
    // 0x04 marks an uncompressed point.
    EXPECT_EQ(point[0], '\x04');
  }
}

TEST(EccKeyPair, ExportedPublicKeyImportsWithoutPrivateHalf) {
  for (size_t bits : {256u, 384u, 521u}) {
    Pair source(qmo_asymm_key_pair_create_ecdsa(bits));
    // An empty pair holds no key until an import fills it. Importing a public key fills the public
    // half alone, so the private getter still returns null.
    Pair copy(qmo_asymm_key_pair_create_ecdsa_empty());
    const std::string text = PublicText(source.get());
    ASSERT_EQ(qmo_asymm_key_pair_import_public(copy.get(), text.data(), text.size()), 1);
    EXPECT_EQ(qmo_asymm_key_pair_get_private(copy.get()), nullptr);
    EXPECT_NE(qmo_asymm_key_pair_get_public(copy.get()), nullptr);
    EXPECT_EQ(qmo_asymm_key_pair_get_key_length(copy.get()), qmo_asymm_key_pair_get_key_length(source.get()));
    EXPECT_EQ(PublicText(copy.get()), text);
    // The text is the Base64 SubjectPublicKeyInfo the command line reads.
    auto pem = xq::test::RunOpenSsl({"pkey", "-pubin", "-pubout"},
                                    PemOf(static_cast<EVP_PKEY*>(qmo_asymm_key_pair_get_public(source.get())), false));
    ASSERT_TRUE(pem.has_value());
    std::string body;
    // PEM breaks its Base64 into lines while the exported text is one run, so the newlines go
    // first. The BEGIN and END lines remain, hence find instead of a comparison.
    for (char c : *pem) body += c == '\n' ? "" : std::string(1, c);
    EXPECT_NE(body.find(text), std::string::npos);
  }
  // A key of the other family, or text that is not a key, leaves the pair empty.
  Pair rsa(qmo_asymm_key_pair_create_rsa_empty());
  Pair ec(qmo_asymm_key_pair_create_ecdh(256));
  const std::string ec_text = PublicText(ec.get());
  EXPECT_EQ(qmo_asymm_key_pair_import_public(rsa.get(), ec_text.data(), ec_text.size()), 0);
  EXPECT_EQ(qmo_asymm_key_pair_import_public(rsa.get(), "bm90IGEga2V5", 12), 0);
  // A key text with bytes after the key imports that key; the bytes after it are not read.
  Pair signer(qmo_asymm_key_pair_create_ecdsa(256));
  Pair trailing(qmo_asymm_key_pair_create_ecdsa_empty());
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the output itself, and it must be released
  // with OPENSSL_free after the copy.
  const int der_length = i2d_PUBKEY(static_cast<EVP_PKEY*>(qmo_asymm_key_pair_get_public(signer.get())), &der);
  ASSERT_GT(der_length, 0);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(der_length));
  OPENSSL_free(der);
  // The explicit length keeps the zero byte, which a plain C string would drop.
  bytes += std::string("\x05\x00", 2);
  // Base64 turns every 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock adds a zero
  // byte: 93 bytes need 124 + 1 = 125. The returned count leaves out that zero, so the resize
  // removes it.
  std::string with_tail(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  with_tail.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(with_tail.data()),
                                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                                       static_cast<int>(bytes.size()))));
  EXPECT_EQ(qmo_asymm_key_pair_import_public(trailing.get(), with_tail.data(), with_tail.size()), 1);
  EXPECT_EQ(PublicText(trailing.get()), PublicText(signer.get()));
  // Two failed imports later the RSA pair still holds no key, and its text size is 0.
  EXPECT_EQ(qmo_asymm_key_pair_get_public(rsa.get()), nullptr);
  EXPECT_EQ(qmo_asymm_key_pair_get_public_key_size(rsa.get()), 0u);
}

TEST(EccKeyForms, RawPointAndKeyTextConvertBothWays) {
  Pair pair(qmo_asymm_key_pair_create_ecdh(384));
  const std::string text = PublicText(pair.get());
  const std::string point = Ansi(text);
  ASSERT_EQ(point.size(), 97u);
  // The size covers the text without a closing zero, so it equals the length of the exported key.
  const size_t size = qmo_ecc_public_key_der_size(U8(point), point.size());
  ASSERT_EQ(size, text.size());
  // Filled with 'x' so that the final zero has to come from the conversion. The return value
  // counts that zero too.
  std::string back(size + 1, 'x');
  // With room for it, the zero byte follows the text.
  EXPECT_EQ(qmo_ecc_public_key_ansi_to_der(U8(point), point.size(), back.data(), back.size()), size + 1);
  EXPECT_EQ(back, text + '\0');
}

TEST(EccKeyForms, FailedConversionsReportZero) {
  // 33 bytes match none of the uncompressed lengths 65, 97 and 133.
  const std::string short_point(33, '\x04');
  EXPECT_EQ(qmo_ecc_public_key_der_size(U8(short_point), short_point.size()), 0u);
  char out[256];
  EXPECT_EQ(qmo_ecc_public_key_ansi_to_der(U8(short_point), short_point.size(), out, sizeof(out)), 0u);
  // A 65-byte point that is not on the curve.
  std::string off_curve(65, '\x01');
  off_curve[0] = 4;
  EXPECT_EQ(qmo_ecc_public_key_ansi_to_der(U8(off_curve), off_curve.size(), out, sizeof(out)), 0u);
  uint8_t point[200];
  EXPECT_EQ(qmo_ecc_public_key_der_to_ansi("bm9wZQ==", 8, point, sizeof(point)), 0u);
  // A key text cut at the capacity is a failure, not a shorter key.
  Pair pair(qmo_asymm_key_pair_create_ecdh(256));
  const std::string text = PublicText(pair.get());
  // The point needs 65 bytes and gets room for 64.
  EXPECT_EQ(qmo_ecc_public_key_der_to_ansi(text.data(), text.size(), point, 64), 0u);
  // One byte less than the size query asks for, so the export returns 0.
  std::string cut(text.size() - 1, '\0');
  EXPECT_EQ(qmo_asymm_key_pair_export_public(pair.get(), cut.data(), cut.size()), 0u);
}

TEST(Ecdh, BothSidesAgreeAndMatchOpensslDerive) {
  Pair alice(qmo_asymm_key_pair_create_ecdh(256));
  Pair bob(qmo_asymm_key_pair_create_ecdh(256));
  Pair bob_public(qmo_asymm_key_pair_create_ecdh_empty());
  const std::string bob_text = PublicText(bob.get());
  ASSERT_EQ(qmo_asymm_key_pair_import_public(bob_public.get(), bob_text.data(), bob_text.size()), 1);
  Op op(qmo_asymmetric_create_ecdh());
  uint8_t a[32];
  uint8_t b[32];
  // The own side needs its private key, while the peer may be a public-only pair. A P-256 secret
  // is one coordinate, 32 bytes.
  ASSERT_EQ(qmo_asymmetric_share_secret(op.get(), alice.get(), bob_public.get(), a, sizeof(a)), 32u);
  ASSERT_EQ(qmo_asymmetric_share_secret(op.get(), bob.get(), alice.get(), b, sizeof(b)), 32u);
  const std::string secret(reinterpret_cast<char*>(a), 32);
  EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(b), 32));
  uint8_t half[16];
  // A short output buffer is no failure here, unlike in the key exports: it receives the first 16
  // bytes of the same secret.
  EXPECT_EQ(qmo_asymmetric_share_secret(op.get(), alice.get(), bob.get(), half, sizeof(half)), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(half), 16), secret.substr(0, 16));

  xqtest::TempDir dir;
  xq::test::WriteFile(dir.file("alice.pem"),
                      PemOf(static_cast<EVP_PKEY*>(qmo_asymm_key_pair_get_private(alice.get())), true));
  xq::test::WriteFile(dir.file("bob.pem"),
                      PemOf(static_cast<EVP_PKEY*>(qmo_asymm_key_pair_get_public(bob.get())), false));
  // Without a key derivation option pkeyutl prints the raw shared secret, so the two results can
  // be compared directly.
  auto reference = xq::test::RunOpenSsl(
      {"pkeyutl", "-derive", "-inkey", dir.file("alice.pem"), "-peerkey", dir.file("bob.pem")});
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(ToHex(secret), ToHex(*reference));

  // No private key on the own side, different curves, or the wrong handle: nothing.
  Pair p384(qmo_asymm_key_pair_create_ecdh(384));
  // bob_public was filled from a key text, so it can serve as the peer but not as the own side.
  EXPECT_EQ(qmo_asymmetric_share_secret(op.get(), bob_public.get(), alice.get(), a, sizeof(a)), 0u);
  EXPECT_EQ(qmo_asymmetric_share_secret(op.get(), alice.get(), p384.get(), a, sizeof(a)), 0u);
  Op rsa(qmo_asymmetric_create_rsa(1));
  EXPECT_EQ(qmo_asymmetric_share_secret(rsa.get(), alice.get(), bob.get(), a, sizeof(a)), 0u);
  // No ECDSA handle is created for these padding values. The result is null, so there is nothing
  // to destroy.
  for (int padding : {0, 1, 2}) EXPECT_EQ(qmo_asymmetric_create_ecdsa(padding), nullptr);
}

TEST(Rsa, EncryptsForOpensslAndDecryptsItsOutput) {
  Pair pair(qmo_asymm_key_pair_create_rsa(2048));
  ASSERT_TRUE(pair);
  EXPECT_EQ(qmo_asymm_key_pair_get_key_length(pair.get()), 2048u);
  Op op(qmo_asymmetric_create_rsa(1));
  const std::string message = "attack at dawn";
  uint8_t sealed[256];
  // The ciphertext is as long as the modulus, 2048 / 8 = 256 bytes, whatever the message length.
  // Decrypting removes the padding and returns the 14 bytes of the message.
  ASSERT_EQ(qmo_asymmetric_encrypt(op.get(), pair.get(), U8(message), message.size(), sealed, sizeof(sealed)), 256u);
  uint8_t opened[256];
  ASSERT_EQ(qmo_asymmetric_decrypt(op.get(), pair.get(), sealed, 256, opened, sizeof(opened)), message.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), message.size()), message);

  xqtest::TempDir dir;
  xq::test::WriteFile(dir.file("key.pem"),
                      PemOf(static_cast<EVP_PKEY*>(qmo_asymm_key_pair_get_private(pair.get())), true));
  // No padding option is given, so pkeyutl uses its default, PKCS#1 v1.5. A matching result shows
  // that a handle created with 1 pads the same way.
  auto decrypted = xq::test::RunOpenSsl({"pkeyutl", "-decrypt", "-inkey", dir.file("key.pem")},
                                        std::string(reinterpret_cast<char*>(sealed), 256));
  ASSERT_TRUE(decrypted.has_value());
  EXPECT_EQ(*decrypted, message);

  // A public-only pair cannot decrypt; raw RSA needs a full-size block.
  Pair public_only(qmo_asymm_key_pair_create_rsa_empty());
  const std::string text = PublicText(pair.get());
  ASSERT_EQ(qmo_asymm_key_pair_import_public(public_only.get(), text.data(), text.size()), 1);
  EXPECT_EQ(qmo_asymmetric_decrypt(op.get(), public_only.get(), sealed, 256, opened, sizeof(opened)), 0u);
  Op raw(qmo_asymmetric_create_rsa(0));
  // Raw mode adds no padding, so 14 bytes do not fill the 256-byte block and nothing is encrypted.
  EXPECT_EQ(qmo_asymmetric_encrypt(raw.get(), pair.get(), U8(message), message.size(), sealed, sizeof(sealed)), 0u);
  // Read as a big-endian number this block is 7, which is below any 2048-bit modulus, as raw RSA
  // requires. The 255 leading zeros must come back as well, so the whole block is compared.
  std::string block(256, '\0');
  block[255] = 7;
  // Encrypting needs just the public half, so the public-only pair is enough; decrypting goes back
  // to the full pair.
  ASSERT_EQ(qmo_asymmetric_encrypt(raw.get(), public_only.get(), U8(block), 256, sealed, sizeof(sealed)), 256u);
  ASSERT_EQ(qmo_asymmetric_decrypt(raw.get(), pair.get(), sealed, 256, opened, sizeof(opened)), 256u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), 256), block);
}

// The C functions called here accept null and answer with 0 or null. The two destroy calls return
// nothing, so they pass by not crashing.
TEST(KeyPair, NullHandlesAnswerZero) {
  EXPECT_EQ(qmo_asymm_key_pair_get_public(nullptr), nullptr);
  EXPECT_EQ(qmo_asymm_key_pair_get_key_length(nullptr), 0u);
  EXPECT_EQ(qmo_asymm_key_pair_import_public(nullptr, "x", 1), 0);
  EXPECT_EQ(qmo_asymmetric_encrypt(nullptr, nullptr, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(qmo_ecc_public_key_ansi_size(nullptr, 0), 0u);
  qmo_asymm_key_pair_destroy(nullptr);
  qmo_asymmetric_destroy(nullptr);
}

}  // namespace
