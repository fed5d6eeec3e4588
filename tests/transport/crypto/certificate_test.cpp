// Certificate import, export, issuer name, host and signature checks of the flat qmo_cert_
// functions, on certificates made at test time, and the built-in root texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/OpenSslTool.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/transport/transport_test_helpers.h"
#include "transport/utils/crypto/qmo_cert.h"

namespace {

using quaro::test::U8;

// unique_ptr skips its deleter when it holds null, so a failed import can go straight into a Cert
// without a cleanup branch.
struct CertDeleter {
  void operator()(qmo_cert_t* c) const { qmo_cert_destroy(c); }
};
using Cert = std::unique_ptr<qmo_cert_t, CertDeleter>;

// The tests in this suite share one CA and one leaf certificate, created once before the first of
// them runs. Treat both as read-only, since a change made by one test would be seen by the next.
class CertificateTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The CA has to exist first because it issues the leaf. Its name also turns up in the issuer
    // text that the buffer-size test expects, so change the two together.
    ca_ = new xq::test::TestCa("XQ Cert Test CA");
    leaf_ = new xq::test::TestCertificate(ca_->Localhost());
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca_;
  }
  static xq::test::TestCa* ca_;
  static xq::test::TestCertificate* leaf_;
};
// Both pointers are null until SetUpTestSuite runs, so they can't be used by static initialisers
// or by plain TEST cases outside this fixture.
xq::test::TestCa* CertificateTest::ca_ = nullptr;
xq::test::TestCertificate* CertificateTest::leaf_ = nullptr;

TEST_F(CertificateTest, ImportsFromFileTextAndDerAlike) {
  xqtest::TempDir dir;
  Cert from_text(qmo_cert_import_pem_content(leaf_->cert_pem.c_str()));
  // The temporary string behind c_str() lives until the end of this full expression, which covers
  // the import call.
  Cert from_file(qmo_cert_import_pem_file(leaf_->WriteTo(dir.path().string(), "leaf").c_str()));
  ASSERT_TRUE(from_text);
  ASSERT_TRUE(from_file);
  // The size getter decides the buffer length, and the export must then fill exactly that many
  // bytes for the comparison below to hold.
  std::string der(qmo_cert_get_x509_size(from_text.get()), '\0');
  ASSERT_EQ(qmo_cert_export_x509(from_text.get(), reinterpret_cast<uint8_t*>(der.data()), der.size()), 1);
  // The DER is what the command line makes of the same PEM.
  auto reference = xq::test::RunOpenSsl({"x509", "-outform", "DER"}, leaf_->cert_pem);
  ASSERT_TRUE(reference.has_value());
  // std::string equality compares the length and every byte, zeros included, which suits binary
  // DER.
  EXPECT_EQ(der, *reference);
  Cert from_der(qmo_cert_import_x509(U8(der), der.size()));
  ASSERT_TRUE(from_der);
  EXPECT_EQ(qmo_cert_get_x509_size(from_file.get()), der.size());

  // A failing import reports itself by returning null: a missing file, an empty path and text
  // without PEM are three separate ways to get there.
  EXPECT_EQ(qmo_cert_import_pem_file(dir.file("missing").c_str()), nullptr);
  EXPECT_EQ(qmo_cert_import_pem_file(""), nullptr);
  EXPECT_EQ(qmo_cert_import_pem_content("not a certificate"), nullptr);
  std::string zero_first = der;
  // A DER certificate starts with the SEQUENCE tag, so clearing byte 0 breaks the outermost
  // element while the length and all other bytes stay intact.
  zero_first[0] = 0;
  EXPECT_EQ(qmo_cert_import_x509(U8(zero_first), zero_first.size()), nullptr);
  EXPECT_EQ(qmo_cert_import_x509(U8(der), 0), nullptr);
}

TEST_F(CertificateTest, RefusesBuffersTooSmallForTheWholeResult) {
  Cert cert(qmo_cert_import_pem_content(leaf_->cert_pem.c_str()));
  // The reported size leaves out the terminating zero. The issuer expected below has 30 characters
  // and needs 31 bytes, so a buffer of name_size is refused and one of name_size + 1 is accepted.
  const size_t name_size = qmo_cert_get_issuer_name_size(cert.get());
  // The 'x' filler makes a missing terminator visible: c_str() would then run on into leftover
  // filler and the comparison would fail.
  std::string name(name_size + 1, 'x');
  EXPECT_EQ(qmo_cert_get_issuer_name(cert.get(), name.data(), name_size), 0);
  ASSERT_EQ(qmo_cert_get_issuer_name(cert.get(), name.data(), name_size + 1), 1);
  EXPECT_EQ(std::string(name.c_str()), "/O=XQ Tests/CN=XQ Cert Test CA");

  std::vector<uint8_t> der(qmo_cert_get_x509_size(cert.get()));
  // One byte short must give 0 rather than a truncated certificate.
  EXPECT_EQ(qmo_cert_export_x509(cert.get(), der.data(), der.size() - 1), 0);
}

TEST_F(CertificateTest, ChecksHostAndFurtherHosts) {
  Cert cert(qmo_cert_import_pem_content(leaf_->cert_pem.c_str()));
  EXPECT_EQ(qmo_cert_verify_host(cert.get(), "localhost", 0, nullptr), 1);
  EXPECT_EQ(qmo_cert_verify_host(cert.get(), "example.org", 0, nullptr), 0);
  // The null entry comes first on purpose. With a count of 2 the check must step over it and reach
  // "localhost"; with a count of 1 it sees only the null entry and fails.
  const char* further[] = {nullptr, "localhost"};
  EXPECT_EQ(qmo_cert_verify_host(cert.get(), "example.org", 2, further), 1);
  EXPECT_EQ(qmo_cert_verify_host(cert.get(), "example.org", 1, further), 0);
  // An empty main host fails the whole check, even though the further hosts contain a match.
  EXPECT_EQ(qmo_cert_verify_host(cert.get(), "", 2, further), 0);
}

// Signs data with SHA-256 and the PEM private key, giving the tests a signature made by the
// library directly and not through the qmo_cert_ functions.
std::string Sign(const std::string& key_pem, const std::string& data) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // With a null output buffer this call only reports the largest size the signature may take; the
  // second call does the signing.
  EVP_DigestSign(ctx, nullptr, &length, U8(data), data.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(signature.data()), &length, U8(data), data.size());
  // A DER-encoded ECDSA signature is often shorter than the maximum, so the unused tail must go
  // before the size is passed to the verifier.
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return signature;
}

TEST_F(CertificateTest, VerifiesSha256SignaturesOfRsaAndEcKeys) {
  xq::test::CertificateSpec rsa_spec;
  rsa_spec.common_name = "signer";
  rsa_spec.rsa_key = true;
  // The braced list holds copies that live as long as the loop: first the suite's leaf, then a
  // freshly issued RSA certificate.
  for (const auto& signer : {*leaf_, ca_->Issue(rsa_spec)}) {
    Cert cert(qmo_cert_import_pem_content(signer.cert_pem.c_str()));
    const std::string data = "server configuration";
    const std::string signature = Sign(signer.key_pem, data);
    EXPECT_EQ(qmo_cert_verify_signature(cert.get(), U8(data), data.size(), U8(signature), signature.size()), 1);
    // Only the case of the last letter differs, so the length is the same and the result depends
    // on the content alone.
    const std::string other = "server configuratioN";
    EXPECT_EQ(qmo_cert_verify_signature(cert.get(), U8(other), other.size(), U8(signature), signature.size()), 0);
    EXPECT_EQ(qmo_cert_verify_signature(cert.get(), U8(data), 0, U8(signature), signature.size()), 0);
  }
}

TEST(RootCertificates, AreTheBuiltInPublicRootsAndStayPut) {
  using Getter = const char* (*)();
  struct Root {
    Getter getter;
    const char* subject;
    const char* sha256;  // the fingerprint its authority publishes
  };
  const std::vector<Root> roots = {
      {qmo_cert_get_godaddy_root_ca, "Go Daddy Class 2 Certification Authority",
       "C3:84:6B:F2:4B:9E:93:CA:64:27:4C:0E:C6:7C:1E:CC:5E:02:4F:FC:AC:D2:D7:40:19:35:0E:81:FE:54:6A:E4"},
      {qmo_cert_get_digi_cert_global_root_ca, "DigiCert Global Root CA",
       "43:48:A0:E9:44:4C:78:CB:26:5E:05:8D:5E:89:44:B4:D8:4F:96:62:BD:26:DB:25:7F:89:34:A4:43:C7:01:61"},
      {qmo_cert_get_digi_cert_global_root_g2, "DigiCert Global Root G2",
       "CB:3C:CB:B7:60:31:E5:E0:13:8F:8D:D3:9A:23:F9:DE:47:FF:C3:5E:43:C1:14:4C:EA:27:D4:6A:5A:B1:CB:5F"},
      {qmo_cert_get_aaa_certificate_services_root_ca, "AAA Certificate Services",
       "D7:A7:A0:FB:5D:7E:27:31:D7:71:E9:48:4E:BC:DE:F7:1D:5F:0C:3E:0A:29:48:78:2B:C8:3E:E0:EA:69:9E:F4"},
      {qmo_cert_get_global_sign_root_ca_r3, "GlobalSign",
       "CB:B5:22:D7:B7:F1:27:AD:6A:01:13:86:5B:DF:1C:D4:10:2E:7D:07:59:AF:63:5A:7C:F4:72:0D:C9:63:C5:3B"},
  };
  const std::string all = qmo_cert_get_all_root_ca();
  for (auto [getter, subject, sha256] : roots) {
    const char* text = getter();
    // This compares addresses, not text: repeated calls must return the same pointer.
    EXPECT_EQ(text, getter());
    Cert cert(qmo_cert_import_pem_content(text));
    ASSERT_TRUE(cert) << subject;
    EXPECT_NE(all.find(text), std::string::npos) << subject;
    auto printed = xq::test::RunOpenSsl({"x509", "-noout", "-subject", "-fingerprint", "-sha256"}, text);
    ASSERT_TRUE(printed.has_value());
    // The name is searched as a substring, so the tool's subject layout doesn't matter. A name
    // such as "GlobalSign" is not unique to one root, which is why the fingerprint has to match
    // too.
    EXPECT_NE(printed->find(subject), std::string::npos) << *printed;
    EXPECT_NE(printed->find(sha256), std::string::npos) << *printed;
  }
}

// The on-premises root is state shared by the whole process. The test expects it empty at the
// start and clears it again at the end.
TEST(RootCertificates, OnPremisesRootIsASetting) {
  EXPECT_STREQ(qmo_cert_get_on_premises_root_ca(), "");
  xq::test::TestCa ca("XQ On-Premises Root");
  EXPECT_EQ(qmo_cert_set_on_premises_root_ca("garbage"), 0);
  // This pointer is kept across the change below. Afterwards it must still be readable and show
  // the old text, without the new root.
  const char* before = qmo_cert_get_all_root_ca();
  ASSERT_EQ(qmo_cert_set_on_premises_root_ca(ca.certificate().cert_pem.c_str()), 1);
  EXPECT_EQ(std::string(qmo_cert_get_on_premises_root_ca()), ca.certificate().cert_pem);
  EXPECT_NE(std::string(qmo_cert_get_all_root_ca()).find(ca.certificate().cert_pem), std::string::npos);
  EXPECT_EQ(std::string(before).find(ca.certificate().cert_pem), std::string::npos);  // still readable
  // Null is the way to clear the setting and counts as success, unlike unparsable text, which
  // returns 0.
  ASSERT_EQ(qmo_cert_set_on_premises_root_ca(nullptr), 1);
  EXPECT_STREQ(qmo_cert_get_on_premises_root_ca(), "");
}

}  // namespace
